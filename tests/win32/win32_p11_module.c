/* The Windows PKCS#11 module against virtual keys served over a loopback socket: loads
 * libKorvexP11.dll as PKCS#11 programs do, finds the family-2 key's token (serial in
 * KORVEX_TEST_SERIAL2), logs in with a wrong and the right user PIN (KORVEX_TEST_USER_PIN),
 * makes an RSA-1024 key pair with the caller's CKA_ID and CKA_LABEL and finds it by both, signs
 * a text with SHA256-RSA-PKCS, writes, reads, changes and destroys a data object, and sees the
 * same slot ids across three C_Initialize rounds. The modulus and the signature go to the folder
 * KORVEX_TEST_OUT, where scripts/run-tests has OpenSSL judge them. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

/* Only Check writes these two counters, and main's exit code is 0 only when failures is still 0 at
   the end. */
static int failures = 0;
static int passes = 0;

/* The RSA mechanisms over the key's raw operation (below main). */
static void Mechanisms(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv,
                       const char* text);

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

static CK_ULONG FindCount(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* t, CK_ULONG count) {
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(s, t, count) != CKR_OK) return 0;
  if (f->C_FindObjects(s, found, 8, &n) != CKR_OK) n = 0;
  f->C_FindObjectsFinal(s);
  return n;
}

/* A data object: a file of the application, written, read back, changed and destroyed. */
static void DataObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s) {
  static const char text[] = "kept under Windows", shorter[] = "kept";
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[4];
  CK_OBJECT_HANDLE h = 0;
  unsigned char back[64];
  CK_ATTRIBUTE v;
  t[0].type = CKA_CLASS;
  t[0].pValue = &cls;
  t[0].ulValueLen = sizeof cls;
  t[1].type = CKA_LABEL;
  t[1].pValue = (void*)"windata";
  t[1].ulValueLen = 7;
  t[2].type = CKA_PRIVATE;
  t[2].pValue = &yes;
  t[2].ulValueLen = 1;
  t[3].type = CKA_VALUE;
  t[3].pValue = (void*)text;
  t[3].ulValueLen = (CK_ULONG)strlen(text);
  Check(f->C_CreateObject(s, t, 4, &h) == CKR_OK, "a data object written");
  v.type = CKA_VALUE;
  v.pValue = back;
  v.ulValueLen = sizeof back;
  Check(f->C_GetAttributeValue(s, h, &v, 1) == CKR_OK && v.ulValueLen == strlen(text) &&
            memcmp(back, text, strlen(text)) == 0,
        "its value read back");
  v.pValue = (void*)shorter;
  v.ulValueLen = (CK_ULONG)strlen(shorter);
  Check(f->C_SetAttributeValue(s, h, &v, 1) == CKR_OK, "its value changed");
  v.pValue = back;
  v.ulValueLen = sizeof back;
  Check(f->C_GetAttributeValue(s, h, &v, 1) == CKR_OK && v.ulValueLen == strlen(shorter) &&
            memcmp(back, shorter, strlen(shorter)) == 0,
        "the new value read back");
  Check(f->C_DestroyObject(s, h) == CKR_OK && FindCount(f, s, t, 2) == 0, "the data object destroyed");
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
  Check(getList != NULL && getList(&f) == CKR_OK && f != NULL, "C_GetFunctionList is exported by its plain name");
  if (f == NULL) goto done;
  Check(f->C_Initialize(NULL) == CKR_OK, "C_Initialize");
  Check(f->C_GetInfo(&info) == CKR_OK && info.cryptokiVersion.major == 2 && info.cryptokiVersion.minor == 40 &&
            memcmp(info.manufacturerID, "Korvex ", 7) == 0,
        "C_GetInfo: version 2.40, our manufacturer (the packed layout)");
  Check(f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n > 0, "C_GetSlotList lists the served keys");
  for (i = 0; i < n && !found; ++i) {
    CK_TOKEN_INFO t;
    if (f->C_GetTokenInfo(slots[i], &t) == CKR_OK && memcmp(t.serialNumber, serial, strlen(serial)) == 0 &&
        memcmp(t.label, "APP0 ", 5) == 0) {
      slot = slots[i];
      found = 1;
    }
  }
  Check(found, "the family-2 key's token APP0 is there");
  if (!found) goto finish;
  Check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s) == CKR_OK, "C_OpenSession");
  Check(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "Wrong#Pin9", 10) == CKR_PIN_INCORRECT, "a wrong PIN is refused");
  Check(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin)) == CKR_OK, "the right PIN logs in");
  {
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, NULL, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[3];
    CK_ATTRIBUTE privT[2];
    CK_BYTE id = 0x01;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    unsigned char modulus[256], sig[256];
    CK_ATTRIBUTE a;
    CK_ULONG sigLen = sizeof sig;
    static const char text[] = "signed under Windows";
    pubT[0].type = CKA_MODULUS_BITS;
    pubT[0].pValue = &bits;
    pubT[0].ulValueLen = sizeof bits;
    pubT[1].type = CKA_TOKEN;
    pubT[1].pValue = &yes;
    pubT[1].ulValueLen = 1;
    pubT[2].type = CKA_ID;
    pubT[2].pValue = &id;
    pubT[2].ulValueLen = 1;
    privT[0].type = CKA_LABEL;
    privT[0].pValue = (void*)"winkey";
    privT[0].ulValueLen = 6;
    privT[1] = pubT[2];
    Check(f->C_GenerateKeyPair(s, &gen, pubT, 3, privT, 2, &pub, &priv) == CKR_OK,
          "an RSA-1024 key pair with CKA_ID 01 and CKA_LABEL winkey");
    Check(FindCount(f, s, &privT[1], 1) == 2 && FindCount(f, s, &privT[0], 1) == 2,
          "the pair is found by its CKA_ID and by its CKA_LABEL");
    a.type = CKA_MODULUS;
    a.pValue = modulus;
    a.ulValueLen = sizeof modulus;
    Check(f->C_GetAttributeValue(s, pub, &a, 1) == CKR_OK && a.ulValueLen == 128, "its modulus");
    Check(WriteOut(out, "modulus.hex", modulus, a.ulValueLen, 1), "modulus written");
    Check(f->C_SignInit(s, &sign, priv) == CKR_OK &&
              f->C_Sign(s, (CK_BYTE_PTR)text, (CK_ULONG)strlen(text), sig, &sigLen) == CKR_OK && sigLen == 128,
          "a SHA256-RSA-PKCS signature");
    Check(WriteOut(out, "text.txt", (const unsigned char*)text, (unsigned long)strlen(text), 0) &&
              WriteOut(out, "text.sig", sig, sigLen, 0),
          "signature written");
    Mechanisms(f, s, pub, priv, text);
  }
  DataObject(f, s);
  Check(f->C_CloseSession(s) == CKR_OK, "C_CloseSession");
