// PKCS#1 v1.5 DigestInfo prefixes (RFC 8017, section 9.2, note 1) and block type 1 padding.
#include "pkix/pkcs1.h"

#include <cstring>

namespace korvex::pkix {
namespace {

// Builds the two byte layouts that come before a raw RSA private-key operation: a digest behind
// its DER prefix, and data padded to the block length. Each prefix table ends with an OCTET STRING
// header whose last byte is the digest size, so the digest bytes follow it directly. The two
// functions share no state; the output of the first can be the data of the second.
constexpr uint8_t kMd2[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kMd4[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha384[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t kSha512[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// An unknown selector is not an error here: it gives a null prefix of length 0, which
// Pkcs1DigestInfo turns into the bare digest.
void PrefixOf(uint32_t hashAlg, const uint8_t*& prefix, uint32_t& len) {
  prefix = nullptr;
  len = 0;
  switch (hashAlg) {
    case kPkcs1Md2:
      prefix = kMd2;
      len = sizeof kMd2;
      break;
    case kPkcs1Md4:
      prefix = kMd4;
      len = sizeof kMd4;
      break;
    case kPkcs1Md5:
      prefix = kMd5;
      len = sizeof kMd5;
      break;
    case kPkcs1Sha1:
      prefix = kSha1;
      len = sizeof kSha1;
      break;
    case kPkcs1Sha256:
      prefix = kSha256;
      len = sizeof kSha256;
      break;
    case kPkcs1Sha384:
      prefix = kSha384;
      len = sizeof kSha384;
      break;
    case kPkcs1Sha512:
      prefix = kSha512;
      len = sizeof kSha512;
      break;
    default:
      break;
  }
}

}  // namespace

int Pkcs1DigestInfo(uint32_t hashAlg, const uint8_t* digest, uint32_t digestLen, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) return 0;
  uint32_t cap = *outLen;
  *outLen = 0;
  if (digest == nullptr || out == nullptr) return 0;
  const uint8_t* prefix = nullptr;
  uint32_t prefixLen = 0;
  PrefixOf(hashAlg, prefix, prefixLen);
  // Compared in two steps because prefixLen + digestLen could wrap. With SHA-256, 19 prefix bytes
  // and a 32-byte digest need a capacity of 51.
  if (digestLen > cap || prefixLen > cap - digestLen) return 0;
  if (prefixLen != 0) std::memcpy(out, prefix, prefixLen);
  std::memmove(out + prefixLen, digest, digestLen);
  *outLen = prefixLen + digestLen;
  return 1;
}

int Pkcs1PadType1(const uint8_t* data, uint32_t dataLen, uint32_t blockType, uint32_t k, uint8_t* out) {
  if (blockType != 1 || out == nullptr || (data == nullptr && dataLen != 0)) return 0;
  // The first test keeps k - dataLen from wrapping. The 11 is the three fixed bytes plus at least
  // eight of FF; for k = 256 and 51 data bytes, fill is 202.
  if (dataLen > k || k - dataLen < 11) return 0;
  uint32_t fill = k - dataLen - 3;
  // memmove first: the data may already sit at the end of the caller's block.
  if (dataLen != 0) std::memmove(out + (k - dataLen), data, dataLen);
  out[0] = 0x00;
  out[1] = 0x01;
  std::memset(out + 2, 0xFF, fill);
  out[2 + fill] = 0x00;
  return 1;
}

}  // namespace korvex::pkix
