// MACs computed with a MAC-mode session key, where the session key lives.
#include "objects/mac.h"

#include <algorithm>
#include <cstring>

#include "crypto/secure.h"
#include "objects/session_key.h"
#include "objects/out_buffer.h"

namespace korvex {

namespace {
// Computes a CBC MAC by enciphering whole blocks and keeping the last ciphertext block in
// param_.IV, which serves as the chaining value and finally as the result. Mac takes the message
// in one call; MacUpdate gathers a partial block in pending_ and MacFinal writes the result. A MAC
// keeps a plain pointer to its key, so it must not outlive it. Once active_ drops, the computing
// calls are refused.
constexpr uint32_t kChunk = 240;  // one CBC piece: no scratch beyond a piece is needed
}  // namespace

CMac::CMac(CKey* key, const BLOCKCIPHERPARAM& param) : key_(key), param_(param) {}

CMac::~CMac() {
  crypto::SecureWipe(&param_, sizeof param_);
  crypto::SecureWipe(pending_, sizeof pending_);
}

uint32_t CMac::Absorb(const uint8_t* data, uint32_t length) {
  if (length == 0) return SAR_OK;
  uint32_t rv = key_->Select();
  uint8_t scratch[kChunk];
  // Cipher moves the chaining value on in param_.IV, so the pieces join into one CBC run and
  // scratch can be overwritten each time.
  for (uint32_t at = 0; rv == 0 && at < length; at += kChunk) {
    const uint32_t n = std::min(kChunk, length - at);
    rv = key_->Cipher(true, param_.IV, data + at, n, scratch);
  }
  crypto::SecureWipe(scratch, sizeof scratch);
  return rv;
}

uint32_t CMac::Mac(const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  if (!active_) return SAR_NOTINITIALIZEERR;
  if (streamed_) return SAR_NOTSUPPORTYETERR;
  if (pbData == nullptr || pulMacLen == nullptr || ulDataLen == 0) {
    active_ = false;
    return SAR_INVALIDPARAMERR;
  }
  uint32_t rv = 0;
  if (!OutputRoom(pbMacData, pulMacLen, kMacLength, rv)) return rv;
  // There is no padding: 32 bytes are accepted, 33 are refused and end the computation.
  if (ulDataLen % kMacLength != 0) {
    active_ = false;
    return SAR_INDATALENERR;
  }
  rv = Absorb(pbData, ulDataLen);
  if (rv == 0) {
    std::memcpy(pbMacData, param_.IV, kMacLength);
    *pulMacLen = kMacLength;
  }
  active_ = false;
  return rv;
}

uint32_t CMac::MacUpdate(const BYTE* pbData, ULONG ulDataLen) {
  if (!active_) return SAR_NOTINITIALIZEERR;
  if (ulDataLen == 0) {
    streamed_ = true;
    return SAR_OK;
  }
  if (pbData == nullptr) {
    active_ = false;
    return SAR_INVALIDPARAMERR;
  }
  streamed_ = true;
  uint32_t rv = 0;
  const uint8_t* p = pbData;
  uint32_t left = ulDataLen;
  if (pendingLen_ > 0) {
    // With 5 bytes pending and 30 given, 11 complete the block, 16 more are absorbed whole and 3
    // stay pending.
    const uint32_t take = std::min(kMacLength - pendingLen_, left);
    std::memcpy(pending_ + pendingLen_, p, take);
    pendingLen_ += take;
    p += take;
    left -= take;
    if (pendingLen_ == kMacLength) {
      rv = Absorb(pending_, kMacLength);
      pendingLen_ = 0;
    }
  }
  const uint32_t whole = left - left % kMacLength;
  if (rv == 0) rv = Absorb(p, whole);
  if (rv == 0) {
    std::memcpy(pending_ + pendingLen_, p + whole, left - whole);
    pendingLen_ += left - whole;
  }
  if (rv != 0) active_ = false;
  return rv;
}

uint32_t CMac::MacFinal(BYTE* pbMacData, ULONG* pulMacDataLen) {
  if (!active_) return SAR_NOTINITIALIZEERR;
  if (pulMacDataLen == nullptr) return SAR_INVALIDPARAMERR;
  uint32_t rv = 0;
  if (!OutputRoom(pbMacData, pulMacDataLen, kMacLength, rv)) return rv;
  active_ = false;
  // Leftover bytes cannot form a block, and active_ is already false, so the computation is over.
  if (pendingLen_ > 0) return SAR_INDATALENERR;
  std::memcpy(pbMacData, param_.IV, kMacLength);
  *pulMacDataLen = kMacLength;
  return SAR_OK;
}

}  // namespace korvex
