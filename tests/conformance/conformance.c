/* The conformance program: one list of checks through the exports of the library it is linked
 * with (the Linux .so or either Windows DLL), against a family-1 and a family-2 key. Plain C99
 * against the public header only, so that the same source judges every build.
 *
 * Each check prints "ok   NAME" or "FAIL NAME: detail"; the last line is "N passed, M failed".
 * What only an outside judge can confirm (signatures, ciphertexts, digests, the one-call
 * signed message) goes to the output folder with a manifest, for tests/conformance/check-outputs.
 *
 * Environment: KORVEX_TEST_SERIAL1 / KORVEX_TEST_SERIAL2 (the keys; --family1 / --family2 on the
 * command line too), KORVEX_TEST_USER_PIN, KORVEX_TEST_ADMIN_PIN and KORVEX_TEST_DEV_AUTH_KEY
 * (the factory values the keys were made with), KORVEX_TEST_IN (the folder of outside-made
 * inputs from tests/conformance/make-inputs), KORVEX_TEST_OUT (the output folder). The keys are
 * reached as the library reaches them (KORVEX_VKEY_ADDR / KORVEX_VKEY_DIR for virtual keys). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvex/skf.h"

/* The two signer IDs also differ in length, 16 and 18 characters, so a digest that took the wrong
   ID or the wrong ID length would not agree with the one the outside judge works out. */
#define ID_DEFAULT "1234567812345678"
#define ID_OTHER "conformance@korvex"
/* The user and admin limits differ on purpose: a library that swapped the two counters would
   report 4 where PinInfoIs expects 5. They are handed to SKF_CreateApplication, so they hold for
   the family-1 application. */
#define F1_USER_TRIES 5
#define F1_ADMIN_TRIES 4
/* One more than 16 bits can express, so a read of the whole file takes two calls in CheckFileBig.
   The piece tables there must add up to this number. */
#define BIG_FILE 65536

/* ---- Reporting ---- */

static int g_passed, g_failed;
/* The one buffer behind Why. A message returned from it stays valid until the next call of Why, so
   whoever needs it longer has to copy it. */
static char g_why[1024];
/* Opened by main before the first check runs; the Put functions write to it without testing it. */
static FILE* g_manifest;
/* g_in may stay empty, in which case the checks that need inputs fail one by one; main does not
   start without g_out. */
static char g_in[512], g_out[512];
/* The factory values from the environment. The family-1 test application gets fresh PINs instead,
   so g_userPin serves family 2's "APP0" and the "SM2" application of CheckSignDataEx. */
static char g_userPin[64], g_adminPin[64], g_devAuthKey[64];

/* Formats a failure message and returns it, so that a check can fail in one statement. A check
   returns NULL for success and a text for failure. Longer messages are cut to fit g_why. */
static const char* Why(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_why, sizeof g_why, fmt, ap);
  va_end(ap);
  return g_why;
}

/* Evaluates the call once and, on another result, returns from the enclosing function, which
   therefore has to return const char*. Nothing after it runs then: code holding a handle it must
   close keeps the result in a variable, closes the handle and applies the macro to the variable,
   as DigestOf does. */
#define WANT(what, expr, want)                                                                              \
  do {                                                                                                      \
    ULONG rv_ = (ULONG)(expr);                                                                              \
    if (rv_ != (ULONG)(want))                                                                               \
      return Why("%s returned 0x%08lX, expected 0x%08lX", what, (unsigned long)rv_, (unsigned long)(want)); \
  } while (0)
#define OK(what, expr) WANT(what, expr, SAR_OK)
/* Passes a helper's failure message on unchanged. The text may lie in g_why, so nothing may call
   Why between the helper's return and the return here; the macro leaves no room for that. */
#define TRY(expr)              \
  do {                         \
    const char* p_ = (expr);   \
    if (p_ != NULL) return p_; \
  } while (0)

/* Writes through a volatile pointer because a compiler may drop a plain memset on a buffer that is
   not read again. */
static void Wipe(void* p, size_t n) {
  volatile unsigned char* v = (volatile unsigned char*)p;
  while (n--) *v++ = 0;
}

/* ---- One key and what the checks made on it ---- */

typedef struct {
  /* Big-endian values of exactly 32 bytes. The interface's records keep coordinates right-aligned
     in 64-byte fields instead; BlobOf converts to that form. */
  BYTE d[32], x[32], y[32];
} Sm2Pair;

/* What the checks on one key hand to each other, so their order in KeyChecks matters. The records
   are static and start as zeros: handles are NULL and the gates are empty, which means no failure
   yet. main fills in the identity, and the checks fill in the rest. */
typedef struct {
  int family;
  /* "f1" or "f2". It starts the printed check names and the output names in the manifest, which
     keeps the results of two keys apart. */
  const char* tag;
  char serial[64];
  char appName[33];
  /* Random for family 1, made by CheckCreateApp; copies of the factory values for family 2, whose
     application exists already. */
  char userPin[64], adminPin[64];
  /* The maximum numbers of tries, not the tries left: PinInfoIs compares the key's reported
     maximum with them, and the checks derive the expected remainder from them. */
  ULONG userTries, adminTries;
  DEVHANDLE dev;
  HAPPLICATION app;
  /* The container the current checks work in: first the RSA one, then, after its deletion, the SM2
     one. NULL means that there is none to close. */
  HCONTAINER con;
  ECCPUBLICKEYBLOB signPub;
  Sm2Pair enc; /* the outside-made encryption pair, once imported */
  int haveEnc;
  char gate[200];    /* connection and application: everything depends on them */
  /* Also records a failure to create or delete the RSA container, because the SM2 container is
     made only after that one is gone. */
  char sm2gate[200]; /* the SM2 container and its signing pair */
  char encgate[200]; /* the imported encryption pair */
} Key;

/* Returns NULL when the check passed, else the reason. The argument is NULL for the checks that
   look at all the keys and take them from g_keys. */
typedef const char* (*KeyCheck)(Key*);

/* The first non-empty gate, so the earlier cause is the one reported. With both empty the result
   is b, an empty string, which Run takes as nothing standing in the way. Calls nest to join three
   or more gates. */
static const char* FirstGate(const char* a, const char* b) { return a[0] != 0 ? a : b; }

/* Runs one check unless `upstream` names a failed check it depends on; a failing check that
 * others depend on records itself in `gate`. */
static int Run(Key* k, const char* upstream, char* gate, const char* name, KeyCheck fn) {
  /* As large as a gate, so the copy into the gate below cannot lose anything that this buffer
     held. */
  char full[200];
  const char* problem;
  snprintf(full, sizeof full, "%s%s%s", k != NULL ? k->tag : "", k != NULL ? " " : "", name);
  /* NULL and an empty string both mean that nothing upstream failed. A skipped check counts as
     failed, so a run that could not test something never ends with a clean total. */
  if (upstream != NULL && upstream[0] != 0)
    problem = Why("skipped, as '%s' failed", upstream);
  else
    problem = fn(k);
  if (problem == NULL) {
    ++g_passed;
    printf("ok   %s\n", full);
  } else {
    ++g_failed;
    printf("FAIL %s: %s\n", full, problem);
    /* The first failure stays. If "f1 connect" failed, the later checks that share the gate are
       skipped and leave its text alone, so each skip message names the connection and not the
       check skipped just before it. */
    if (gate != NULL && gate[0] == 0) snprintf(gate, 200, "%s", full);
  }
  /* Keeps the results so far visible if a later check crashes or hangs the program. */
  fflush(stdout);
  return problem == NULL;
}

/* ---- Bytes, hex, files ---- */

static int FromHex(const char* hex, BYTE* out, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    unsigned v;
    /* Takes at most two digits from position 2i, so "66c7" gives 0x66 and 0xC7. Anything that is
       not a hex digit there makes the conversion fail and the function return 0. */
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return 0;
    out[i] = (BYTE)v;
  }
  return 1;
}

/* Byte i is seed + 7i modulo 256: seed 3 gives 3, 10, 17 and so on. As 7 is odd, the values repeat
   only after 256 bytes, so data shifted or swapped within that span does not compare equal. */
static void Pattern(BYTE* p, size_t n, BYTE seed) {
  size_t i;
  for (i = 0; i < n; ++i) p[i] = (BYTE)(seed + i * 7);
}

/* Starts with the separating space. An empty field is written as "-", which keeps the number of
   fields in a line constant; p may then be NULL. */
static void PutHex(const BYTE* p, size_t n) {
  size_t i;
  fputc(' ', g_manifest);
  if (n == 0) fputc('-', g_manifest);
  for (i = 0; i < n; ++i) fprintf(g_manifest, "%02x", p[i]);
}

/* The text goes out as it is, so it must not hold a space, which separates the fields. */
static void PutText(const char* s) { fprintf(g_manifest, " %s", s); }

/* A manifest line starts with its kind and the check's name for the outputs. */
static void PutKind(const char* kind, const Key* k, const char* name) {
  /* With a key the name carries its tag: "rsa1024" on the family-1 key becomes "f1-rsa1024",
     distinct from the same check's output on the other key. */
  if (k != NULL)
    fprintf(g_manifest, "%s %s-%s", kind, k->tag, name);
  else
    fprintf(g_manifest, "%s %s", kind, name);
}

/* Ends the entry and flushes it, so that finished entries are in the file even if a later check
   brings the program down. */
static void PutEnd(void) {
  fputc('\n', g_manifest);
  fflush(g_manifest);
}

/* Returns 0 for an empty folder name and for a path that does not fit. snprintf returns the length
   it would have needed, so a result of cap or more means the path was cut. */
static int PathIn(char* out, size_t cap, const char* dir, const char* name) {
  return dir[0] != 0 && (size_t)snprintf(out, cap, "%s/%s", dir, name) < cap;
}

/* Reads an input file; 0 when it is missing or larger than `cap`. */
static int ReadInput(const char* name, BYTE* buf, size_t cap, size_t* len) {
  char path[700];
  FILE* f;
  /* An unset input folder ends here as well, because PathIn refuses the empty name before anything
     is opened. */
  if (!PathIn(path, sizeof path, g_in, name) || (f = fopen(path, "rb")) == NULL) return 0;
  *len = fread(buf, 1, cap, f);
  {
    /* fread stops at cap whether or not the file goes on, so one more byte is asked for. With a
       cap of 4096, a file of 4096 bytes passes and one of 4097 is refused instead of being used
       cut short. */
    int more = fgetc(f) != EOF;
    fclose(f);
    return !more;
  }
}

static int WriteOutput(const char* name, const BYTE* p, size_t n) {
  char path[700];
  FILE* f;
  int ok;
  if (!PathIn(path, sizeof path, g_out, name) || (f = fopen(path, "wb")) == NULL) return 0;
  ok = fwrite(p, 1, n, f) == n;
  /* fclose comes first in the condition so that it runs after a short write too. Its result counts
     because buffered bytes may reach the disk, and fail to, only at this point. */
  return fclose(f) == 0 && ok;
}

/* A run without inputs is allowed, so each check that needs them asks here first and fails with a
   message that says what to set. */
static const char* NeedInputs(void) {
  return g_in[0] != 0 ? NULL : "no input folder (KORVEX_TEST_IN, made by tests/conformance/make-inputs)";
}

/* ---- DER of OpenSSL's SM2 key and ciphertext files ---- */

/* Takes one element of `tag`; *content and *len describe its content. */
static int DerTake(const BYTE** p, const BYTE* end, BYTE tag, const BYTE** content, size_t* len) {
  size_t n = 0;
  /* The shortest element is a tag and a length byte. After a failure further down *p may already
     stand behind the header, so a caller has to give up and not try another tag at the same place. */
  if (end - *p < 2 || (*p)[0] != tag) return 0;
  /* A length below 0x80 is the length itself; 0x81 and 0x82 announce one or two length bytes, high
     byte first. The bytes 82 01 0A thus mean 266. This covers the small key and ciphertext files
     read here. */
  if ((*p)[1] < 0x80) {
    n = (*p)[1];
    *p += 2;
  } else if ((*p)[1] == 0x81 && end - *p >= 3) {
    n = (*p)[2];
    *p += 3;
  } else if ((*p)[1] == 0x82 && end - *p >= 4) {
    n = ((size_t)(*p)[2] << 8) | (*p)[3];
    *p += 4;
  } else {
    /* Longer length forms, the indefinite form and a header cut off by the end of the data. */
    return 0;
  }
  /* The stated length is compared with what is left before the content is handed out, so a caller
     can use all of *len without a check of its own. */
  if ((size_t)(end - *p) < n) return 0;
  *content = *p;
  *len = n;
  *p += n;
  return 1;
}

/* A non-negative INTEGER into 32 bytes, right-aligned. */
static int Int32(const BYTE* c, size_t n, BYTE out[32]) {
  /* DER puts a zero byte before a number whose top bit is set, so a 32-byte value can arrive as 33
     bytes. The leading zeros go first, and only then is the size judged. */
  while (n > 0 && c[0] == 0) {
    ++c;
    --n;
  }
  if (n > 32) return 0;
  /* DER also drops leading zeros, so a value may be shorter than 32 bytes. One of 31 bytes is
     copied to out + 1, and the zero set here becomes its first byte. A value of zero leaves the
     whole result zero. */
  memset(out, 0, 32);
  memcpy(out + 32 - n, c, n);
  return 1;
}

/* The SEC1 private key OpenSSL writes for an SM2 key: version, d, [0] curve, [1] public point. */
static const char* LoadPair(const char* name, Sm2Pair* pair) {
  BYTE buf[512];
  size_t len = 0, n;
  const BYTE *p = buf, *seq, *c, *end;
  /* A file larger than the buffer is refused by ReadInput, so what is parsed is the whole file. */
  if (!ReadInput(name, buf, sizeof buf, &len)) return Why("cannot read input %s", name);
  if (!DerTake(&p, buf + len, 0x30, &seq, &n)) return Why("%s is not a DER key", name);
  p = seq;
  end = seq + n;
  /* Each call moves p to the next element and overwrites c and n, so the version is read and
     dropped, and Int32 gets the octet string with the scalar. */
  if (!DerTake(&p, end, 0x02, &c, &n) || !DerTake(&p, end, 0x04, &c, &n) || !Int32(c, n, pair->d))
    return Why("%s holds no private scalar", name);
  /* The curve element is passed over in the same way: after the second call c and n describe the
     content of [1], a wrapper around a BIT STRING, which is opened next. */
  if (!DerTake(&p, end, 0xA0, &c, &n) || !DerTake(&p, end, 0xA1, &c, &n)) return Why("%s holds no public point", name);
  p = c;
  /* The end, c + n, is worked out before the call replaces c and n. The 66 bytes are a count of
     unused bits (0), the mark of an uncompressed point (4), then x and y of 32 bytes each, hence
     the offsets 2 and 34 below. */
  if (!DerTake(&p, c + n, 0x03, &c, &n) || n != 66 || c[0] != 0 || c[1] != 4)
    return Why("%s: the public point is not uncompressed", name);
  memcpy(pair->x, c + 2, 32);
  memcpy(pair->y, c + 34, 32);
  /* The file's bytes include the private scalar, which by now is copied to the pair. */
  Wipe(buf, sizeof buf);
  return NULL;
}

