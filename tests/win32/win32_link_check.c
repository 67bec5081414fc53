/* A developer's program built against the unzipped Windows package: it includes the zip's
 * korvex/skf.h and is linked through the zip's import library, once with MinGW (-lKorvexSKF)
 * and once as an object of Microsoft's ABI linked by lld-link against KorvexSKF.lib. No call
 * goes through GetProcAddress: each one proves that the import library's name for it reaches
 * the DLL's export. With KORVEX_VKEY_ADDR naming a key server that serves the key
 * KORVEX_TEST_SERIAL, it lists the keys, reads that key's state, connects, reads its device
 * information and random bytes, and disconnects. The MinGW build also reads the version
 * resource of each file named on its command line (KORVEX_TEST_VERSION, such as "2.0").
 * Prints "ok" and "FAIL" lines and a summary; exits 0 only when nothing failed.
 *
 * The Microsoft-ABI build has no C runtime here (-DKORVEX_NO_CRT): it declares the few
 * kernel32 functions it calls and starts at LinkCheckEntry. So no standard library call is
 * made in either build, and buffers are static (no stack probes). */
#include "korvex/skf.h"

#ifdef KORVEX_NO_CRT
#define KX_IMPORT __declspec(dllimport)
KX_IMPORT void* __stdcall GetStdHandle(DWORD which);
KX_IMPORT BOOL __stdcall WriteFile(HANDLE file, const void* data, DWORD length, DWORD* written, void* overlapped);
KX_IMPORT DWORD __stdcall GetEnvironmentVariableA(const char* name, char* value, DWORD size);
KX_IMPORT void __stdcall ExitProcess(UINT code);
#else
#include <windows.h>
#endif

#define KX_STD_OUTPUT ((DWORD)-11)

static int passes = 0;
static int failures = 0;

static ULONG Length(const char* s) {
  ULONG n = 0;
  while (s[n] != 0) ++n;
  return n;
}

