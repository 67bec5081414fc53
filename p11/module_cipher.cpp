// Verification, public-key encryption and decryption. Public-key work runs on the host through
// the library (SKF_ExtRSAPubKeyOperation, SKF_ECCVerify, SKF_ExtECCEncrypt) and the encodings of
// rsa_padding.cpp; RSA decryption is the key's raw private operation on the signing pair
// (SKF_KX_RSAPrivateRaw) followed by a constant-time decoding, SM2 decryption the encryption
// pair's on the key. One-block operations gather their data in C_*Update and work at the end.
#include "mechanisms.h"
#include "session_guard.h"

namespace korvex::p11 {

namespace {

constexpr CK_ULONG kSm2Head = 65 + 32;   // C1 (04 x y) and C3
constexpr CK_ULONG kSm2PlainMax = 1952;  // what one command to the key carries

const char kDefaultSm2Id[] = "1234567812345678";

// A pointer without a length counts as a parameter too, and so does a length without a pointer.
// Mechanisms that take none are refused in both cases.
bool HasParam(const CK_MECHANISM& m) { return m.pParameter != nullptr || m.ulParameterLen != 0; }

// Checks an OAEP mechanism's parameter and leaves its hash, mask hash and label in op, where
// PlainCap, EncryptWork and RsaDecrypt read them. k is the modulus length in bytes.
CK_RV OaepParameters(const CK_MECHANISM& m, size_t k, Operation& op) {
  if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
    return CKR_MECHANISM_PARAM_INVALID;
  CK_RSA_PKCS_OAEP_PARAMS p;
  // Copied out bytewise because the caller's pointer need not be aligned for the structure.
  std::memcpy(&p, m.pParameter, sizeof p);
  if (!HashOfMechanism(p.hashAlg, op.hashAlg) || !HashOfMgf(p.mgf, op.mgfAlg)) return CKR_MECHANISM_PARAM_INVALID;
  // The label: CKZ_DATA_SPECIFIED, or none at all.
  if (p.source != CKZ_DATA_SPECIFIED && (p.source != 0 || p.ulSourceDataLen != 0)) return CKR_MECHANISM_PARAM_INVALID;
  if (p.ulSourceDataLen > 0) {
    // A label is at most 65536 bytes. It is copied into op, so the caller may release its buffer
    // once the init call returns.
    if (p.pSourceData == nullptr || p.ulSourceDataLen > 0x10000) return CKR_MECHANISM_PARAM_INVALID;
    const uint8_t* l = static_cast<const uint8_t*>(p.pSourceData);
    op.label.assign(l, l + p.ulSourceDataLen);
  }
  // The key must be large enough for the hash: OAEP needs two digests and two bytes of the block.
  // With k = 128 and a 64-byte digest, 2 * 64 + 2 = 130 bytes are needed, so no message fits and
  // the init call fails here, not at the first data.
  if (OaepMaxMessage(op.hashAlg, k) == 0) return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

// Gathers data for a one-block operation, up to `cap` bytes.
CK_RV Gather(Operation& op, const CK_BYTE* p, CK_ULONG n, size_t cap) {
  if (p == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
  // n is held against cap first, so the sum after it cannot wrap round for a huge n. With cap 245
  // and 200 bytes held, 50 more would make 250: the part is refused and the bytes already held
  // stay as they were.
  if (n > cap || op.data.size() + n > cap) return CKR_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), p, p + n);
  return CKR_OK;
}

// ---- Verification ----

CK_RV VerifyFeed(CKeyLink& key, Operation& op, const CK_BYTE* p, CK_ULONG n) {
  // Takes data by one of three ways that VerifyInit chose: a hash on the host, a digest object
  // opened through the library, or, for mechanisms that get the finished input from the caller,
  // plain gathering in op.data. VerifyFinish looks at the same two fields in the same order.
  if (p == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
  if (op.hostHashing) {
    op.hostHash.Update(p, n);
    return CKR_OK;
  }
  if (op.hash != nullptr) {
    while (n > 0) {
      // The length is handed on in pieces of at most 1 MiB, so that each fits the library's ULONG
      // whatever the width of CK_ULONG. 2.5 MiB go out as 1, 1 and 0.5 MiB.
      const ULONG piece = n > (1u << 20) ? (1u << 20) : static_cast<ULONG>(n);
      const ULONG sar = SKF_DigestUpdate(op.hash, const_cast<CK_BYTE*>(p), piece);
      if (sar != SAR_OK) return KeyFailure(key, sar);
      p += piece;
      n -= piece;
    }
    return CKR_OK;
  }
  const RsaMech rsa = RsaMechanism(op.mech);
  // What the caller may supply unhashed, for a 2048-bit key (k = 256): 245 bytes with PKCS #1
  // padding, which takes at least 11, 256 for the raw mechanism, and one digest for PSS. The last
  // case is SM2 over a ready 32-byte digest.
  const size_t cap = rsa == RsaMech::kPkcs1  ? RsaBytes(op.key) - 11
                     : rsa == RsaMech::kX509 ? RsaBytes(op.key)
                     : rsa == RsaMech::kPss  ? HashSize(op.hashAlg)
                                             : 32;
  return Gather(op, p, n, cap);
}

// Turns what VerifyFeed collected into the signed input, then checks the signature. SM2 hands both
// to the library. RSA applies the public key to the signature and judges the block that comes out
// here on the host.
CK_RV VerifyFinish(CKeyLink& key, Operation& op, const CK_BYTE* sig, CK_ULONG sigLen) {
  if (sig == nullptr) return CKR_ARGUMENTS_BAD;
  Bytes input;
  if (op.hostHashing) {
    input = op.hostHash.Final();
  } else if (op.hash != nullptr) {
    uint8_t d[64];
    ULONG len = sizeof d;
    const ULONG sar = SKF_DigestFinal(op.hash, d, &len);
    if (sar != SAR_OK) return KeyFailure(key, sar);
    // The length reported back is capped at the buffer's 64 bytes, so the copy cannot read past d.
    input.assign(d, d + (len <= sizeof d ? len : sizeof d));
  } else {
    input = op.data;
  }
  op.active = false;
  if (op.key.keyType == CKK_EC) {
    // An SM2 signature is r and s, 32 bytes each, and the input must be one 32-byte digest. Fewer
    // gathered bytes are refused here, because VerifyFeed limits only the upper end.
    if (sigLen != 64) return CKR_SIGNATURE_LEN_RANGE;
    if (input.size() != 32) return CKR_DATA_LEN_RANGE;
    ECCSIGNATUREBLOB s{};
    // The blob's r and s fields are 64 bytes wide and hold their numbers right-aligned. The value
    // goes into the upper half, and the zeroed lower half is its leading zeros.
    std::memcpy(s.r + 32, sig, 32);
    std::memcpy(s.s + 32, sig + 32, 32);
    ECCPUBLICKEYBLOB pub = op.key.ecc;
    const ULONG sar = SKF_ECCVerify(key.dev, &pub, input.data(), 32, &s);
    if (sar == SAR_OK) return CKR_OK;
    const CK_RV rv = KeyFailure(key, sar);
    // A failure other than a removed key is answered as a bad signature, so a caller can tell an
    // unplugged key from a signature that did not verify.
    return rv == CKR_DEVICE_REMOVED ? rv : CKR_SIGNATURE_INVALID;
  }
  const size_t k = RsaBytes(op.key);
  // The signature must be exactly as long as the modulus. One with its leading zero bytes stripped
  // is refused, not padded.
  if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
  RSAPUBLICKEYBLOB pub = RsaBlobOf(op.key);
  Bytes em(k, 0);
  ULONG emLen = static_cast<ULONG>(k);
  const ULONG sar =
      SKF_ExtRSAPubKeyOperation(key.dev, &pub, const_cast<CK_BYTE*>(sig), static_cast<ULONG>(k), em.data(), &emLen);
  if (sar == SAR_INDATAERR) return CKR_SIGNATURE_INVALID;  // not below the modulus
  if (sar != SAR_OK) return KeyFailure(key, sar);
  if (emLen != k) return CKR_GENERAL_ERROR;
  HashAlg hash = HashAlg::kSha256;
  const RsaMech rsa = RsaMechanism(op.mech, &hash);
  // Outside PSS the expected block is built in full and compared with the recovered one, which is
  // never parsed. Padding of the wrong length or extra bytes after the digest therefore cannot
  // match.
  Bytes want(k, 0);
  switch (rsa) {
    case RsaMech::kPss:
    case RsaMech::kPssHashed:
      // For kPss the caller supplies the digest itself, and VerifyFeed lets a shorter one through.
      // It must have the exact size before PssVerify reads it.
      if (input.size() != HashSize(op.hashAlg)) return CKR_DATA_LEN_RANGE;
      return PssVerify(op.hashAlg, op.mgfAlg, input.data(), op.saltLen, RsaBits(op.key), em.data())
                 ? CKR_OK
                 : CKR_SIGNATURE_INVALID;
    case RsaMech::kX509:
      // The raw input is a number without its leading zeros, so it is right-aligned in the block:
      // with k = 256, three bytes land at offsets 253 to 255. VerifyFeed's cap keeps k -
      // input.size() from going below zero.
      if (!input.empty()) std::memcpy(want.data() + k - input.size(), input.data(), input.size());
      break;
    case RsaMech::kPkcs1Hashed: {
      // The signed content is the DigestInfo header followed by the digest, for SHA-256 19 + 32 =
      // 51 bytes. The next case then pads it like data the caller had prepared itself.
      Bytes info = DigestInfoPrefix(hash);
      info.insert(info.end(), input.begin(), input.end());
      input = std::move(info);
    }
      [[fallthrough]];
    default:
      if (!Pkcs1Type1Block(input.data(), input.size(), k, want.data())) return CKR_DATA_LEN_RANGE;
      break;
  }
  return want == em ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// ---- Encryption ----

CK_ULONG CipherSize(const Operation& op, size_t n) {
  // The exact ciphertext length, known before any work. SM2 adds 97 bytes to the plaintext, so 16
  // bytes become 113; RSA gives one modulus length whatever n is.
  return op.key.keyType == CKK_EC ? kSm2Head + n : RsaBytes(op.key);
}

size_t PlainCap(const Operation& op) {
  // The longest plaintext for one operation, used by Encrypt on the whole input and by
  // EncryptUpdate on the running total. With a 2048-bit key that is 245 bytes for PKCS #1, 256 for
  // the raw mechanism, and 256 - 2 * 32 - 2 = 190 for OAEP with SHA-256.
  if (op.key.keyType == CKK_EC) return kSm2PlainMax;
  switch (RsaMechanism(op.mech)) {
    case RsaMech::kPkcs1:
      return RsaBytes(op.key) - 11;
    case RsaMech::kOaep:
      return OaepMaxMessage(op.hashAlg, RsaBytes(op.key));
    default:
      return RsaBytes(op.key);
  }
}

// Encrypts the complete plaintext into out, which must already have room for CipherSize bytes:
// nothing is checked against the caller's buffer here. n must be within PlainCap, as the raw case
// computes k - n.
CK_RV EncryptWork(CKeyLink& key, Operation& op, const uint8_t* plain, size_t n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (op.key.keyType == CKK_EC) {
    // SM2 has no ciphertext for an empty message here, while the RSA paddings accept n = 0.
    if (n == 0) return CKR_DATA_LEN_RANGE;
    // The blob ends in the ciphertext itself, so the memory is the structure plus n bytes, and the
    // library writes its answer straight into it.
    Bytes blobBuf(sizeof(ECCCIPHERBLOB) + n, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobBuf.data());
    ECCPUBLICKEYBLOB pub = op.key.ecc;
    const ULONG sar = SKF_ExtECCEncrypt(key.dev, &pub, const_cast<uint8_t*>(plain), static_cast<ULONG>(n), blob);
    if (sar != SAR_OK) return KeyFailure(key, sar);
    if (blob->CipherLen != n) return CKR_DEVICE_ERROR;
    // The output is laid out as C1, C3, C2: the byte 04, x at offset 1, y at 33, the hash at 65
    // and the encrypted bytes from 97. Sm2Decrypt takes the same offsets apart, so the two must
    // change together.
    out[0] = 0x04;
    std::memcpy(out + 1, blob->XCoordinate + 32, 32);
    std::memcpy(out + 33, blob->YCoordinate + 32, 32);
    std::memcpy(out + 65, blob->HASH, 32);
    std::memcpy(out + kSm2Head, blob->Cipher, n);
    *outLen = kSm2Head + n;
    op.active = false;
    return CKR_OK;
  }
  const size_t k = RsaBytes(op.key);
  Bytes em(k, 0);
  KeyRandom random(key.dev);
  bool encoded = true;
  switch (RsaMechanism(op.mech)) {
    case RsaMech::kPkcs1:
      encoded = Pkcs1Type2Block(plain, n, k, random, em.data());
      break;
    case RsaMech::kOaep:
      encoded = OaepEncode(op.hashAlg, op.mgfAlg, op.label.data(), op.label.size(), plain, n, k, random, em.data());
      break;
    default:
      // Without padding the plaintext is right-aligned behind leading zeros. The result can still
      // be as large as the modulus when n equals k, which the library reports below.
      if (n > 0) std::memcpy(em.data() + k - n, plain, n);
      break;
  }
  if (!encoded) {
    Wipe(em.data(), em.size());
    return CKR_FUNCTION_FAILED;
  }
  RSAPUBLICKEYBLOB pub = RsaBlobOf(op.key);
  ULONG len = static_cast<ULONG>(k);
  const ULONG sar = SKF_ExtRSAPubKeyOperation(key.dev, &pub, em.data(), static_cast<ULONG>(k), out, &len);
  // The block holds the plaintext, so it is cleared before the result is looked at and no return
  // below can leave it in freed memory.
  Wipe(em.data(), em.size());
  if (sar == SAR_INDATAERR) return CKR_DATA_INVALID;  // a raw block not below the modulus
  if (sar != SAR_OK) return KeyFailure(key, sar);
  if (len != k) return CKR_GENERAL_ERROR;
  *outLen = k;
  op.active = false;
  return CKR_OK;
}

// ---- Decryption ----

// The most plaintext a decryption gives, known before the work: the caller's buffer must take
// it, so that the result never depends on the decrypted length.
CK_ULONG PlainSize(const Operation& op, CK_ULONG n) {
  // SM2 plaintext is as long as its encrypted part, so this is exact: 113 bytes in give 16 out.
  // For RSA it is an upper bound: with k = 256 and PKCS #1 padding a caller needs room for 245
  // bytes even when the message turns out to be 10.
  if (op.key.keyType == CKK_EC) return n > kSm2Head ? n - kSm2Head : 0;
  switch (RsaMechanism(op.mech)) {
    case RsaMech::kPkcs1:
      return RsaBytes(op.key) - 11;
    case RsaMech::kOaep:
      return OaepMaxMessage(op.hashAlg, RsaBytes(op.key));
    default:
      return RsaBytes(op.key);
  }
}

CK_RV CipherLength(const Operation& op, CK_ULONG n) {
  // An SM2 ciphertext carries 1 to 1952 encrypted bytes behind its 97-byte head, so lengths of 98
  // to 2049 pass. An RSA ciphertext is exactly one modulus long, and RsaDecrypt relies on that
  // because it is not told the length.
  if (op.key.keyType == CKK_EC)
    return n <= kSm2Head || n - kSm2Head > kSm2PlainMax ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_OK;
  return n != RsaBytes(op.key) ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_OK;
}

CK_RV Sm2Decrypt(CKeyLink& key, Operation& op, const CK_BYTE* in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  // Repeats the range check of CipherLength because the subtraction and the fixed offsets below
  // depend on it: a shorter input would wrap plainLen round and read past in.
  if (n <= kSm2Head || n - kSm2Head > kSm2PlainMax) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  // The point must be in uncompressed form, with both coordinates present.
  if (in[0] != 0x04) return CKR_ENCRYPTED_DATA_INVALID;
  const CK_ULONG plainLen = n - kSm2Head;
  Bytes blobBuf(sizeof(ECCCIPHERBLOB) + plainLen, 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobBuf.data());
  // Rebuilds the library's blob from the wire layout. As in EncryptWork, the coordinates belong in
  // the upper 32 bytes of their 64-byte fields.
  std::memcpy(blob->XCoordinate + 32, in + 1, 32);
  std::memcpy(blob->YCoordinate + 32, in + 33, 32);
  std::memcpy(blob->HASH, in + 65, 32);
  blob->CipherLen = static_cast<ULONG>(plainLen);
  std::memcpy(blob->Cipher, in + kSm2Head, plainLen);
  // The key decrypts into a buffer of our own, so the caller's receives nothing unless the key
  // reported success and a length that fits.
  Bytes plain(plainLen, 0);
  ULONG len = static_cast<ULONG>(plainLen);
  const ULONG sar = SKF_ECCDecrypt(op.container, blob, plain.data(), &len);
  if (sar != SAR_OK) {
    Wipe(plain.data(), plain.size());
    // A ciphertext the key does not accept is the caller's; a key that went away is not.
    const CK_RV kr = KeyFailure(key, sar);
    return kr != CKR_DEVICE_REMOVED && (sar == SAR_INDATAERR || sar == SAR_FAIL) ? CKR_ENCRYPTED_DATA_INVALID : kr;
  }
  if (len > plainLen) return CKR_DEVICE_ERROR;
  std::memcpy(out, plain.data(), len);
  Wipe(plain.data(), plain.size());
  *outLen = len;
  op.active = false;
  return CKR_OK;
}

// The raw private operation, then the mechanism's decoding. A bad padding costs the same work as
// a good one and answers CKR_ENCRYPTED_DATA_INVALID: the decoding's mask is the one value
// looked at.
CK_RV RsaDecrypt(CKeyLink& key, Operation& op, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  // Expects exactly k input bytes, which CipherLength has established in both callers, and room in
  // out for PlainSize bytes.
  const size_t k = RsaBytes(op.key);
  Bytes em(k, 0);
  ULONG emLen = static_cast<ULONG>(k);
  const ULONG sar =
      SKF_KX_RSAPrivateRaw(op.container, const_cast<CK_BYTE*>(in), static_cast<ULONG>(k), em.data(), &emLen);
  if (sar == SAR_INDATAERR) return CKR_ENCRYPTED_DATA_INVALID;  // not below the modulus: public
  if (sar != SAR_OK) return KeyFailure(key, sar);
  if (emLen != k) return CKR_DEVICE_ERROR;
  // All bits set means good. The raw mechanism has no padding to judge, so it keeps this mask and
  // len = k and returns the whole block with its leading zeros.
  size_t good = ~size_t{0}, len = k;
  switch (RsaMechanism(op.mech)) {
    case RsaMech::kPkcs1:
      good = Pkcs1Type2Unpad(em.data(), k, out, &len);
      break;
    case RsaMech::kOaep:
      good = OaepDecode(op.hashAlg, op.mgfAlg, op.label.data(), op.label.size(), em.data(), k, out, &len);
      break;
    default:
      std::memcpy(out, em.data(), k);
      break;
  }
  // The block is cleared and the operation ended before the mask is looked at, so a good and a bad
  // padding leave the same state behind.
  Wipe(em.data(), em.size());
  op.active = false;
  if (good == 0) return CKR_ENCRYPTED_DATA_INVALID;
  *outLen = len;
  return CKR_OK;
}

CK_RV DecryptWork(CKeyLink& key, Operation& op, const CK_BYTE* in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return op.key.keyType == CKK_EC ? Sm2Decrypt(key, op, in, n, out, outLen) : RsaDecrypt(key, op, in, out, outLen);
}

}  // namespace

// ---- Verification ----

CK_RV CModule::VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.verify.active) return CKR_OPERATION_ACTIVE;
    CSlot& slot = *s.slot;
    // The object list has to be up to date before hKey is looked up in it.
    CK_RV rv = EnsureObjects(slot);
    if (rv != CKR_OK) return rv;
    const P11Object* key = FindObject(s, hKey);
    if (key == nullptr || key->cls != CKO_PUBLIC_KEY) return CKR_KEY_HANDLE_INVALID;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    HashAlg hash = HashAlg::kSha256;
    const RsaMech rsa = RsaMechanism(m, &hash);
    // OAEP is an encryption mechanism and is refused here, although RsaMechanism knows it.
    const bool rsaMech = rsa != RsaMech::kNone && rsa != RsaMech::kOaep;
    const bool sm2Mech = m == CKM_KORVEX_SM2 || m == CKM_KORVEX_SM2_SM3;
    if (!rsaMech && !sm2Mech) return CKR_MECHANISM_INVALID;
    if ((rsaMech && key->keyType != CKK_RSA) || (sm2Mech && key->keyType != CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
    if (!FunctionsOf(slot, *key).verify) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const bool pss = rsa == RsaMech::kPss || rsa == RsaMech::kPssHashed;
    // Two kinds of mechanism take a parameter here: PSS its hash, mask and salt settings, and SM2
    // with SM3 the signer's id. For the others a parameter is an error, not something to ignore.
    if (HasParam(*pMechanism) && m != CKM_KORVEX_SM2_SM3 && !pss) return CKR_MECHANISM_PARAM_INVALID;
    if (pMechanism->ulParameterLen > 0 && pMechanism->pParameter == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    Operation op;
    op.mech = m;
    // The operation keeps its own copy of the key object, so later calls do not look hKey up
    // again.
    op.key = *key;
    if (pss && (rv = PssParameters(*pMechanism, RsaBytes(*key), op)) != CKR_OK) return rv;
    if (rsa == RsaMech::kPkcs1Hashed || rsa == RsaMech::kPssHashed) {
      // Set after PssParameters, so for a hashing PSS mechanism the hash that stands is the one
      // the mechanism names.
      op.hashAlg = hash;
      op.hostHashing = true;
      op.hostHash = HostHash(hash);
    }
    if (m == CKM_KORVEX_SM2_SM3) {
      std::string id = HasParam(*pMechanism)
                           ? std::string(static_cast<const char*>(pMechanism->pParameter), pMechanism->ulParameterLen)
                           : std::string(kDefaultSm2Id);
      // A pointer with length 0 counts as a parameter and ends here as an empty id; the default is
      // for callers who give neither. The upper limit is 8191 bytes, or 65528 bits: SM2 hashes the
      // id's length in bits as a 16-bit number, and one byte more would make 65536.
      if (id.empty() || id.size() > 0x1FFF) return CKR_MECHANISM_PARAM_INVALID;
      ECCPUBLICKEYBLOB pub = key->ecc;
      // With the public key and the id given, the digest starts from SM2's hash of both, so
      // VerifyFeed has to add nothing but the message. This is why the key must be known before
      // the first data.
      const ULONG sar = SKF_DigestInit(slot.key->dev, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(id.data()),
                                       static_cast<ULONG>(id.size()), &op.hash);
      if (sar != SAR_OK) return sar == SAR_INVALIDPARAMERR ? CKR_MECHANISM_PARAM_INVALID : KeyFailure(*slot.key, sar);
    }
    op.active = true;
    // Stored as the last step: an init call that fails anywhere above leaves the session without
    // an active verification.
    s.verify = std::move(op);
    return CKR_OK;
  });
}

CK_RV CModule::Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG ulSignatureLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      // Once parts have been fed, the operation can be ended by VerifyFinal and no longer by the
      // one-call form.
      if (op.multiPart) return CKR_OPERATION_ACTIVE;
      // The one-call form is a single part followed by the same finish as VerifyFinal, so both
      // give the same answer for the same data.
      const CK_RV rv = VerifyFeed(*s.slot->key, op, pData, ulDataLen);
      op.active = false;
      return rv != CKR_OK ? rv : VerifyFinish(*s.slot->key, op, pSignature, ulSignatureLen);
    });
  });
}