/* OpenSSL's SM2 ciphertext (x, y, hash, cipher) as the interface's record, in `blob` of `cap`. */
static const char* LoadCipher(const char* name, BYTE* blob, size_t cap) {
  BYTE buf[1024];
  size_t len = 0, n, hn, cn;
  const BYTE *p = buf, *seq, *c, *h, *ct, *end;
  ECCCIPHERBLOB* b = (ECCCIPHERBLOB*)blob;
  if (!ReadInput(name, buf, sizeof buf, &len)) return Why("cannot read input %s", name);
  if (!DerTake(&p, buf + len, 0x30, &seq, &n)) return Why("%s is not a DER ciphertext", name);
  p = seq;
  end = seq + n;
  /* Int32 fills only the last 32 bytes of each coordinate field, so the zeros in front of them
     have to come from here. */
  memset(blob, 0, cap);
  /* The record's size already counts one byte of Cipher, so cn bytes of ciphertext need
     sizeof(ECCCIPHERBLOB) - 1 + cn. That is compared with cap before anything of variable length
     is copied. */
  if (!DerTake(&p, end, 0x02, &c, &n) || !Int32(c, n, b->XCoordinate + 32) || !DerTake(&p, end, 0x02, &c, &n) ||
      !Int32(c, n, b->YCoordinate + 32) || !DerTake(&p, end, 0x04, &h, &hn) || hn != 32 ||
      !DerTake(&p, end, 0x04, &ct, &cn) || cn == 0 || sizeof(ECCCIPHERBLOB) - 1 + cn > cap)
    return Why("%s: not an SM2 ciphertext this program can hold", name);
  memcpy(b->HASH, h, 32);
  b->CipherLen = (ULONG)cn;
  memcpy(b->Cipher, ct, cn);
  return NULL;
}

/* The interface's coordinate fields are wider than an SM2 value, so the 32 bytes go to offset 32
   and the zeros of the memset stay in front. BitLen tells the library which part counts. */
static ECCPUBLICKEYBLOB BlobOf(const BYTE x[32], const BYTE y[32]) {
  ECCPUBLICKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.BitLen = 256;
  memcpy(b.XCoordinate + 32, x, 32);
  memcpy(b.YCoordinate + 32, y, 32);
  return b;
}

/* ---- Base64 (the one-call signing's output) ---- */

static int B64Value(int c) {
  /* The '=' sign is not a digit here and gives -1 as well; B64Decode deals with it before it asks
     for a value. */
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Decodes strict Base64 (no line breaks); -1 on anything else. */
static long B64Decode(const char* s, BYTE* out, size_t cap) {
  size_t n = strlen(s), i, o = 0;
  /* Every group has four characters, padding included. An empty text passes and decodes to 0
     bytes. */
  if (n % 4 != 0) return -1;
  for (i = 0; i < n; i += 4) {
    int v[4], k, pad = 0;
    for (k = 0; k < 4; ++k) {
      /* Padding is taken only as the third or fourth character of the last group. Once one '=' was
         seen, the next character must be '=' too: "ab==" passes and "ab=c" is refused by the
         branch below. */
      if (s[i + k] == '=' && i + 4 == n && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = B64Value((unsigned char)s[i + k])) < 0) {
        return -1;
      }
    }
    /* A group gives three bytes less one for each '='. The room is checked before the first of
       them is written. */
    if (o + 3 - pad > cap) return -1;
    /* Four 6-bit values make three bytes. "TWFu" has the values 19, 22, 5 and 46: 19 << 2 | 22 >>
       4 is 77 ('M'), and the other two come out as 97 ('a') and 110 ('n') once the cast drops the
       bits above the low eight. */
    out[o++] = (BYTE)(v[0] << 2 | v[1] >> 4);
    if (pad < 2) out[o++] = (BYTE)(v[1] << 4 | v[2] >> 2);
    if (pad < 1) out[o++] = (BYTE)(v[2] << 6 | v[3]);
  }
  return (long)o;
}

/* ---- Lists ---- */

/* Whether the double-zero-terminated list of `size` bytes holds `name`; counts the names. */
static int ListHas(const char* list, ULONG size, const char* name, int* count) {
  ULONG i = 0;
  int has = 0, n = 0;
  /* An empty name ends the list, as does the reported size. In "A", 0, "BC", 0, 0 the names start
     at 0 and 2, and the walk stops at 5. strlen relies on each name being terminated, which is why
     several callers clear their buffer first. */
  while (i < size && list[i] != 0) {
    /* The walk goes on after a match, so the count covers the whole list. */
    if (name != NULL && strcmp(list + i, name) == 0) has = 1;
    ++n;
    i += (ULONG)strlen(list + i) + 1;
  }
  /* Assigned, not added to: several calls over the same list each leave the same number. */
  if (count != NULL) *count = n;
  return has;
}

/* ---- Digests ---- */

static const char* DigestOf(DEVHANDLE dev, ULONG alg, ECCPUBLICKEYBLOB* pub, const char* id, const BYTE* data,
                            ULONG len, BYTE* out, ULONG* outLen) {
  /* Passing pub and id together makes SM3 cover the signer's Z before the data; both are NULL for
     a plain digest. outLen holds the room in out on entry and the digest's length on return. */
  HANDLE h = NULL;
  ULONG rv;
  OK("SKF_DigestInit", SKF_DigestInit(dev, alg, pub, (unsigned char*)id, id ? (ULONG)strlen(id) : 0, &h));
  /* The result is kept so that the handle is closed before OK can leave the function. */
  rv = SKF_Digest(h, (BYTE*)data, len, out, outLen);
  SKF_CloseHandle(h);
  OK("SKF_Digest", rv);
  return NULL;
}

/* ---- Symmetric helpers ---- */

static BLOCKCIPHERPARAM Param(const BYTE* iv, ULONG padding) {
  /* Zeroed as a whole first, so without an IV the record says IVLen 0, as the ECB calls here want.
     The padding argument is 0 for none or 1 for padding. */
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  if (iv != NULL) {
    memcpy(p.IV, iv, 16);
    p.IVLen = 16;
  }
  p.PaddingType = padding;
  return p;
}

/* Starts the operation anew on h, so one handle can serve several calls. outLen carries the room
   in and the length out. The handle stays open on success and on failure, and the caller closes
   it. */
static const char* EncryptAll(HANDLE h, BLOCKCIPHERPARAM p, const BYTE* in, ULONG n, BYTE* out, ULONG* outLen) {
  OK("SKF_EncryptInit", SKF_EncryptInit(h, p));
  OK("SKF_Encrypt", SKF_Encrypt(h, (BYTE*)in, n, out, outLen));
  return NULL;
}

/* The host-side SM4 of the library (a key set on the device handle): the second opinion on
 * what the key enciphers. */
static const char* HostEncrypt(DEVHANDLE dev, const BYTE key[16], ULONG alg, BLOCKCIPHERPARAM p, const BYTE* in,
                               ULONG n, BYTE* out, ULONG* outLen) {
  /* The same steps as with a key in a container, but the handle hangs on the device. The message
     of EncryptAll is held back until the handle is closed. */
  HANDLE h = NULL;
  const char* problem;
  OK("SKF_SetSymmKey (device)", SKF_SetSymmKey(dev, (BYTE*)key, alg, &h));
  problem = EncryptAll(h, p, in, n, out, outLen);
  SKF_CloseHandle(h);
  return problem;
}

/* ---- Devices ---- */

static Key g_keys[2];
/* The records are filled from index 0 without gaps. With only a family-2 key that key is
   g_keys[0], so code that cares about the family has to test the field and not the index. */
static int g_keyCount;

/* Runs once for all keys. Each serial given to the program has to appear; other devices in the
   list are no failure. */
static const char* CheckEnumerate(Key* unused) {
  char list[4096];
  ULONG size = sizeof list;
  int i, count = 0;
  (void)unused;
  memset(list, 0, sizeof list);
  OK("SKF_EnumDev", SKF_EnumDev(TRUE, list, &size));
  if (size > sizeof list) return Why("SKF_EnumDev reports %lu bytes", (unsigned long)size);
  for (i = 0; i < g_keyCount; ++i)
    if (!ListHas(list, size, g_keys[i].serial, &count)) return Why("%s is not listed", g_keys[i].serial);
  /* With no buffer the call reports the room needed. Two bytes are the least it can say, the two
     zeros that end a list. */
  size = 0;
  OK("SKF_EnumDev (length)", SKF_EnumDev(TRUE, NULL, &size));
  if (size < 2) return Why("the length query gave %lu", (unsigned long)size);
  return NULL;
}

static const char* CheckState(Key* unused) {
  ULONG state = 9;
  int i;
  char unknown[] = "ZZ000000000000";
  (void)unused;
  for (i = 0; i < g_keyCount; ++i) {
    /* Set again before each call, so that a call that reports success without writing the state is
       seen and does not inherit the answer for the previous key. */
    state = 9;
    OK("SKF_GetDevState", SKF_GetDevState(g_keys[i].serial, &state));
    if (state != DEV_PRESENT_STATE) return Why("state %lu for %s", (unsigned long)state, g_keys[i].serial);
  }
  state = 9;
  OK("SKF_GetDevState (unknown)", SKF_GetDevState(unknown, &state));
  if (state != DEV_ABSENT_STATE) return Why("state %lu for an unknown serial", (unsigned long)state);
  /* A missing result pointer has to come back as a parameter error, even for a serial that no
     device has. */
  WANT("SKF_GetDevState (null)", SKF_GetDevState(unknown, NULL), SAR_INVALIDPARAMERR);
  return NULL;
}

/* The connection stays open in k->dev for nearly all later checks; CheckHandlesAfterClose ends it.
   A failure here gates everything else on this key. */
static const char* CheckConnect(Key* k) {
  OK("SKF_ConnectDev", SKF_ConnectDev(k->serial, &k->dev));
  if (k->dev == NULL) return "SKF_ConnectDev gave no handle";
  return NULL;
}

static const char* CheckInfo(Key* k) {
  DEVINFO info;
  /* Filled with 0xEE so that fields the call leaves unwritten stand out: the version would read
     238.238 and the serial number would not match. */
  memset(&info, 0xEE, sizeof info);
  OK("SKF_GetDevInfo", SKF_GetDevInfo(k->dev, &info));
  if (strncmp(info.SerialNumber, k->serial, sizeof info.SerialNumber) != 0) return "another serial number";
  if (info.Manufacturer[0] == 0) return "no manufacturer";
  if (info.DevAuthAlgId != SGD_SM4_ECB) return Why("device authentication 0x%lX", (unsigned long)info.DevAuthAlgId);
  if ((info.AlgSymCap & SGD_SM4_ECB) != SGD_SM4_ECB) return "SM4 is not among the symmetric algorithms";
  if (info.Version.major != 1 || info.Version.minor != 0)
    return Why("version %u.%u", (unsigned)info.Version.major, (unsigned)info.Version.minor);
  /* Comparing with the whole mask demands all of its bits. A test for non-zero would let RSA
     alone, or SM2 alone, pass for both. */
  if ((info.AlgAsymCap & (SGD_SM2_1 | SGD_RSA)) != (SGD_SM2_1 | SGD_RSA))
    return Why("asymmetric algorithms 0x%lX lack SM2 or RSA signing", (unsigned long)info.AlgAsymCap);
  if ((info.AlgHashCap & (SGD_SM3 | SGD_SHA1 | SGD_SHA256)) != (SGD_SM3 | SGD_SHA1 | SGD_SHA256))
    return Why("hash algorithms 0x%lX", (unsigned long)info.AlgHashCap);
  if (info.FreeSpace > info.TotalSpace) return "more free space than total";
  WANT("SKF_GetDevInfo (null)", SKF_GetDevInfo(k->dev, NULL), SAR_INVALIDPARAMERR);
  return NULL;
}

static const char* CheckRandom(Key* k) {
  /* One byte, one cipher block, and a length that no longer fits in one byte. */
  static const ULONG sizes[] = {1, 16, 300};
  BYTE a[300], b[300], zero[300];
  size_t i;
  memset(zero, 0, sizeof zero);
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    ULONG n = sizes[i];
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    OK("SKF_GenRandom", SKF_GenRandom(k->dev, a, n));
    OK("SKF_GenRandom", SKF_GenRandom(k->dev, b, n));
    /* Single bytes are left out: two honest draws of one byte agree once in 256 times. From 16
       bytes on, a repeat or a result of all zeros means that the call did not deliver. */
    if (n >= 16 && (memcmp(a, b, n) == 0 || memcmp(a, zero, n) == 0))
      return Why("%lu random bytes repeat or are zero", (unsigned long)n);
    /* Both buffers were zeroed, so anything but zero behind the first n bytes was written beyond
       the request. At n = 300 nothing is left to compare and the test passes. */
    if (memcmp(a + n, zero, sizeof a - n) != 0) return "random bytes written past the length asked";
  }
  return NULL;
}

static const char* CheckLabel(Key* k) {
  char label[] = "conformance label";
  char tooLong[34];
  DEVINFO info;
  /* 33 characters and a terminator fill the 34 bytes. The refusal expected below is for the
     length, so the text has to be terminated properly. */
  memset(tooLong, 'l', 33);
  tooLong[33] = 0;
  OK("SKF_SetLabel", SKF_SetLabel(k->dev, label));
  memset(&info, 0, sizeof info);
  OK("SKF_GetDevInfo", SKF_GetDevInfo(k->dev, &info));
  /* Bounded by the field, since a label that fills it may have no terminator. */
  if (strncmp(info.Label, label, sizeof info.Label) != 0) return "the label read back differs";
  WANT("SKF_SetLabel (33 characters)", SKF_SetLabel(k->dev, tooLong), SAR_INDATALENERR);
  return NULL;
}

/* The opening sequence of a standard client: list, state, connect, information, hold the key,
 * the key's challenge enciphered under the device-authentication key with a host-side session
 * key, authenticate, release. On its own connection, which it ends. */
