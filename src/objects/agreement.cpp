// SM2 key agreement objects.
#include "objects/agreement.h"

#include <algorithm>
#include <cstring>

#include "objects/container.h"
#include "objects/key.h"

namespace korvex {

void TagEccPublicKey(const ECCPUBLICKEYBLOB& blob, uint8_t out[68]) {
  out[0] = 0x58;
  out[1] = 0x20;
  std::memcpy(out + 2, blob.XCoordinate + 32, 32);
  out[34] = 0x59;
  out[35] = 0x20;
  std::memcpy(out + 36, blob.YCoordinate + 32, 32);
}

void EccBlobFromTagged(const uint8_t tagged[68], ECCPUBLICKEYBLOB* blob) {
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = 256;
  std::memcpy(blob->XCoordinate + 32, tagged + 2, 32);
  std::memcpy(blob->YCoordinate + 32, tagged + 36, 32);
}

CAgreement::CAgreement(CContainer* container, uint32_t algId, const uint8_t* sponsorId, uint32_t sponsorIdLen)
    : container_(container), algId_(algId), sponsorIdLen_(sponsorIdLen) {
  std::memcpy(sponsorId_, sponsorId, std::min(sponsorIdLen, kMaxId));
}

CAgreement::~CAgreement() = default;

uint32_t CAgreement::GenerateKeyWithECC(ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                        BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle) {
  if (!pending_) return SAR_NOTINITIALIZEERR;
  // Arguments are checked before the agreement is spent: nothing has reached the key yet.
  if (pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr || phKeyHandle == nullptr ||
      ulIDLen == 0 || ulIDLen > kMaxId)
    return SAR_INVALIDPARAMERR;
  // One agreement yields at most one key, also when the key refuses this attempt.
  pending_ = false;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = container_->Prepare(record);
  if (rv != 0) return rv;
  uint8_t responderKey[kTaggedEccKeySize], responderTemp[kTaggedEccKeySize];
  TagEccPublicKey(*pECCPubKeyBlob, responderKey);
  TagEccPublicKey(*pTempECCPubKeyBlob, responderTemp);
  uint16_t keyNumber = 0;
  rv = container_->Device()->GenKeyWithAgreement(SymmAlg::ClassCode(algId_), sponsorId_, sponsorIdLen_, pbID, ulIDLen,
                                                 responderKey, responderTemp, &keyNumber);
  if (rv != 0) return rv;
  return CKey::Create(container_, keyNumber, algId_, phKeyHandle);
}

}  // namespace korvex