CK_RV CModule::VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return PartTaken(op, VerifyFeed(*s.slot->key, op, pPart, ulPartLen));
  });
}

CK_RV CModule::VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      // Ended before the check, so the operation is over whichever way the signature is judged.
      op.active = false;
      return VerifyFinish(*s.slot->key, op, pSignature, ulSignatureLen);
    });
  });
}

// ---- Encryption ----

CK_RV CModule::EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.encrypt.active) return CKR_OPERATION_ACTIVE;
    CSlot& slot = *s.slot;
    CK_RV rv = EnsureObjects(slot);
    if (rv != CKR_OK) return rv;
    const P11Object* key = FindObject(s, hKey);
    if (key == nullptr || key->cls != CKO_PUBLIC_KEY) return CKR_KEY_HANDLE_INVALID;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    const RsaMech rsa = RsaMechanism(m);
    const bool rsaMech = rsa == RsaMech::kPkcs1 || rsa == RsaMech::kOaep || rsa == RsaMech::kX509;
    const bool sm2Mech = m == CKM_KORVEX_SM2_DECRYPT;
    if (!rsaMech && !sm2Mech) return CKR_MECHANISM_INVALID;
    if ((rsaMech && key->keyType != CKK_RSA) || (sm2Mech && key->keyType != CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
    if (!FunctionsOf(slot, *key).encrypt) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    Operation op;
    op.mech = m;
    op.key = *key;
    if (rsa == RsaMech::kOaep) {
      // OAEP cannot do without its parameter, and the other encryption mechanisms accept none.
      if ((rv = OaepParameters(*pMechanism, RsaBytes(*key), op)) != CKR_OK) return rv;
    } else if (HasParam(*pMechanism)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    op.active = true;
    s.encrypt = std::move(op);
    return CKR_OK;
  });
}

