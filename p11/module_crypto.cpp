// Mechanisms: digests on the host; RSA PKCS#1 v1.5 signatures on the key, and PSS and raw RSA
// signatures as blocks the host encodes for the key's raw private operation; SM2 signatures on
// the key; key-pair generation into a new container; random numbers. Also what each key object
// may do. Verification, encryption and decryption are in module_cipher.cpp. Length queries and
// too-small buffers leave an operation in progress; any other end of a one-shot or final call
// ends it.
#include "mechanisms.h"
#include "session_guard.h"

namespace korvex::p11 {

namespace {

// GetMechanismList copies the type column in table order and GetMechanismInfo searches the rows
// for one type, so a mechanism added to the table shows up in both. Key sizes are in bits; digests
// carry 0 and 0 because they use no key.
struct MechRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minBits, maxBits;
  CK_FLAGS flags;
};

constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;

// Both key families sign with RSA-1024/2048 and SM2 and decrypt SM2 and RSA; digests, the RSA
// encodings and the public-key operations are the host's.
const MechRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, kSignVerify | kCipher},
    {CKM_RSA_X_509, 1024, 2048, kSignVerify | kCipher},
    {CKM_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_RSA_PKCS_OAEP, 1024, 2048, kCipher},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_EC_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags},
    {CKM_KORVEX_SM2, 256, 256, kSignVerify | kEcFlags},
    {CKM_KORVEX_SM2_SM3, 256, 256, kSignVerify | kEcFlags},
    {CKM_KORVEX_SM2_DECRYPT, 256, 256, kCipher | kEcFlags},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_KORVEX_SM3, 0, 0, CKF_DIGEST},
};

// Used when CKM_KORVEX_SM2_SM3 comes without a parameter. Its 16 characters go through the same
// length check in SignInit as an ID from the caller.
const char kDefaultSm2Id[] = "1234567812345678";

// The SKF digest of a digest mechanism that the library computes, and the size of its result.
bool SkfDigestOf(CK_MECHANISM_TYPE m, ULONG& alg, CK_ULONG& size) {
  switch (m) {
    case CKM_SHA_1:
      alg = SGD_SHA1;
      size = 20;
      return true;
    case CKM_SHA256:
      alg = SGD_SHA256;
      size = 32;
      return true;
    // The SM2 signature mechanism shares this row because it hashes with SM3 too. A hit here
    // therefore doesn't prove that m is a plain digest, and DigestInit has to turn that mechanism
    // away by name.
    case CKM_KORVEX_SM3:
    case CKM_KORVEX_SM2_SM3:
      alg = SGD_SM3;
      size = 32;
      return true;
    // SHA-384 and SHA-512 end up here as well; DigestInit sends those two to the host's hash
    // before it asks this function.
    default:
      return false;
  }
}

// Feeds a digest in pieces the 32-bit SKF lengths can carry.
ULONG HashUpdate(HANDLE hash, const CK_BYTE* p, CK_ULONG n) {
  // With n zero no call is made, so a null p is fine then. On a failure the pieces already fed
  // stay in the digest, which leaves it unfit for a second try with the same data.
  while (n > 0) {
    // The comparison is made on the full CK_ULONG before narrowing, so a length above 32 bits
    // isn't cut. 2.5 MiB goes in as pieces of 1 MiB, 1 MiB and 0.5 MiB.
    const ULONG piece = n > (1u << 20) ? (1u << 20) : static_cast<ULONG>(n);
    const ULONG rv = SKF_DigestUpdate(hash, const_cast<CK_BYTE*>(p), piece);
    if (rv != SAR_OK) return rv;
    p += piece;
    n -= piece;
  }
  return SAR_OK;
}

// Leaves out untouched on failure. The reported length is capped at the buffer, so the copy can't
// run past buf; whether the size is the expected one is for the caller to check.
ULONG HashFinal(HANDLE hash, Bytes& out) {
  uint8_t buf[64];
  ULONG len = sizeof buf;
  const ULONG rv = SKF_DigestFinal(hash, buf, &len);
  if (rv == SAR_OK) out.assign(buf, buf + (len <= sizeof buf ? len : sizeof buf));
  return rv;
}

}  // namespace

// The helpers below are shared with module_cipher.cpp (mechanisms.h) or kept beside them.

void EndOperation(Operation& op) {
  // The null tests let this run on a half-built operation, as SignInit does on its error paths.
  // Handles are closed and the gathered data is wiped before the reset, because the reset drops
  // the handles and the buffer's size.
  if (op.hash != nullptr) SKF_CloseHandle(op.hash);
  if (op.container != nullptr) SKF_CloseContainer(op.container);
  Wipe(op.data.data(), op.data.size());
  op = Operation();
}

// The result length rules shared by C_Digest, C_Sign, C_Decrypt and their final calls: true when
// the caller's buffer takes `size` bytes and the work may go on.
bool Room(CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG size, CK_RV& rv) {
  // Callers must have ruled out a null outLen. A null out is a length query: for an RSA-2048
  // signature it reports 256 with CKR_OK, while a 100-byte buffer gets 256 with
  // CKR_BUFFER_TOO_SMALL. rv isn't set when the result is true, so callers start it at CKR_OK.
  if (out == nullptr) {
    *outLen = size;
    rv = CKR_OK;
    return false;
  }
  if (*outLen < size) {
    *outLen = size;
    rv = CKR_BUFFER_TOO_SMALL;
    return false;
  }
  return true;
}

namespace {

// Returns a pointer into the caller's own template, or null when the type is absent. With
// duplicates the first one counts.
const CK_ATTRIBUTE* Attr(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; t != nullptr && i < n; ++i)
    if (t[i].type == type) return &t[i];
  return nullptr;
}

