/* libKorvexSKF demo: an application that uses the library as any application would.
 *
 *   skf_demo info [DEV_AUTH_KEY]          list the keys, show each one's information
 *   skf_demo provision SERIAL PUBKEY.pem   set the key up for signing: application "SM2",
 *                                          container "SM2CONTAINER0002", a new SM2 signing
 *                                          key pair; its public key is written as PEM
 *   skf_demo import-cert SERIAL CERT.der   store the signing certificate in that container
 *   skf_demo sign SERIAL DOCUMENT OUT.b64  sign the document in one call; the detached
 *                                          PKCS#7 signed data is written as Base64 text
 *
 * The user PIN is read from the environment variable named by KORVEX_DEMO_PIN_VAR (default
 * KORVEX_DEMO_PIN), never from the command line, where other users could see it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvex/skf.h"

/* Counts failed steps over the whole run. The commands derive their exit code from it, so a failed
   disconnect at the end also turns success into 1. */
static int failures = 0;

/* Hands rv back unchanged, so a caller can wrap a library call, print its outcome and branch on it
   in one expression. */
static ULONG Check(const char* what, ULONG rv) {
  printf("  %-44s %s (0x%08X)\n", what, rv == SAR_OK ? "ok" : "FAILED", (unsigned)rv);
  if (rv != SAR_OK) ++failures;
  return rv;
}

/* An unset or empty KORVEX_DEMO_PIN_VAR selects the default name. The result points into the
   environment, so callers must not free it; when it is null or empty they return 2 before touching
   a key. */
static char* UserPin(void) {
  const char* var = getenv("KORVEX_DEMO_PIN_VAR");
  char* pin = getenv(var != NULL && *var ? var : "KORVEX_DEMO_PIN");
  if (pin == NULL || *pin == 0) fprintf(stderr, "skf_demo: set %s to the user PIN\n", var ? var : "KORVEX_DEMO_PIN");
  return pin;
}

/* ---- info ---- */

static void ShowKey(LPSTR serial, const char* authKey) {
  printf("\nKey %s\n", serial);
  DEVHANDLE dev = NULL;
  if (Check("SKF_ConnectDev", SKF_ConnectDev(serial, &dev)) != SAR_OK) return;

  DEVINFO info;
  if (Check("SKF_GetDevInfo", SKF_GetDevInfo(dev, &info)) == SAR_OK) {
    /* The precision is the width of the field, so printing stops there even if the text fills it
       without a terminator. */
    printf("    Manufacturer  %.32s\n", info.Manufacturer);
    printf("    Issuer        %.64s\n", info.Issuer);
    printf("    Label         %.32s\n", info.Label);
    printf("    SerialNumber  %.32s\n", info.SerialNumber);
    printf("    HW / FW       %u.%u / %u.%u\n", info.HWVersion.major, info.HWVersion.minor, info.FirmwareVersion.major,
           info.FirmwareVersion.minor);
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
    /* The names lie end to end, each with its terminator, and an empty name closes the list: for
       "SM2", "APP0" the pointer moves 4 bytes, then 5, and lands on the closing zero. Testing size
       first keeps the loop off the uninitialized buffer when nothing was listed. */
    for (const char* a = apps; size > 0 && *a; a += strlen(a) + 1) printf(" %s", a);
    printf("\n");
  }

  /* The length is fixed at 16 and not measured here; main passes on only strings of exactly 16
     characters, or NULL to skip this step. */
  if (authKey != NULL) Check("SKF_DevAuthEx (device authentication)", SKF_DevAuthEx(dev, (BYTE*)authKey, 16));
  Check("SKF_DisConnectDev", SKF_DisConnectDev(dev));
}

/* Walks the list twice, so the full set of serials is printed before the longer report on each
   key. Having no key attached counts as success. */