CK_RV CModule::Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                       CK_ULONG_PTR pulOutLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.encrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulOutLen == nullptr || (pData == nullptr && ulDataLen > 0)) return CKR_ARGUMENTS_BAD;
      if (op.multiPart) return CKR_OPERATION_ACTIVE;
      // Checked here because the one-call form bypasses Gather. EncryptWork's k - n needs this
      // bound.
      if (ulDataLen > PlainCap(op)) return CKR_DATA_LEN_RANGE;
      CK_RV rv = CKR_OK;
      // The output size is settled before any work on the key. When Room says no, rv already holds
      // the answer for the caller, and EncryptWork is not reached.
      if (!Room(pOut, pulOutLen, CipherSize(op, ulDataLen), rv)) return rv;
      return EncryptWork(*s.slot->key, op, pData, ulDataLen, pOut, pulOutLen);
    });
  });
}

CK_RV CModule::EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR,
                             CK_ULONG_PTR pulOutLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.encrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // The output pointer is not used, so it has no name. The cap applies to all parts together: an
    // excess is reported with the part that causes it, not at the end.
    CK_RV rv = pulOutLen == nullptr ? CKR_ARGUMENTS_BAD : Gather(op, pPart, ulPartLen, PlainCap(op));
    if (rv == CKR_OK) *pulOutLen = 0;  // everything comes out at the end
    return PartTaken(op, rv);
  });
}

