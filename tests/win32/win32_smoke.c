/* Loads libKorvexSKF.dll by name, calls a few exports through GetProcAddress with the
 * undecorated names and checks their codes and the trace file beside this program. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "korvex/skf.h"

static int failures = 0;
static int passes = 0;

static void Check(int ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (ok)
    ++passes;
  else
    ++failures;
}

/* The calling convention must match the exports: in a 32-bit process a __stdcall callee removes
   its own arguments, and a mismatch would upset the stack. */
typedef ULONG(__stdcall* EnumDevFn)(BOOL, LPSTR, ULONG*);
typedef ULONG(__stdcall* WaitFn)(LPSTR, ULONG*, ULONG*);
typedef ULONG(__stdcall* CancelFn)(void);
typedef ULONG(__stdcall* CloseHandleFn)(HANDLE);
typedef ULONG(__stdcall* ConnectFn)(LPSTR, DEVHANDLE*);

int main(void) {
  char dir[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, dir, MAX_PATH);
  while (n > 0 && dir[n - 1] != '\\' && dir[n - 1] != '/') --n;
  dir[n] = 0;

  HMODULE lib = LoadLibraryA("libKorvexSKF.dll");
  Check(lib != NULL, "LoadLibrary libKorvexSKF.dll");
  if (lib == NULL) return 1;

  EnumDevFn enumDev = (EnumDevFn)(void*)GetProcAddress(lib, "SKF_EnumDev");
  WaitFn wait = (WaitFn)(void*)GetProcAddress(lib, "SKF_WaitForDevEvent");
  CancelFn cancel = (CancelFn)(void*)GetProcAddress(lib, "SKF_CancelWaitForDevEvent");
  CloseHandleFn closeHandle = (CloseHandleFn)(void*)GetProcAddress(lib, "SKF_CloseHandle");
  ConnectFn connect = (ConnectFn)(void*)GetProcAddress(lib, "SKF_ConnectDev");
  Check(enumDev && wait && cancel && closeHandle && connect, "undecorated export names resolve");
  /* The calls below go straight through these pointers, so one missing export ends the run. */
  if (!(enumDev && wait && cancel && closeHandle && connect)) return 1;

  /* This call and the ones after it also produce the trace lines searched for at the end, so they
     must come before the file is read. */
  Check(wait(NULL, NULL, NULL) == SAR_INVALIDPARAMERR, "SKF_WaitForDevEvent refuses null outputs");
  Check(cancel() == SAR_OK, "SKF_CancelWaitForDevEvent answers");
  Check(closeHandle((HANDLE)0x12345678) == SAR_INVALIDHANDLEERR, "SKF_CloseHandle refuses a forged handle");
  ULONG size = 0;
  /* A null list asks for the size only. It is also what the trace must show as szNameList =
     00000000, with TRUE shown as 1. */
  ULONG rv = enumDev(TRUE, NULL, &size);
  Check(rv == SAR_OK || rv == SAR_NOTSUPPORTYETERR, "SKF_EnumDev answers");

  /* The trace file of today, beside this program. */
  SYSTEMTIME st;
  GetLocalTime(&st);
  char path[MAX_PATH + 64];
  snprintf(path, sizeof path, "%s_Log\\diroziREV_%04d%02d%02d_0001.log", dir, st.wYear, st.wMonth, st.wDay);
  /* Binary mode keeps the CR characters, which the CR LF checks below look for. */
  FILE* f = fopen(path, "rb");
  Check(f != NULL, "trace file exists in _Log beside the program");
  if (f != NULL) {
    /* One byte is held back for the terminator strstr needs, so at most the first 65535 bytes of
       the trace are searched. Being static, the buffer stays off the stack. */
    static char text[1 << 16];
    size_t len = fread(text, 1, sizeof text - 1, f);
    text[len] = 0;
    fclose(f);
    Check(strstr(text, " Version : 2.0\r\n") != NULL, "Version line, CR LF ending");
    Check(strstr(text, " Time : 20200527\r\n") != NULL, "Time line");
    /* The pattern stops after "pulSize = " because the address of size differs from run to run. */
    Check(strstr(text, "SKF_EnumDev Enter : bPresent = 1, szNameList = 00000000, pulSize = ") != NULL,
          "SKF_EnumDev entry line with 8-digit pointers");
    Check(strstr(text, "SKF_CloseHandle Leave : RV = ") != NULL, "SKF_CloseHandle leave line");
    /* This is SAR_INVALIDPARAMERR, the answer to the call with null outputs above. */
    Check(strstr(text, "SKF_WaitForDevEvent Leave : RV = 0A000006\r\n") != NULL, "SKF_WaitForDevEvent is traced");
  }
  FreeLibrary(lib);
  printf("win32: %d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
