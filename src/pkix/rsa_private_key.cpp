// PKCS#1 RSAPrivateKey reader. The numbers are copied straight from the caller's buffer into
// the record; nothing else holds them.
#include "pkix/rsa_private_key.h"

#include <cstring>

#include "crypto/secure.h"
#include "pkix/der.h"

namespace korvex::pkix {
namespace {

// Reads the RSAPrivateKey SEQUENCE in one forward pass: a version, the modulus, then seven more
// numbers in fixed order. Parse holds a position and a remaining count that NextInteger moves past
// each number, and the digits land right-aligned in the record. ParseRsaPrivateKey wipes the
// record before parsing and again on failure, so no part of a key is left behind.
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagSequence = 0x30;

// The next INTEGER of the content at `p` (`left` bytes), its sign byte dropped.
bool NextInteger(const uint8_t*& p, uint32_t& left, const uint8_t*& num, uint32_t& numLen) {
  uint32_t headerLen = 0, contentLen = 0;
  // DerReadHeader does not check the content length, so it is compared here. The subtraction
  // cannot wrap, because an accepted header fits in left.
  if (left == 0 || p[0] != kTagInteger || !DerReadHeader(p, left, &headerLen, &contentLen) ||
      contentLen > left - headerLen || contentLen == 0) {
    return false;
  }
  num = p + headerLen;
  numLen = contentLen;
  // A 2,048-bit modulus usually comes as 257 bytes with 00 in front and becomes 256, which fits
  // its field. A lone 00 is kept.
  if (numLen > 1 && num[0] == 0) {
    ++num;
    --numLen;
  }
  p += headerLen + contentLen;
  left -= headerLen + contentLen;
  return true;
}

bool NextIntoField(const uint8_t*& p, uint32_t& left, uint8_t* field, uint32_t fieldLen) {
  const uint8_t* num = nullptr;
  uint32_t numLen = 0;
  if (!NextInteger(p, left, num, numLen) || numLen > fieldLen) return false;
  // Only the tail is written; the zeros in front come from the earlier wipe. The exponent 01 00 01
  // lands in bytes 253 to 255.
  std::memcpy(field + (fieldLen - numLen), num, numLen);
  return true;
}

bool Parse(const uint8_t* der, uint32_t derLen, RsaPrivateKeyRecord& key) {
  if (der == nullptr || derLen > kDerMaxObject) return false;
  uint32_t headerLen = 0, contentLen = 0;
  if (derLen == 0 || der[0] != kTagSequence || !DerReadHeader(der, derLen, &headerLen, &contentLen) ||
      contentLen > derLen - headerLen) {
    return false;
  }
  const uint8_t* p = der + headerLen;
  uint32_t left = contentLen;
  const uint8_t* num = nullptr;
  uint32_t numLen = 0;
  if (!NextInteger(p, left, num, numLen)) return false;  // version: any value
  if (!NextInteger(p, left, num, numLen) || numLen > sizeof key.modulus) return false;
  // Derived from the byte count, not the top set bit: 256 bytes give 2048.
  key.bits = static_cast<uint16_t>(8 * numLen);
  std::memcpy(key.modulus + (sizeof key.modulus - numLen), num, numLen);
  // The && chain fixes the reading order. left == 0 refuses anything after the coefficient, such
  // as the extra primes of a multi-prime key.
  return NextIntoField(p, left, key.publicExponent, sizeof key.publicExponent) &&
         NextIntoField(p, left, key.privateExponent, sizeof key.privateExponent) &&
         NextIntoField(p, left, key.prime1, sizeof key.prime1) &&
         NextIntoField(p, left, key.prime2, sizeof key.prime2) &&
         NextIntoField(p, left, key.exponent1, sizeof key.exponent1) &&
         NextIntoField(p, left, key.exponent2, sizeof key.exponent2) &&
         NextIntoField(p, left, key.coefficient, sizeof key.coefficient) && left == 0;
}

}  // namespace

int ParseRsaPrivateKey(const uint8_t* der, uint32_t derLen, RsaPrivateKeyRecord* key) {
  if (key == nullptr) return 0;
  crypto::SecureWipe(key, sizeof *key);
  if (Parse(der, derLen, *key)) return 1;
  crypto::SecureWipe(key, sizeof *key);
  return 0;
}

}  // namespace korvex::pkix