// An attribute that has no value or isn't exactly one byte long counts as absent and gives dflt.
// Every nonzero byte reads as true, not just CK_TRUE.
bool AttrBool(const CK_ATTRIBUTE* a, bool dflt) {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen != 1) return dflt;
  return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
}

// Built from pointer and length, so zero bytes inside the value survive; the public exponent 01 00
// 01 depends on that.
std::string AttrText(const CK_ATTRIBUTE* a) {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0) return std::string();
  return std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

}  // namespace

namespace {

// The key usage bits of a DER certificate (first byte: digitalSignature 0x80 ... keyAgreement
// 0x08), or `none` when it has no key usage extension; false when the certificate does not
// read as one.
constexpr unsigned kUsageAbsent = 0x10000, kKeyEncipherment = 0x20, kDataEncipherment = 0x10;
// Walks certificate, tbsCertificate, extensions and single extension by nested DerRead calls, each
// bounded by the end of its parent. kUsageAbsent lies above anything one byte can hold, so it
// can't be mistaken for real usage bits.
bool KeyUsageOf(const Bytes& cert, unsigned& usage) {
  const uint8_t* b = cert.data();
  DerElement c, tbs, e;
  if (!DerRead(b, 0, cert.size(), c) || c.tag != 0x30 || !DerRead(b, c.contents, c.end, tbs) || tbs.tag != 0x30)
    return false;
  usage = kUsageAbsent;
  // The step to e.end relies on DerRead having filled e first, also when the body leaves through
  // continue. Fields before the extensions are skipped whole, without looking inside.
  for (size_t p = tbs.contents; p < tbs.end; p = e.end) {
    if (!DerRead(b, p, tbs.end, e)) return false;
    // 0xA3 is the constructed context tag [3], under which an X.509 v3 certificate holds its
    // extensions.
    if (e.tag != 0xA3) continue;
    DerElement list, ext;
    if (!DerRead(b, e.contents, e.end, list) || list.tag != 0x30) return false;
    for (size_t q = list.contents; q < list.end; q = ext.end) {
      if (!DerRead(b, q, list.end, ext) || ext.tag != 0x30) return false;
      DerElement oid, v;
      if (!DerRead(b, ext.contents, ext.end, oid) || oid.tag != 0x06) return false;
      static const uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};  // 2.5.29.15
      // The length is compared first, so memcmp reads three bytes only when the identifier has
      // three.
      if (oid.end - oid.contents != sizeof kKeyUsage || std::memcmp(b + oid.contents, kKeyUsage, 3) != 0) continue;
      size_t r = oid.end;
      if (!DerRead(b, r, ext.end, v)) return false;
      // The critical flag is optional and DER leaves it out when false, so the value may come
      // straight after the identifier or one element later.
      if (v.tag == 0x01) {  // critical
        r = v.end;
        if (!DerRead(b, r, ext.end, v)) return false;
      }
      DerElement bits;
      // The extension value is an OCTET STRING wrapping a BIT STRING, whose first content byte
      // counts the unused bits. At least that byte must be there.
      if (v.tag != 0x04 || !DerRead(b, v.contents, v.end, bits) || bits.tag != 0x03 || bits.end - bits.contents < 1)
        return false;
      // For the BIT STRING 03 02 05 A0, 05 is the unused-bit count and usage becomes 0xA0:
      // digitalSignature 0x80 plus keyEncipherment 0x20. With the count byte alone no usage is
      // granted, which gives 0 and not kUsageAbsent. A second byte of bits is ignored.
      usage = bits.end - bits.contents >= 2 ? b[bits.contents + 1] : 0;
      return true;
    }
  }
  return true;
}

}  // namespace

// ---- Shared by the mechanism files ----

bool HashOfMechanism(CK_MECHANISM_TYPE m, HashAlg& alg) {
  // Takes bare digests only, so a combined type such as CKM_SHA256_RSA_PKCS is refused;
  // PssParameters uses this to validate the hash a caller names. alg keeps its value on false.
  switch (m) {
    case CKM_SHA_1:
      alg = HashAlg::kSha1;
      return true;
    case CKM_SHA256:
      alg = HashAlg::kSha256;
      return true;
    case CKM_SHA384:
      alg = HashAlg::kSha384;
      return true;
    case CKM_SHA512:
      alg = HashAlg::kSha512;
      return true;
    default:
      return false;
  }
}

// Looked up apart from the message hash, so a PSS parameter may name one hash for the message and
// another for the mask.
bool HashOfMgf(CK_RSA_PKCS_MGF_TYPE mgf, HashAlg& alg) {
  switch (mgf) {
    case CKG_MGF1_SHA1:
      alg = HashAlg::kSha1;
      return true;
    case CKG_MGF1_SHA256:
      alg = HashAlg::kSha256;
      return true;
    case CKG_MGF1_SHA384:
      alg = HashAlg::kSha384;
      return true;
    case CKG_MGF1_SHA512:
      alg = HashAlg::kSha512;
      return true;
    default:
      return false;
  }
}

