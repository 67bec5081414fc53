/* The Windows PKCS#11 module against virtual keys served over a loopback socket: loads
 * libKorvexP11.dll as PKCS#11 programs do, finds the family-2 key's token (serial in
 * KORVEX_TEST_SERIAL2), logs in with a wrong and the right user PIN (KORVEX_TEST_USER_PIN),
 * makes an RSA-1024 key pair and signs a text with SHA256-RSA-PKCS. The modulus and the
 * signature go to the folder KORVEX_TEST_OUT, where scripts/run-tests has OpenSSL judge them. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

/* Only Check writes these two counters, and main's exit code is 0 only when failures is still 0 at
   the end. */
static int failures = 0;
static int passes = 0;

/* Flushes after each line, so the results so far still reach the caller if a later call into the
   module crashes the process. */
static void Check(int ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  fflush(stdout);
  if (ok)
    ++passes;
  else
    ++failures;
}

/* With `hex` set, each byte becomes two uppercase digits with no separator or newline, so the
   128-byte modulus gives 256 characters. Otherwise the bytes go out as they are. Mode "wb" keeps
   Windows from turning a 0x0A byte of the signature into CR LF. */
static int WriteOut(const char* dir, const char* name, const unsigned char* data, unsigned long len, int hex) {
  char path[MAX_PATH];
  FILE* f;
  unsigned long i;
  snprintf(path, sizeof path, "%s\\%s", dir, name);
  f = fopen(path, "wb");
  if (f == NULL) return 0;
  for (i = 0; i < len; ++i) {
    if (hex)
      fprintf(f, "%02X", data[i]);
    else
      fputc(data[i], f);
  }
  /* Buffered bytes may reach the disk only here, so a failed close counts as a failed write. */
  return fclose(f) == 0;
}

int main(void) {
  const char* serial = getenv("KORVEX_TEST_SERIAL2");
  const char* pin = getenv("KORVEX_TEST_USER_PIN");
  const char* out = getenv("KORVEX_TEST_OUT");
  HMODULE lib;
  CK_C_GetFunctionList getList;
  CK_FUNCTION_LIST_PTR f = NULL;
  CK_INFO info;
  CK_SLOT_ID slots[16], slot = 0;
  CK_ULONG n = 16, i;
  CK_SESSION_HANDLE s = 0;
  int found = 0;
  if (serial == NULL || pin == NULL || out == NULL) {
    printf("FAIL KORVEX_TEST_SERIAL2, KORVEX_TEST_USER_PIN and KORVEX_TEST_OUT must be set\n0 passed, 1 failed\n");
    return 1;
  }
  lib = LoadLibraryA("libKorvexP11.dll");
  Check(lib != NULL, "the module loads");
  if (lib == NULL) goto done;
  getList = (CK_C_GetFunctionList)(void*)GetProcAddress(lib, "C_GetFunctionList");
  /* f stays NULL when the export is missing, because && then skips the call. The test of f below
     therefore guards the later calls through the table. */
  Check(getList != NULL && getList(&f) == CKR_OK && f != NULL, "C_GetFunctionList is exported by its plain name");
  if (f == NULL) goto done;
  Check(f->C_Initialize(NULL) == CKR_OK, "C_Initialize");
  /* manufacturerID is padded with blanks and has no terminator, hence memcmp over 7 bytes. It
     follows the two version bytes directly, so a differing structure layout would show up here. */
  Check(f->C_GetInfo(&info) == CKR_OK && info.cryptokiVersion.major == 2 && info.cryptokiVersion.minor == 40 &&
            memcmp(info.manufacturerID, "Korvex ", 7) == 0,
        "C_GetInfo: version 2.40, our manufacturer (the packed layout)");
  /* n goes in as the capacity of slots, 16, and comes back as the number of slots filled in. */
  Check(f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n > 0, "C_GetSlotList lists the served keys");
  for (i = 0; i < n && !found; ++i) {
    CK_TOKEN_INFO t;
    /* Token fields are blank-padded without a terminator, so only the length of the wanted text is
       compared. The blank in "APP0 " keeps a label such as "APP01" from matching. */
    if (f->C_GetTokenInfo(slots[i], &t) == CKR_OK && memcmp(t.serialNumber, serial, strlen(serial)) == 0 &&
        memcmp(t.label, "APP0 ", 5) == 0) {
      slot = slots[i];
      found = 1;
    }
  }
  Check(found, "the family-2 key's token APP0 is there");
  /* No session is open yet, but the module is initialized, so the jump goes to C_Finalize and not
     past it. */
  if (!found) goto finish;
  Check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s) == CKR_OK, "C_OpenSession");
  /* The wrong PIN has to come first: once the user is logged in, C_Login would answer that instead
     of judging the PIN. The length 10 leaves out the string's terminator. */
  Check(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "Wrong#Pin9", 10) == CKR_PIN_INCORRECT, "a wrong PIN is refused");
  Check(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin)) == CKR_OK, "the right PIN logs in");
  {
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, NULL, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[2];
    CK_ATTRIBUTE privT[1];
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    unsigned char modulus[256], sig[256];
    CK_ATTRIBUTE a;
    /* Capacity on entry, true length on return: 256 goes in, and a 1024-bit key gives 1024 / 8 =
       128 bytes, the same size as the modulus checked below. */
    CK_ULONG sigLen = sizeof sig;
    static const char text[] = "signed under Windows";
    pubT[0].type = CKA_MODULUS_BITS;
    pubT[0].pValue = &bits;
    pubT[0].ulValueLen = sizeof bits;
    pubT[1].type = CKA_TOKEN;
    pubT[1].pValue = &yes;
    pubT[1].ulValueLen = 1;
    privT[0].type = CKA_LABEL;
    privT[0].pValue = (void*)"winkey";
    privT[0].ulValueLen = 6;
    Check(f->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, &pub, &priv) == CKR_OK, "an RSA-1024 key pair");
    a.type = CKA_MODULUS;
    a.pValue = modulus;
    a.ulValueLen = sizeof modulus;
    Check(f->C_GetAttributeValue(s, pub, &a, 1) == CKR_OK && a.ulValueLen == 128, "its modulus");
    Check(WriteOut(out, "modulus.hex", modulus, a.ulValueLen, 1), "modulus written");
    /* C_Sign runs only if C_SignInit succeeded, since the mechanism and the key are set there and
       C_Sign takes neither. */
    Check(f->C_SignInit(s, &sign, priv) == CKR_OK &&
              f->C_Sign(s, (CK_BYTE_PTR)text, (CK_ULONG)strlen(text), sig, &sigLen) == CKR_OK && sigLen == 128,
          "a SHA256-RSA-PKCS signature");
    /* strlen leaves out the terminator both here and in C_Sign, so text.txt holds exactly the 20
       bytes that were signed. */
    Check(WriteOut(out, "text.txt", (const unsigned char*)text, (unsigned long)strlen(text), 0) &&
              WriteOut(out, "text.sig", sig, sigLen, 0),
          "signature written");
  }
  Check(f->C_CloseSession(s) == CKR_OK, "C_CloseSession");
finish:
  Check(f->C_Finalize(NULL) == CKR_OK, "C_Finalize");
done:
  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