CK_RV CModule::EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.encrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulOutLen == nullptr) return CKR_ARGUMENTS_BAD;
      CK_RV rv = CKR_OK;
      if (!Room(pOut, pulOutLen, CipherSize(op, op.data.size()), rv)) return rv;
      return EncryptWork(*s.slot->key, op, op.data.data(), op.data.size(), pOut, pulOutLen);
    });
  });
}

// ---- Decryption ----

CK_RV CModule::DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.decrypt.active) return CKR_OPERATION_ACTIVE;
    CSlot& slot = *s.slot;
    // Private keys need the user's login, and this is asked before the handle is looked up.
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    CK_RV rv = EnsureObjects(slot);
    if (rv != CKR_OK) return rv;
    const P11Object* key = FindObject(s, hKey);
    if (key == nullptr || key->cls != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    const RsaMech rsa = RsaMechanism(m);
    const bool rsaMech = rsa == RsaMech::kPkcs1 || rsa == RsaMech::kOaep || rsa == RsaMech::kX509;
    const bool sm2Mech = m == CKM_KORVEX_SM2_DECRYPT;
    if (!rsaMech && !sm2Mech) return CKR_MECHANISM_INVALID;
    if ((rsaMech && key->keyType != CKK_RSA) || (sm2Mech && key->keyType != CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
    if (!FunctionsOf(slot, *key).decrypt) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    Operation op;
    op.mech = m;
    op.key = *key;
    if (rsa == RsaMech::kOaep) {
      if ((rv = OaepParameters(*pMechanism, RsaBytes(*key), op)) != CKR_OK) return rv;
    } else if (HasParam(*pMechanism)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    std::string name = key->container;
    // The container is opened last, after every check that could refuse the call, so no refusal
    // leaves an open handle behind. The name is a copy because the library takes a pointer to
    // non-const text.
    const ULONG sar = SKF_OpenContainer(slot.app, name.data(), &op.container);
    if (sar != SAR_OK) return KeyFailure(*slot.key, sar);
    op.active = true;
    s.decrypt = std::move(op);
    return CKR_OK;
  });
}

CK_RV CModule::Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                       CK_ULONG_PTR pulOutLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulOutLen == nullptr || pData == nullptr) return CKR_ARGUMENTS_BAD;
      if (op.multiPart) return CKR_OPERATION_ACTIVE;
      CK_RV rv = CipherLength(op, ulDataLen);
      if (rv != CKR_OK) return rv;
      // For RSA the room asked for is the mechanism's maximum, so a buffer that is too small is
      // refused before the key is used and the answer says nothing about the message's real
      // length.
      if (!Room(pOut, pulOutLen, PlainSize(op, ulDataLen), rv)) return rv;
      return DecryptWork(*s.slot->key, op, pData, ulDataLen, pOut, pulOutLen);
    });
  });
}

