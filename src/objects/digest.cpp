// Host digests behind the digest exports.
#include "objects/digest.h"

#include "crypto/secure.h"
#include "korvex/skf.h"
#include "objects/out_buffer.h"

namespace korvex {

// Computes one SM3, SHA-1 or SHA-256 digest on the host, either in one Digest call or through
// DigestUpdate calls closed by DigestFinal. algId_ picks which of the three hash states is fed and
// finished. active_ starts true and drops after a result or a parameter error, and the computing
// calls then answer SAR_NOTINITIALIZEERR. A length query or a short buffer leaves the digest
// running, so the call can be repeated.
CDigest::CDigest(ITokenLink* token, uint32_t algId)
    : token_(token), device_(token != nullptr ? token->Device() : nullptr), algId_(algId) {
  (void)device_;
}

CDigest::~CDigest() {
  crypto::SecureWipe(&sha1_, sizeof sha1_);
  crypto::SecureWipe(sha256_.state, sizeof sha256_.state);
  crypto::SecureWipe(sha256_.buffer, sizeof sha256_.buffer);
  crypto::SecureWipe(&sm3_, sizeof sm3_);
}

bool CDigest::IsKnownAlgorithm(uint32_t algId) { return algId == SGD_SM3 || algId == SGD_SHA1 || algId == SGD_SHA256; }

// An id other than SHA-1 counts as a 32-byte digest, so unknown ids have to be screened with
// IsKnownAlgorithm first.
uint32_t CDigest::LengthOf(uint32_t algId) { return algId == SGD_SHA1 ? 20 : 32; }

void CDigest::Absorb(const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  if (algId_ == SGD_SM3)
    sm3_.Update(data, length);
  else if (algId_ == SGD_SHA1)
    sha1_.Update(data, length);
  else
    sha256_.Update(data, length);
}

void CDigest::Finish(uint8_t* out) {
  if (algId_ == SGD_SM3) {
    uint32_t len = 32;
    sm3_.Final(out, &len);
  } else if (algId_ == SGD_SHA1) {
    sha1_.Final(out);
  } else {
    sha256_.Final(out);
  }
}

// `write` turns true only when the buffer has room; SAR_OK with `write` false means a length
// query, and nothing may be absorbed yet.
uint32_t CDigest::CheckOutput(uint8_t* out, uint32_t* outLen, bool& write) {
  write = false;
  if (outLen == nullptr) {
    active_ = false;
    return SAR_INVALIDPARAMERR;
  }
  const uint32_t need = LengthOf(algId_);
  // A null output asks for the length and a short one is refused; the digest stays usable.
  uint32_t rv = SAR_OK;
  if (!OutputRoom(out, outLen, need, rv)) return rv;
  *outLen = need;
  write = true;
  return SAR_OK;
}

uint32_t CDigest::Digest(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen) {
  if (!active_) return SAR_NOTINITIALIZEERR;
  if (updated_) return SAR_NOTSUPPORTYETERR;
  if (data == nullptr && length != 0) {
    active_ = false;
    return SAR_INVALIDPARAMERR;
  }
  bool write = false;
  const uint32_t rv = CheckOutput(out, outLen, write);
  if (!write) return rv;
  Absorb(data, length);
  Finish(out);
  active_ = false;
  return SAR_OK;
}

uint32_t CDigest::DigestUpdate(const uint8_t* data, uint32_t length) {
  if (!active_) return SAR_NOTINITIALIZEERR;
  if (data == nullptr && length != 0) {
    active_ = false;
    return SAR_INVALIDPARAMERR;
  }
  // Set even for an empty update, so a later one-shot Digest is refused.
  updated_ = true;
  Absorb(data, length);
  return SAR_OK;
}

uint32_t CDigest::DigestFinal(uint8_t* out, uint32_t* outLen) {
  if (!active_) return SAR_NOTINITIALIZEERR;
  bool write = false;
  const uint32_t rv = CheckOutput(out, outLen, write);
  if (!write) return rv;
  Finish(out);
  active_ = false;
  return SAR_OK;
}

uint32_t CDigest::AbsorbPrefix(const uint8_t* data, uint32_t length) {
  if (!active_) return SAR_NOTINITIALIZEERR;
  if (data == nullptr || algId_ != SGD_SM3) {
    active_ = false;
    return SAR_INVALIDPARAMERR;
  }
  // updated_ stays false here, so a one-shot Digest may still follow the prefix.
  sm3_.Update(data, length);
  return SAR_OK;
}

}  // namespace korvex