static int Same(const char* a, const char* b, ULONG n) {
  ULONG i;
  for (i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

/* Whether the list of `size` bytes (names ended by a zero byte, the list by an empty name)
 * holds `name`. */
static int Listed(const char* list, ULONG size, const char* name, ULONG length) {
  ULONG i = 0;
  while (i < size && list[i] != 0) {
    const ULONG start = i;
    while (i < size && list[i] != 0) ++i;
    if (i < size && i - start == length && Same(list + start, name, length)) return 1;
    ++i;
  }
  return 0;
}

static void Print(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(KX_STD_OUTPUT), text, Length(text), &written, 0);
}

static void PrintNumber(ULONG value) {
  static char digits[12];
  int i = 11;
  digits[i] = 0;
  do {
    digits[--i] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0 && i > 0);
  Print(digits + i);
}

static void Check(int ok, const char* what) {
  Print(ok ? "ok   " : "FAIL ");
  Print(what);
  Print("\n");
  if (ok)
    ++passes;
  else
    ++failures;
}

/* SKF_EnumDev without a buffer answers a bound on the list's length, not the length itself. */
static char names[256 * 1024];
static char serial[64];
static DEVINFO info;
static BYTE randomBytes[32];

static void CheckKey(void) {
  ULONG size = 0, state = 0, i, nonzero = 0;
  DEVHANDLE dev = 0;
  DWORD n = GetEnvironmentVariableA("KORVEX_TEST_SERIAL", serial, sizeof serial);
  const ULONG serialLength = (ULONG)n;
  if (n == 0 || n >= sizeof serial) {
    Check(0, "KORVEX_TEST_SERIAL names the served key");
    return;
  }
  Check(SKF_EnumDev(TRUE, 0, &size) == SAR_OK && size > 0 && size <= sizeof names,
        "SKF_EnumDev gives a bound on the key list's length");
  size = sizeof names;
  Check(SKF_EnumDev(TRUE, names, &size) == SAR_OK && size <= sizeof names && Listed(names, size, serial, serialLength),
        "SKF_EnumDev lists the served key by its serial");
  Check(SKF_GetDevState(serial, &state) == SAR_OK && state == DEV_PRESENT_STATE,
        "SKF_GetDevState says the key is present");
  if (SKF_ConnectDev(serial, &dev) != SAR_OK || dev == 0) {
    Check(0, "SKF_ConnectDev");
    return;
  }
  Check(1, "SKF_ConnectDev");
  Check(SKF_GetDevInfo(dev, &info) == SAR_OK && Same(info.SerialNumber, serial, serialLength + 1),
        "SKF_GetDevInfo gives the key's serial in the packed record");
  for (i = 0; i < sizeof randomBytes; ++i) randomBytes[i] = 0;
  Check(SKF_GenRandom(dev, randomBytes, sizeof randomBytes) == SAR_OK, "SKF_GenRandom");
  for (i = 0; i < sizeof randomBytes; ++i) nonzero += randomBytes[i] != 0;
  Check(nonzero > 0, "SKF_GenRandom filled the buffer");
  Check(SKF_DisConnectDev(dev) == SAR_OK, "SKF_DisConnectDev");
}

#ifndef KORVEX_NO_CRT
/* The file's VERSIONINFO as Windows reads it: the fixed version is KORVEX_TEST_VERSION and the
 * product is libKorvexSKF. */
static void CheckVersion(const char* file) {
  static char data[8192];
  static char want[32];
  static char line[300];
  VS_FIXEDFILEINFO* fixed = 0;
  char* product = 0;
  UINT length = 0;
  DWORD handle = 0, size = GetFileVersionInfoSizeA(file, &handle);
  ULONG major = 0, minor = 0, i = 0;
  DWORD n = GetEnvironmentVariableA("KORVEX_TEST_VERSION", want, sizeof want);
  for (; i < n && want[i] >= '0' && want[i] <= '9'; ++i) major = major * 10 + (ULONG)(want[i] - '0');
  for (++i; i < n && want[i] >= '0' && want[i] <= '9'; ++i) minor = minor * 10 + (ULONG)(want[i] - '0');
  lstrcpynA(line, file, 200);
  lstrcatA(line, ": version resource with the project's version and product name");
  Check(n > 0 && size > 0 && size <= sizeof data && GetFileVersionInfoA(file, 0, sizeof data, data) &&
            VerQueryValueA(data, "\\", (void**)&fixed, &length) && length >= sizeof *fixed &&
            fixed->dwFileVersionMS == ((major << 16) | minor) && fixed->dwProductVersionMS == ((major << 16) | minor) &&
            VerQueryValueA(data, "\\StringFileInfo\\040904b0\\ProductName", (void**)&product, &length) &&
            length >= 12 && Same(product, "libKorvexSKF", 13),
        line);
}
#endif

#ifdef KORVEX_NO_CRT
/* Microsoft's 32-bit ABI keeps the stack aligned to 4 bytes only: the checks run at four
 * depths, each level 20 bytes deeper at -O0 (argument, return address, frame pointer, locals),
 * so on that width they meet all four stack offsets modulo 16, and an export that needs a
 * 16-byte aligned stack faults here. */
static void AtDepth(int depth) {
  volatile char pad[4];
  pad[0] = (char)depth;
  if (depth > 0)
    AtDepth(depth - 1);
  else
    CheckKey();
  (void)pad[0];
}
#define KX_CHECK_KEY()                  \
  do {                                  \
    int d;                              \
    for (d = 0; d < 4; ++d) AtDepth(d); \
  } while (0)
#else
#define KX_CHECK_KEY() CheckKey()
#endif

static int Run(void) {
  static char address[64];
  DWORD n = GetEnvironmentVariableA("KORVEX_VKEY_ADDR", address, sizeof address);
  if (n > 0 && n < sizeof address)
    KX_CHECK_KEY();
  else
    Check(0, "KORVEX_VKEY_ADDR names the key server");
  PrintNumber((ULONG)passes);
  Print(" passed, ");
  PrintNumber((ULONG)failures);
  Print(" failed\n");
  return failures == 0 ? 0 : 1;
}

#ifdef KORVEX_NO_CRT
void LinkCheckEntry(void) { ExitProcess((UINT)Run()); }
#else
int main(int argc, char** argv) {
  int i;
  for (i = 1; i < argc; ++i) CheckVersion(argv[i]);
  return Run();
}
#endif
