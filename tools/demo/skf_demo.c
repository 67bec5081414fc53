/* libKorvexSKF demo: an application that uses the library as any application would. It lists
 * the attached keys, connects to each, shows its device information and a few random bytes,
 * and authenticates to it with the device-authentication key.
 *
 * Usage: skf_demo [DEV_AUTH_KEY]   (16 characters; without it the authentication is skipped) */
#include <stdio.h>
#include <string.h>

#include "korvex/skf.h"

static int failures = 0;

static ULONG Check(const char* what, ULONG rv) {
  printf("  %-40s %s (0x%08X)\n", what, rv == SAR_OK ? "ok" : "FAILED", (unsigned)rv);
  if (rv != SAR_OK) ++failures;
  return rv;
}

static void ShowKey(LPSTR serial, const char* authKey) {
  printf("\nKey %s\n", serial);
  DEVHANDLE dev = NULL;
  if (Check("SKF_ConnectDev", SKF_ConnectDev(serial, &dev)) != SAR_OK) return;

  DEVINFO info;
  if (Check("SKF_GetDevInfo", SKF_GetDevInfo(dev, &info)) == SAR_OK) {
    printf("    Manufacturer  %.32s\n", info.Manufacturer);
    printf("    Issuer        %.64s\n", info.Issuer);
    printf("    Label         %.32s\n", info.Label);
    printf("    SerialNumber  %.32s\n", info.SerialNumber);
    printf("    HW / FW       %u.%u / %u.%u\n", info.HWVersion.major, info.HWVersion.minor,
           info.FirmwareVersion.major, info.FirmwareVersion.minor);
    printf("    Capabilities  sym %08X  asym %08X  hash %08X  dev-auth %08X\n", (unsigned)info.AlgSymCap,
           (unsigned)info.AlgAsymCap, (unsigned)info.AlgHashCap, (unsigned)info.DevAuthAlgId);
    printf("    Space         total %u  free %u\n", (unsigned)info.TotalSpace, (unsigned)info.FreeSpace);
  }

  BYTE random[16];
  if (Check("SKF_GenRandom (16 bytes)", SKF_GenRandom(dev, random, sizeof random)) == SAR_OK) {
    printf("    ");
    for (size_t i = 0; i < sizeof random; ++i) printf("%02X", random[i]);
    printf("\n");
  }

  char apps[2048];
  ULONG size = sizeof apps;
  if (Check("SKF_EnumApplication", SKF_EnumApplication(dev, apps, &size)) == SAR_OK) {
    printf("    applications:");
    if (size == 0) printf(" none");
    for (const char* a = apps; size > 0 && *a; a += strlen(a) + 1) printf(" %s", a);
    printf("\n");
  }

  if (authKey != NULL) Check("SKF_DevAuthEx (device authentication)", SKF_DevAuthEx(dev, (BYTE*)authKey, 16));
  Check("SKF_DisConnectDev", SKF_DisConnectDev(dev));
}

int main(int argc, char** argv) {
  const char* authKey = argc > 1 && strlen(argv[1]) == 16 ? argv[1] : NULL;
  printf("libKorvexSKF demo\n\nAttached keys:\n");
  char names[4096];
  ULONG size = sizeof names;
  if (Check("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size)) != SAR_OK) return 1;
  if (size == 0) {
    printf("  (no key attached)\n");
    return 0;
  }
  for (char* n = names; *n; n += strlen(n) + 1) printf("  %s\n", n);
  for (char* n = names; *n; n += strlen(n) + 1) ShowKey(n, authKey);
  printf("\n%s\n", failures == 0 ? "All calls succeeded." : "Some calls failed.");
  return failures == 0 ? 0 : 1;
}