static int Info(const char* authKey) {
  printf("Attached keys:\n");
  char names[4096];
  ULONG size = sizeof names;
  if (Check("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size)) != SAR_OK) return 1;
  if (size == 0) {
    printf("  (no key attached)\n");
    return 0;
  }
  for (char* n = names; *n; n += strlen(n) + 1) printf("  %s\n", n);
  for (char* n = names; *n; n += strlen(n) + 1) ShowKey(n, authKey);
  return failures == 0 ? 0 : 1;
}

/* ---- the signing container ---- */

static char kAppName[] = "SM2";
/* Writable arrays and not const pointers, because the library's name parameters are plain LPSTR. */
static char kContainerName[] = "SM2CONTAINER0002";

/* The handles depend on each other in this order: the application is opened on the device, the
   container in the application. A null handle means that level was not opened. */
typedef struct {
  DEVHANDLE dev;
  HAPPLICATION app;
  HCONTAINER container;
} Signer;

/* Stops at the first failing step and leaves the handles opened so far in `s`. The caller must
   therefore call CloseSigner whether this returns 1 or 0. */
static int OpenSigner(LPSTR serial, char* pin, Signer* s) {
  /* Must precede the first call, since CloseSigner decides by null handles what there is to close. */
  memset(s, 0, sizeof *s);
  ULONG retry = 0;
  if (Check("SKF_ConnectDev", SKF_ConnectDev(serial, &s->dev)) != SAR_OK) return 0;
  if (Check("SKF_OpenApplication \"SM2\"", SKF_OpenApplication(s->dev, kAppName, &s->app)) != SAR_OK) return 0;
  if (Check("SKF_VerifyPIN (user)", SKF_VerifyPIN(s->app, USER_TYPE, pin, &retry)) != SAR_OK) {
    printf("    %u tries left\n", (unsigned)retry);
    return 0;
  }
  return Check("SKF_OpenContainer \"SM2CONTAINER0002\"", SKF_OpenContainer(s->app, kContainerName, &s->container)) ==
         SAR_OK;
}

/* Closes in the reverse order of opening, each handle before the one it was opened from. Only the
   disconnect is reported and counted. */
static void CloseSigner(Signer* s) {
  if (s->container != NULL) SKF_CloseContainer(s->container);
  if (s->app != NULL) SKF_CloseApplication(s->app);
  if (s->dev != NULL) Check("SKF_DisConnectDev", SKF_DisConnectDev(s->dev));
}

static void Base64(const unsigned char* in, size_t n, FILE* out, int wrap) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int col = 0;
  for (size_t i = 0; i < n; i += 3) {
    /* Packs up to three bytes into 24 bits, with missing ones as zero. The single byte 0x4D gives
       0x4D0000, whose first two 6-bit groups are 19 and 16, so the output is "TQ==". */
    unsigned v = (unsigned)in[i] << 16 | (i + 1 < n ? (unsigned)in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    char q[4] = {a[v >> 18 & 63], a[v >> 12 & 63], i + 1 < n ? a[v >> 6 & 63] : '=', i + 2 < n ? a[v & 63] : '='};
    fwrite(q, 1, 4, out);
    col += 4;
    /* 64 columns are 16 groups, or 48 input bytes, the line length PEM uses. */
    if (wrap && col == 64) {
      fputc('\n', out);
      col = 0;
    }
  }
  /* Ends a partly filled last line; a full one already got its newline in the loop. */
  if (wrap && col != 0) fputc('\n', out);
}

/* SubjectPublicKeyInfo of an SM2 key: id-ecPublicKey with the SM2 curve, then 04 X Y. */
static int WritePublicKeyPem(const ECCPUBLICKEYBLOB* blob, const char* path) {
  static const unsigned char prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                         0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                         0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  /* 27 + 64 = 91 bytes, which Base64 turns into 124 characters: one line of 64 and one of 60. */
  unsigned char der[sizeof prefix + 64];
  memcpy(der, prefix, sizeof prefix);
  /* The blob's coordinate fields are 64 bytes wide and hold the 32-byte SM2 value right-aligned,
     so the value starts at offset 32. */
  memcpy(der + sizeof prefix, blob->XCoordinate + 32, 32);
  memcpy(der + sizeof prefix + 32, blob->YCoordinate + 32, 32);
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fputs("-----BEGIN PUBLIC KEY-----\n", f);
  Base64(der, sizeof der, f, 1);
  fputs("-----END PUBLIC KEY-----\n", f);
  return fclose(f) == 0;
}

/* Returns 2 when the PIN is missing, before the key is changed in any way, 1 when a step failed
   and 0 otherwise. */
static int Provision(LPSTR serial, const char* pemPath) {
  char* pin = UserPin();
  if (pin == NULL || *pin == 0) return 2;
  printf("Setting up key %s for signing\n", serial);
  if (Check("SKF_InitDevice", SKF_InitDevice(serial)) != SAR_OK) return 1;
  Signer s;
  int ok = OpenSigner(serial, pin, &s);
  ECCPUBLICKEYBLOB blob;
  /* blob is filled in by this call alone, so the printing and the PEM file below depend on its
     success. */
  if (ok) ok = Check("SKF_GenECCKeyPair (SM2 signing key)", SKF_GenECCKeyPair(s.container, SGD_SM2_1, &blob)) == SAR_OK;
  if (ok) {
    printf("    public key X  ");
    for (int i = 32; i < 64; ++i) printf("%02X", blob.XCoordinate[i]);
    printf("\n    public key Y  ");
    for (int i = 32; i < 64; ++i) printf("%02X", blob.YCoordinate[i]);
    printf("\n");
    ok = WritePublicKeyPem(&blob, pemPath);
    printf("  %-44s %s\n", "public key written as PEM", ok ? pemPath : "FAILED");
    /* The file write does not pass through Check, so its failure has to be counted here for the
       exit code. */
    if (!ok) ++failures;
  }
  /* Runs after a failed OpenSigner too, to release whatever it had opened. */
  CloseSigner(&s);
  return failures == 0 ? 0 : 1;
}

/* Returns a malloc'd buffer that the caller frees, or NULL if the file cannot be opened or memory
   runs out. An empty file gives a non-null buffer with *n = 0. If the open fails, *n is left
   alone, so callers set it to 0 beforehand. */
static unsigned char* ReadFileBytes(const char* path, size_t* n) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 4096, len = 0;
  unsigned char* buf = malloc(cap);
  size_t got;
  /* The buffer is doubled as soon as it is full, 4096 to 8192 and so on, so cap - len stays above
     0 and fread returning 0 cannot mean a lack of room. */
  while (buf != NULL && (got = fread(buf + len, 1, cap - len, f)) > 0) {
    len += got;
    if (len == cap) {
      /* A failed realloc leaves the old block allocated, so the result is kept apart until it is
         known and buf can still be freed. */
      unsigned char* bigger = realloc(buf, cap * 2);
      if (bigger == NULL) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = bigger;
      cap *= 2;
    }
  }
  fclose(f);
  *n = len;
  return buf;
}

static int ImportCert(LPSTR serial, const char* certPath) {
  char* pin = UserPin();
  if (pin == NULL || *pin == 0) return 2;
  size_t n = 0;
  unsigned char* cert = ReadFileBytes(certPath, &n);
  /* An empty certificate file is refused as well. In that case cert is a real buffer and must be
     freed; when it is NULL, free does nothing. */
  if (cert == NULL || n == 0) {
    fprintf(stderr, "skf_demo: cannot read %s\n", certPath);
    free(cert);
    return 2;
  }
  printf("Storing the signing certificate (%u bytes) on key %s\n", (unsigned)n, serial);
  Signer s;
  /* TRUE marks this as the signing certificate, not the encryption one. */
  if (OpenSigner(serial, pin, &s))
    Check("SKF_ImportCertificate (signing)", SKF_ImportCertificate(s.container, TRUE, cert, (ULONG)n));
  CloseSigner(&s);
  free(cert);
  return failures == 0 ? 0 : 1;
}

/* Needs no Signer: the library call takes the serial and the PIN itself, so no handles are opened
   or closed here. */
static int Sign(LPSTR serial, const char* docPath, const char* outPath) {
  char* pin = UserPin();
  if (pin == NULL || *pin == 0) return 2;
  size_t n = 0;
  unsigned char* doc = ReadFileBytes(docPath, &n);
  /* Unlike ImportCert, only NULL is refused, so an empty document goes on to the library with
     length 0. */
  if (doc == NULL) {
    fprintf(stderr, "skf_demo: cannot read %s\n", docPath);
    return 2;
  }
  printf("Signing %s (%u bytes) with key %s in one call\n", docPath, (unsigned)n, serial);
  ULONG len = 0;
  char* text = NULL;
  /* The first call, with a null buffer, only sets len; the buffer is then allocated at that size
     and the second call fills it. The && chain stops at the first step that fails, and text is
     still NULL or a valid block for the free below. */
  if (Check("SKF_SM2SignDataEx (size query)", SKF_SM2SignDataEx(serial, pin, doc, (ULONG)n, NULL, &len)) == SAR_OK &&
      (text = malloc(len)) != NULL &&
      Check("SKF_SM2SignDataEx", SKF_SM2SignDataEx(serial, pin, doc, (ULONG)n, text, &len)) == SAR_OK) {
    FILE* f = fopen(outPath, "w");
    const int ok = f != NULL && fputs(text, f) >= 0 && fputc('\n', f) != EOF;
    if (f != NULL && fclose(f) != 0) ++failures;
    if (!ok) ++failures;
    printf("  %-44s %s\n", "Base64 PKCS#7 signed data written", ok ? outPath : "FAILED");
    printf("    %.60s...\n", text);
  }
  free(text);
  free(doc);
  return failures == 0 ? 0 : 1;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: skf_demo info [DEV_AUTH_KEY]\n"
          "       skf_demo provision SERIAL PUBKEY.pem\n"
          "       skf_demo import-cert SERIAL CERT.der\n"
          "       skf_demo sign SERIAL DOCUMENT OUT.b64\n");
  return 2;
}

int main(int argc, char** argv) {
  /* "skf_demo KEY" (a 16-character device-authentication key alone) is the info command. */
  const int bareKey = argc == 2 && strlen(argv[1]) == 16;
  if (argc < 2 || bareKey || strcmp(argv[1], "info") == 0) {
    /* An argument of another length is ignored and the device authentication is skipped, because
       ShowKey hands exactly 16 bytes to the library. */
    const char* authKey = bareKey ? argv[1] : argc > 2 && strlen(argv[2]) == 16 ? argv[2] : NULL;
    printf("libKorvexSKF demo\n\n");
    const int rv = Info(authKey);
    printf("\n%s\n", rv == 0 ? "All calls succeeded." : "Some calls failed.");
    return rv;
  }
  /* argc includes the program and the command name, so 4 means two operands. A wrong count matches
     none of these lines and ends in Usage, which returns 2. */
  if (strcmp(argv[1], "provision") == 0 && argc == 4) return Provision(argv[2], argv[3]);
  if (strcmp(argv[1], "import-cert") == 0 && argc == 4) return ImportCert(argv[2], argv[3]);
  if (strcmp(argv[1], "sign") == 0 && argc == 5) return Sign(argv[2], argv[3], argv[4]);
  return Usage();
}
