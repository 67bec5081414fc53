// The public modular exponentiation: textbook values, OpenSSL's BN_mod_exp on random operands of
// every limb alignment up to 4,096 bits, and the refused operands.
#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <random>

#include "crypto/modexp.h"
#include "crypto_test_util.h"

namespace korvex::crypto::test {
namespace {

// Writes v big-endian at the end of a length-byte buffer: Padded(3233, 2) is 0C A1. The i < 8 test
// matters because shifting a 64-bit value by 64 or more is undefined; the bytes further left are
// zero instead. A length too small for v drops its high bytes silently.
Bytes Padded(uint64_t v, size_t length) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[length - 1 - i] = static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0);
  return b;
}

// Published small values: Menezes' 4^13 mod 497, the RSA example n = 61 * 53 both ways, Fermat.
TEST(ModExp, SmallTable) {
  struct Case {
    uint64_t base, modulus;
    uint32_t exponent;
    uint64_t expected;
    size_t length;
  } cases[] = {
      {4, 497, 13, 445, 2},
      {65, 3233, 17, 2790, 2},
      {2790, 3233, 2753, 65, 2},
      {2790, 3233, 2753, 65, 9},  // leading zero bytes change nothing
      {5, 4294967291u, 4294967290u, 1, 4},
      {0, 3233, 17, 0, 2},
      {1, 3, 0xFFFFFFFFu, 1, 1},
      {12345, 4294967311ull, 1, 12345, 5},  // e = 1 is the identity
  };
  for (const Case& c : cases) {
    const Bytes n = Padded(c.modulus, c.length), in = Padded(c.base, c.length);
    // The 0xEE fill makes a call that reports kOk without writing its result fail the comparison.
    Bytes out(c.length, 0xEE);
    ASSERT_EQ(ModExpPublic(n.data(), c.length, c.exponent, in.data(), out.data()), ModExpResult::kOk) << c.modulus;
    EXPECT_EQ(out, Padded(c.expected, c.length)) << c.base << "^" << c.exponent << " mod " << c.modulus;
  }
}

TEST(ModExp, MatchesOpenSsl) {
  // The fixed seed gives the same operands on every run. Exponents and operands are drawn from one
  // sequence, so adding a length or an exponent changes the operands of all cases after it.
  std::mt19937 rng(25);
  BN_CTX* ctx = BN_CTX_new();
  for (size_t length : {1u, 3u, 5u, 64u, 127u, 128u, 129u, 255u, 256u, 257u, 511u, 512u}) {
    for (uint32_t e : {3u, 65537u, 0x80000001u, static_cast<uint32_t>(rng())}) {
      Bytes n = RandomBytes(rng, length), in = RandomBytes(rng, length);
      // With the top bit of n set and the top bit of the input cleared, the input is below the
      // modulus at any length; the low bit makes n odd. Without these, random operands would run
      // into the refusals tested below.
      n[0] |= 0x80;
      n[length - 1] |= 1;
      if (length == 1) n[0] |= 0x03;
      in[0] &= 0x7F;  // below the modulus
      Bytes ours(length);
      ASSERT_EQ(ModExpPublic(n.data(), length, e, in.data(), ours.data()), ModExpResult::kOk) << length;
      BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(length), nullptr),
             *bx = BN_bin2bn(in.data(), static_cast<int>(length), nullptr), *be = BN_new(), *br = BN_new();
      BN_set_word(be, e);
      ASSERT_EQ(BN_mod_exp(br, bx, be, bn, ctx), 1);
      Bytes theirs(length);
      // Pads with leading zeros to the full length, as ModExpPublic does. A plain conversion would
      // drop them, and a small result would then differ in size.
      BN_bn2binpad(br, theirs.data(), static_cast<int>(length));
      EXPECT_EQ(ToHex(ours), ToHex(theirs)) << "length " << length << " e " << e;
      BN_free(bn);
      BN_free(bx);
      BN_free(be);
      BN_free(br);
    }
  }
  BN_CTX_free(ctx);
}

// The output may be the input's buffer.
TEST(ModExp, InPlace) {
  Bytes n = Padded(3233, 2), x = Padded(65, 2);
  ASSERT_EQ(ModExpPublic(n.data(), 2, 17, x.data(), x.data()), ModExpResult::kOk);
  EXPECT_EQ(x, Padded(2790, 2));
}

TEST(ModExp, Refused) {
  // Odd, so only its length is wrong with it as a modulus. The input equals it too, so this case
  // also requires the length to be judged before the input's size.
  const Bytes big(kModExpMaxBytes + 1, 0xFF);
  Bytes out(kModExpMaxBytes + 1, 0xEE);
  const Bytes untouched = out;
  struct Case {
    Bytes modulus;
    uint32_t exponent;
    Bytes input;
    ModExpResult expected;
  } cases[] = {
      {Padded(3234, 2), 17, Padded(65, 2), ModExpResult::kBadModulus},     // even
      {Padded(0, 4), 17, Padded(0, 4), ModExpResult::kBadModulus},         // zero
      {Padded(1, 4), 17, Padded(0, 4), ModExpResult::kBadModulus},         // one
      {Padded(3233, 2), 0, Padded(65, 2), ModExpResult::kBadExponent},     // zero exponent
      {Padded(3233, 2), 17, Padded(3233, 2), ModExpResult::kInputTooBig},  // equal to the modulus
      {Padded(3233, 2), 17, Padded(0xFFFF, 2), ModExpResult::kInputTooBig},
      {Bytes(1, 3), 17, Bytes(1, 0), ModExpResult::kOk},
      {big, 3, big, ModExpResult::kBadLength},
  };
  for (const Case& c : cases) {
    const ModExpResult r = ModExpPublic(c.modulus.data(), c.modulus.size(), c.exponent, c.input.data(), out.data());
    EXPECT_EQ(r, c.expected) << ToHex(c.modulus);
    // A refused call must not write even one byte of the output.
    if (r != ModExpResult::kOk) {
      EXPECT_EQ(out, untouched);
    }
    // The kOk case writes its result here, so the pattern is restored before the next case
    // compares against it.
    out = untouched;
  }
  EXPECT_EQ(ModExpPublic(big.data(), 0, 3, big.data(), out.data()), ModExpResult::kBadLength);
}

}  // namespace
}  // namespace korvex::crypto::test