// Splits a mechanism into its encoding and its built-in hash: CKM_SHA384_RSA_PKCS_PSS gives
// kPssHashed and SHA-384. The bare mechanisms and unknown types return early and leave *hash
// alone, so a caller's preset remains; callers that need only the kind can do without hash.
RsaMech RsaMechanism(CK_MECHANISM_TYPE m, HashAlg* hash) {
  HashAlg h = HashAlg::kSha256;
  RsaMech kind = RsaMech::kNone;
  switch (m) {
    case CKM_RSA_PKCS:
      return RsaMech::kPkcs1;
    case CKM_RSA_X_509:
      return RsaMech::kX509;
    case CKM_RSA_PKCS_PSS:
      return RsaMech::kPss;
    case CKM_RSA_PKCS_OAEP:
      return RsaMech::kOaep;
    case CKM_SHA1_RSA_PKCS:
      kind = RsaMech::kPkcs1Hashed, h = HashAlg::kSha1;
      break;
    case CKM_SHA256_RSA_PKCS:
      kind = RsaMech::kPkcs1Hashed, h = HashAlg::kSha256;
      break;
    case CKM_SHA384_RSA_PKCS:
      kind = RsaMech::kPkcs1Hashed, h = HashAlg::kSha384;
      break;
    case CKM_SHA512_RSA_PKCS:
      kind = RsaMech::kPkcs1Hashed, h = HashAlg::kSha512;
      break;
    case CKM_SHA1_RSA_PKCS_PSS:
      kind = RsaMech::kPssHashed, h = HashAlg::kSha1;
      break;
    case CKM_SHA256_RSA_PKCS_PSS:
      kind = RsaMech::kPssHashed, h = HashAlg::kSha256;
      break;
    case CKM_SHA384_RSA_PKCS_PSS:
      kind = RsaMech::kPssHashed, h = HashAlg::kSha384;
      break;
    case CKM_SHA512_RSA_PKCS_PSS:
      kind = RsaMech::kPssHashed, h = HashAlg::kSha512;
      break;
    default:
      return RsaMech::kNone;
  }
  if (hash != nullptr) *hash = h;
  return kind;
}

// Fills hashAlg, mgfAlg and saltLen of op from the mechanism's parameter; k is the modulus length
// in bytes. SignInit calls it before it opens a container, so a refusal here needs no cleanup.
CK_RV PssParameters(const CK_MECHANISM& m, size_t k, Operation& op) {
  HashAlg own = HashAlg::kSha256;
  const RsaMech kind = RsaMechanism(m.mechanism, &own);
  if (m.pParameter == nullptr && m.ulParameterLen == 0) {
    // The hashed mechanisms' usual choice; the bare one has no hash to take.
    if (kind != RsaMech::kPssHashed) return CKR_MECHANISM_PARAM_INVALID;
    op.hashAlg = op.mgfAlg = own;
    // A salt of the hash's length, or what fits beside it (SHA-512 with a 1024-bit key).
    const size_t h = HashSize(own), room = k >= h + 2 ? k - h - 2 : 0;
    // SHA-256 with k = 256 has room for 222 bytes and takes a salt of 32. SHA-512 with k = 128 has
    // room for 128 - 64 - 2 = 62 and takes 62 instead of 64.
    op.saltLen = h < room ? h : room;
  } else {
    if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
      return CKR_MECHANISM_PARAM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS p;
    // Copied out because the caller's pointer needn't be aligned for the structure.
    std::memcpy(&p, m.pParameter, sizeof p);
    if (!HashOfMechanism(p.hashAlg, op.hashAlg) || !HashOfMgf(p.mgf, op.mgfAlg)) return CKR_MECHANISM_PARAM_INVALID;
    // A hashed mechanism fixes the message hash, and SignInit hashes with that one; a parameter
    // naming another would make the encoding disagree with the digest.
    if (kind == RsaMech::kPssHashed && op.hashAlg != own) return CKR_MECHANISM_PARAM_INVALID;
    op.saltLen = p.sLen;
  }
  // The encoded message is one bit shorter than the modulus: for these keys, k bytes.
  const size_t emLen = (8 * k - 1 + 7) / 8;
  // The salt is compared with k first, so a huge sLen from the caller can't wrap the sum. The 2
  // stands for the 0x01 separator and the 0xBC trailer: with SHA-512 and k = 128 a salt of 62 just
  // fits, since 64 + 62 + 2 = 128, and 63 is refused.
  if (op.saltLen > k || emLen < HashSize(op.hashAlg) + op.saltLen + 2) return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

// Modulus and exponent are big-endian and go to the end of their fixed arrays, with the zeroed
// blob as left padding. BitLen counts whole bytes, so 128 give 1024, and a leading zero byte in
// the modulus would count too. The size caps keep both copies inside their arrays.
RSAPUBLICKEYBLOB RsaBlobOf(const P11Object& key) {
  RSAPUBLICKEYBLOB b{};
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(key.modulus.size() * 8);
  const size_t n = key.modulus.size() <= sizeof b.Modulus ? key.modulus.size() : sizeof b.Modulus;
  std::memcpy(b.Modulus + sizeof b.Modulus - n, key.modulus.data(), n);
  const size_t e = key.exponent.size() <= sizeof b.PublicExponent ? key.exponent.size() : sizeof b.PublicExponent;
  std::memcpy(b.PublicExponent + sizeof b.PublicExponent - e, key.exponent.data(), e);
  return b;
}

// SignFinish passes this source to PssEncode, so PSS randomness comes from the key's generator. On
// false the buffer may be partly filled and mustn't be used; a request for zero bytes succeeds
// without a device call.
bool KeyRandom::Fill(uint8_t* out, size_t n) {
  while (n > 0) {
    const ULONG piece = n > 1024 ? 1024 : static_cast<ULONG>(n);
    if (SKF_GenRandom(dev_, out, piece) != SAR_OK) return false;
    out += piece;
    n -= piece;
  }
  return true;
}

KeyFunctions FunctionsOf(const CSlot& slot, const P11Object& key) {
  KeyFunctions f;
  // Data and certificate objects get no functions and an empty mechanism list.
  if (key.cls != CKO_PUBLIC_KEY && key.cls != CKO_PRIVATE_KEY) return f;
  // In each branch below, the private half gets sign or decrypt and the public half the matching
  // verify or encrypt, while both halves list the same mechanisms.
  const bool priv = key.IsPrivate();
  if (key.keyType == CKK_EC) {
    if (key.encryptionPair) {
      // The encryption pair decrypts on the key; anyone may encrypt to it.
      (priv ? f.decrypt : f.encrypt) = true;
      f.mechanisms = {CKM_KORVEX_SM2_DECRYPT};
    } else {
      (priv ? f.sign : f.verify) = true;
      f.mechanisms = {CKM_KORVEX_SM2, CKM_KORVEX_SM2_SM3};
    }
    return f;
  }
  // The RSA encryption pair's private key only unwraps session keys inside the key.
  if (key.keyType != CKK_RSA || key.encryptionPair) return f;
  (priv ? f.sign : f.verify) = true;
  // OAEP is left out here because it serves decryption alone; it is added at the end once the
  // certificate has been looked at.
  f.mechanisms = {CKM_RSA_PKCS,
                  CKM_RSA_X_509,
                  CKM_RSA_PKCS_PSS,
                  CKM_SHA1_RSA_PKCS,
                  CKM_SHA256_RSA_PKCS,
                  CKM_SHA384_RSA_PKCS,
                  CKM_SHA512_RSA_PKCS,
                  CKM_SHA1_RSA_PKCS_PSS,
                  CKM_SHA256_RSA_PKCS_PSS,
                  CKM_SHA384_RSA_PKCS_PSS,
                  CKM_SHA512_RSA_PKCS_PSS};
  // The signing pair decrypts too, unless its certificate keeps it to signatures.
  bool decrypt = true;
  // Without a matching certificate decrypt stays true. If several match, the last one in the list
  // decides, since each overwrites the result.
  for (const P11Object& c : slot.objects) {
    // Certificates are tied to the pair by container name. One for the encryption pair says
    // nothing about the signing pair and is passed over.
    if (c.cls != CKO_CERTIFICATE || c.container != key.container || c.encryptionPair) continue;
    unsigned usage = 0;
    // Usage 0x80 alone turns decryption off, 0xA0 keeps it on, and so does a certificate without
    // the extension. One that can't be parsed turns it off.
    decrypt =
        KeyUsageOf(c.cert, usage) && (usage == kUsageAbsent || (usage & (kKeyEncipherment | kDataEncipherment)) != 0);
  }
  if (decrypt) {
    (priv ? f.decrypt : f.encrypt) = true;
    f.mechanisms.push_back(CKM_RSA_PKCS_OAEP);
  }
  return f;
}

// ---- Mechanisms ----

CK_RV CModule::GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSlot(slotID, [&](CSlot& slot) -> CK_RV {
    if (!slot.HasToken()) return CKR_TOKEN_NOT_PRESENT;
    const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
    // The usual two-step call: a null list asks for the count, and the second call brings a buffer
    // and its capacity in *pulCount. Too small a capacity copies nothing and reports the count
    // needed.
    if (pList == nullptr) {
      *pulCount = n;
      return CKR_OK;
    }
    if (*pulCount < n) {
      *pulCount = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) pList[i] = kMechanisms[i].type;
    *pulCount = n;
    return CKR_OK;
  });
}

