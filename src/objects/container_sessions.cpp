// The session keys and agreements of a container: keys set in clear, imported wrapped to the
// container's encryption key, exported under an outside SM2 key, or agreed with a peer.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "crypto/secure.h"
#include "device/status.h"
#include "objects/agreement.h"
#include "objects/container.h"
#include "objects/device_forms.h"
#include "objects/session_key.h"

namespace korvex {

namespace {

constexpr uint32_t kSessionKeyLength = 16;
constexpr uint32_t kReplyCapacity = 2048;
constexpr uint32_t kAgreementReplyCapacity = 1024;
// An ECC cipher blob up to its Cipher bytes: X (64), Y (64), HASH (32), CipherLen (4).
constexpr uint32_t kEccCipherHead = 164;
// The device's command buffer bounds a wrapped key: 96 + CipherLen bytes for ECC.
constexpr uint32_t kMaxWrapped = 2048;
constexpr uint32_t kMaxEccWrappedCipher = kMaxWrapped - EccCipherReply::kCipher;

bool IdOk(const BYTE* id, ULONG length) { return id != nullptr && length >= 1 && length <= CAgreement::kMaxId; }

}  // namespace

// The record stays the caller's when this fails: push_back on a std::list changes nothing if it
// throws, and the exception becomes SAR_MEMORYERR here. Once listed, the record can be closed
// through CloseChild.
uint32_t CContainer::AddKey(HandleRecord* record) {
  if (record == nullptr || record->tag != kTagSessionKey) return SAR_INVALIDHANDLEERR;
  try {
    keys_.push_back(record);
  } catch (...) {
    return SAR_MEMORYERR;
  }
  return SAR_OK;
}

// The tag picks the list, and only a record found in that list of this container is closed, so a
// session key or agreement of another container is refused. The tag is read before the search, so
// a non-null `record` must point to readable memory.
uint32_t CContainer::CloseChild(HandleRecord* record) {
  if (record == nullptr) return SAR_INVALIDHANDLEERR;
  std::list<HandleRecord*>* list = record->tag == kTagSessionKey  ? &keys_
                                   : record->tag == kTagAgreement ? &agreements_
                                                                  : nullptr;
  if (list == nullptr) return SAR_INVALIDHANDLEERR;
  const auto it = std::find(list->begin(), list->end(), record);
  if (it == list->end()) return SAR_INVALIDHANDLEERR;
  list->erase(it);
  // The object is held as void*, so the tag decides which type is deleted. Both fields are read
  // before Free, which clears them.
  if (record->tag == kTagSessionKey)
    delete static_cast<CKey*>(record->object);
  else
    delete static_cast<CAgreement*>(record->object);
  pool_.Free(record);
  return SAR_OK;
}

uint32_t CContainer::SetSymmKey(BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
  // MAC mode is accepted for keys that are set or imported; exported and agreed keys take only ECB
  // and CBC.
  if (!SymmAlg::Accepted(ulAlgID, true)) return SAR_KEYINFOTYPEERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint16_t keyNumber = 0;
  // A key in clear travels protected.
  rv = device_->ImportSessionKey(SymmAlg::ClassCode(ulAlgID), false, pbKey, kSessionKeyLength, &keyNumber);
  if (rv != 0) return rv;
  return CKey::Create(this, keyNumber, ulAlgID, phKey);
}

// The container's key type decides how the wrapped data is read: an ECC blob is checked and
// repacked as X, Y, HASH and cipher without its padding, while RSA data goes to the device as it
// came. CKey::Create then turns the device's key number into a handle.
uint32_t CContainer::ImportSessionKey(ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
  if (pbWrapedData == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
  if (!SymmAlg::Accepted(ulAlgId, true)) return SAR_KEYINFOTYPEERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t data[kMaxWrapped];
  uint32_t length = 0;
  const uint8_t type = record[ContainerRecord::kType];
  if (type == ContainerRecord::kTypeEcc) {
    // The blob must hold what its CipherLen claims, inside the length the caller gave.
    if (ulWrapedLen < kEccCipherHead) return SAR_INDATAERR;
    const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
    uint32_t cipherLen = 0;
    std::memcpy(&cipherLen, pbWrapedData + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLen);
    // The check on the head length above keeps this subtraction from wrapping. Given 180 bytes, 16
    // remain after the 164-byte head, so a CipherLen of 16 passes and 17 is refused.
    if (cipherLen == 0 || cipherLen > kMaxEccWrappedCipher || cipherLen > ulWrapedLen - kEccCipherHead)
      return SAR_INDATAERR;
    // Each coordinate field is 64 bytes wide with its value right-aligned, so a 256-bit coordinate
    // sits in the last 32 bytes.
    std::memcpy(data + EccCipherReply::kX, blob->XCoordinate + 32, 32);
    std::memcpy(data + EccCipherReply::kY, blob->YCoordinate + 32, 32);
    std::memcpy(data + EccCipherReply::kHash, blob->HASH, 32);
    std::memcpy(data + EccCipherReply::kCipher, pbWrapedData + kEccCipherHead, cipherLen);
    length = EccCipherReply::kCipher + cipherLen;
  } else if (type == ContainerRecord::kTypeRsa) {
    if (ulWrapedLen == 0 || ulWrapedLen > kMaxWrapped) return SAR_INDATALENERR;
    std::memcpy(data, pbWrapedData, ulWrapedLen);
    length = ulWrapedLen;
  } else {
    // A container without key pairs has no key to unwrap with.
    return type == ContainerRecord::kTypeNone ? SAR_KEYNOTFOUNTERR : SAR_KEYINFOTYPEERR;
  }
  uint16_t keyNumber = 0;
  rv = device_->ImportSessionKey(SymmAlg::ClassCode(ulAlgId), true, data, length, &keyNumber);
  // Done before `rv` is tested, so the copy is wiped on failure as well as on success; `length`
  // covers all that was written to it.
  crypto::SecureWipe(data, length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  return CKey::Create(this, keyNumber, ulAlgId, phKey);
}

uint32_t CContainer::ECCExportSessionKey(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                         HANDLE* phSessionKey) {
  if (phSessionKey == nullptr || pPubKey == nullptr || pData == nullptr) return SAR_INVALIDPARAMERR;
  if (!SymmAlg::Accepted(ulAlgId, false)) return SAR_KEYINFOTYPEERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t tagged[kTaggedEccKeySize];
  TaggedEccPublicKey(*pPubKey, tagged);
  uint8_t reply[kReplyCapacity] = {};
  uint32_t n = sizeof reply;
  uint16_t keyNumber = 0;
  rv = device_->ExportSessionKey(SymmAlg::ClassCode(ulAlgId), kAlgSm2, tagged, sizeof tagged, reply, &n, &keyNumber);
  // From here the device holds a session key under `keyNumber`, so a later exit must either
  // destroy it or hand it to CKey::Create, which releases it on failure.
  if (rv != 0) return rv;
  // The wrapped key is the 16-byte session key: exactly that much is written to the blob.
  if (n != EccCipherReply::kCipher + kSessionKeyLength) {
    (void)device_->DestroySessionKey(keyNumber);
    return SAR_FAIL;
  }
  (void)UnpackEccCipher(reply, n, pData);
  // `pData` is already filled at this point, so its contents are of use only when SAR_OK is
  // returned: if Create fails, the session key it wraps is released.
  return CKey::Create(this, keyNumber, ulAlgId, phSessionKey);
}

// Not offered, on purpose: a session key leaves the device only wrapped under an SM2 key
// (ECCExportSessionKey).
uint32_t CContainer::RSAExportSessionKey(ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*) {
  return SAR_NOTSUPPORTYETERR;
}

// The opening step of an agreement: the device's reply starts with a tagged temporary public key,
// which goes back to the caller as a blob, while the algorithm and ID go into a CAgreement behind
// a new handle. No session key handle is made here.
uint32_t CContainer::GenerateAgreementDataWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                  ULONG ulIDLen, HANDLE* phAgreementHandle) {
  if (pTempECCPubKeyBlob == nullptr || phAgreementHandle == nullptr || !IdOk(pbID, ulIDLen)) return SAR_INVALIDPARAMERR;
  if (!SymmAlg::Accepted(ulAlgId, false)) return SAR_KEYINFOTYPEERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t reply[kAgreementReplyCapacity] = {};
  uint32_t n = sizeof reply;
  rv = device_->GenAgreementData(reply, &n);
  if (rv != 0) return rv;
  // A tagged key takes 2 + 32 + 2 + 32 = 68 bytes; with a shorter reply the blob would be built
  // from the buffer's leftover zeros.
  if (n < kTaggedEccKeySize) return SAR_FAIL;
  EccBlobFromTagged(reply, pTempECCPubKeyBlob);
  auto* agreement = new (std::nothrow) CAgreement(this, ulAlgId, pbID, ulIDLen);
  if (agreement == nullptr) return SAR_MEMORYERR;
  // Placing the record below the container's own lets the pool reach it when it ends the
  // registrations of a whole tree.
  HandleRecord* r = pool_.Create(kTagAgreement, agreement, record_);
  if (r == nullptr) {
    delete agreement;
    return SAR_MEMORYERR;
  }
  try {
    agreements_.push_back(r);
  } catch (...) {
    // The record goes first, then the object, so no live record points at a deleted agreement.
    pool_.Free(r);
    delete agreement;
    return SAR_MEMORYERR;
  }
  *phAgreementHandle = r;
  return SAR_OK;
}

// The answering side in one step: the device takes both IDs and the sponsor's two public keys, and
// gives back its own temporary public key together with the number of the agreed session key.
uint32_t CContainer::GenerateAgreementDataAndKeyWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                        ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                        ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                        BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  if (phKeyHandle == nullptr || pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr ||
      pTempECCPubKeyBlob == nullptr || !IdOk(pbID, ulIDLen) || !IdOk(pbSponsorID, ulSponsorIDLen))
    return SAR_INVALIDPARAMERR;
  if (!SymmAlg::Accepted(ulAlgId, false)) return SAR_KEYINFOTYPEERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t sponsorKey[kTaggedEccKeySize], sponsorTemp[kTaggedEccKeySize], ownTemp[kTaggedEccKeySize] = {};
  TaggedEccPublicKey(*pSponsorECCPubKeyBlob, sponsorKey);
  TaggedEccPublicKey(*pSponsorTempECCPubKeyBlob, sponsorTemp);
  uint16_t keyNumber = 0;
  rv = device_->GenAgreementDataAndKey(SymmAlg::ClassCode(ulAlgId), pbID, ulIDLen, pbSponsorID, ulSponsorIDLen,
                                       sponsorKey, sponsorTemp, ownTemp, &keyNumber);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  EccBlobFromTagged(ownTemp, pTempECCPubKeyBlob);
  return CKey::Create(this, keyNumber, ulAlgId, phKeyHandle);
}

}  // namespace korvex
