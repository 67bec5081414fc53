// The initiator's side of an SM2 key agreement between its two steps, behind an agreement
// handle. The agreement itself runs on the device with the container's encryption key pair.
#pragma once

#include <cstdint>

#include "korvex/skf.h"

namespace korvex {

class CContainer;

class CAgreement {
 public:
  static constexpr uint32_t kMaxId = 32;

  CAgreement(CContainer* container, uint32_t algId, const uint8_t* sponsorId, uint32_t sponsorIdLen);
  virtual ~CAgreement();
  CAgreement(const CAgreement&) = delete;
  CAgreement& operator=(const CAgreement&) = delete;

  // The second step: the agreed session key from the responder's public and temporary keys.
  uint32_t GenerateKeyWithECC(ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                              ULONG ulIDLen, HANDLE* phKeyHandle);

  CContainer* Container() const { return container_; }

 private:
  CContainer* container_;
  uint32_t algId_;
  bool pending_ = true;
  uint8_t sponsorId_[kMaxId] = {};
  uint32_t sponsorIdLen_;
};

}  // namespace korvex