CK_RV CModule::GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSlot(slotID, [&](CSlot& slot) -> CK_RV {
    if (!slot.HasToken()) return CKR_TOKEN_NOT_PRESENT;
    for (const MechRow& m : kMechanisms) {
      if (m.type != type) continue;
      pInfo->ulMinKeySize = m.minBits;
      pInfo->ulMaxKeySize = m.maxBits;
      pInfo->flags = m.flags;
      return CKR_OK;
    }
    // The table is the sole source here, so a type without a row is unknown to callers even if
    // some function in the module handles it.
    return CKR_MECHANISM_INVALID;
  });
}

// ---- Digests ----

namespace {

// A digest operation's size: the host's hashes, or the library's.
CK_ULONG DigestSize(const Operation& op) {
  if (op.hostHashing) return HashSize(op.hashAlg);
  ULONG alg = 0;
  CK_ULONG size = 0;
  // DigestInit accepts a non-host mechanism only if this lookup succeeds, so size is set for any
  // digest in progress; alg isn't needed here.
  SkfDigestOf(op.mech, alg, size);
  return size;
}

// hostHashing decides which of the two states is live: op.hostHash or the SKF handle op.hash.
// DigestResult must make the same choice.
CK_RV DigestFeed(CKeyLink& key, Operation& op, const CK_BYTE* p, CK_ULONG n) {
  if (op.hostHashing) {
    op.hostHash.Update(p, n);
    return CKR_OK;
  }
  const ULONG sar = HashUpdate(op.hash, p, n);
  return sar == SAR_OK ? CKR_OK : KeyFailure(key, sar);
}

CK_RV DigestResult(CKeyLink& key, Operation& op, Bytes& d) {
  if (op.hostHashing) {
    d = op.hostHash.Final();
    return CKR_OK;
  }
  const ULONG sar = HashFinal(op.hash, d);
  if (sar != SAR_OK) return KeyFailure(key, sar);
  // The callers copy DigestSize bytes out of d, so a shorter result from the library would be read
  // past its end. This check has to come before that copy.
  return d.size() == DigestSize(op) ? CKR_OK : CKR_GENERAL_ERROR;
}

}  // namespace

