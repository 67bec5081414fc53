/* The Windows library against virtual keys served over a loopback socket: with
 * KORVEX_VKEY_ADDR set, lists the keys, connects to each, reads its device information and
 * random bytes, computes a raw RSA public operation and sees a private-key Ext call refused, opens "APP0" of the
 * family-2 key and verifies its user PIN (from KORVEX_TEST_USER_PIN), then disconnects; with KORVEX_TEST_KEY_DIR naming
 * the served folder, unplugs and replugs the family-2 key and checks the hot-plug events. Run under Wine by
 * scripts/run-tests, which starts the key server and names the two keys' serials in KORVEX_TEST_SERIAL1 (family 1) and
 * KORVEX_TEST_SERIAL2 (family 2). */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "korvex/skf.h"

static int failures = 0;
static int passes = 0;

static void Check(int ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  fflush(stdout);
  if (ok)
    ++passes;
  else
    ++failures;
}

typedef ULONG(__stdcall* EnumDevFn)(BOOL, LPSTR, ULONG*);
typedef ULONG(__stdcall* ConnectFn)(LPSTR, DEVHANDLE*);
typedef ULONG(__stdcall* DisconnectFn)(DEVHANDLE);
typedef ULONG(__stdcall* GetDevInfoFn)(DEVHANDLE, DEVINFO*);
typedef ULONG(__stdcall* GenRandomFn)(DEVHANDLE, BYTE*, ULONG);
typedef ULONG(__stdcall* OpenAppFn)(DEVHANDLE, LPSTR, HAPPLICATION*);
typedef ULONG(__stdcall* CloseAppFn)(HAPPLICATION);
typedef ULONG(__stdcall* VerifyPinFn)(HAPPLICATION, ULONG, LPSTR, ULONG*);
typedef ULONG(__stdcall* GenExtRsaKeyFn)(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*);
typedef ULONG(__stdcall* ExtRsaPubFn)(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG(__stdcall* WaitFn)(LPSTR, ULONG*, ULONG*);
typedef ULONG(__stdcall* CancelFn)(void);

/* One SKF_WaitForDevEvent in a thread of its own. */
typedef struct {
  WaitFn wait;
  ULONG rv;
  ULONG kind;
  char name[64];
  volatile LONG done;
} Waiter;

static DWORD WINAPI WaitThread(LPVOID p) {
  Waiter* w = (Waiter*)p;
  ULONG len = sizeof w->name;
  w->rv = w->wait(w->name, &len, &w->kind);
  InterlockedExchange(&w->done, 1);
  return 0;
}

/* Waits up to 30 s for the waiter, cancelling every 20 ms when `cancel` is given. */
static int Collect(Waiter* w, HANDLE thread, CancelFn cancel) {
  DWORD start = GetTickCount();
  while (!InterlockedCompareExchange(&w->done, 0, 0) && GetTickCount() - start < 30000) {
    if (cancel != NULL) cancel();
    Sleep(20);
  }
  int done = InterlockedCompareExchange(&w->done, 0, 0) != 0;
  if (done) WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return done;
}

static HANDLE StartWaiter(Waiter* w, WaitFn wait) {
  memset(w, 0, sizeof *w);
  w->wait = wait;
  return CreateThread(NULL, 0, WaitThread, w, 0, NULL);
}

/* The served key of `file` in the key folder leaves and comes back: a waiting thread sees
 * the removal (event 2), then the plug (event 1), both with the key's serial number. */
static void CheckEvents(WaitFn wait, CancelFn cancel, const char* dir, const char* file, const char* serial) {
  Waiter w;
  HANDLE t = StartWaiter(&w, wait);
  Check(t != NULL && Collect(&w, t, cancel) && w.rv == SAR_NOT_EVENTERR,
        "SKF_CancelWaitForDevEvent wakes a waiting thread with SAR_NOT_EVENTERR");
  char from[MAX_PATH], to[MAX_PATH];
  snprintf(from, sizeof from, "%s/%s", dir, file);
  snprintf(to, sizeof to, "%s/%s.parked", dir, file);
  t = StartWaiter(&w, wait);
  Check(MoveFileA(from, to), "unplug the served key");
  Check(t != NULL && Collect(&w, t, NULL) && w.rv == SAR_OK && w.kind == 2 && strcmp(w.name, serial) == 0,
        "SKF_WaitForDevEvent reports the removal with the key's serial");
  t = StartWaiter(&w, wait);
  Check(MoveFileA(to, from), "plug the served key back");
  Check(t != NULL && Collect(&w, t, NULL) && w.rv == SAR_OK && w.kind == 1 && strcmp(w.name, serial) == 0,
        "SKF_WaitForDevEvent reports the plug with the key's serial");
}

static int Env(const char* name, char* out, DWORD cap) {
  DWORD n = GetEnvironmentVariableA(name, out, cap);
  return n > 0 && n < cap;
}

/* Whether the double-zero-terminated list holds `name`. */
static int ListHas(const char* list, ULONG size, const char* name) {
  ULONG i = 0;
  while (i < size && list[i] != 0) {
    if (strcmp(list + i, name) == 0) return 1;
    i += (ULONG)strlen(list + i) + 1;
  }
  return 0;
}

int main(void) {
  char serial1[64], serial2[64], pin[64], addr[64];
  if (!Env("KORVEX_VKEY_ADDR", addr, sizeof addr) || !Env("KORVEX_TEST_SERIAL1", serial1, sizeof serial1) ||
      !Env("KORVEX_TEST_SERIAL2", serial2, sizeof serial2) || !Env("KORVEX_TEST_USER_PIN", pin, sizeof pin)) {
    printf("set KORVEX_VKEY_ADDR, KORVEX_TEST_SERIAL1, KORVEX_TEST_SERIAL2 and KORVEX_TEST_USER_PIN\n");
    printf("win32 vkey: 0 passed, 1 failed\n");
    return 1;
  }

  HMODULE lib = LoadLibraryA("libKorvexSKF.dll");
  Check(lib != NULL, "LoadLibrary libKorvexSKF.dll");
  if (lib == NULL) return 1;
  EnumDevFn enumDev = (EnumDevFn)(void*)GetProcAddress(lib, "SKF_EnumDev");
  ConnectFn connect = (ConnectFn)(void*)GetProcAddress(lib, "SKF_ConnectDev");
  DisconnectFn disconnect = (DisconnectFn)(void*)GetProcAddress(lib, "SKF_DisConnectDev");
  GetDevInfoFn getDevInfo = (GetDevInfoFn)(void*)GetProcAddress(lib, "SKF_GetDevInfo");
  GenRandomFn genRandom = (GenRandomFn)(void*)GetProcAddress(lib, "SKF_GenRandom");
  OpenAppFn openApp = (OpenAppFn)(void*)GetProcAddress(lib, "SKF_OpenApplication");
  CloseAppFn closeApp = (CloseAppFn)(void*)GetProcAddress(lib, "SKF_CloseApplication");
  VerifyPinFn verifyPin = (VerifyPinFn)(void*)GetProcAddress(lib, "SKF_VerifyPIN");
  int resolved = enumDev && connect && disconnect && getDevInfo && genRandom && openApp && closeApp && verifyPin;
  Check(resolved, "undecorated export names resolve");
  if (!resolved) return 1;
  static const char* const extNames[] = {"SKF_GenExtRSAKey", "SKF_ExtRSAPubKeyOperation", "SKF_ExtRSAPriKeyOperation",
                                         "SKF_ExtECCSign",   "SKF_ExtECCVerify",          "SKF_ExtECCDecrypt"};
  int extResolved = 1;
  for (int i = 0; i < 6; ++i) extResolved = extResolved && GetProcAddress(lib, extNames[i]) != NULL;
  Check(extResolved, "the six Ext names resolve undecorated");
  GenExtRsaKeyFn genExtRsaKey = (GenExtRsaKeyFn)(void*)GetProcAddress(lib, "SKF_GenExtRSAKey");
  ExtRsaPubFn extRsaPub = (ExtRsaPubFn)(void*)GetProcAddress(lib, "SKF_ExtRSAPubKeyOperation");

  char list[1024];
  ULONG size = sizeof list;
  memset(list, 0, sizeof list);
  Check(enumDev(TRUE, list, &size) == SAR_OK, "SKF_EnumDev");
  /* Each name with its terminator, then the list's closing zeros. */
  Check(size == (ULONG)(strlen(serial1) + strlen(serial2) + 4), "SKF_EnumDev lists exactly the two served keys");
  Check(ListHas(list, size, serial1) && ListHas(list, size, serial2), "both serials are listed");

  const char* serials[2] = {serial1, serial2};
  for (int k = 0; k < 2; ++k) {
    char what[160];
    DEVHANDLE dev = NULL;
    ULONG rv = connect((LPSTR)serials[k], &dev);
    snprintf(what, sizeof what, "SKF_ConnectDev %s (0x%08lX)", serials[k], (unsigned long)rv);
    Check(rv == SAR_OK && dev != NULL, what);
    if (rv != SAR_OK) continue;

    DEVINFO info;
    memset(&info, 0, sizeof info);
    rv = getDevInfo(dev, &info);
    Check(rv == SAR_OK && strncmp(info.SerialNumber, serials[k], sizeof info.SerialNumber) == 0,
          "SKF_GetDevInfo gives the key's serial number");

    BYTE r1[32], r2[32];
    memset(r1, 0, sizeof r1);
    memset(r2, 0, sizeof r2);
    Check(genRandom(dev, r1, sizeof r1) == SAR_OK && genRandom(dev, r2, sizeof r2) == SAR_OK &&
              memcmp(r1, r2, sizeof r1) != 0,
          "SKF_GenRandom gives fresh bytes each time");

    /* 2^3 modulo a 1,024-bit modulus of all ones: 8, as long as the modulus. */
    if (genExtRsaKey != NULL && extRsaPub != NULL) {
      static RSAPRIVATEKEYBLOB priv;
      static RSAPUBLICKEYBLOB pub;
      BYTE in[128], out[128], want[128];
      ULONG outLen = sizeof out;
      memset(&pub, 0, sizeof pub);
      pub.AlgID = SGD_RSA;
      pub.BitLen = 1024;
      memset(pub.Modulus + 128, 0xFF, 128);
      pub.PublicExponent[3] = 3;
      memset(in, 0, sizeof in);
      in[127] = 2;
      memset(want, 0, sizeof want);
      want[127] = 8;
      Check(extRsaPub(dev, &pub, in, sizeof in, out, &outLen) == SAR_OK && outLen == sizeof out &&
                memcmp(out, want, sizeof out) == 0,
            "SKF_ExtRSAPubKeyOperation computes on the host");
      Check(genExtRsaKey(dev, 1024, &priv) == SAR_NOTSUPPORTYETERR, "SKF_GenExtRSAKey answers SAR_NOTSUPPORTYETERR");
    }

    if (k == 1) {
      HAPPLICATION app = NULL;
      rv = openApp(dev, (LPSTR) "APP0", &app);
      snprintf(what, sizeof what, "SKF_OpenApplication APP0 on the family-2 key (0x%08lX)", (unsigned long)rv);
      Check(rv == SAR_OK && app != NULL, what);
      if (rv == SAR_OK) {
        ULONG retry = 0;
        rv = verifyPin(app, USER_TYPE, pin, &retry);
        snprintf(what, sizeof what, "SKF_VerifyPIN with the factory user PIN (0x%08lX)", (unsigned long)rv);
        Check(rv == SAR_OK, what);
        Check(closeApp(app) == SAR_OK, "SKF_CloseApplication");
      }
    }
    Check(disconnect(dev) == SAR_OK, "SKF_DisConnectDev");
  }
  SecureZeroMemory(pin, sizeof pin);

  /* With the folder the server serves (KORVEX_TEST_KEY_DIR, a Windows path), hot-plug events
   * of the family-2 key; then the library unloads with its watcher thread running. */
  char keyDir[MAX_PATH];
  WaitFn wait = (WaitFn)(void*)GetProcAddress(lib, "SKF_WaitForDevEvent");
  CancelFn cancel = (CancelFn)(void*)GetProcAddress(lib, "SKF_CancelWaitForDevEvent");
  if (Env("KORVEX_TEST_KEY_DIR", keyDir, sizeof keyDir) && wait != NULL && cancel != NULL)
    CheckEvents(wait, cancel, keyDir, "b.vkey", serial2);
  DWORD start = GetTickCount();
  FreeLibrary(lib);
  Check(GetTickCount() - start < 10000, "FreeLibrary returns promptly with the event watcher running");
  printf("win32 vkey: %d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
