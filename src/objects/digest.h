// A digest computed on the host, behind a digest handle. For SM3 with a signer's key and ID
// the signer's SM2 pre-hash value is absorbed first, so the result is ready for SM2 signing.
#pragma once

#include <cstdint>

#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sm3.h"
#include "objects/token_link.h"

namespace korvex {

class CDigest {
 public:
  CDigest(ITokenLink* token, uint32_t algId);
  virtual ~CDigest();
  CDigest(const CDigest&) = delete;
  CDigest& operator=(const CDigest&) = delete;

  static bool IsKnownAlgorithm(uint32_t algId);
  static uint32_t LengthOf(uint32_t algId);

  uint32_t Digest(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen);
  uint32_t DigestUpdate(const uint8_t* data, uint32_t length);
  uint32_t DigestFinal(uint8_t* out, uint32_t* outLen);
  uint32_t AbsorbPrefix(const uint8_t* data, uint32_t length);

  ITokenLink* Token() const { return token_; }

 private:
  // Checks the output of a finishing call; `write` tells whether the digest may be written.
  uint32_t CheckOutput(uint8_t* out, uint32_t* outLen, bool& write);
  void Absorb(const uint8_t* data, uint32_t length);
  void Finish(uint8_t* out);

  ITokenLink* token_;
  CKXDev* device_;
  uint32_t algId_;
  bool active_ = true;
  bool updated_ = false;
  crypto::CSHA1 sha1_;
  crypto::CSHA256 sha256_;
  crypto::CSM3 sm3_;
};

}  // namespace korvex