CK_RV CModule::DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // A running digest isn't replaced; the caller must finish it first.
    if (s.digest.active) return CKR_OPERATION_ACTIVE;
    ULONG alg = 0;
    CK_ULONG size = 0;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    const bool host = m == CKM_SHA384 || m == CKM_SHA512;
    // Without the explicit test CKM_KORVEX_SM2_SM3 would pass as a digest, since SkfDigestOf knows
    // it for signing.
    if (!host && (m == CKM_KORVEX_SM2_SM3 || !SkfDigestOf(m, alg, size))) return CKR_MECHANISM_INVALID;
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    // Everything is set up in a local operation and moved into the session last, so a failing init
    // leaves the session with no digest in progress.
    Operation op;
    op.mech = m;
    if (host) {
      HashOfMechanism(m, op.hashAlg);
      op.hostHashing = true;
      op.hostHash = HostHash(op.hashAlg);
    } else {
      // No public key and no ID are given, so SM3 here is the plain hash, without the Z value that
      // SignInit adds for SM2 signatures.
      const ULONG rv = SKF_DigestInit(s.slot->key->dev, alg, nullptr, nullptr, 0, &op.hash);
      if (rv != SAR_OK) return KeyFailure(*s.slot->key, rv);
    }
    op.active = true;
    s.digest = std::move(op);
    return CKR_OK;
  });
}

CK_RV CModule::Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                      CK_ULONG_PTR pulDigestLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulDigestLen == nullptr || (pData == nullptr && ulDataLen > 0)) return CKR_ARGUMENTS_BAD;
      // Data already given in parts can't be mixed with a one-shot call.
      if (op.multiPart) return CKR_OPERATION_ACTIVE;
      const CK_ULONG size = DigestSize(op);
      CK_RV rv = CKR_OK;
      // Checked before any data is fed. A caller who asks for the length and then calls again
      // passes the same data twice, and it must be hashed once.
      if (!Room(pDigest, pulDigestLen, size, rv)) return rv;
      Bytes d;
      if ((rv = DigestFeed(*s.slot->key, op, pData, ulDataLen)) != CKR_OK) return rv;
      if ((rv = DigestResult(*s.slot->key, op, d)) != CKR_OK) return rv;
      std::memcpy(pDigest, d.data(), size);
      *pulDigestLen = size;
      // Room's length query also returns CKR_OK, so the return value can't tell a finished digest
      // from one still waiting; the cleared flag does.
      op.active = false;
      return CKR_OK;
    });
  });
}

CK_RV CModule::DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // An empty part is accepted even with a null pointer and adds nothing to the digest.
    const CK_RV rv =
        pPart == nullptr && ulPartLen > 0 ? CKR_ARGUMENTS_BAD : DigestFeed(*s.slot->key, op, pPart, ulPartLen);
    return PartTaken(op, rv);
  });
}

CK_RV CModule::DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
      const CK_ULONG size = DigestSize(op);
      CK_RV rv = CKR_OK;
      // Stands before DigestResult because finishing the hash can't be repeated; a length query
      // must leave it open. A final call with no parts before it gives the digest of empty input.
      if (!Room(pDigest, pulDigestLen, size, rv)) return rv;
      Bytes d;
      if ((rv = DigestResult(*s.slot->key, op, d)) != CKR_OK) return rv;
      std::memcpy(pDigest, d.data(), size);
      *pulDigestLen = size;
      op.active = false;
      return CKR_OK;
    });
  });
}

// ---- Signatures ----

