// Montgomery exponentiation over 32-bit limbs, little-endian limb order, fixed-size arrays sized
// for the largest modulus so nothing is allocated.
#include "crypto/modexp.h"

#include <cstring>

#include "crypto/secure.h"

namespace korvex::crypto {
namespace {

constexpr size_t kMaxLimbs = kModExpMaxBytes / 4;
using Limbs = uint32_t[kMaxLimbs];

// Big-endian bytes into `limbs` little-endian limbs (the number's high limbs zero-padded).
void Load(const uint8_t* bytes, size_t length, uint32_t* limbs, size_t count) {
  std::memset(limbs, 0, count * sizeof(uint32_t));
  for (size_t i = 0; i < length; ++i) {
    const size_t bit = 8 * (length - 1 - i);
    limbs[bit / 32] |= static_cast<uint32_t>(bytes[i]) << (bit % 32);
  }
}

void Store(const uint32_t* limbs, uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const size_t bit = 8 * (length - 1 - i);
    bytes[i] = static_cast<uint8_t>(limbs[bit / 32] >> (bit % 32));
  }
}

// a >= b, both of `count` limbs.
bool AtLeast(const uint32_t* a, const uint32_t* b, size_t count) {
  for (size_t i = count; i-- > 0;)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

// a -= b; returns the borrow.
uint32_t Subtract(uint32_t* a, const uint32_t* b, size_t count) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t d = static_cast<uint64_t>(a[i]) - b[i] - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// -n^-1 mod 2^32 for odd n, by Newton's iteration (each step doubles the correct low bits).
uint32_t NegInverse(uint32_t n) {
  uint32_t x = n;  // correct to 3 bits for odd n
  for (int i = 0; i < 5; ++i) x *= 2 - n * x;
  return 0u - x;
}

class Montgomery {
 public:
  Montgomery(const uint32_t* n, size_t count) : n_(n), count_(count), n0_(NegInverse(n[0])) {}

  // r = a * b * 2^(-32 count) mod n, with a, b < n; r may alias a or b.
  void Multiply(const uint32_t* a, const uint32_t* b, uint32_t* r) const {
    uint32_t t[kMaxLimbs + 2] = {};
    for (size_t i = 0; i < count_; ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < count_; ++j) {
        const uint64_t s = t[j] + static_cast<uint64_t>(a[j]) * b[i] + carry;
        t[j] = static_cast<uint32_t>(s);
        carry = s >> 32;
      }
      uint64_t s = static_cast<uint64_t>(t[count_]) + carry;
      t[count_] = static_cast<uint32_t>(s);
      t[count_ + 1] = static_cast<uint32_t>(s >> 32);
      const uint32_t m = t[0] * n0_;
      carry = (static_cast<uint64_t>(t[0]) + static_cast<uint64_t>(m) * n_[0]) >> 32;
      for (size_t j = 1; j < count_; ++j) {
        s = t[j] + static_cast<uint64_t>(m) * n_[j] + carry;
        t[j - 1] = static_cast<uint32_t>(s);
        carry = s >> 32;
      }
      s = static_cast<uint64_t>(t[count_]) + carry;
      t[count_ - 1] = static_cast<uint32_t>(s);
      t[count_] = t[count_ + 1] + static_cast<uint32_t>(s >> 32);
      t[count_ + 1] = 0;
    }
    // t < 2n here: one conditional subtraction brings it below n.
    if (t[count_] != 0 || AtLeast(t, n_, count_)) Subtract(t, n_, count_);  // the borrow clears t[count_]
    std::memcpy(r, t, count_ * sizeof(uint32_t));
  }

  // 2^(64 count) mod n, by doubling 1 that many times (cheap next to the exponentiation).
  void RSquared(uint32_t* r) const {
    std::memset(r, 0, count_ * sizeof(uint32_t));
    r[0] = 1;
    for (size_t bit = 0; bit < 64 * count_; ++bit) {
      uint32_t carry = 0;
      for (size_t j = 0; j < count_; ++j) {
        const uint32_t next = r[j] >> 31;
        r[j] = (r[j] << 1) | carry;
        carry = next;
      }
      if (carry != 0 || AtLeast(r, n_, count_)) Subtract(r, n_, count_);
    }
  }

 private:
  const uint32_t* n_;
  size_t count_;
  uint32_t n0_;
};

}  // namespace

ModExpResult ModExpPublic(const uint8_t* modulus, size_t length, uint32_t exponent, const uint8_t* input,
                          uint8_t* output) {
  if (length == 0 || length > kModExpMaxBytes) return ModExpResult::kBadLength;
  if (exponent == 0) return ModExpResult::kBadExponent;
  const size_t count = (length + 3) / 4;
  Limbs n, x, acc, r2;
  Load(modulus, length, n, count);
  bool aboveTwo = n[0] > 2;
  for (size_t i = 1; i < count; ++i) aboveTwo = aboveTwo || n[i] != 0;
  if ((n[0] & 1) == 0 || !aboveTwo) return ModExpResult::kBadModulus;
  Load(input, length, x, count);
  if (AtLeast(x, n, count)) {
    SecureWipe(x, sizeof x);
    return ModExpResult::kInputTooBig;
  }

  const Montgomery mont(n, count);
  mont.RSquared(r2);
  mont.Multiply(x, r2, x);  // x in Montgomery form
  std::memcpy(acc, x, count * sizeof(uint32_t));
  int top = 31;
  while (((exponent >> top) & 1) == 0) --top;
  for (int bit = top - 1; bit >= 0; --bit) {
    mont.Multiply(acc, acc, acc);
    if ((exponent >> bit) & 1) mont.Multiply(acc, x, acc);
  }
  Limbs one = {1};
  mont.Multiply(acc, one, acc);  // out of Montgomery form
  Store(acc, output, length);
  // The key is public, but the input and result may be a caller's plaintext (raw encryption).
  SecureWipe(x, sizeof x);
  SecureWipe(acc, sizeof acc);
  return ModExpResult::kOk;
}

}  // namespace korvex::crypto