static const char* CheckStandardClient(Key* k) {
  char list[4096];
  ULONG size = sizeof list, state = 9, len = 16, rv;
  DEVHANDLE dev = NULL;
  DEVINFO info;
  BYTE random[16], cryptogram[16], authKey[16];
  HANDLE key = NULL;
  BLOCKCIPHERPARAM param;
  const char* problem = NULL;
  if (strlen(g_devAuthKey) != 16) return "KORVEX_TEST_DEV_AUTH_KEY is not 16 characters";
  memset(list, 0, sizeof list);
  OK("SKF_EnumDev", SKF_EnumDev(TRUE, list, &size));
  if (!ListHas(list, size, k->serial, NULL)) return "the key is not listed";
  OK("SKF_GetDevState", SKF_GetDevState(k->serial, &state));
  if (state != DEV_PRESENT_STATE) return "the key is not present";
  OK("SKF_ConnectDev", SKF_ConnectDev(k->serial, &dev));
  /* From here on the function owns a connection, so failures are collected in `problem` and do not
     return at once. The tests of `problem == NULL` keep the first message, and the disconnect at
     the end is reached on every path. */
  memset(&info, 0, sizeof info);
  rv = SKF_GetDevInfo(dev, &info);
  if (rv != SAR_OK) problem = Why("SKF_GetDevInfo returned 0x%08lX", (unsigned long)rv);
  /* The wait is in milliseconds. The lock belongs to this second connection, while k->dev is
     connected as well but idle. */
  if (problem == NULL && (rv = SKF_LockDev(dev, 10000)) != SAR_OK)
    problem = Why("SKF_LockDev returned 0x%08lX", (unsigned long)rv);
  if (problem == NULL) {
    memcpy(authKey, g_devAuthKey, 16);
    memset(&param, 0, sizeof param);
    /* The chain stops at the first failure, so SKF_DevAuth is called only with a cryptogram made
       from the random number drawn here. Another draw in between could replace the challenge the
       answer belongs to. */
    if ((rv = SKF_GenRandom(dev, random, 16)) != SAR_OK)
      problem = Why("SKF_GenRandom returned 0x%08lX", (unsigned long)rv);
    else if ((rv = SKF_SetSymmKey(dev, authKey, SGD_SM4_ECB, &key)) != SAR_OK)
      problem = Why("SKF_SetSymmKey on the device handle returned 0x%08lX", (unsigned long)rv);
    else if ((rv = SKF_EncryptInit(key, param)) != SAR_OK)
      problem = Why("SKF_EncryptInit returned 0x%08lX", (unsigned long)rv);
    else if ((rv = SKF_Encrypt(key, random, 16, cryptogram, &len)) != SAR_OK || len != 16)
      problem = Why("SKF_Encrypt returned 0x%08lX with %lu bytes", (unsigned long)rv, (unsigned long)len);
    else if ((rv = SKF_DevAuth(dev, cryptogram, len)) != SAR_OK)
      problem = Why("SKF_DevAuth returned 0x%08lX", (unsigned long)rv);
    /* The close stands before the test of `problem` so that it runs even after an earlier failure;
       its own failure is reported only if nothing else went wrong. The unlock below follows the
       same pattern. */
    if (key != NULL && (rv = SKF_CloseHandle(key)) != SAR_OK && problem == NULL)
      problem = Why("SKF_CloseHandle returned 0x%08lX", (unsigned long)rv);
    Wipe(authKey, sizeof authKey);
    if ((rv = SKF_UnlockDev(dev)) != SAR_OK && problem == NULL)
      problem = Why("SKF_UnlockDev returned 0x%08lX", (unsigned long)rv);
  }
  /* The old handle value is offered again on purpose. A non-NULL key also means that param was
     filled in, because both happen in the block above. */
  if (problem == NULL && key != NULL && SKF_EncryptInit(key, param) != SAR_INVALIDHANDLEERR)
    problem = "the closed session key is still accepted";
  if ((rv = SKF_DisConnectDev(dev)) != SAR_OK && problem == NULL)
    problem = Why("SKF_DisConnectDev returned 0x%08lX", (unsigned long)rv);
  return problem;
}

/* Flips one bit of the first byte, expects a refusal, then authenticates with the right key on
   k->dev, the connection on which CheckCreateApp creates its application. That the key is 16
   characters long was checked by CheckStandardClient, whose failure would skip this check. */
static const char* CheckDevAuthWrong(Key* k) {
  BYTE wrong[16];
  memcpy(wrong, g_devAuthKey, 16);
  wrong[0] ^= 1;
  if (SKF_DevAuthEx(k->dev, wrong, 16) == SAR_OK) return "SKF_DevAuthEx accepted a wrong key";
  memcpy(wrong, g_devAuthKey, 16);
  OK("SKF_DevAuthEx", SKF_DevAuthEx(k->dev, wrong, 16));
  Wipe(wrong, sizeof wrong);
  return NULL;
}

/* ---- Applications ---- */

/* A PIN of ten random digits from the key, so none is written here. */
static const char* FreshPin(Key* k, char* pin) {
  /* pin needs 11 bytes. The remainder modulo 10 turns a byte into a digit, 199 into '9' for
     instance; the slight preference for 0 to 5 does not matter for a test PIN. */
  BYTE r[10];
  int i;
  OK("SKF_GenRandom", SKF_GenRandom(k->dev, r, sizeof r));
  for (i = 0; i < 10; ++i) pin[i] = (char)('0' + r[i] % 10);
  pin[10] = 0;
  Wipe(r, sizeof r);
  return NULL;
}

/* Family 1 only. The PINs and limits are stored in the key's record before the call because all
   later PIN checks, and their expected counts, read them from there. The handle in k->app is used
   until CheckAppDelete. */
static const char* CheckCreateApp(Key* k) {
  TRY(FreshPin(k, k->userPin));
  TRY(FreshPin(k, k->adminPin));
  k->userTries = F1_USER_TRIES;
  k->adminTries = F1_ADMIN_TRIES;
  OK("SKF_CreateApplication", SKF_CreateApplication(k->dev, k->appName, k->adminPin, k->adminTries, k->userPin,
                                                    k->userTries, SECURE_ANYONE_ACCOUNT, &k->app));
  return NULL;
}

/* Family 2 only: the application exists already, so it is opened and not created. A name that is
   not there must give its own error and not some handle. */
static const char* CheckOpenApp(Key* k) {
  char missing[] = "NO-SUCH-APP";
  HAPPLICATION none = NULL;
  WANT("SKF_OpenApplication (missing)", SKF_OpenApplication(k->dev, missing, &none), SAR_APPLICATION_NOT_EXISTS);
  OK("SKF_OpenApplication", SKF_OpenApplication(k->dev, k->appName, &k->app));
  return NULL;
}

static const char* CheckAppListed(Key* k) {
  char list[1024];
  ULONG size = 0;
  OK("SKF_EnumApplication (length)", SKF_EnumApplication(k->dev, NULL, &size));
  /* A name, its terminator and the zero that ends the list: 6 for "CONF" or "APP0". The exact
     match also demands that this is the key's only application, which main made sure of before the
     checks. */
  if (size != strlen(k->appName) + 2) return Why("the length query gave %lu", (unsigned long)size);
  size = sizeof list;
  OK("SKF_EnumApplication", SKF_EnumApplication(k->dev, list, &size));
  if (!ListHas(list, size, k->appName, NULL)) return "the application is not listed";
  return NULL;
}

/* ---- PINs ---- */

static const char* PinInfoIs(Key* k, ULONG type, ULONG wantRemain) {
  /* The presets match no count that is expected here, so a call that succeeds without filling them
     in is noticed. */
  ULONG max = 0, remain = 99;
  BOOL isDefault = 7;
  OK("SKF_GetPINInfo", SKF_GetPINInfo(k->app, type, &max, &remain, &isDefault));
  if (remain != wantRemain)
    return Why("%lu tries left, expected %lu", (unsigned long)remain, (unsigned long)wantRemain);
  if (max != (type == USER_TYPE ? k->userTries : k->adminTries))
    return Why("maximum %lu tries, expected %lu", (unsigned long)max,
               (unsigned long)(type == USER_TYPE ? k->userTries : k->adminTries));
  return NULL;
}

/* Changes the last character and nothing else: 7310 becomes 7311, and 7315 becomes 7310. With the
   length unchanged, the PIN is refused as wrong and not as malformed. The PIN must have at least
   one character, and `wrong` needs the room of the PIN with its terminator. */
static void WrongOf(const char* pin, char* wrong) {
  size_t n = strlen(pin);
  memcpy(wrong, pin, n + 1);
  wrong[n - 1] = wrong[n - 1] == '0' ? '1' : '0';
}

/* Runs before the first wrong PIN of KeyChecks, so both counters have to stand at their maximum. */
static const char* CheckPinInfo(Key* k) {
  TRY(PinInfoIs(k, USER_TYPE, k->userTries));
  return PinInfoIs(k, ADMIN_TYPE, k->adminTries);
}

/* Spends one user try and one admin try. Both counters stay one short, which gives CheckRightPin
   something to restore. */