CK_RV CModule::SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.sign.active) return CKR_OPERATION_ACTIVE;
    CSlot& slot = *s.slot;
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    // The object list has to be loaded before the handle is looked up in it.
    CK_RV rv = EnsureObjects(slot);
    if (rv != CKR_OK) return rv;
    const P11Object* key = FindObject(s, hKey);
    if (key == nullptr || key->cls != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
    // The encryption pair's private key doesn't sign, matching what FunctionsOf reports for it.
    if (key->encryptionPair) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    HashAlg hash = HashAlg::kSha256;
    const RsaMech rsa = RsaMechanism(m, &hash);
    // OAEP is an RSA mechanism too, but an encryption one, so it counts as invalid for signing.
    const bool rsaMech = rsa != RsaMech::kNone && rsa != RsaMech::kOaep;
    const bool sm2Mech = m == CKM_KORVEX_SM2 || m == CKM_KORVEX_SM2_SM3;
    if (!rsaMech && !sm2Mech) return CKR_MECHANISM_INVALID;
    if ((rsaMech && key->keyType != CKK_RSA) || (sm2Mech && key->keyType != CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
    const bool hasParam = pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0;
    const bool pss = rsa == RsaMech::kPss || rsa == RsaMech::kPssHashed;
    // Only the PSS mechanisms and CKM_KORVEX_SM2_SM3, whose parameter is the signer's ID, take a
    // parameter.
    if (hasParam && m != CKM_KORVEX_SM2_SM3 && !pss) return CKR_MECHANISM_PARAM_INVALID;
    if (pMechanism->ulParameterLen > 0 && pMechanism->pParameter == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    Operation op;
    op.mech = m;
    // A copy, not a pointer: the object list may be reloaded while the signature is in progress,
    // as GenerateKeyPair does.
    op.key = *key;
    if (pss && (rv = PssParameters(*pMechanism, RsaBytes(*key), op)) != CKR_OK) return rv;
    // These mechanisms hash the caller's data on the host. Bare PSS isn't among them: its data is
    // already a digest, made with the hash named in the parameter.
    if (rsa == RsaMech::kPkcs1Hashed || rsa == RsaMech::kPssHashed) {
      op.hashAlg = hash;
      op.hostHashing = true;
      op.hostHash = HostHash(hash);
    }
    std::string name = key->container;
    // The handle stays open in op until EndOperation closes it, so each failure after this point
    // must go through EndOperation.
    ULONG sar = SKF_OpenContainer(slot.app, name.data(), &op.container);
    if (sar != SAR_OK) return KeyFailure(*slot.key, sar);
    if (m == CKM_KORVEX_SM2_SM3) {
      // Z needs the signer's public key and its ID: the parameter, or the standard default.
      std::string id = hasParam
                           ? std::string(static_cast<const char*>(pMechanism->pParameter), pMechanism->ulParameterLen)
                           : std::string(kDefaultSm2Id);
      // Z stores the ID's length in bits in a 16-bit field: 8191 bytes make 65528 bits and fit,
      // 8192 make 65536 and don't. A non-null parameter of length zero gives an empty ID and is
      // refused too, not replaced by the default.
      if (id.empty() || id.size() > 0x1FFF) {
        EndOperation(op);
        return CKR_MECHANISM_PARAM_INVALID;
      }
      ECCPUBLICKEYBLOB pub = key->ecc;
      // Given the public key and the ID, the library hashes Z ahead of the message, so later
      // updates feed message bytes only.
      sar = SKF_DigestInit(slot.key->dev, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(id.data()),
                           static_cast<ULONG>(id.size()), &op.hash);
      if (sar != SAR_OK) {
        EndOperation(op);
        // A parameter error at this step is reported as a bad mechanism parameter, not as a
        // failure of the key.
        return sar == SAR_INVALIDPARAMERR ? CKR_MECHANISM_PARAM_INVALID : KeyFailure(*slot.key, sar);
      }
    }
    op.active = true;
    s.sign = std::move(op);
    return CKR_OK;
  });
}

namespace {

// An SM2 signature is r followed by s, 32 bytes each.
CK_ULONG SignatureSize(const Operation& op) { return op.key.keyType == CKK_RSA ? RsaBytes(op.key) : 64; }

// How many data bytes a one-block mechanism takes at most.
CK_ULONG DataCap(const Operation& op) {
  switch (RsaMechanism(op.mech)) {
    case RsaMech::kPkcs1:
      // PKCS#1 v1.5 padding takes at least 11 bytes: 00 01, eight FF and a 00. A 2048-bit key thus
      // leaves 256 - 11 = 245.
      return SignatureSize(op) - 11;
    case RsaMech::kX509:
      return SignatureSize(op);
    case RsaMech::kPss:
      return HashSize(op.hashAlg);
    default:
      // The SM2 mechanisms sign a 32-byte digest. Mechanisms that hash don't ask for a cap;
      // WrongDataLength and SignFeed return before they reach it.
      return 32;
  }
}

// Whether a one-block mechanism's data has a length it cannot take.
bool WrongDataLength(const Operation& op, size_t n) {
  if (op.hash != nullptr || op.hostHashing) return false;
  // SM2 and bare PSS take a finished digest, so shorter data is as wrong as longer. PKCS#1 and raw
  // RSA accept anything up to the cap, even nothing.
  const bool exact = op.mech == CKM_KORVEX_SM2 || op.mech == CKM_RSA_PKCS_PSS;
  return n > DataCap(op) || (exact && n != DataCap(op));
}

// Adds data to a signature in progress: into its digest, or gathered for a one-block mechanism.
CK_RV SignFeed(CKeyLink& key, Operation& op, CK_BYTE_PTR p, CK_ULONG n) {
  if (p == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
  if (op.hostHashing) {
    op.hostHash.Update(p, n);
    return CKR_OK;
  }
  if (op.hash != nullptr) {
    const ULONG sar = HashUpdate(op.hash, p, n);
    return sar == SAR_OK ? CKR_OK : KeyFailure(key, sar);
  }
  const CK_ULONG cap = DataCap(op);
  // Testing n alone first keeps the sum from wrapping when n is huge.
  if (n > cap || op.data.size() + n > cap) return CKR_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), p, p + n);
  return CKR_OK;
}

// The raw private operation on a block the host encoded.
CK_RV RawSign(CKeyLink& key, Operation& op, uint8_t* block, CK_BYTE_PTR out) {
  // block must hold k bytes and out must have room for k. The second holds because Sign and
  // SignFinal run Room with SignatureSize, which is k for RSA, before they get here.
  const size_t k = RsaBytes(op.key);
  ULONG len = static_cast<ULONG>(k);
  const ULONG sar = SKF_KX_RSAPrivateRaw(op.container, block, static_cast<ULONG>(k), out, &len);
  if (sar == SAR_INDATAERR) return CKR_DATA_INVALID;  // a raw block not below the modulus
  if (sar != SAR_OK) return KeyFailure(key, sar);
  return len == k ? CKR_OK : CKR_DEVICE_ERROR;
}

// Gets the input from whichever state the operation used: host hash, SKF digest or gathered data.
// It then either encodes a block for RawSign or hands the input to the key's RSA or SM2 signing
// call. The caller must have run Room, as out is written without a further size check.
CK_RV SignFinish(CKeyLink& key, Operation& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const CK_ULONG size = SignatureSize(op);
  Bytes input;
  ULONG sar = SAR_OK;
  if (op.hostHashing) {
    input = op.hostHash.Final();
  } else if (op.hash != nullptr) {
    if ((sar = HashFinal(op.hash, input)) != SAR_OK) return KeyFailure(key, sar);
  } else {
    input = op.data;
  }
  const RsaMech rsa = RsaMechanism(op.mech);
  CK_RV rv = CKR_OK;
  if (rsa == RsaMech::kPss || rsa == RsaMech::kPssHashed || rsa == RsaMech::kX509) {
    const size_t k = RsaBytes(op.key);
    Bytes block(k, 0);
    // DataCap keeps the input within k bytes, so the offset can't go negative: 20 bytes with k =
    // 256 start at offset 236.
    if (rsa == RsaMech::kX509) {
      // The data as a number: left-padded with zeros to the modulus length.
      if (!input.empty()) std::memcpy(block.data() + k - input.size(), input.data(), input.size());
    } else {
      KeyRandom random(key.dev);
      // PssEncode gets the digest as a bare pointer, so its length has to be checked here first.
      if (input.size() != HashSize(op.hashAlg) ||
          !PssEncode(op.hashAlg, op.mgfAlg, input.data(), op.saltLen, RsaBits(op.key), random, block.data()))
        return CKR_FUNCTION_FAILED;
    }
    rv = RawSign(key, op, block.data(), out);
    // Wiped before rv is looked at, so the encoded block is cleared after a failed operation too.
    Wipe(block.data(), block.size());
    if (rv != CKR_OK) return rv;
  } else if (op.key.keyType == CKK_RSA) {
    // The DigestInfo prefix names the hash; for SHA-256 it is 19 bytes, so 51 go to the key. With
    // bare CKM_RSA_PKCS the data is signed as it came, and any DigestInfo is the caller's to
    // supply.
    if (rsa == RsaMech::kPkcs1Hashed) {
      Bytes info = DigestInfoPrefix(op.hashAlg);
      info.insert(info.end(), input.begin(), input.end());
      input = std::move(info);
    }
    // The signature lands in a local buffer first, so the caller's buffer is written only once the
    // length has proved right.
    uint8_t sig[512];
    ULONG sigLen = sizeof sig;
    sar = SKF_RSASignData(op.container, input.data(), static_cast<ULONG>(input.size()), sig, &sigLen);
    if (sar != SAR_OK) return KeyFailure(key, sar);
    if (sigLen != size) return CKR_DEVICE_ERROR;
    std::memcpy(out, sig, size);
  } else {
    if (input.size() != 32) return CKR_DATA_LEN_RANGE;
    ECCSIGNATUREBLOB sig{};
    sar = SKF_ECCSignData(op.container, input.data(), 32, &sig);
    if (sar != SAR_OK) return KeyFailure(key, sar);
    // The blob holds r and s right-aligned in 64-byte fields, so the 32 significant bytes begin at
    // offset 32.
    std::memcpy(out, sig.r + 32, 32);
    std::memcpy(out + 32, sig.s + 32, 32);
  }
  *outLen = size;
  // Marks the signature as finished, which sets this CKR_OK apart from that of a length query.
  op.active = false;
  return CKR_OK;
}

}  // namespace

