// SM2 key agreement objects.
#include "objects/agreement.h"

#include "objects/device_forms.h"

#include <algorithm>
#include <cstring>

#include "device/status.h"
#include "objects/container.h"
#include "objects/session_key.h"

namespace korvex {

CAgreement::CAgreement(CContainer* container, uint32_t algId, const uint8_t* sponsorId, uint32_t sponsorIdLen)
    : container_(container), algId_(algId), sponsorIdLen_(sponsorIdLen) {
  std::memcpy(sponsorId_, sponsorId, std::min(sponsorIdLen, kMaxId));
}

CAgreement::~CAgreement() = default;

uint32_t CAgreement::GenerateKeyWithECC(ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                        BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle) {
  if (!pending_) return SAR_NOTINITIALIZEERR;
  // Arguments are checked before the agreement is spent: nothing has reached the device yet.
  if (pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr || phKeyHandle == nullptr ||
      ulIDLen == 0 || ulIDLen > kMaxId)
    return SAR_INVALIDPARAMERR;
  // One agreement yields at most one key, also when the device refuses this attempt.
  pending_ = false;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = container_->Prepare(record);
  if (rv != 0) return rv;
  uint8_t responderKey[kTaggedEccKeySize], responderTemp[kTaggedEccKeySize];
  TaggedEccPublicKey(*pECCPubKeyBlob, responderKey);
  TaggedEccPublicKey(*pTempECCPubKeyBlob, responderTemp);
  uint16_t keyNumber = 0;
  rv = container_->Device()->GenKeyWithAgreement(SymmAlg::ClassCode(algId_), sponsorId_, sponsorIdLen_, pbID, ulIDLen,
                                                 responderKey, responderTemp, &keyNumber);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  return CKey::Create(container_, keyNumber, algId_, phKeyHandle);
}

}  // namespace korvex