static const char* CheckWrongPin(Key* k) {
  char wrong[64];
  ULONG retry = 99;
  WrongOf(k->userPin, wrong);
  WANT("SKF_VerifyPIN (wrong)", SKF_VerifyPIN(k->app, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  /* The count returned by the call must agree with the one SKF_GetPINInfo reports afterwards, so
     both are compared. */
  if (retry != k->userTries - 1) return Why("retry count %lu after a wrong PIN", (unsigned long)retry);
  TRY(PinInfoIs(k, USER_TYPE, k->userTries - 1));
  retry = 99;
  WrongOf(k->adminPin, wrong);
  WANT("SKF_VerifyPIN (wrong admin)", SKF_VerifyPIN(k->app, ADMIN_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  if (retry != k->adminTries - 1) return Why("admin retry count %lu after a wrong PIN", (unsigned long)retry);
  return NULL;
}

/* Finds the counters one below the maximum, as CheckWrongPin left them, and expects a right PIN to
   set its own counter back in full. The admin PIN is verified last, just before the label is set. */
static const char* CheckRightPin(Key* k) {
  ULONG retry = 0;
  OK("SKF_VerifyPIN", SKF_VerifyPIN(k->app, USER_TYPE, k->userPin, &retry));
  TRY(PinInfoIs(k, USER_TYPE, k->userTries));
  OK("SKF_VerifyPIN (admin)", SKF_VerifyPIN(k->app, ADMIN_TYPE, k->adminPin, &retry));
  return PinInfoIs(k, ADMIN_TYPE, k->adminTries);
}

/* Goes through a wrong old PIN, a change, a refusal of the former PIN, a login with the new one
   and a change back. Between the two changes only `fresh` holds the valid PIN, so a failure there
   would leave k->userPin useless; that is why this check gates the ones after it. */
static const char* CheckChangePin(Key* k) {
  char fresh[64], wrong[64];
  ULONG retry = 99;
  TRY(FreshPin(k, fresh));
  WrongOf(k->userPin, wrong);
  WANT("SKF_ChangePIN (wrong old PIN)", SKF_ChangePIN(k->app, USER_TYPE, wrong, fresh, &retry), SAR_PIN_INCORRECT);
  if (retry != k->userTries - 1) return Why("retry count %lu after a wrong old PIN", (unsigned long)retry);
  OK("SKF_ChangePIN", SKF_ChangePIN(k->app, USER_TYPE, k->userPin, fresh, &retry));
  /* The former PIN must be dead after the change. This costs one try, which the login with the new
     PIN on the next line gives back. */
  WANT("SKF_VerifyPIN (old PIN)", SKF_VerifyPIN(k->app, USER_TYPE, k->userPin, &retry), SAR_PIN_INCORRECT);
  OK("SKF_VerifyPIN (new PIN)", SKF_VerifyPIN(k->app, USER_TYPE, fresh, &retry));
  /* Back to the PIN the key came with. */
  OK("SKF_ChangePIN (back)", SKF_ChangePIN(k->app, USER_TYPE, fresh, k->userPin, &retry));
  OK("SKF_VerifyPIN", SKF_VerifyPIN(k->app, USER_TYPE, k->userPin, &retry));
  Wipe(fresh, sizeof fresh);
  return PinInfoIs(k, USER_TYPE, k->userTries);
}

static const char* CheckUnblock(Key* k) {
  char wrong[64];
  ULONG retry = 99, i;
  WrongOf(k->userPin, wrong);
  /* Starts at 1 to leave one try over: with a limit of 5, four wrong PINs are answered as
     incorrect, and the fifth, below, has to report the lock. */
  for (i = 1; i < k->userTries; ++i)
    WANT("SKF_VerifyPIN (wrong)", SKF_VerifyPIN(k->app, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  WANT("SKF_VerifyPIN (last try)", SKF_VerifyPIN(k->app, USER_TYPE, wrong, &retry), SAR_PIN_LOCKED);
  if (retry != 0) return Why("retry count %lu once blocked", (unsigned long)retry);
  /* Once blocked, the right PIN must be refused too, or the lock would be no lock. */
  WANT("SKF_VerifyPIN (right PIN, blocked)", SKF_VerifyPIN(k->app, USER_TYPE, k->userPin, &retry), SAR_PIN_LOCKED);
  WrongOf(k->adminPin, wrong);
  /* A wrong admin PIN must cost an admin try and leave the user PIN blocked. The new user PIN
     passed to both calls is the old one, so k->userPin stays right for the checks that follow. */
  WANT("SKF_UnblockPIN (wrong admin PIN)", SKF_UnblockPIN(k->app, wrong, k->userPin, &retry), SAR_PIN_INCORRECT);
  if (retry != k->adminTries - 1) return Why("admin retry count %lu", (unsigned long)retry);
  OK("SKF_UnblockPIN", SKF_UnblockPIN(k->app, k->adminPin, k->userPin, &retry));
  TRY(PinInfoIs(k, USER_TYPE, k->userTries));
  OK("SKF_VerifyPIN", SKF_VerifyPIN(k->app, USER_TYPE, k->userPin, &retry));
  OK("SKF_VerifyPIN (admin)", SKF_VerifyPIN(k->app, ADMIN_TYPE, k->adminPin, &retry));
  /* The user is the one logged in for what follows. */
  OK("SKF_VerifyPIN", SKF_VerifyPIN(k->app, USER_TYPE, k->userPin, &retry));
  return PinInfoIs(k, ADMIN_TYPE, k->adminTries);
}

/* ---- Files ---- */

static const char* ReadBack(Key* k, const char* name, ULONG off, ULONG n, BYTE* out) {
  /* The length goes in as the room in `out` and comes back as the count read. Fewer bytes than
     asked for are a failure here, so callers may compare all n bytes. */
  ULONG len = n;
  OK("SKF_ReadFile", SKF_ReadFile(k->app, (LPSTR)name, off, n, out, &len));
  if (len != n)
    return Why("SKF_ReadFile gave %lu of %lu bytes at %lu", (unsigned long)len, (unsigned long)n, (unsigned long)off);
  return NULL;
}

static const char* CheckFileCreate(Key* k) {
  char name[] = "conf-small";
  FILEATTRIBUTE a;
  /* Reading and writing get different rights, so a library that stored or reported them the wrong
     way round fails the comparison below. */
  OK("SKF_CreateFile", SKF_CreateFile(k->app, name, 1000, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  /* The second attempt differs in its write right, so had it replaced the first file, the
     information read next would show it. */
  if (SKF_CreateFile(k->app, name, 1000, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) == SAR_OK)
    return "a second file of the same name was created";
  memset(&a, 0, sizeof a);
  OK("SKF_GetFileInfo", SKF_GetFileInfo(k->app, name, &a));
  if (strcmp(a.FileName, name) != 0 || a.FileSize != 1000 || a.ReadRights != SECURE_ANYONE_ACCOUNT ||
      a.WriteRights != SECURE_USER_ACCOUNT)
    return Why("SKF_GetFileInfo gave '%.32s', %lu bytes, rights 0x%lX/0x%lX", a.FileName, (unsigned long)a.FileSize,
               (unsigned long)a.ReadRights, (unsigned long)a.WriteRights);
  return NULL;
}

static const char* CheckFileUnaligned(Key* k) {
  /* Pairs of offset and length. 255 with 2 crosses byte 256, 511 with 300 runs across 512 and 768,
     and 999 is the file's last byte. No length may exceed the 300 bytes of `piece`. */
  static const ULONG cuts[][2] = {{1, 1}, {3, 17}, {255, 2}, {511, 300}, {999, 1}};
  char name[] = "conf-small";
  BYTE image[1000], piece[300], back[1000];
  size_t i;
  ULONG len;
  /* The model of the file. It starts as zeros, so bytes never written are expected to read as
     zero. */
  memset(image, 0, sizeof image);
  for (i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
    ULONG off = cuts[i][0], n = cuts[i][1];
    /* A different seed for each cut (5, 36, 67, 98, 129) tells a fresh write from one left over by
       an earlier cut. */
    Pattern(piece, n, (BYTE)(i * 31 + 5));
    OK("SKF_WriteFile", SKF_WriteFile(k->app, name, off, piece, n));
    memcpy(image + off, piece, n);
    TRY(ReadBack(k, name, off, n, back));
    if (memcmp(back, piece, n) != 0)
      return Why("%lu bytes at %lu read back differ", (unsigned long)n, (unsigned long)off);
  }
  /* Reading each piece back alone would miss a write that also touched its neighbours; comparing
     the whole file with the model finds it. */
  TRY(ReadBack(k, name, 0, 1000, back));
  if (memcmp(back, image, 1000) != 0) return "the whole file differs from what was written";
  /* Offset 999 and two bytes end at 1001 in a file of 1000. */
  if (SKF_WriteFile(k->app, name, 999, piece, 2) == SAR_OK) return "a write past the end was accepted";
  len = 50;
  /* Two answers are accepted: a refusal, or a read cut to the 10 bytes between offset 990 and the
     end. */
  if (SKF_ReadFile(k->app, name, 990, 50, back, &len) == SAR_OK && len > 10)
    return Why("a read past the end gave %lu bytes", (unsigned long)len);
  return NULL;
}

static const char* CheckFileBig(Key* k) {
  /* Both tables add up to 65,536 but cut at different places: the writes at 1, 4096, 8193, 18193
     and 48193, the reads at 7, 8199, 8212 and 48212. The reads therefore run across the seams
     between writes. */
  static const ULONG writes[] = {1, 4095, 4097, 10000, 30000, 17343};
  static const ULONG reads[] = {7, 8192, 13, 40000, 17324};
  char name[] = "conf-65536";
  /* Static because two buffers of 64 KB are a lot for a stack. */
  static BYTE data[BIG_FILE], back[BIG_FILE];
  ULONG at = 0;
  size_t i;
  FILEATTRIBUTE a;
  OK("SKF_CreateFile", SKF_CreateFile(k->app, name, BIG_FILE, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT));
  OK("SKF_GenRandom", SKF_GenRandom(k->dev, data, 64));
  /* Each stretch of 64 bytes is the random start XORed with its own number: byte 130 is data[2] ^
     2. The number is cut to a byte, so the content repeats after 16,384 bytes, and a piece
     misplaced by less than that shows. */
  for (i = 64; i < BIG_FILE; ++i) data[i] = (BYTE)(data[i % 64] ^ (i >> 6));
  for (i = 0; i < sizeof writes / sizeof writes[0]; ++i) {
    OK("SKF_WriteFile", SKF_WriteFile(k->app, name, at, data + at, writes[i]));
    at += writes[i];
  }
  /* Guards the table above: an edit that no longer adds up is reported as such and not as a fault
     of the library. */
  if (at != BIG_FILE) return "the pieces do not add up";
  memset(back, 0, sizeof back);
  for (at = 0, i = 0; i < sizeof reads / sizeof reads[0]; ++i) {
    TRY(ReadBack(k, name, at, reads[i], back + at));
    at += reads[i];
  }
  if (at != BIG_FILE || memcmp(back, data, BIG_FILE) != 0) return "the file read in pieces differs";
  /* The largest read a call takes, and the last byte. */
  memset(back, 0, sizeof back);
  TRY(ReadBack(k, name, 0, BIG_FILE - 1, back));
  TRY(ReadBack(k, name, BIG_FILE - 1, 1, back + BIG_FILE - 1));
  if (memcmp(back, data, BIG_FILE) != 0) return "the file read in two calls differs";
  OK("SKF_GetFileInfo", SKF_GetFileInfo(k->app, name, &a));
  if (a.FileSize != BIG_FILE) return Why("size %lu", (unsigned long)a.FileSize);
  return NULL;
}

static const char* CheckFilesListed(Key* k) {
  char list[1024];
  ULONG size = 0, n;
  int count = 0;
  OK("SKF_EnumFiles (length)", SKF_EnumFiles(k->app, NULL, &size));
  /* The queried length is kept because `size` is reused as the room in the buffer; the two answers
     must agree exactly. */
  n = size;
  size = sizeof list;
  OK("SKF_EnumFiles", SKF_EnumFiles(k->app, list, &size));
  if (size != n) return Why("the length query gave %lu, the list %lu", (unsigned long)n, (unsigned long)size);
  /* Expects the two files of the checks before and no others, so it has to run after both were
     created and before CheckFileDelete. Either call leaves the full count. */
  if (!ListHas(list, size, "conf-small", &count) || !ListHas(list, size, "conf-65536", &count) || count != 2)
    return Why("%d files listed, not the two made", count);
  return NULL;
}

static const char* CheckFileDelete(Key* k) {
  char name[] = "conf-small", big[] = "conf-65536";
  char list[1024];
  ULONG size = sizeof list;
  FILEATTRIBUTE a;
  BYTE b[4];
  ULONG len = 4;
  OK("SKF_DeleteFile", SKF_DeleteFile(k->app, name));
  /* The file is gone for information, reading and a second delete alike, each with the same
     specific error. */
  WANT("SKF_GetFileInfo (deleted)", SKF_GetFileInfo(k->app, name, &a), SAR_FILE_NOT_EXIST);
  WANT("SKF_ReadFile (deleted)", SKF_ReadFile(k->app, name, 0, 4, b, &len), SAR_FILE_NOT_EXIST);
  WANT("SKF_DeleteFile (again)", SKF_DeleteFile(k->app, name), SAR_FILE_NOT_EXIST);
  OK("SKF_DeleteFile", SKF_DeleteFile(k->app, big));
  OK("SKF_EnumFiles", SKF_EnumFiles(k->app, list, &size));
  /* An empty list is at most its two closing zeros. */
  if (size > 2) return "files are still listed";
  return NULL;
}

/* ---- RSA ---- */

static const BYTE kSha256Info[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

/* The raw public operation undoes the key's signature: the PKCS#1 v1.5 block 00 01 FF..FF 00
 * followed by the DigestInfo that was signed. The modulus itself is no valid input. */
static const char* RsaOpen(Key* k, RSAPUBLICKEYBLOB* blob, const BYTE* sig, ULONG sigLen, const BYTE info[51]) {
  /* Room for 2048-bit keys, the largest that RsaSign is called with; kb is the modulus length in
     bytes. */
  BYTE in[256], block[256];
  const ULONG kb = blob->BitLen / 8;
  ULONG len = 0, i;
  memcpy(in, sig, sigLen);
  OK("SKF_ExtRSAPubKeyOperation (length)", SKF_ExtRSAPubKeyOperation(k->dev, blob, in, sigLen, NULL, &len));
  if (len != kb) return Why("raw public operation length %lu", (unsigned long)len);
  len = sizeof block;
  OK("SKF_ExtRSAPubKeyOperation", SKF_ExtRSAPubKeyOperation(k->dev, blob, in, sigLen, block, &len));
  if (len != kb) return Why("raw public operation gave %lu bytes", (unsigned long)len);
  /* The 51 bytes of DigestInfo end the block and a zero stands right before them. With 1024 bits
     kb is 128: the zero is at 76, the DigestInfo starts at 77, and the FF bytes fill 2 to 75. */
  if (block[0] != 0x00 || block[1] != 0x01 || block[kb - 52] != 0x00) return "no PKCS#1 v1.5 signature block";
  for (i = 2; i < kb - 52; ++i)
    if (block[i] != 0xFF) return "the signature block's padding is not all FF";
  if (memcmp(block + kb - 51, info, 51) != 0) return "the signature block does not end in the signed DigestInfo";
  /* The modulus is right-aligned in its field, so its last kb bytes are taken. As input it is the
     smallest number that is too large, since the operation takes values below the modulus. */
  memcpy(in, blob->Modulus + sizeof blob->Modulus - kb, kb);
  len = sizeof block;
  WANT("SKF_ExtRSAPubKeyOperation (the modulus as input)", SKF_ExtRSAPubKeyOperation(k->dev, blob, in, kb, block, &len),
       SAR_INDATAERR);
  return NULL;
}

/* The library's raw private operation on the signing pair: on the type 1 block it gives the
 * PKCS#1 v1.5 signature itself (the scheme has no randomness); another length and the modulus
 * are refused. */
static const char* RsaRaw(Key* k, RSAPUBLICKEYBLOB* blob, const BYTE* sig, const BYTE info[51]) {
  BYTE block[256], out[256];
  const ULONG kb = blob->BitLen / 8;
  ULONG len = 0;
  /* Builds by hand the block that RsaOpen takes apart. For kb = 128 the 74 bytes of FF run from 2
     to 75, followed by the zero at 76 and the DigestInfo from 77. */
  block[0] = 0x00;
  block[1] = 0x01;
  memset(block + 2, 0xFF, kb - 54);
  block[kb - 52] = 0x00;
  memcpy(block + kb - 51, info, 51);
  OK("SKF_KX_RSAPrivateRaw (length)", SKF_KX_RSAPrivateRaw(k->con, block, kb, NULL, &len));
  if (len != kb) return Why("raw private operation length %lu", (unsigned long)len);
  /* len still holds the answer of the length query, so this call also shows that a buffer of
     exactly that size is enough. */
  OK("SKF_KX_RSAPrivateRaw", SKF_KX_RSAPrivateRaw(k->con, block, kb, out, &len));
  if (len != kb || memcmp(out, sig, kb) != 0) return "the raw operation on the type 1 block is not the signature";
  len = sizeof out;
  WANT("SKF_KX_RSAPrivateRaw (one byte short)", SKF_KX_RSAPrivateRaw(k->con, block, kb - 1, out, &len),
       SAR_INDATALENERR);
  memcpy(block, blob->Modulus + sizeof blob->Modulus - kb, kb);
  len = sizeof out;
  WANT("SKF_KX_RSAPrivateRaw (the modulus as input)", SKF_KX_RSAPrivateRaw(k->con, block, kb, out, &len),
       SAR_INDATAERR);
  return NULL;
}

/* A PKCS#1 v1.5 signature over SHA-256 of a message, for the outside judge. */
static const char* RsaSign(Key* k, ULONG bits, const char* label) {
  /* Generates a new pair in k->con on each call, so the 2048-bit run works in the container that
     held the 1024-bit pair. Nothing goes to the manifest until every check made here has passed. */
  RSAPUBLICKEYBLOB blob, exported;
  ULONG len, kb = bits / 8, sigLen;
  BYTE msg[333], info[51], sig[512];
  ULONG hashLen = 32;
  memset(&blob, 0, sizeof blob);
  OK("SKF_GenRSAKeyPair", SKF_GenRSAKeyPair(k->con, bits, &blob));
  if (blob.AlgID != SGD_RSA || blob.BitLen != bits) return Why("blob of %lu bits", (unsigned long)blob.BitLen);
  len = 0;
  OK("SKF_ExportPublicKey (length)", SKF_ExportPublicKey(k->con, TRUE, NULL, &len));
  if (len != sizeof exported) return Why("public key length %lu", (unsigned long)len);
  OK("SKF_ExportPublicKey", SKF_ExportPublicKey(k->con, TRUE, (BYTE*)&exported, &len));
  /* Compares the whole record and not just the modulus, so the exponent, the algorithm and the
     zeros in front have to agree too. */
  if (memcmp(&exported, &blob, sizeof blob) != 0) return "the exported public key differs from the generated one";
  OK("SKF_GenRandom", SKF_GenRandom(k->dev, msg, sizeof msg));
  /* 19 fixed bytes that name SHA-256, then the 32-byte digest written behind them by DigestOf: 51
     in all, which is the length used for signing and verifying. */
  memcpy(info, kSha256Info, 19);
  TRY(DigestOf(k->dev, SGD_SHA256, NULL, NULL, msg, sizeof msg, info + 19, &hashLen));
  if (hashLen != 32) return "SHA-256 length";
  sigLen = 0;
  OK("SKF_RSASignData (length)", SKF_RSASignData(k->con, info, 51, NULL, &sigLen));
  if (sigLen != kb) return Why("signature length %lu", (unsigned long)sigLen);
  sigLen = sizeof sig;
  OK("SKF_RSASignData", SKF_RSASignData(k->con, info, 51, sig, &sigLen));
  if (sigLen != kb) return Why("signature of %lu bytes", (unsigned long)sigLen);
  OK("SKF_RSAVerify", SKF_RSAVerify(k->dev, &blob, info, 51, sig, sigLen));
  /* One flipped bit in the middle must make the verification fail. The same XOR afterwards
     restores the signature, which the raw operations and the manifest need intact. */
  sig[kb / 2] ^= 1;
  if (SKF_RSAVerify(k->dev, &blob, info, 51, sig, sigLen) == SAR_OK) return "a damaged signature verified";
  sig[kb / 2] ^= 1;
  TRY(RsaOpen(k, &blob, sig, sigLen, info));
  TRY(RsaRaw(k, &blob, sig, info));
  PutKind("rsa-sign", k, label);
  PutHex(blob.Modulus + sizeof blob.Modulus - kb, kb);
  PutHex(blob.PublicExponent, 4);
  PutHex(msg, sizeof msg);
  PutHex(sig, sigLen);
  PutEnd();
  return NULL;
}

/* The container has no key yet, and its type must say so with 0. CheckRsa1024 expects 1 once an
   RSA pair is in it, and CheckSm2KeyPair expects 2 for SM2. */
static const char* CheckRsaContainer(Key* k) {
  char name[] = "conf-rsa";
  ULONG type = 9;
  OK("SKF_CreateContainer", SKF_CreateContainer(k->app, name, &k->con));
  OK("SKF_GetContainerType", SKF_GetContainerType(k->con, &type));
  if (type != 0) return Why("type %lu for an empty container", (unsigned long)type);
  return NULL;
}

static const char* CheckRsa1024(Key* k) {
  ULONG type = 9;
  TRY(RsaSign(k, 1024, "rsa1024"));
  OK("SKF_GetContainerType", SKF_GetContainerType(k->con, &type));
  if (type != 1) return Why("type %lu for an RSA container", (unsigned long)type);
  return NULL;
}

/* Runs after the 1024-bit check in the same container, so it also shows that a new pair of another
   size can take the old one's place. */
static const char* CheckRsa2048(Key* k) { return RsaSign(k, 2048, "rsa2048"); }

static const char* CheckContainerDelete(Key* k) {
  char name[] = "conf-rsa";
  ULONG type = 9, size = 99;
  OK("SKF_DeleteContainer", SKF_DeleteContainer(k->app, name));
  /* The handle was not closed before the delete; it has to become invalid with the container it
     stood for. */
  WANT("SKF_GetContainerType (deleted)", SKF_GetContainerType(k->con, &type), SAR_INVALIDHANDLEERR);
  /* Marks that there is no open container, so that CheckHandlesAfterClose does not try to close
     this one if the SM2 container is never made. */
  k->con = NULL;
  OK("SKF_EnumContainer", SKF_EnumContainer(k->app, NULL, &size));
  if (size > 2) return Why("%lu bytes of container names after the delete", (unsigned long)size);
  return NULL;
}

/* ---- Private keys in the caller's memory ---- */

/* The four calls that would compute with a private key held outside the key refuse: after the
 * argument checks, SAR_NOTSUPPORTYETERR. */
static const char* CheckExtPrivateKeys(Key* k) {
  RSAPRIVATEKEYBLOB rsa;
  ECCPRIVATEKEYBLOB ecc;
  ECCSIGNATUREBLOB sig;
  static BYTE cipherBuf[sizeof(ECCCIPHERBLOB) + 32];
  ECCCIPHERBLOB* cipher = (ECCCIPHERBLOB*)cipherBuf;
  BYTE in[128], out[256];
  ULONG len = sizeof out;
  memset(&rsa, 0, sizeof rsa);
  memset(&ecc, 0, sizeof ecc);
  /* The records are filled just enough to look well formed: algorithm, bit length, and a CipherLen
     that fits its buffer. The refusal then concerns the operation and not its arguments. */
  memset(in, 0x11, sizeof in);
  rsa.AlgID = SGD_RSA;
  rsa.BitLen = 1024;
  ecc.BitLen = 256;
  cipher->CipherLen = 32;
  WANT("SKF_GenExtRSAKey", SKF_GenExtRSAKey(k->dev, 1024, &rsa), SAR_NOTSUPPORTYETERR);
  WANT("SKF_ExtRSAPriKeyOperation", SKF_ExtRSAPriKeyOperation(k->dev, &rsa, in, sizeof in, out, &len),
       SAR_NOTSUPPORTYETERR);
  WANT("SKF_ExtECCSign", SKF_ExtECCSign(k->dev, &ecc, in, 32, &sig), SAR_NOTSUPPORTYETERR);
  WANT("SKF_ExtECCDecrypt", SKF_ExtECCDecrypt(k->dev, &ecc, cipher, out, &len), SAR_NOTSUPPORTYETERR);
  /* The same calls with one argument missing must answer with a parameter error, which shows that
     the arguments are judged before the general refusal. */
  WANT("SKF_GenExtRSAKey (no record)", SKF_GenExtRSAKey(k->dev, 1024, NULL), SAR_INVALIDPARAMERR);
  WANT("SKF_ExtRSAPriKeyOperation (no key)", SKF_ExtRSAPriKeyOperation(k->dev, NULL, in, sizeof in, out, &len),
       SAR_INVALIDPARAMERR);
  WANT("SKF_ExtECCSign (no signature record)", SKF_ExtECCSign(k->dev, &ecc, in, 32, NULL), SAR_INVALIDPARAMERR);
  WANT("SKF_ExtECCDecrypt (no ciphertext)", SKF_ExtECCDecrypt(k->dev, &ecc, NULL, out, &len), SAR_INVALIDPARAMERR);
  /* A valid handle of the wrong kind, an application in place of the device. */
  WANT("SKF_ExtECCSign (an application handle)", SKF_ExtECCSign(k->app, &ecc, in, 32, &sig), SAR_INVALIDHANDLEERR);
  /* len was set to the size of `out` and passed to several of the refused calls; none may have
     touched it. */
  if (len != sizeof out) return "a refused call wrote a length";
  return NULL;
}

/* ---- SM2 ---- */

static const char* CheckSm2Container(Key* k) {
  /* From here on k->con is the SM2 container, which the remaining checks of KeyChecks share. */
  char name[] = "conf-sm2";
  char list[256];
  ULONG size = sizeof list;
  OK("SKF_CreateContainer", SKF_CreateContainer(k->app, name, &k->con));
  OK("SKF_EnumContainer", SKF_EnumContainer(k->app, list, &size));
  if (!ListHas(list, size, name, NULL)) return "the container is not listed";
  return NULL;
}

/* Leaves the public key in k->signPub. The signature checks, the digest with Z and the envelope of
   CheckImportEncPair use that copy, so they depend on this check through sm2gate. */
static const char* CheckSm2KeyPair(Key* k) {
  ECCPUBLICKEYBLOB exported;
  ULONG len = 0, type = 9;
  memset(&k->signPub, 0, sizeof k->signPub);
  OK("SKF_GenECCKeyPair", SKF_GenECCKeyPair(k->con, SGD_SM2_1, &k->signPub));
  if (k->signPub.BitLen != 256) return Why("BitLen %lu", (unsigned long)k->signPub.BitLen);
  OK("SKF_ExportPublicKey (length)", SKF_ExportPublicKey(k->con, TRUE, NULL, &len));
  if (len != sizeof exported) return Why("public key length %lu", (unsigned long)len);
  OK("SKF_ExportPublicKey", SKF_ExportPublicKey(k->con, TRUE, (BYTE*)&exported, &len));
  if (memcmp(&exported, &k->signPub, sizeof exported) != 0) return "the exported public key differs";
  OK("SKF_GetContainerType", SKF_GetContainerType(k->con, &type));
  if (type != 2) return Why("type %lu for an SM2 container", (unsigned long)type);
  return NULL;
}

/* SM3 with the signer's Z for `id`, signed on the key; the pair goes to the outside judge. */
static const char* Sm2SignWithId(Key* k, const char* id, const char* label) {
  /* A new random message each time. The digest is made with the signer's public key and ID, and
     the key signs the finished digest. Both verify calls must accept the pair before it is
     altered. */
  BYTE msg[199], e[64];
  ULONG eLen = sizeof e;
  ECCSIGNATUREBLOB sig;
  OK("SKF_GenRandom", SKF_GenRandom(k->dev, msg, sizeof msg));
  TRY(DigestOf(k->dev, SGD_SM3, &k->signPub, id, msg, sizeof msg, e, &eLen));
  if (eLen != 32) return Why("SM3 digest of %lu bytes", (unsigned long)eLen);
  memset(&sig, 0, sizeof sig);
  OK("SKF_ECCSignData", SKF_ECCSignData(k->con, e, eLen, &sig));
  OK("SKF_ECCVerify", SKF_ECCVerify(k->dev, &k->signPub, e, eLen, &sig));
  OK("SKF_ExtECCVerify", SKF_ExtECCVerify(k->dev, &k->signPub, e, eLen, &sig));
  /* The value of s occupies the last 32 bytes of its 64-byte field, so index 40 lies inside it; a
     change in the first half would hit only the zeros in front. It is undone before the next test. */
  sig.s[40] ^= 1;
  if (SKF_ExtECCVerify(k->dev, &k->signPub, e, eLen, &sig) == SAR_OK)
    return "SKF_ExtECCVerify took an altered signature";
  sig.s[40] ^= 1;
  /* Now the signature is right and the digest is wrong. The digest is restored afterwards,
     although the manifest carries the message and not the digest. */
  e[5] ^= 1;
  if (SKF_ECCVerify(k->dev, &k->signPub, e, eLen, &sig) == SAR_OK) return "a signature verified over another digest";
  if (SKF_ExtECCVerify(k->dev, &k->signPub, e, eLen, &sig) == SAR_OK)
    return "SKF_ExtECCVerify verified a signature over another digest";
  e[5] ^= 1;
  PutKind("sm2-sign", k, label);
  PutHex(k->signPub.XCoordinate + 32, 32);
  PutHex(k->signPub.YCoordinate + 32, 32);
  PutHex((const BYTE*)id, strlen(id));
  PutHex(msg, sizeof msg);
  PutHex(sig.r + 32, 32);
  PutHex(sig.s + 32, 32);
  PutEnd();
  return NULL;
}

static const char* CheckSm2Sign(Key* k) {
  TRY(Sm2SignWithId(k, ID_DEFAULT, "sm2-default-id"));
  return Sm2SignWithId(k, ID_OTHER, "sm2-other-id");
}

static const char* CheckCertificate(Key* k) {
  static BYTE cert[4096], got[4096];
  size_t n = 0;
  ULONG len = 0;
  /* Asks for the inputs first, so a run without them says how to provide them and not merely that
     a file cannot be read. */
  TRY(NeedInputs());
  if (!ReadInput("cert.der", cert, sizeof cert, &n) || n == 0) return "cannot read input cert.der";
  OK("SKF_ImportCertificate", SKF_ImportCertificate(k->con, TRUE, cert, (ULONG)n));
  OK("SKF_ExportCertificate (length)", SKF_ExportCertificate(k->con, TRUE, NULL, &len));
  if (len != n) return Why("length query %lu for %lu bytes", (unsigned long)len, (unsigned long)n);
  /* One byte less than needed must be refused, which catches a limit that is off by one. */
  len = (ULONG)n - 1;
  WANT("SKF_ExportCertificate (short)", SKF_ExportCertificate(k->con, TRUE, got, &len), SAR_BUFFER_TOO_SMALL);
  len = sizeof got;
  OK("SKF_ExportCertificate", SKF_ExportCertificate(k->con, TRUE, got, &len));
  if (len != n || memcmp(got, cert, n) != 0) return "the exported certificate differs";
  /* FALSE names the encryption certificate. None was imported, so the signing certificate must not
     be handed out in its place. */
  len = sizeof got;
  if (SKF_ExportCertificate(k->con, FALSE, got, &len) == SAR_OK)
    return "the empty encryption slot exported a certificate";
  /* The CA certificate has a place of its own. The same bytes serve for it, as only the way in and
     out is compared. */
  OK("SKF_ImportCACertificate", SKF_ImportCACertificate(k->con, cert, (ULONG)n));
  len = sizeof got;
  OK("SKF_ExportCACertificate", SKF_ExportCACertificate(k->con, got, &len));
  if (len != n || memcmp(got, cert, n) != 0) return "the exported CA certificate differs";
  return NULL;
}

/* The outside-made encryption pair, in an envelope to the key's signing key: the envelope's
 * key enciphered by the library's SM2 to the signing key, the private scalar under SM4-ECB. */
static const char* CheckImportEncPair(Key* k) {
  BYTE sym[16], field[64], encPriv[64];
  /* The envelope ends in a ciphertext record that counts one byte of its own ciphertext; the 16
     bytes more leave room for the wrapped SM4 key. */
  BYTE buf[sizeof(ENVELOPEDKEYBLOB) + 16];
  ENVELOPEDKEYBLOB* env = (ENVELOPEDKEYBLOB*)buf;
  ECCPUBLICKEYBLOB enc;
  ULONG len = sizeof encPriv;
  const char* problem;
  TRY(NeedInputs());
  TRY(LoadPair(k->family == 1 ? "enc-1.der" : "enc-2.der", &k->enc));
  OK("SKF_GenRandom", SKF_GenRandom(k->dev, sym, 16));
  /* The private scalar is right-aligned in a 64-byte field like the coordinates: 32 zeros, then
     the scalar. The whole field is enciphered, which makes four blocks of SM4 without padding. */
  memset(field, 0, sizeof field);
  memcpy(field + 32, k->enc.d, 32);
  problem = HostEncrypt(k->dev, sym, SGD_SM4_ECB, Param(NULL, 0), field, 64, encPriv, &len);
  /* Wiped before the result is looked at, so the scalar does not stay in the buffer after a
     failure either. */
  Wipe(field, sizeof field);
  if (problem != NULL) return problem;
  memset(buf, 0, sizeof buf);
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  memcpy(env->cbEncryptedPriKey, encPriv, 64);
  env->PubKey = BlobOf(k->enc.x, k->enc.y);
  /* The SM4 key is wrapped to the signing key of this container, whose private half is on the key.
     The import can therefore work only in the container whose pair is k->signPub. */
  OK("SKF_ExtECCEncrypt", SKF_ExtECCEncrypt(k->dev, &k->signPub, sym, 16, &env->ECCCipherBlob));
  Wipe(sym, sizeof sym);
  if (env->ECCCipherBlob.CipherLen != 16) return "the wrapped envelope key is not 16 bytes";
  OK("SKF_ImportECCKeyPair", SKF_ImportECCKeyPair(k->con, env));
  len = sizeof enc;
  /* FALSE asks for the encryption key. Reading it back shows that the import filled that slot with
     the outside pair and not with the signing key. */
  OK("SKF_ExportPublicKey (encryption)", SKF_ExportPublicKey(k->con, FALSE, (BYTE*)&enc, &len));
  if (memcmp(enc.XCoordinate + 32, k->enc.x, 32) != 0 || memcmp(enc.YCoordinate + 32, k->enc.y, 32) != 0)
    return "the encryption public key is not the imported one";
  k->haveEnc = 1;
  return NULL;
}

static const char* CheckSm2Decrypt(Key* k) {
  BYTE blob[1024], secret[512], plain[512];
  size_t n = 0;
  ULONG len;
  ECCCIPHERBLOB* b = (ECCCIPHERBLOB*)blob;
  TRY(LoadCipher(k->family == 1 ? "cipher-1.der" : "cipher-2.der", blob, sizeof blob));
  if (!ReadInput(k->family == 1 ? "secret-1.bin" : "secret-2.bin", secret, sizeof secret, &n)) return "no secret input";
  len = 1;
  /* With one byte of room the call must refuse and report the length it needs, which is the size
     of the secret file. */
  WANT("SKF_ECCDecrypt (short)", SKF_ECCDecrypt(k->con, b, plain, &len), SAR_BUFFER_TOO_SMALL);
  if (len != n) return Why("the short call reports %lu bytes, expected %lu", (unsigned long)len, (unsigned long)n);
  len = sizeof plain;
  OK("SKF_ECCDecrypt", SKF_ECCDecrypt(k->con, b, plain, &len));
  if (len != n || memcmp(plain, secret, n) != 0) return "the plaintext differs from what OpenSSL enciphered";
  /* One changed bit of the ciphertext must make the call fail, since the plaintext would no longer
     match the hash carried in the record. This comes last because it spoils the record. */
  b->Cipher[0] ^= 1;
  len = sizeof plain;
  if (SKF_ECCDecrypt(k->con, b, plain, &len) == SAR_OK) return "a damaged ciphertext was deciphered";
  return NULL;
}

/* The library's SM2 encryption to the outside pair: the judge deciphers it. */
static const char* CheckExtEncrypt(Key* k) {
  BYTE blob[sizeof(ECCCIPHERBLOB) + 64], plain[40];
  ECCCIPHERBLOB* b = (ECCCIPHERBLOB*)blob;
  ECCPUBLICKEYBLOB pub = BlobOf(k->enc.x, k->enc.y);
  /* 40 bytes, which is no multiple of a block: the ciphertext must be exactly as long as the
     plaintext. */
  Pattern(plain, sizeof plain, 0x41);
  memset(blob, 0, sizeof blob);
  OK("SKF_ExtECCEncrypt", SKF_ExtECCEncrypt(k->dev, &pub, plain, sizeof plain, b));
  if (b->CipherLen != sizeof plain) return Why("CipherLen %lu", (unsigned long)b->CipherLen);
  PutKind("sm2-encrypt", k, "ext-encrypt");
  /* Names the file with the private key that the judge needs to decipher this entry. */
  PutText(k->family == 1 ? "enc-1.der" : "enc-2.der");
  PutHex(b->XCoordinate + 32, 32);
  PutHex(b->YCoordinate + 32, 32);
  PutHex(b->HASH, 32);
  PutHex(b->Cipher, b->CipherLen);
  PutHex(plain, sizeof plain);
  PutEnd();
  return NULL;
}

static const char* CheckSessionImport(Key* k) {
  BYTE blob[1024], sessionKey[64], plain[48], ct[64], host[64];
  size_t n = 0;
  ULONG len = sizeof ct, hostLen = sizeof host;
  HANDLE h = NULL;
  const char* problem;
  TRY(LoadCipher(k->family == 1 ? "session-wrap-1.der" : "session-wrap-2.der", blob, sizeof blob));
  if (!ReadInput(k->family == 1 ? "session-1.bin" : "session-2.bin", sessionKey, sizeof sessionKey, &n) || n != 16)
    return "no 16-byte session key input";
  /* The wrapped key is passed as bytes with its true length: the record without its one counted
     byte of Cipher, plus CipherLen. */
  OK("SKF_ImportSessionKey",
     SKF_ImportSessionKey(k->con, SGD_SM4_ECB, blob,
                          (ULONG)(sizeof(ECCCIPHERBLOB) - 1 + ((ECCCIPHERBLOB*)blob)->CipherLen), &h));
  Pattern(plain, sizeof plain, 3);
  problem = EncryptAll(h, Param(NULL, 0), plain, sizeof plain, ct, &len);
  SKF_CloseHandle(h);
  if (problem != NULL) return problem;
  /* The program knows the wrapped key from the input file. Enciphering the same 48 bytes with it
     on the host must give what the imported key gives, or the unwrapping went wrong. */
  TRY(HostEncrypt(k->dev, sessionKey, SGD_SM4_ECB, Param(NULL, 0), plain, sizeof plain, host, &hostLen));
  if (len != sizeof plain || hostLen != len || memcmp(ct, host, len) != 0)
    return "the imported key enciphers otherwise than the key it wraps";
  PutKind("sm4", k, "imported-session-key");
  PutText("ecb");
  PutHex(sessionKey, 16);
  /* An empty field for the IV, which ECB does not have; the next field says that there is no
     padding. */
  PutHex(NULL, 0);
  PutText("0");
  PutHex(plain, sizeof plain);
  PutHex(ct, len);
  PutEnd();
  return NULL;
}

static const char* CheckSessionExport(Key* k) {
  BYTE blob[sizeof(ECCCIPHERBLOB) + 32], iv[16], plain[64], ct[96];
  ECCCIPHERBLOB* b = (ECCCIPHERBLOB*)blob;
  ECCPUBLICKEYBLOB pub = BlobOf(k->enc.x, k->enc.y);
  HANDLE h = NULL;
  ULONG len = sizeof ct;
  const char* problem;
  memset(blob, 0, sizeof blob);
  /* The session key is not given to this program in the clear, only wrapped to the outside pair.
     Whether the wrapped key is the one behind h can thus be told only by the judge, who has the
     private key. */
  OK("SKF_ECCExportSessionKey", SKF_ECCExportSessionKey(k->con, SGD_SM4_CBC, &pub, b, &h));
  if (b->CipherLen != 16) return Why("CipherLen %lu", (unsigned long)b->CipherLen);
  Pattern(iv, 16, 0x90);
  Pattern(plain, sizeof plain, 0x11);
  problem = EncryptAll(h, Param(iv, 1), plain, sizeof plain, ct, &len);
  SKF_CloseHandle(h);
  if (problem != NULL) return problem;
  /* 64 bytes are whole blocks already, and padding then adds a full block: 80 bytes. */
  if (len != sizeof plain + 16) return Why("%lu bytes of padded ciphertext", (unsigned long)len);
  PutKind("session-export", k, "exported-session-key");
  PutText(k->family == 1 ? "enc-1.der" : "enc-2.der");
  PutHex(b->XCoordinate + 32, 32);
  PutHex(b->YCoordinate + 32, 32);
  PutHex(b->HASH, 32);
  PutHex(b->Cipher, 16);
  PutHex(iv, 16);
  PutHex(plain, sizeof plain);
  PutHex(ct, len);
  PutEnd();
  return NULL;
}

/* ---- SM4 and MAC on the key ---- */

static const BYTE kSm4Key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
/* The ciphertext of the example in which the key and the plaintext are the same 16 bytes, so
   kSm4Key is passed for both. */
static const BYTE kSm4Cipher[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                    0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};

/* Tries the example through the container and through the device handle. The second part matters
   beyond itself: HostEncrypt is the yardstick in CheckSessionImport and builds the envelope in
   CheckImportEncPair. */
static const char* CheckSm4Vector(Key* k) {
  HANDLE h = NULL;
  BYTE out[16];
  ULONG len = sizeof out;
  const char* problem;
  OK("SKF_SetSymmKey", SKF_SetSymmKey(k->con, (BYTE*)kSm4Key, SGD_SM4_ECB, &h));
  problem = EncryptAll(h, Param(NULL, 0), kSm4Key, 16, out, &len);
  SKF_CloseHandle(h);
  if (problem != NULL) return problem;
  if (len != 16 || memcmp(out, kSm4Cipher, 16) != 0) return "the published SM4 example enciphers otherwise";
  len = sizeof out;
  TRY(HostEncrypt(k->dev, kSm4Key, SGD_SM4_ECB, Param(NULL, 0), kSm4Key, 16, out, &len));
  if (len != 16 || memcmp(out, kSm4Cipher, 16) != 0) return "the host-side SM4 enciphers the example otherwise";
  return NULL;
}

/* Update in uneven pieces, Final, then back through Decrypt in other pieces; ECB and CBC, with
 * and without padding. */
static const char* CheckSm4Pieces(Key* k) {
  /* Adds up to 360. The first two pieces complete a block between them, 17 and 33 leave
     remainders, and 255 spans many blocks. The deciphering pieces cut elsewhere, so the remainders
     held between calls differ in the two directions. */
  static const ULONG encCuts[] = {1, 15, 17, 33, 16, 255, 7, 16};
  static const ULONG decCuts[] = {5, 250, 33, 1, 400};
  static const struct {
    ULONG alg, padding;
    const char* mode;
  } modes[] = {{SGD_SM4_ECB, 0, "ecb"}, {SGD_SM4_ECB, 1, "ecb"}, {SGD_SM4_CBC, 0, "cbc"}, {SGD_SM4_CBC, 1, "cbc"}};
  BYTE key[16], iv[16], plain[360], ct[400], back[400], tmp[420];
  size_t m, i;
  OK("SKF_GenRandom", SKF_GenRandom(k->dev, key, 16));
  Pattern(iv, 16, 0x77);
  Pattern(plain, sizeof plain, 9);
  for (m = 0; m < sizeof modes / sizeof modes[0]; ++m) {
    HANDLE h = NULL;
    int cbc = modes[m].alg == SGD_SM4_CBC;
    /* Without padding the length must be whole blocks, so 352 (22 blocks) is used. With padding,
       360 leaves 8 bytes over, which are filled up to 368. */
    ULONG total = modes[m].padding ? 360 : 352, at = 0, ctLen = 0, backLen = 0, len;
    BLOCKCIPHERPARAM p = Param(cbc ? iv : NULL, modes[m].padding);
    OK("SKF_SetSymmKey", SKF_SetSymmKey(k->con, key, modes[m].alg, &h));
    if (SKF_EncryptInit(h, p) != SAR_OK) {
      SKF_CloseHandle(h);
      return Why("SKF_EncryptInit refused %s padding %lu", modes[m].mode, (unsigned long)modes[m].padding);
    }
    for (i = 0; at < total; ++i) {
      ULONG n = encCuts[i % (sizeof encCuts / sizeof encCuts[0])];
      if (n > total - at) n = total - at;
      len = sizeof tmp;
      /* len goes in as the room in tmp and returns what this call gave out, which may be less or
         more than n because whole blocks are formed from what was held back. The total is checked
         before the copy into ct. */
      if (SKF_EncryptUpdate(h, plain + at, n, tmp, &len) != SAR_OK || ctLen + len > sizeof ct) {
        SKF_CloseHandle(h);
        return Why("SKF_EncryptUpdate of %lu bytes failed (%s)", (unsigned long)n, modes[m].mode);
      }
      memcpy(ct + ctLen, tmp, len);
      ctLen += len;
      at += n;
    }
    len = sizeof tmp;
    /* With padding the last block comes out here, so it has to be added before the length is
       judged. */
    if (SKF_EncryptFinal(h, tmp, &len) != SAR_OK || ctLen + len > sizeof ct) {
      SKF_CloseHandle(h);
      return Why("SKF_EncryptFinal failed (%s)", modes[m].mode);
    }
    memcpy(ct + ctLen, tmp, len);
    ctLen += len;
    if (ctLen != (modes[m].padding ? 368u : 352u)) {
      SKF_CloseHandle(h);
      return Why("%lu bytes of ciphertext (%s, padding %lu)", (unsigned long)ctLen, modes[m].mode,
                 (unsigned long)modes[m].padding);
    }
    /* The same handle turns to deciphering, with the same parameters and thus the same IV; the key
       is not set again. */
    OK("SKF_DecryptInit", SKF_DecryptInit(h, p));
    for (at = 0, i = 0; at < ctLen; ++i) {
      ULONG n = decCuts[i % (sizeof decCuts / sizeof decCuts[0])];
      if (n > ctLen - at) n = ctLen - at;
      len = sizeof tmp;
      if (SKF_DecryptUpdate(h, ct + at, n, tmp, &len) != SAR_OK || backLen + len > sizeof back) {
        SKF_CloseHandle(h);
        return Why("SKF_DecryptUpdate of %lu bytes failed (%s)", (unsigned long)n, modes[m].mode);
      }
      memcpy(back + backLen, tmp, len);
      backLen += len;
      at += n;
    }
    len = sizeof tmp;
    if (SKF_DecryptFinal(h, tmp, &len) != SAR_OK || backLen + len > sizeof back) {
      SKF_CloseHandle(h);
      return Why("SKF_DecryptFinal failed (%s)", modes[m].mode);
    }
    memcpy(back + backLen, tmp, len);
    backLen += len;
    SKF_CloseHandle(h);
    if (backLen != total || memcmp(back, plain, total) != 0)
      return Why("deciphering gives back otherwise (%s, padding %lu)", modes[m].mode, (unsigned long)modes[m].padding);
    /* The name holds the mode and the padding, such as "f1-sm4-cbc-pad1", so the four entries of
       one key stay distinct. */
    fprintf(g_manifest, "sm4 %s-sm4-%s-pad%lu %s", k->tag, modes[m].mode, (unsigned long)modes[m].padding,
            modes[m].mode);
    PutHex(key, 16);
    PutHex(cbc ? iv : NULL, cbc ? 16 : 0);
    PutText(modes[m].padding ? "1" : "0");
    PutHex(plain, total);
    PutHex(ct, ctLen);
    PutEnd();
  }
  Wipe(key, sizeof key);
  return NULL;
}

static const char* CheckMac(Key* k) {
  /* 7 and 9 complete a block, 300 and 1 leave a remainder, and 195 brings the total to 512, a
     multiple of 16. */
  static const ULONG cuts[] = {7, 9, 300, 1, 195};
  BYTE key[16], iv[16], data[512], one[16], pieces[16];
  ULONG len = sizeof one, plen = sizeof pieces;
  HANDLE h = NULL, mac = NULL;
  BLOCKCIPHERPARAM p;
  size_t i, at = 0;
  ULONG rv;
  OK("SKF_GenRandom", SKF_GenRandom(k->dev, key, 16));
  Pattern(iv, 16, 0x23);
  Pattern(data, sizeof data, 0x5C);
  p = Param(iv, 0);
  OK("SKF_SetSymmKey (MAC)", SKF_SetSymmKey(k->con, key, SGD_SM4_MAC, &h));
  /* Gives a handle of its own for this computation; h only holds the key. That is why h survives
     the first MAC and serves the second, and why both are closed separately. */
  if ((rv = SKF_MacInit(h, &p, &mac)) != SAR_OK) {
    SKF_CloseHandle(h);
    return Why("SKF_MacInit returned 0x%08lX", (unsigned long)rv);
  }
  rv = SKF_Mac(mac, data, sizeof data, one, &len);
  SKF_CloseHandle(mac);
  if (rv != SAR_OK || len != 16) {
    SKF_CloseHandle(h);
    return Why("SKF_Mac returned 0x%08lX with %lu bytes", (unsigned long)rv, (unsigned long)len);
  }
  if ((rv = SKF_MacInit(h, &p, &mac)) != SAR_OK) {
    SKF_CloseHandle(h);
    return Why("SKF_MacInit returned 0x%08lX", (unsigned long)rv);
  }
  /* Stops at the first failure with its code in rv. The handles are closed before rv is looked at. */
  for (i = 0; i < sizeof cuts / sizeof cuts[0] && rv == SAR_OK; ++i) {
    rv = SKF_MacUpdate(mac, data + at, cuts[i]);
    at += cuts[i];
  }
  if (rv == SAR_OK) rv = SKF_MacFinal(mac, pieces, &plen);
  SKF_CloseHandle(mac);
  SKF_CloseHandle(h);
  /* The test of `at` guards the table: pieces that do not cover all the data would give another
     MAC through no fault of the library. */
  if (rv != SAR_OK || at != sizeof data) return Why("the MAC in pieces failed (0x%08lX)", (unsigned long)rv);
  if (plen != 16 || memcmp(one, pieces, 16) != 0) return "the MAC in pieces differs from the one-call MAC";
  PutKind("mac", k, "sm4-mac");
  PutHex(key, 16);
  PutHex(iv, 16);
  PutHex(data, sizeof data);
  /* The one-call value is written out; the pieces were just shown to give the same. */
  PutHex(one, 16);
  PutEnd();
  Wipe(key, sizeof key);
  return NULL;
}

/* ---- Digests ---- */

static const char* CheckDigestVectors(Key* k) {
  static const struct {
    ULONG alg;
    const char* name;
    const char* text;
    int repeat;
    const char* hex;
  } vectors[] = {
      {SGD_SM3, "SM3", "abc", 1, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {SGD_SM3, "SM3", "abcd", 16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      {SGD_SHA1, "SHA-1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {SGD_SHA1, "SHA-1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {SGD_SHA256, "SHA-256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {SGD_SHA256, "SHA-256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {SGD_SHA256, "SHA-256", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  size_t v;
  for (v = 0; v < sizeof vectors / sizeof vectors[0]; ++v) {
    BYTE data[128], want[32], got[64];
    /* The expected length follows from the hex text: 40 digits make 20 bytes for SHA-1, 64 make 32
       for the others. `data` holds 128 bytes, and the longest input is "abcd" sixteen times, 64
       bytes. */
    ULONG n = 0, len = sizeof got, want_len = (ULONG)strlen(vectors[v].hex) / 2;
    int r;
    HANDLE h = NULL;
    for (r = 0; r < vectors[v].repeat; ++r) {
      memcpy(data + n, vectors[v].text, strlen(vectors[v].text));
      n += (ULONG)strlen(vectors[v].text);
    }
    FromHex(vectors[v].hex, want, want_len);
    TRY(DigestOf(k->dev, vectors[v].alg, NULL, NULL, data, n, got, &len));
    if (len != want_len || memcmp(got, want, len) != 0)
      return Why("%s of %lu bytes differs from the published value", vectors[v].name, (unsigned long)n);
    /* The same in pieces of 1, 2, 3... bytes. */
    OK("SKF_DigestInit", SKF_DigestInit(k->dev, vectors[v].alg, NULL, NULL, 0, &h));
    {
      /* For "abc" the pieces are 1 and 2 bytes; for 64 bytes they are 1 to 10 and a last one of 9.
         The empty input skips the loop, so the final call has to give the digest of nothing. */
      ULONG at = 0, step = 1, rv = SAR_OK;
      while (at < n && rv == SAR_OK) {
        ULONG piece = step < n - at ? step : n - at;
        rv = SKF_DigestUpdate(h, data + at, piece);
        at += piece;
        ++step;
      }
      len = sizeof got;
      if (rv == SAR_OK) rv = SKF_DigestFinal(h, got, &len);
      SKF_CloseHandle(h);
      if (rv != SAR_OK) return Why("%s in pieces returned 0x%08lX", vectors[v].name, (unsigned long)rv);
    }
    if (len != want_len || memcmp(got, want, len) != 0)
      return Why("%s in pieces differs from the published value", vectors[v].name);
  }
  return NULL;
}

/* SM3 with Z on the host, for the judge, who derives Z itself. */
static const char* CheckDigestZ(Key* k) {
  BYTE data[300], e[64], plain[64];
  ULONG len = sizeof e, plen = sizeof plain;
  Pattern(data, sizeof data, 0x3A);
  TRY(DigestOf(k->dev, SGD_SM3, &k->signPub, ID_OTHER, data, sizeof data, e, &len));
  TRY(DigestOf(k->dev, SGD_SM3, NULL, NULL, data, sizeof data, plain, &plen));
  if (len != 32 || plen != 32) return "digest lengths";
  /* The judge confirms the right value. Here it is enough to see that the key and the ID had an
     effect, since a library that ignored them would give the plain digest. */
  if (memcmp(e, plain, 32) == 0) return "the digest with Z equals the plain digest";
  PutKind("digest-z", k, "sm3-z");
  PutHex(k->signPub.XCoordinate + 32, 32);
  PutHex(k->signPub.YCoordinate + 32, 32);
  PutHex((const BYTE*)ID_OTHER, strlen(ID_OTHER));
  PutHex(data, sizeof data);
  PutHex(e, 32);
  PutEnd();
  return NULL;
}

/* ---- Both keys ---- */

static const char* CheckAgreement(Key* unused) {
  /* a starts the agreement and b responds. Both use their imported encryption pairs, so main runs
     this only when the gates of both keys are clear, and before the later checks that delete
     containers. */
  Key *a = &g_keys[0], *b = &g_keys[1];
  char ida[] = "initiator@conformance", idb[] = "responder@conformance";
  ECCPUBLICKEYBLOB aPub = BlobOf(a->enc.x, a->enc.y), bPub = BlobOf(b->enc.x, b->enc.y), aTemp, bTemp;
  HANDLE ag = NULL, aKey = NULL, bKey = NULL, again = NULL;
  BYTE plain[80], ct[112], back[112];
  ULONG len = sizeof ct, blen = sizeof back, rv;
  const char* problem = NULL;
  (void)unused;
  memset(&aTemp, 0, sizeof aTemp);
  memset(&bTemp, 0, sizeof bTemp);
  /* ag keeps the initiator's side open until b's temporary public key is known; aTemp is what
     would travel to the responder. */
  OK("SKF_GenerateAgreementDataWithECC",
     SKF_GenerateAgreementDataWithECC(a->con, SGD_SM4_ECB, &aTemp, (BYTE*)ida, (ULONG)strlen(ida), &ag));
  rv = SKF_GenerateAgreementDataAndKeyWithECC(b->con, SGD_SM4_ECB, &aPub, &aTemp, &bTemp, (BYTE*)idb,
                                              (ULONG)strlen(idb), (BYTE*)ida, (ULONG)strlen(ida), &bKey);
  if (rv != SAR_OK) problem = Why("SKF_GenerateAgreementDataAndKeyWithECC returned 0x%08lX", (unsigned long)rv);
  if (problem == NULL &&
      (rv = SKF_GenerateKeyWithECC(ag, &bPub, &bTemp, (BYTE*)idb, (ULONG)strlen(idb), &aKey)) != SAR_OK)
    problem = Why("SKF_GenerateKeyWithECC returned 0x%08lX", (unsigned long)rv);
  /* An agreement must give one key only. A second request with the same handle and the same data
     has to fail. */
  if (problem == NULL && SKF_GenerateKeyWithECC(ag, &bPub, &bTemp, (BYTE*)idb, (ULONG)strlen(idb), &again) == SAR_OK)
    problem = "a second key came from one agreement";
  if (problem == NULL) {
    Pattern(plain, sizeof plain, 0x66);
    /* The two session keys cannot be read, so they are compared by use: a's key enciphers, b's
       deciphers. 80 bytes with padding make 96, which fits the buffers. */
    problem = EncryptAll(aKey, Param(NULL, 1), plain, sizeof plain, ct, &len);
  }
  if (problem == NULL) {
    rv = SKF_DecryptInit(bKey, Param(NULL, 1));
    if (rv == SAR_OK) rv = SKF_Decrypt(bKey, ct, len, back, &blen);
    if (rv != SAR_OK)
      problem = Why("the responder's key does not decipher (0x%08lX)", (unsigned long)rv);
    else if (blen != sizeof plain || memcmp(back, plain, blen) != 0)
      problem = "the two sides hold different keys";
  }
  if (problem == NULL && (rv = SKF_CloseHandle(ag)) != SAR_OK)
    problem = Why("SKF_CloseHandle (agreement) returned 0x%08lX", (unsigned long)rv);
  /* The handle must be unknown after the close, so a second close has to be refused. */
  if (problem == NULL && SKF_CloseHandle(ag) != SAR_INVALIDHANDLEERR) problem = "the agreement closed twice";
  if (problem != NULL && ag != NULL) SKF_CloseHandle(ag);
  if (aKey != NULL) SKF_CloseHandle(aKey);
  if (bKey != NULL) SKF_CloseHandle(bKey);
  return problem;
}

/* This call takes the serial number and no application handle. The count read through k->app
   afterwards shows that both ways work on the same counter. */
static const char* CheckVerifyPinEx(Key* k) {
  char wrong[64];
  ULONG retry = 99;
  WrongOf(k->userPin, wrong);
  WANT("SKF_VerifyPINEx (wrong)", SKF_VerifyPINEx(k->serial, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  if (retry != k->userTries - 1) return Why("retry count %lu after a wrong PIN", (unsigned long)retry);
  OK("SKF_VerifyPINEx", SKF_VerifyPINEx(k->serial, USER_TYPE, k->userPin, &retry));
  TRY(PinInfoIs(k, USER_TYPE, k->userTries));
  /* Too short a PIN has to be refused as a parameter, which differs from the answer for a wrong
     PIN. */
  WANT("SKF_VerifyPINEx (5 characters)", SKF_VerifyPINEx(k->serial, USER_TYPE, "12345", &retry), SAR_INVALIDPARAMERR);
  return NULL;
}

static const char* CheckAppDelete(Key* k) {
  char list[256];
  ULONG size = sizeof list, max, remain;
  BOOL isDefault;
  OK("SKF_DeleteApplication", SKF_DeleteApplication(k->dev, k->appName));
  /* The handle was still open when the application went, and must be refused from then on.
     Clearing both handles below keeps CheckHandlesAfterClose from using them; the container went
     with its application. */
  WANT("SKF_GetPINInfo (deleted application)", SKF_GetPINInfo(k->app, USER_TYPE, &max, &remain, &isDefault),
       SAR_INVALIDHANDLEERR);
  k->app = NULL;
  k->con = NULL;
  OK("SKF_EnumApplication", SKF_EnumApplication(k->dev, list, &size));
  if (ListHas(list, size, k->appName, NULL)) return "the deleted application is still listed";
  return NULL;
}

/* The one-call SM2 signing: the key prepared by SKF_InitDevice, a signing pair and the outside
 * certificate in its fixed container; the detached message goes to the judge. */
static const char* CheckSignDataEx(Key* k) {
  static BYTE cert[4096], der[4096];
  static char text[8192];
  char appName[] = "SM2", conName[] = "SM2CONTAINER0002";
  char data[] = "signed in one call by the conformance program";
  HAPPLICATION app = NULL;
  HCONTAINER con = NULL;
  ECCPUBLICKEYBLOB pub;
  ULONG retry = 0, len = 0, rv;
  size_t n = 0;
  long derLen;
  TRY(NeedInputs());
  if (!ReadInput("cert.der", cert, sizeof cert, &n) || n == 0) return "cannot read input cert.der";
  /* Prepares the key with the application opened next, which takes the factory user PIN. That is
     why g_userPin is used from here on and not k->userPin. */
  OK("SKF_InitDevice", SKF_InitDevice(k->serial));
  OK("SKF_OpenApplication (SM2)", SKF_OpenApplication(k->dev, appName, &app));
  /* Each step runs only if the one before succeeded, so rv ends as the first failure's code. The
     application is closed before rv is judged, on every path. */
  rv = SKF_VerifyPIN(app, USER_TYPE, g_userPin, &retry);
  if (rv == SAR_OK) rv = SKF_OpenContainer(app, conName, &con);
  if (rv == SAR_OK) rv = SKF_GenECCKeyPair(con, SGD_SM2_1, &pub);
  if (rv == SAR_OK) rv = SKF_ImportCertificate(con, TRUE, cert, (ULONG)n);
  SKF_CloseApplication(app);
  if (rv != SAR_OK) return Why("preparing the fixed container failed with 0x%08lX", (unsigned long)rv);
  OK("SKF_SM2SignDataEx (length)",
     SKF_SM2SignDataEx(k->serial, g_userPin, (BYTE*)data, (ULONG)strlen(data), NULL, &len));
  if (len < 2 || len > sizeof text) return Why("length query %lu", (unsigned long)len);
  {
    ULONG cap = 10;
    /* Ten characters are far too few. The call must refuse and put the needed size in cap, which
       for a signed message cannot be a small number. */
    WANT("SKF_SM2SignDataEx (short)",
         SKF_SM2SignDataEx(k->serial, g_userPin, (BYTE*)data, (ULONG)strlen(data), text, &cap), SAR_BUFFER_TOO_SMALL);
    if (cap < 64) return Why("a short buffer reports %lu bytes needed", (unsigned long)cap);
  }
  OK("SKF_SM2SignDataEx", SKF_SM2SignDataEx(k->serial, g_userPin, (BYTE*)data, (ULONG)strlen(data), text, &len));
  /* The reported length counts the terminator, so it is one more than the characters. */
  if (len != strlen(text) + 1)
    return Why("reported %lu for %lu characters", (unsigned long)len, (unsigned long)strlen(text));
  derLen = B64Decode(text, der, sizeof der);
  /* 0x30 opens a DER SEQUENCE. This is only a rough look at the form; whether the message is right
     is left to the judge. */
  if (derLen < 64 || der[0] != 0x30) return "the text is not the Base64 of a DER message";
  if (!WriteOutput("signdataex-sm2.p7", der, (size_t)derLen)) return "cannot write the message";
  PutKind("pkcs7-sm2", k, "signdataex-sm2");
  PutText("signdataex-sm2.p7");
  PutHex(pub.XCoordinate + 32, 32);
  PutHex(pub.YCoordinate + 32, 32);
  PutHex((const BYTE*)data, strlen(data));
  PutEnd();
  return NULL;
}

/* The one-call RSA signing: family 2's "APP0" with the fixed container, an RSA-1024 signing pair
 * and the outside certificate; the detached message goes to the judge. The container takes the
 * one slot, so the SM2 container of the earlier checks goes first. */
static const char* CheckRsaSignDataEx(Key* k) {
  static BYTE cert[4096], der[4096];
  static char text[8192];
  /* The blanks belong to the name: they bring it to 16 characters and must not be trimmed. */
  char old[] = "conf-sm2", conName[] = "QUAR0002        ";
  char data[] = "signed with RSA in one call by the conformance program";
  HCONTAINER con = NULL;
  RSAPUBLICKEYBLOB pub;
  ULONG len = sizeof text, rv;
  size_t n = 0;
  long derLen;
  TRY(NeedInputs());
  if (!ReadInput("cert.der", cert, sizeof cert, &n) || n == 0) return "cannot read input cert.der";
  /* k->con still refers to this container, so it is set to NULL after the delete. No check that
     needs the SM2 container may come after this one. */
  OK("SKF_DeleteContainer", SKF_DeleteContainer(k->app, old));
  k->con = NULL;
  OK("SKF_CreateContainer", SKF_CreateContainer(k->app, conName, &con));
  rv = SKF_GenRSAKeyPair(con, 1024, &pub);
  if (rv == SAR_OK) rv = SKF_ImportCertificate(con, TRUE, cert, (ULONG)n);
  SKF_CloseContainer(con);
  if (rv != SAR_OK) return Why("preparing the fixed container failed with 0x%08lX", (unsigned long)rv);
  /* Works from the serial number and the PIN alone, so it has to find the container by its fixed
     name. The PIN is the application's, which CheckChangePin put back. */
  OK("SKF_RSASignDataEx", SKF_RSASignDataEx(k->serial, k->userPin, (BYTE*)data, (ULONG)strlen(data), text, &len));
  if (len != strlen(text) + 1)
    return Why("reported %lu for %lu characters", (unsigned long)len, (unsigned long)strlen(text));
  derLen = B64Decode(text, der, sizeof der);
  if (derLen < 64 || der[0] != 0x30) return "the text is not the Base64 of a DER message";
  if (!WriteOutput("signdataex-rsa.p7", der, (size_t)derLen)) return "cannot write the message";
  PutKind("pkcs7-rsa", k, "signdataex-rsa");
  PutText("signdataex-rsa.p7");
  PutHex(pub.Modulus + sizeof pub.Modulus - 128, 128);
  PutHex(pub.PublicExponent, 4);
  PutHex((const BYTE*)data, strlen(data));
  PutEnd();
  return NULL;
}

/* Closed handles are refused, child by child. */
static const char* CheckHandlesAfterClose(Key* k) {
  ULONG type, max, remain;
  BOOL isDefault;
  DEVINFO info;
  HANDLE h = NULL;
  BYTE key[16];
  memset(key, 1, sizeof key);
  /* Goes from the inside out: session key, container, application, device. Each handle is used
     once more after its close. What an earlier check deleted is NULL and passed over, so on family
     1 often only the device is left. */
  if (k->con != NULL) {
    OK("SKF_SetSymmKey", SKF_SetSymmKey(k->con, key, SGD_SM4_ECB, &h));
    OK("SKF_CloseHandle", SKF_CloseHandle(h));
    WANT("SKF_EncryptInit (closed key)", SKF_EncryptInit(h, Param(NULL, 0)), SAR_INVALIDHANDLEERR);
    OK("SKF_CloseContainer", SKF_CloseContainer(k->con));
    WANT("SKF_GetContainerType (closed)", SKF_GetContainerType(k->con, &type), SAR_INVALIDHANDLEERR);
    WANT("SKF_CloseContainer (again)", SKF_CloseContainer(k->con), SAR_INVALIDHANDLEERR);
  }
  if (k->app != NULL) {
    OK("SKF_CloseApplication", SKF_CloseApplication(k->app));
    WANT("SKF_GetPINInfo (closed)", SKF_GetPINInfo(k->app, USER_TYPE, &max, &remain, &isDefault), SAR_INVALIDHANDLEERR);
  }
  OK("SKF_DisConnectDev", SKF_DisConnectDev(k->dev));
  WANT("SKF_GetDevInfo (disconnected)", SKF_GetDevInfo(k->dev, &info), SAR_INVALIDHANDLEERR);
  WANT("SKF_DisConnectDev (again)", SKF_DisConnectDev(k->dev), SAR_INVALIDHANDLEERR);
  k->dev = NULL;
  return NULL;
}

/* ---- A key others' data may live on ---- */

/* Whether the key holds anything of its owner's: an application other than family 2's
 * factory "APP0", or a container or file in it. */
static const char* InUse(Key* k, int* inUse) {
  char list[2048];
  ULONG size = sizeof list, csize = 0, fsize = 0;
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL;
  int count = 0;
  ULONG rv;
  *inUse = 0;
  OK("SKF_ConnectDev", SKF_ConnectDev(k->serial, &dev));
  memset(list, 0, sizeof list);
  /* The result is kept until the device is disconnected, and only then reported by OK. */
  rv = SKF_EnumApplication(dev, list, &size);
  if (rv == SAR_OK) {
    int hasApp0 = ListHas(list, size, "APP0", &count);
    /* One name is allowed if it is "APP0", none otherwise. "APP0" alone gives 1 > 1, not in use;
       with a second application it is 2 > 1, and a single other name gives 1 > 0. */
    if (count > (hasApp0 ? 1 : 0)) *inUse = 1;
    if (hasApp0 && SKF_OpenApplication(dev, (LPSTR) "APP0", &app) == SAR_OK) {
      /* A list longer than two bytes holds a name. A failed query counts as in use as well: when
         in doubt, the owner's data are not touched. */
      if (SKF_EnumContainer(app, NULL, &csize) != SAR_OK || csize > 2) *inUse = 1;
      if (SKF_EnumFiles(app, NULL, &fsize) != SAR_OK || fsize > 2) *inUse = 1;
      SKF_CloseApplication(app);
    }
  }
  SKF_DisConnectDev(dev);
  OK("SKF_EnumApplication", rv);
  return NULL;
}

/* With leave to erase: every application but "APP0" goes, and everything in "APP0". */
static const char* Clear(Key* k) {
  /* `list` holds the application names for the whole loop and `names` those inside "APP0", so the
     inner lists cannot disturb the outer walk. */
  char list[2048], names[2048];
  ULONG size = sizeof list, i;
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL;
  ULONG retry;
  OK("SKF_ConnectDev", SKF_ConnectDev(k->serial, &dev));
  memset(list, 0, sizeof list);
  if (SKF_EnumApplication(dev, list, &size) == SAR_OK) {
    /* Needed before applications can be deleted. Without it the function stops here and nothing
       has been erased. */
    if (SKF_DevAuthEx(dev, (BYTE*)g_devAuthKey, 16) != SAR_OK) {
      SKF_DisConnectDev(dev);
      return "device authentication failed";
    }
    /* Walks the copy read before the first delete, so removing an application does not shift the
       names still to come. */
    for (i = 0; i < size && list[i] != 0; i += (ULONG)strlen(list + i) + 1) {
      if (strcmp(list + i, "APP0") != 0) {
        SKF_DeleteApplication(dev, list + i);
        continue;
      }
      if (SKF_OpenApplication(dev, list + i, &app) != SAR_OK) continue;
      if (SKF_VerifyPIN(app, USER_TYPE, g_userPin, &retry) == SAR_OK) {
        ULONG n = sizeof names, j;
        memset(names, 0, sizeof names);
        if (SKF_EnumContainer(app, names, &n) == SAR_OK)
          for (j = 0; j < n && names[j] != 0; j += (ULONG)strlen(names + j) + 1) SKF_DeleteContainer(app, names + j);
        n = sizeof names;
        /* The buffer still holds the container names; clearing it keeps them from being taken for
           files. */
        memset(names, 0, sizeof names);
        if (SKF_EnumFiles(app, names, &n) == SAR_OK)
          for (j = 0; j < n && names[j] != 0; j += (ULONG)strlen(names + j) + 1) SKF_DeleteFile(app, names + j);
      }
      SKF_CloseApplication(app);
    }
  }
  SKF_DisConnectDev(dev);
  return NULL;
}

/* ---- The run ---- */

static void KeyChecks(Key* k) {
  /* The order is part of the test, as later checks use what earlier ones left in the key's record.
     The second argument of Run names what must have worked, the third where a failure is recorded.
     Checks with NULL there can fail without stopping others. */
  char* g = k->gate;
  Run(k, g, g, "connect", CheckConnect);
  Run(k, g, NULL, "device information", CheckInfo);
  Run(k, g, NULL, "random numbers", CheckRandom);
  Run(k, g, g, "standard client opening sequence", CheckStandardClient);
  Run(k, g, g, "device authentication with a wrong and the right key", CheckDevAuthWrong);
  if (k->family == 1)
    Run(k, g, g, "create application after device authentication", CheckCreateApp);
  else
    Run(k, g, g, "open APP0", CheckOpenApp);
  Run(k, g, NULL, "application listed", CheckAppListed);
  Run(k, g, NULL, "PIN information", CheckPinInfo);
  Run(k, g, NULL, "wrong PIN costs one try", CheckWrongPin);
  Run(k, g, g, "right PIN restores the tries", CheckRightPin);
  Run(k, g, NULL, "label (logged in)", CheckLabel);
  Run(k, g, g, "PIN change", CheckChangePin);
  Run(k, g, g, "blocked PIN unblocked", CheckUnblock);
  Run(k, g, NULL, "file created with its information", CheckFileCreate);
  Run(k, g, NULL, "file written and read at unaligned offsets", CheckFileUnaligned);
  Run(k, g, NULL, "65,536-byte file in pieces", CheckFileBig);
  Run(k, g, NULL, "files enumerated", CheckFilesListed);
  Run(k, g, NULL, "files deleted", CheckFileDelete);
  Run(k, g, NULL, "digests of published vectors", CheckDigestVectors);
  Run(k, g, NULL, "Ext calls with private keys in memory refused", CheckExtPrivateKeys);
  /* The sm2gate begins here, because the RSA container has to come and go before the SM2 container
     is made. */
  Run(k, g, k->sm2gate, "RSA container created", CheckRsaContainer);
  Run(k, FirstGate(g, k->sm2gate), NULL, "RSA-1024 key pair, export, signature and its raw public operation",
      CheckRsa1024);
  Run(k, FirstGate(g, k->sm2gate), NULL, "RSA-2048 key pair, export, signature and its raw public operation",
      CheckRsa2048);
  /* The RSA checks before it do not gate the deletion, so the container is removed even if signing
     failed. */
  Run(k, FirstGate(g, k->sm2gate), k->sm2gate, "container deleted", CheckContainerDelete);
  Run(k, FirstGate(g, k->sm2gate), k->sm2gate, "SM2 container created and enumerated", CheckSm2Container);
  Run(k, FirstGate(g, k->sm2gate), k->sm2gate, "SM2 signing key pair and export", CheckSm2KeyPair);
  Run(k, FirstGate(g, k->sm2gate), NULL, "SM2 signatures with Z of two IDs, verified by ECCVerify and ExtECCVerify",
      CheckSm2Sign);
  Run(k, FirstGate(g, k->sm2gate), NULL, "SM3 digest with Z", CheckDigestZ);
  Run(k, FirstGate(g, k->sm2gate), NULL, "certificate import and export", CheckCertificate);
  Run(k, FirstGate(g, k->sm2gate), k->encgate, "encryption key pair imported in an envelope", CheckImportEncPair);
  /* The encryption pair is needed on top of the container. FirstGate puts the connection first,
     then the container, then the pair, so the message names the earliest cause. */
  Run(k, FirstGate(FirstGate(g, k->sm2gate), k->encgate), NULL, "SM2 decryption of an outside ciphertext",
      CheckSm2Decrypt);
  Run(k, FirstGate(FirstGate(g, k->sm2gate), k->encgate), NULL, "SM2 encryption to an outside key", CheckExtEncrypt);
  Run(k, FirstGate(FirstGate(g, k->sm2gate), k->encgate), NULL, "session key imported wrapped", CheckSessionImport);
  Run(k, FirstGate(FirstGate(g, k->sm2gate), k->encgate), NULL, "session key exported wrapped", CheckSessionExport);
  /* The checks from here on need the container but no key pair import, so a failure recorded in
     encgate does not hold them back. */
  Run(k, FirstGate(g, k->sm2gate), NULL, "SM4 published example", CheckSm4Vector);
  Run(k, FirstGate(g, k->sm2gate), NULL, "SM4 ECB/CBC with padding in uneven pieces", CheckSm4Pieces);
  Run(k, FirstGate(g, k->sm2gate), NULL, "SM4 MAC", CheckMac);
}

/* Returns 0 and leaves `out` as it was for a variable that is unset, empty or too long. The test
   of the length is what makes room for strcpy and its terminator. */
static int Env(const char* name, char* out, size_t cap) {
  const char* v = getenv(name);
  if (v == NULL || v[0] == 0 || strlen(v) >= cap) return 0;
  strcpy(out, v);
  return 1;
}

/* Returns the exit code for a wrong call, so main can return its result directly. */
static int Usage(void) {
  printf(
      "usage: conformance [--family1 SERIAL] [--family2 SERIAL] [--i-may-erase]\n"
      "  keys also from KORVEX_TEST_SERIAL1 / KORVEX_TEST_SERIAL2; factory values from\n"
      "  KORVEX_TEST_USER_PIN, KORVEX_TEST_ADMIN_PIN, KORVEX_TEST_DEV_AUTH_KEY; inputs from\n"
      "  KORVEX_TEST_IN, outputs to KORVEX_TEST_OUT\n");
  return 2;
}

int main(int argc, char** argv) {
  char serial1[64] = "", serial2[64] = "", path[700];
  int mayErase = 0, i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--i-may-erase") == 0) {
      mayErase = 1;
    } else if ((strcmp(argv[i], "--family1") == 0 || strcmp(argv[i], "--family2") == 0) && i + 1 < argc &&
               strlen(argv[i + 1]) < sizeof serial1) {
      /* Character 8 of "--family1" or "--family2" is the digit. Both buffers have the same size,
         so the one length test above covers either. */
      strcpy(argv[i][8] == '1' ? serial1 : serial2, argv[i + 1]);
      ++i;
    } else {
      return Usage();
    }
  }
  /* The command line wins; the environment fills in only what it left open. */
  if (serial1[0] == 0) Env("KORVEX_TEST_SERIAL1", serial1, sizeof serial1);
  if (serial2[0] == 0) Env("KORVEX_TEST_SERIAL2", serial2, sizeof serial2);
  /* One serial is enough, while the factory values and the output folder are all required. The
     failure still ends in a "passed, failed" line, so a script that reads the last line gets an
     answer. */
  if ((serial1[0] == 0 && serial2[0] == 0) || !Env("KORVEX_TEST_USER_PIN", g_userPin, sizeof g_userPin) ||
      !Env("KORVEX_TEST_ADMIN_PIN", g_adminPin, sizeof g_adminPin) ||
      !Env("KORVEX_TEST_DEV_AUTH_KEY", g_devAuthKey, sizeof g_devAuthKey) ||
      !Env("KORVEX_TEST_OUT", g_out, sizeof g_out)) {
    printf("FAIL setup: a serial, the three factory values and KORVEX_TEST_OUT are needed\n");
    Usage();
    printf("0 passed, 1 failed\n");
    return 2;
  }
  Env("KORVEX_TEST_IN", g_in, sizeof g_in);
  /* Binary mode keeps the line ends the same on Windows and Linux. */
  if (!PathIn(path, sizeof path, g_out, "manifest.txt") || (g_manifest = fopen(path, "wb")) == NULL) {
    printf("FAIL setup: cannot write %s\n0 passed, 1 failed\n", path);
    return 2;
  }
  fprintf(g_manifest, "# kind name fields... (hex; '-' for none)\n");

  if (serial1[0] != 0) {
    /* The PINs and limits of a family-1 key are left empty here; CheckCreateApp fills them in when
       it makes the application. */
    Key* k = &g_keys[g_keyCount++];
    k->family = 1;
    k->tag = "f1";
    strcpy(k->serial, serial1);
    strcpy(k->appName, "CONF");
  }
  if (serial2[0] != 0) {
    Key* k = &g_keys[g_keyCount++];
    k->family = 2;
    k->tag = "f2";
    strcpy(k->serial, serial2);
    strcpy(k->appName, "APP0");
    /* The application is not made by this program, so its PINs are the factory ones and its limits
       are fixed expectations and not values chosen here. */
    strcpy(k->userPin, g_userPin);
    strcpy(k->adminPin, g_adminPin);
    k->userTries = 6;
    k->adminTries = 15;
  }

  /* Refuse a key that holds its owner's data unless told otherwise. */
  for (i = 0; i < g_keyCount; ++i) {
    /* Everything in this loop comes before the first check, so no check writes to a key before all
       of them have been looked at. */
    int inUse = 0;
    const char* problem = InUse(&g_keys[i], &inUse);
    if (problem != NULL) {
      printf("FAIL setup: %s: %s\n0 passed, 1 failed\n", g_keys[i].serial, problem);
      return 2;
    }
    if (inUse && !mayErase) {
      printf(
          "refused: key %s holds applications, containers or files; run with --i-may-erase to let this "
          "program erase them\n",
          g_keys[i].serial);
      /* An exit code of its own: 0 is all passed, 1 some failed, 2 a setup problem, and 3 a key
         that was left alone. */
      return 3;
    }
    /* Erases only if the key is in use and the option was given. */
    if (inUse && (problem = Clear(&g_keys[i])) != NULL) {
      printf("FAIL setup: clearing %s: %s\n0 passed, 1 failed\n", g_keys[i].serial, problem);
      return 2;
    }
  }

  Run(NULL, NULL, NULL, "devices enumerated with both keys", CheckEnumerate);
  Run(NULL, NULL, NULL, "device states of both keys and of an unknown serial", CheckState);
  for (i = 0; i < g_keyCount; ++i) KeyChecks(&g_keys[i]);

  if (g_keyCount == 2) {
    Key *a = &g_keys[0], *b = &g_keys[1];
    /* Joins the gates of both keys, the first key's before the second's, so the agreement is
       skipped with the name of the earliest failure. */
    const char* up = FirstGate(FirstGate(FirstGate(a->gate, a->sm2gate), a->encgate),
                               FirstGate(FirstGate(b->gate, b->sm2gate), b->encgate));
    Run(NULL, up, NULL, "agreement between the two keys", CheckAgreement);
  } else {
    printf("# not run with one key: agreement between the two keys\n");
  }
  /* Comes after the agreement because the RSA signing deletes family 2's SM2 container, which the
     agreement still needs. */
  for (i = 0; i < g_keyCount; ++i) {
    Key* k = &g_keys[i];
    if (k->family != 2) continue;
    Run(k, k->gate, NULL, "one-call PIN check", CheckVerifyPinEx);
    Run(k, FirstGate(k->gate, k->sm2gate), NULL, "one-call RSA signing", CheckRsaSignDataEx);
  }
  for (i = 0; i < g_keyCount; ++i) {
    Key* k = &g_keys[i];
    if (k->family != 1) continue;
    /* A failed deletion gates the one-call signing after it. This too has to follow the agreement,
       which uses the container inside the application. */
    Run(k, k->gate, k->gate, "application deleted", CheckAppDelete);
    Run(k, k->gate, NULL, "one-call SM2 signing", CheckSignDataEx);
  }
  /* Last, as it ends the connections. A key that never connected has a NULL handle and is reported
     as skipped because of "connect". */
  for (i = 0; i < g_keyCount; ++i)
    Run(&g_keys[i], g_keys[i].dev == NULL ? "connect" : NULL, NULL, "handles refused after close",
        CheckHandlesAfterClose);

  for (i = 0; i < g_keyCount; ++i) {
    Wipe(g_keys[i].userPin, sizeof g_keys[i].userPin);
    Wipe(g_keys[i].adminPin, sizeof g_keys[i].adminPin);
    Wipe(&g_keys[i].enc, sizeof g_keys[i].enc);
  }
  Wipe(g_userPin, sizeof g_userPin);
  Wipe(g_adminPin, sizeof g_adminPin);
  Wipe(g_devAuthKey, sizeof g_devAuthKey);
  fclose(g_manifest);
  /* The closing line that a caller reads; the exit code says the same in short. */
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
