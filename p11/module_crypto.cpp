// Mechanisms: digests on the host, RSA PKCS#1 v1.5 and SM2 signatures and SM2 decryption on the
// key, key-pair generation into a new container, random numbers. Length queries and too-small
// buffers leave an operation in progress; any other end of a one-shot or final call ends it.
#include <cstring>

#include "session_guard.h"
// after the PKCS#11 declarations it builds on
#include "korvex/p11.h"

namespace korvex::p11 {

namespace {

struct MechRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minBits, maxBits;
  CK_FLAGS flags;
};

constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

// Both key families sign with RSA-1024/2048 and SM2 and decrypt SM2; digests are the host's.
const MechRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN},
    {CKM_EC_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags},
    {CKM_KORVEX_SM2, 256, 256, CKF_HW | CKF_SIGN | kEcFlags},
    {CKM_KORVEX_SM2_SM3, 256, 256, CKF_HW | CKF_SIGN | kEcFlags},
    {CKM_KORVEX_SM2_DECRYPT, 256, 256, CKF_HW | CKF_DECRYPT | kEcFlags},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_KORVEX_SM3, 0, 0, CKF_DIGEST},
};

const char kDefaultSm2Id[] = "1234567812345678";

// The SKF digest of a mechanism, and the size of its result.
bool DigestOf(CK_MECHANISM_TYPE m, ULONG& alg, CK_ULONG& size) {
  switch (m) {
    case CKM_SHA_1:
    case CKM_SHA1_RSA_PKCS:
      alg = SGD_SHA1;
      size = 20;
      return true;
    case CKM_SHA256:
    case CKM_SHA256_RSA_PKCS:
      alg = SGD_SHA256;
      size = 32;
      return true;
    case CKM_KORVEX_SM3:
    case CKM_KORVEX_SM2_SM3:
      alg = SGD_SM3;
      size = 32;
      return true;
    default:
      return false;
  }
}

// Feeds a digest in pieces the 32-bit SKF lengths can carry.
ULONG HashUpdate(HANDLE hash, const CK_BYTE* p, CK_ULONG n) {
  while (n > 0) {
    const ULONG piece = n > (1u << 20) ? (1u << 20) : static_cast<ULONG>(n);
    const ULONG rv = SKF_DigestUpdate(hash, const_cast<CK_BYTE*>(p), piece);
    if (rv != SAR_OK) return rv;
    p += piece;
    n -= piece;
  }
  return SAR_OK;
}

ULONG HashFinal(HANDLE hash, Bytes& out) {
  uint8_t buf[64];
  ULONG len = sizeof buf;
  const ULONG rv = SKF_DigestFinal(hash, buf, &len);
  if (rv == SAR_OK) out.assign(buf, buf + (len <= sizeof buf ? len : sizeof buf));
  return rv;
}

void EndOperation(Operation& op) {
  if (op.hash != nullptr) SKF_CloseHandle(op.hash);
  if (op.container != nullptr) SKF_CloseContainer(op.container);
  Wipe(op.data.data(), op.data.size());
  op = Operation();
}

// Runs a step that ends the operation unless it only asked for a length or met a short buffer.
template <typename F>
CK_RV Finishing(Operation& op, F&& step) {
  const CK_RV rv = step();
  if (rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && op.active)) EndOperation(op);
  return rv;
}

// The result length rules shared by C_Digest, C_Sign, C_Decrypt and their final calls: true when
// the caller's buffer takes `size` bytes and the work may go on.
bool Room(CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG size, CK_RV& rv) {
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

const CK_ATTRIBUTE* Attr(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; t != nullptr && i < n; ++i)
    if (t[i].type == type) return &t[i];
  return nullptr;
}

bool AttrBool(const CK_ATTRIBUTE* a, bool dflt) {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen != 1) return dflt;
  return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
}

std::string AttrText(const CK_ATTRIBUTE* a) {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0) return std::string();
  return std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

}  // namespace

// ---- Mechanisms ----

CK_RV CModule::GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSlot(slotID, [&](CSlot& slot) -> CK_RV {
    if (!slot.HasToken()) return CKR_TOKEN_NOT_PRESENT;
    const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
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
    return CKR_MECHANISM_INVALID;
  });
}