CK_RV CModule::Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen > 0)) return CKR_ARGUMENTS_BAD;
      if (op.multiPart) return CKR_OPERATION_ACTIVE;
      // Runs ahead of Room, so data of a wrong length fails even when the call only asks for the
      // signature size.
      if (WrongDataLength(op, ulDataLen)) return CKR_DATA_LEN_RANGE;
      CK_RV rv = CKR_OK;
      // Must precede SignFeed: a query followed by the real call would otherwise hash or gather
      // the same data twice.
      if (!Room(pSignature, pulSignatureLen, SignatureSize(op), rv)) return rv;
      if ((rv = SignFeed(*s.slot->key, op, pData, ulDataLen)) != CKR_OK) return rv;
      return SignFinish(*s.slot->key, op, pSignature, pulSignatureLen);
    });
  });
}

CK_RV CModule::SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // For the one-block mechanisms parts simply add up until DataCap is passed: SM2 takes two
    // parts of 16 bytes, but a third non-empty one gives CKR_DATA_LEN_RANGE.
    return PartTaken(op, SignFeed(*s.slot->key, op, pPart, ulPartLen));
  });
}

CK_RV CModule::SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
      // SignFeed enforces only the upper limit, so too little data for the mechanisms that need an
      // exact length shows up here at the latest.
      if ((op.mech == CKM_KORVEX_SM2 || op.mech == CKM_RSA_PKCS_PSS) && op.data.size() != DataCap(op))
        return CKR_DATA_LEN_RANGE;
      CK_RV rv = CKR_OK;
      if (!Room(pSignature, pulSignatureLen, SignatureSize(op), rv)) return rv;
      return SignFinish(*s.slot->key, op, pSignature, pulSignatureLen);
    });
  });
}

// ---- Key pairs ----