finish:
  Check(f->C_Finalize(NULL) == CKR_OK, "C_Finalize");
  {
    /* The slot ids stay across C_Finalize and C_Initialize. */
    int round, same = 1;
    for (round = 0; round < 2; ++round) {
      CK_SLOT_ID again[16];
      CK_ULONG m = 16;
      if (f->C_Initialize(NULL) != CKR_OK || f->C_GetSlotList(CK_TRUE, again, &m) != CKR_OK || m != n ||
          memcmp(again, slots, n * sizeof slots[0]) != 0)
        same = 0;
      f->C_Finalize(NULL);
    }
    Check(same, "slot ids equal across three C_Initialize rounds");
  }
done:
  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}

/* The mechanisms over the key's raw RSA operation and the module's own hashes, built for Windows:
 * a SHA256-RSA-PKCS-PSS signature (written out for OpenSSL, and verified by the module), a
 * SHA-384 digest against its published value, OAEP and PKCS#1 v1.5 encryption and decryption
 * through the key, and a block with a bad padding refused as CKR_ENCRYPTED_DATA_INVALID. */
static void Mechanisms(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv,
                       const char* text) {
  const char* out = getenv("KORVEX_TEST_OUT");
  CK_MECHANISM pss = {CKM_SHA256_RSA_PKCS_PSS, NULL, 0};
  CK_MECHANISM sha384 = {CKM_SHA384, NULL, 0};
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, NULL, 0};
  CK_MECHANISM raw = {CKM_RSA_X_509, NULL, 0};
  CK_RSA_PKCS_OAEP_PARAMS oaepParams = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, NULL, 0};
  CK_MECHANISM oaep = {CKM_RSA_PKCS_OAEP, &oaepParams, sizeof oaepParams};
  /* SHA-384 of "abc" (FIPS 180-2, appendix D.1). */
  static const unsigned char abc384[48] = {
      0xcb, 0x00, 0x75, 0x3f, 0x45, 0xa3, 0x5e, 0x8b, 0xb5, 0xa0, 0x3d, 0x69, 0x9a, 0xc6, 0x50, 0x07,
      0x27, 0x2c, 0x32, 0xab, 0x0e, 0xde, 0xd1, 0x63, 0x1a, 0x8b, 0x60, 0x5a, 0x43, 0xff, 0x5b, 0xed,
      0x80, 0x86, 0x07, 0x2b, 0xa1, 0xe7, 0xcc, 0x23, 0x58, 0xba, 0xec, 0xa1, 0x34, 0xc8, 0x25, 0xa7};
  unsigned char sig[128], digest[64], ct[128], plain[128], block[128];
  CK_ULONG sigLen = sizeof sig, n = sizeof digest, i;
  CK_ULONG textLen = (CK_ULONG)strlen(text);
  CK_MECHANISM* ciphers[2];
  Check(f->C_SignInit(s, &pss, priv) == CKR_OK && f->C_Sign(s, (CK_BYTE_PTR)text, textLen, sig, &sigLen) == CKR_OK &&
            sigLen == 128,
        "a SHA256-RSA-PKCS-PSS signature");
  Check(out != NULL && WriteOut(out, "text.pss", sig, sigLen, 0), "PSS signature written");
  Check(f->C_VerifyInit(s, &pss, pub) == CKR_OK && f->C_Verify(s, (CK_BYTE_PTR)text, textLen, sig, sigLen) == CKR_OK,
        "the module verifies it");
  sig[60] ^= 1;
  Check(f->C_VerifyInit(s, &pss, pub) == CKR_OK &&
            f->C_Verify(s, (CK_BYTE_PTR)text, textLen, sig, sigLen) == CKR_SIGNATURE_INVALID,
        "and refuses it changed");
  Check(f->C_DigestInit(s, &sha384) == CKR_OK && f->C_Digest(s, (CK_BYTE_PTR) "abc", 3, digest, &n) == CKR_OK &&
            n == 48 && memcmp(digest, abc384, 48) == 0,
        "SHA-384 of \"abc\" is the published value");
  ciphers[0] = &oaep;
  ciphers[1] = &pkcs;
  for (i = 0; i < 2; ++i) {
    CK_ULONG ctLen = sizeof ct, plainLen = sizeof plain;
    Check(f->C_EncryptInit(s, ciphers[i], pub) == CKR_OK &&
              f->C_Encrypt(s, (CK_BYTE_PTR)text, textLen, ct, &ctLen) == CKR_OK && ctLen == 128 &&
              f->C_DecryptInit(s, ciphers[i], priv) == CKR_OK &&
              f->C_Decrypt(s, ct, ctLen, plain, &plainLen) == CKR_OK && plainLen == textLen &&
              memcmp(plain, text, textLen) == 0,
          i == 0 ? "OAEP (SHA-256) encryption and decryption" : "PKCS#1 v1.5 encryption and decryption");
  }
  /* 00 02, seven bytes of padding, then the separator: one byte too few. */
  memset(block, 0x42, sizeof block);
  block[0] = 0x00;
  block[1] = 0x02;
  block[9] = 0x00;
  {
    CK_ULONG ctLen = sizeof ct, plainLen = sizeof plain;
    Check(f->C_EncryptInit(s, &raw, pub) == CKR_OK && f->C_Encrypt(s, block, sizeof block, ct, &ctLen) == CKR_OK &&
              f->C_DecryptInit(s, &pkcs, priv) == CKR_OK &&
              f->C_Decrypt(s, ct, ctLen, plain, &plainLen) == CKR_ENCRYPTED_DATA_INVALID,
          "a padding one byte short is CKR_ENCRYPTED_DATA_INVALID");
  }
}