// ---- Digests ----

CK_RV CModule::DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.digest.active) return CKR_OPERATION_ACTIVE;
    ULONG alg = 0;
    CK_ULONG size = 0;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if ((m != CKM_SHA_1 && m != CKM_SHA256 && m != CKM_KORVEX_SM3) || !DigestOf(m, alg, size))
      return CKR_MECHANISM_INVALID;
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    HANDLE hash = nullptr;
    const ULONG rv = SKF_DigestInit(s.slot->key->dev, alg, nullptr, nullptr, 0, &hash);
    if (rv != SAR_OK) return KeyFailure(*s.slot->key, rv);
    s.digest.active = true;
    s.digest.mech = m;
    s.digest.hash = hash;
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
      if (op.multiPart) return CKR_OPERATION_ACTIVE;
      ULONG alg = 0;
      CK_ULONG size = 0;
      DigestOf(op.mech, alg, size);
      CK_RV rv = CKR_OK;
      if (!Room(pDigest, pulDigestLen, size, rv)) return rv;
      Bytes d;
      ULONG sar = HashUpdate(op.hash, pData, ulDataLen);
      if (sar == SAR_OK) sar = HashFinal(op.hash, d);
      if (sar != SAR_OK || d.size() != size) return sar != SAR_OK ? KeyFailure(*s.slot->key, sar) : CKR_GENERAL_ERROR;
      std::memcpy(pDigest, d.data(), size);
      *pulDigestLen = size;
      op.active = false;
      return CKR_OK;
    });
  });
}

CK_RV CModule::DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    if (pPart == nullptr && ulPartLen > 0)
      rv = CKR_ARGUMENTS_BAD;
    else if (const ULONG sar = HashUpdate(op.hash, pPart, ulPartLen); sar != SAR_OK)
      rv = KeyFailure(*s.slot->key, sar);
    if (rv != CKR_OK)
      EndOperation(op);
    else
      op.multiPart = true;
    return rv;
  });
}