CK_RV CModule::GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublic,
                               CK_ULONG ulPublicCount, CK_ATTRIBUTE_PTR pPrivate, CK_ULONG ulPrivateCount,
                               CK_OBJECT_HANDLE_PTR phPublic, CK_OBJECT_HANDLE_PTR phPrivate) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr || phPublic == nullptr || phPrivate == nullptr) return CKR_ARGUMENTS_BAD;
    if ((pPublic == nullptr && ulPublicCount > 0) || (pPrivate == nullptr && ulPrivateCount > 0))
      return CKR_ARGUMENTS_BAD;
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    CSlot& slot = *s.slot;
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (m != CKM_RSA_PKCS_KEY_PAIR_GEN && m != CKM_EC_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG bits = 0;
    if (m == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      const CK_ATTRIBUTE* a = Attr(pPublic, ulPublicCount, CKA_MODULUS_BITS);
      if (a == nullptr) return CKR_TEMPLATE_INCOMPLETE;
      if (a->pValue == nullptr || a->ulValueLen != sizeof bits) return CKR_ATTRIBUTE_VALUE_INVALID;
      // CKA_MODULUS_BITS is a CK_ULONG, so its length was compared with bits; the copy avoids
      // relying on the alignment of pValue.
      std::memcpy(&bits, a->pValue, sizeof bits);
      if (bits != 1024 && bits != 2048) return CKR_KEY_SIZE_RANGE;
      // The exponent may be left out of the template.
      if (const CK_ATTRIBUTE* e = Attr(pPublic, ulPublicCount, CKA_PUBLIC_EXPONENT); e != nullptr) {
        // The key makes its pairs with the exponent 65537 only.
        std::string v = AttrText(e);
        while (!v.empty() && v[0] == 0) v.erase(0, 1);
        // Leading zeros are gone by now, so 00 01 00 01 matches as well. The explicit length 3 is
        // needed because the literal has a zero byte in the middle, where a plain C string would
        // end.
        if (v != std::string("\x01\x00\x01", 3)) return CKR_TEMPLATE_INCONSISTENT;
      }
    } else {
      const CK_ATTRIBUTE* a = Attr(pPublic, ulPublicCount, CKA_EC_PARAMS);
      if (a == nullptr) return CKR_TEMPLATE_INCOMPLETE;
      // The SM2 curve is the one accepted, and its encoded parameters must match byte for byte.
      const Bytes& oid = Sm2CurveParams();
      if (a->pValue == nullptr || a->ulValueLen != oid.size() || std::memcmp(a->pValue, oid.data(), oid.size()) != 0)
        return CKR_CURVE_NOT_SUPPORTED;
    }
    // Keys live on the key, stay sensitive and never leave it.
    if (!AttrBool(Attr(pPublic, ulPublicCount, CKA_TOKEN), true) ||
        !AttrBool(Attr(pPrivate, ulPrivateCount, CKA_TOKEN), true) ||
        !AttrBool(Attr(pPrivate, ulPrivateCount, CKA_SENSITIVE), true) ||
        AttrBool(Attr(pPrivate, ulPrivateCount, CKA_EXTRACTABLE), false) ||
        !AttrBool(Attr(pPrivate, ulPrivateCount, CKA_PRIVATE), true))
      return CKR_TEMPLATE_INCONSISTENT;
    // The new container's name, and the caller's CKA_ID and CKA_LABEL that it cannot say.
    PairNames names;
    // Settled before the container is created, so refused names leave nothing behind on the key.
    if (const CK_RV nr = NamesForNewPair(slot, pPublic, ulPublicCount, pPrivate, ulPrivateCount, names); nr != CKR_OK)
      return nr;
    std::string name = names.container;
    HCONTAINER c = nullptr;
    ULONG sar = SKF_CreateContainer(slot.app, name.data(), &c);
    if (sar != SAR_OK) return KeyFailure(*slot.key, sar);
    if (m == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      RSAPUBLICKEYBLOB blob{};
      sar = SKF_GenRSAKeyPair(c, static_cast<ULONG>(bits), &blob);
    } else {
      ECCPUBLICKEYBLOB blob{};
      sar = SKF_GenECCKeyPair(c, SGD_SM2_1, &blob);
    }
    // Closed on success and failure alike, and before a possible delete. The public key blobs
    // aren't used; the new objects come from LoadObjects below.
    SKF_CloseContainer(c);
    // Set before the result is checked, because the key's contents were touched even if generation
    // failed.
    slot.stale = true;
    if (sar != SAR_OK) {
      SKF_DeleteContainer(slot.app, name.data());  // the container is new: nothing else goes with it
      return KeyFailure(*slot.key, sar);
    }
    CK_RV rv = LoadObjects(slot);
    // When the device is gone there is nothing left to delete from, so that error is passed on
    // without a cleanup attempt.
    if (rv == CKR_OK && (rv = KeepPairNames(slot, names)) != CKR_OK && rv != CKR_DEVICE_REMOVED) {
      SKF_DeleteContainer(slot.app, name.data());  // a pair without the names asked for is not kept
      // The list was loaded while the container still existed, so it has to be read again.
      slot.stale = true;
    }
    // Handles are handed out only on full success. Each is looked up by a text of container name,
    // newline, class number and s, so for a container named A the public key's is A, a newline and
    // 2s, and the private key's ends in 3s.
    if (rv != CKR_OK) return rv;
    *phPublic = HandleFor(slot, name + '\n' + std::to_string(CKO_PUBLIC_KEY) + "s");
    *phPrivate = HandleFor(slot, name + '\n' + std::to_string(CKO_PRIVATE_KEY) + "s");
    return CKR_OK;
  });
}

// ---- Random ----

CK_RV CModule::SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return WithSession(h, [&](CSession&) -> CK_RV {
    // Bad arguments are reported ahead of the general refusal.
    if (pSeed == nullptr && ulSeedLen > 0) return CKR_ARGUMENTS_BAD;
    return CKR_RANDOM_SEED_NOT_SUPPORTED;  // the key's generator takes no seed
  });
}

CK_RV CModule::GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pRandom, CK_ULONG ulRandomLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pRandom == nullptr && ulRandomLen > 0) return CKR_ARGUMENTS_BAD;
    // 10000 bytes are fetched as 4096, 4096 and 1808. If a later piece fails, the earlier ones are
    // already in the caller's buffer and the call still reports the error; a length of zero
    // succeeds without asking the device.
    while (ulRandomLen > 0) {
      const ULONG piece = ulRandomLen > 4096 ? 4096 : static_cast<ULONG>(ulRandomLen);
      const ULONG sar = SKF_GenRandom(s.slot->key->dev, pRandom, piece);
      if (sar != SAR_OK) return KeyFailure(*s.slot->key, sar);
      pRandom += piece;
      ulRandomLen -= piece;
    }
    return CKR_OK;
  });
}

}  // namespace korvex::p11