CK_RV CModule::DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR,
                             CK_ULONG_PTR pulOutLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // 97 + 1952 = 2049 bytes for SM2, one modulus length for RSA.
    const size_t cap = op.key.keyType == CKK_EC ? kSm2Head + kSm2PlainMax : RsaBytes(op.key);
    CK_RV rv = pulOutLen == nullptr ? CKR_ARGUMENTS_BAD : Gather(op, pPart, ulPartLen, cap);
    // Gather serves encryption and verification too and names the error for plain data. For a
    // ciphertext the standard has a code of its own.
    if (rv == CKR_DATA_LEN_RANGE) rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (rv == CKR_OK) *pulOutLen = 0;  // everything comes out at the end
    return PartTaken(op, rv);
  });
}

CK_RV CModule::DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulOutLen == nullptr) return CKR_ARGUMENTS_BAD;
      const CK_ULONG n = static_cast<CK_ULONG>(op.data.size());
      // The parts were held against an upper limit alone, so a ciphertext that is still too short
      // shows up here.
      CK_RV rv = CipherLength(op, n);
      if (rv != CKR_OK) return rv;
      if (!Room(pOut, pulOutLen, PlainSize(op, n), rv)) return rv;
      return DecryptWork(*s.slot->key, op, op.data.data(), n, pOut, pulOutLen);
    });
  });
}

}  // namespace korvex::p11