CK_RV CModule::DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
      ULONG alg = 0;
      CK_ULONG size = 0;
      DigestOf(op.mech, alg, size);
      CK_RV rv = CKR_OK;
      if (!Room(pDigest, pulDigestLen, size, rv)) return rv;
      Bytes d;
      const ULONG sar = HashFinal(op.hash, d);
      if (sar != SAR_OK || d.size() != size) return sar != SAR_OK ? KeyFailure(*s.slot->key, sar) : CKR_GENERAL_ERROR;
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
    CK_RV rv = EnsureObjects(slot);
    if (rv != CKR_OK) return rv;
    const P11Object* key = FindObject(s, hKey);
    if (key == nullptr || key->cls != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
    if (key->encryptionPair) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    const bool rsaMech = m == CKM_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS;
    const bool sm2Mech = m == CKM_KORVEX_SM2 || m == CKM_KORVEX_SM2_SM3;
    if (!rsaMech && !sm2Mech) return CKR_MECHANISM_INVALID;
    if ((rsaMech && key->keyType != CKK_RSA) || (sm2Mech && key->keyType != CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
    const bool hasParam = pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0;
    if (hasParam && m != CKM_KORVEX_SM2_SM3) return CKR_MECHANISM_PARAM_INVALID;
    if (pMechanism->ulParameterLen > 0 && pMechanism->pParameter == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    Operation op;
    op.mech = m;
    op.key = *key;
    std::string name = key->container;
    ULONG sar = SKF_OpenContainer(slot.app, name.data(), &op.container);
    if (sar != SAR_OK) return KeyFailure(*slot.key, sar);
    ULONG alg = 0;
    CK_ULONG size = 0;
    if (DigestOf(m, alg, size)) {
      if (m == CKM_KORVEX_SM2_SM3) {
        // Z needs the signer's public key and its ID: the parameter, or the standard default.
        std::string id = hasParam
                             ? std::string(static_cast<const char*>(pMechanism->pParameter), pMechanism->ulParameterLen)
                             : std::string(kDefaultSm2Id);
        if (id.empty() || id.size() > 0x1FFF) {
          EndOperation(op);
          return CKR_MECHANISM_PARAM_INVALID;
        }
        ECCPUBLICKEYBLOB pub = key->ecc;
        sar = SKF_DigestInit(slot.key->dev, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(id.data()),
                             static_cast<ULONG>(id.size()), &op.hash);
        if (sar == SAR_INVALIDPARAMERR) {
          EndOperation(op);
          return CKR_MECHANISM_PARAM_INVALID;
        }
      } else {
        sar = SKF_DigestInit(slot.key->dev, alg, nullptr, nullptr, 0, &op.hash);
      }
      if (sar != SAR_OK) {
        EndOperation(op);
        return KeyFailure(*slot.key, sar);
      }
    }
    op.active = true;
    s.sign = std::move(op);
    return CKR_OK;
  });
}

namespace {

CK_ULONG SignatureSize(const Operation& op) { return op.key.keyType == CKK_RSA ? op.key.bits / 8 : 64; }

// Adds data to a signature in progress: into its digest, or gathered for a one-block mechanism.
CK_RV SignFeed(CKeyLink& key, Operation& op, CK_BYTE_PTR p, CK_ULONG n) {
  if (p == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
  if (op.hash != nullptr) {
    const ULONG sar = HashUpdate(op.hash, p, n);
    return sar == SAR_OK ? CKR_OK : KeyFailure(key, sar);
  }
  const CK_ULONG cap = op.mech == CKM_RSA_PKCS ? SignatureSize(op) - 11 : 32;
  if (n > cap || op.data.size() + n > cap) return CKR_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), p, p + n);
  return CKR_OK;
}

CK_RV SignFinish(CKeyLink& key, Operation& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const CK_ULONG size = SignatureSize(op);
  Bytes input;
  ULONG sar = SAR_OK;
  if (op.hash != nullptr) {
    Bytes d;
    if ((sar = HashFinal(op.hash, d)) != SAR_OK) return KeyFailure(key, sar);
    if (op.mech == CKM_SHA1_RSA_PKCS) input = Sha1DigestInfoPrefix();
    if (op.mech == CKM_SHA256_RSA_PKCS) input = Sha256DigestInfoPrefix();
    input.insert(input.end(), d.begin(), d.end());
  } else {
    input = op.data;
  }
  if (op.key.keyType == CKK_RSA) {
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
    std::memcpy(out, sig.r + 32, 32);
    std::memcpy(out + 32, sig.s + 32, 32);
  }
  *outLen = size;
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
      if (op.hash == nullptr) {
        const CK_ULONG cap = op.mech == CKM_RSA_PKCS ? SignatureSize(op) - 11 : 32;
        if (ulDataLen > cap || (op.mech == CKM_KORVEX_SM2 && ulDataLen != 32)) return CKR_DATA_LEN_RANGE;
      }
      CK_RV rv = CKR_OK;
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
    const CK_RV rv = SignFeed(*s.slot->key, op, pPart, ulPartLen);
    if (rv != CKR_OK)
      EndOperation(op);
    else
      op.multiPart = true;
    return rv;
  });
}

CK_RV CModule::SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    Operation& op = s.sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return Finishing(op, [&]() -> CK_RV {
      if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
      if (op.mech == CKM_KORVEX_SM2 && op.data.size() != 32) return CKR_DATA_LEN_RANGE;
      CK_RV rv = CKR_OK;
      if (!Room(pSignature, pulSignatureLen, SignatureSize(op), rv)) return rv;
      return SignFinish(*s.slot->key, op, pSignature, pulSignatureLen);
    });
  });
}

// ---- SM2 decryption ----

CK_RV CModule::DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.decrypt.active) return CKR_OPERATION_ACTIVE;
    CSlot& slot = *s.slot;
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    CK_RV rv = EnsureObjects(slot);
    if (rv != CKR_OK) return rv;
    const P11Object* key = FindObject(s, hKey);
    if (key == nullptr || key->cls != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
    if (pMechanism->mechanism != CKM_KORVEX_SM2_DECRYPT) return CKR_MECHANISM_INVALID;
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    if (key->keyType != CKK_EC) return CKR_KEY_TYPE_INCONSISTENT;
    if (!key->encryptionPair) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    Operation op;
    op.mech = pMechanism->mechanism;
    op.key = *key;
    std::string name = key->container;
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
      constexpr CK_ULONG kHead = 65 + 32;  // C1 and C3
      if (ulDataLen <= kHead || ulDataLen - kHead > 0x10000) return CKR_ENCRYPTED_DATA_LEN_RANGE;
      if (pData[0] != 0x04) return CKR_ENCRYPTED_DATA_INVALID;
      const CK_ULONG plainLen = ulDataLen - kHead;
      CK_RV rv = CKR_OK;
      if (!Room(pOut, pulOutLen, plainLen, rv)) return rv;
      Bytes blobBuf(sizeof(ECCCIPHERBLOB) + plainLen, 0);
      auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobBuf.data());
      std::memcpy(blob->XCoordinate + 32, pData + 1, 32);
      std::memcpy(blob->YCoordinate + 32, pData + 33, 32);
      std::memcpy(blob->HASH, pData + 65, 32);
      blob->CipherLen = static_cast<ULONG>(plainLen);
      std::memcpy(blob->Cipher, pData + kHead, plainLen);
      Bytes plain(plainLen, 0);
      ULONG len = static_cast<ULONG>(plainLen);
      const ULONG sar = SKF_ECCDecrypt(op.container, blob, plain.data(), &len);
      if (sar != SAR_OK) {
        Wipe(plain.data(), plain.size());
        // A ciphertext the key does not accept is the caller's; a key that went away is not.
        const CK_RV kr = KeyFailure(*s.slot->key, sar);
        return kr != CKR_DEVICE_REMOVED && (sar == SAR_INDATAERR || sar == SAR_FAIL) ? CKR_ENCRYPTED_DATA_INVALID : kr;
      }
      if (len > plainLen) return CKR_DEVICE_ERROR;
      std::memcpy(pOut, plain.data(), len);
      Wipe(plain.data(), plain.size());
      *pulOutLen = len;
      op.active = false;
      return CKR_OK;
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
      std::memcpy(&bits, a->pValue, sizeof bits);
      if (bits != 1024 && bits != 2048) return CKR_KEY_SIZE_RANGE;
      if (const CK_ATTRIBUTE* e = Attr(pPublic, ulPublicCount, CKA_PUBLIC_EXPONENT); e != nullptr) {
        // The key makes its pairs with the exponent 65537 only.
        std::string v = AttrText(e);
        while (!v.empty() && v[0] == 0) v.erase(0, 1);
        if (v != std::string("\x01\x00\x01", 3)) return CKR_TEMPLATE_INCONSISTENT;
      }
    } else {
      const CK_ATTRIBUTE* a = Attr(pPublic, ulPublicCount, CKA_EC_PARAMS);
      if (a == nullptr) return CKR_TEMPLATE_INCOMPLETE;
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
    SKF_CloseContainer(c);
    slot.stale = true;
    if (sar != SAR_OK) {
      SKF_DeleteContainer(slot.app, name.data());  // the container is new: nothing else goes with it
      return KeyFailure(*slot.key, sar);
    }
    CK_RV rv = LoadObjects(slot);
    if (rv == CKR_OK && (rv = KeepPairNames(slot, names)) != CKR_OK && rv != CKR_DEVICE_REMOVED) {
      SKF_DeleteContainer(slot.app, name.data());  // a pair without the names asked for is not kept
      slot.stale = true;
    }
    if (rv != CKR_OK) return rv;
    *phPublic = HandleFor(slot, name + '\n' + std::to_string(CKO_PUBLIC_KEY) + "s");
    *phPrivate = HandleFor(slot, name + '\n' + std::to_string(CKO_PRIVATE_KEY) + "s");
    return CKR_OK;
  });
}

// ---- Random ----

CK_RV CModule::SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return WithSession(h, [&](CSession&) -> CK_RV {
    if (pSeed == nullptr && ulSeedLen > 0) return CKR_ARGUMENTS_BAD;
    return CKR_RANDOM_SEED_NOT_SUPPORTED;  // the key's generator takes no seed
  });
}

CK_RV CModule::GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pRandom, CK_ULONG ulRandomLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pRandom == nullptr && ulRandomLen > 0) return CKR_ARGUMENTS_BAD;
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
