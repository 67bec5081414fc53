// SM4: the standard's examples, the mode rules, and cross-checks against OpenSSL on every path.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/sm4.h"
#include "crypto_test_util.h"

namespace korvex::crypto::test {
namespace {

// The cipher calls take the direction by pointer, so the values need names whose address can be
// passed.
const uint32_t kEncrypt = 1, kDecrypt = 0;

// GB/T 32907 appendix A: the key is also the plaintext.
const char* kKeyHex = "0123456789abcdeffedcba9876543210";
const char* kCipherHex = "681edf34d206965e86b3e94f536e4246";
const char* kMillionHex = "595298c7c6fd271f0402f804c33d3f66";

// Runs one ECB call into a fresh buffer of the input's size. It uses EXPECT because GoogleTest's
// ASSERT macros return without a value and cannot stand in a function that returns one.
Bytes Ecb(uint32_t dir, const Bytes& key, const Bytes& in) {
  Bytes out(in.size());
  const uint32_t len = static_cast<uint32_t>(in.size());
  EXPECT_EQ(Sm4EcbCrypt(&dir, key.data(), in.data(), &len, out.data()), 1);
  return out;
}

// Runs its tests once for each SM4 path in the parameter list. The path is forced while the
// fixture is being built, before SetUp runs, and a path that could not be forced fails there
// instead of letting the test body run on another one.
class Sm4Path : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override { ASSERT_TRUE(force_.ok()); }
  ForcedImpl force_{GetParam().algorithm, GetParam().impl};
};

TEST_P(Sm4Path, StandardExample) {
  const Bytes key = FromHex(kKeyHex);
  EXPECT_EQ(ToHex(Ecb(kEncrypt, key, key)), kCipherHex);
  EXPECT_EQ(ToHex(Ecb(kDecrypt, key, FromHex(kCipherHex))), kKeyHex);
  // The same block in every position of a batch: one to four blocks (encrypted while the key
  // is expanded), whole groups and a tail.
  for (int count : {1, 2, 3, 4, 5, 17}) {
    Bytes many;
    for (int i = 0; i < count; ++i) many.insert(many.end(), key.begin(), key.end());
    const Bytes out = Ecb(kEncrypt, key, many);
    // Blocks are compared one by one, so a failure names the batch size and the position within
    // it.
    for (int i = 0; i < count; ++i) EXPECT_EQ(ToHex(out.data() + 16 * i, 16), kCipherHex) << count << "/" << i;
  }
  // CBC with a zero chaining value starts as ECB: the first block is the example's.
  Bytes chain(16, 0), cbc(32);
  const Bytes two = FromHex(std::string(kKeyHex) + kKeyHex);
  const uint32_t len = 32;
  // Only the first block can match the example. The second plaintext block is mixed with the first
  // cipher block before it is encrypted.
  ASSERT_EQ(Sm4CbcCrypt(&kEncrypt, key.data(), two.data(), &len, cbc.data(), chain.data()), 1);
  EXPECT_EQ(ToHex(cbc.data(), 16), kCipherHex);
}

// Goes through 0 to 64 blocks, with a new key, chaining value and message for each length. When
// decrypting, the random message simply serves as ciphertext, so the same input works in both
// directions.
TEST_P(Sm4Path, EcbAndCbcMatchOpenSslUpTo1KiB) {
  std::mt19937 rng(7);
  for (uint32_t len = 0; len <= 1024; len += 16) {
    const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), msg = RandomBytes(rng, len);
    for (uint32_t dir : {kEncrypt, kDecrypt}) {
      const bool enc = dir != 0;
      Bytes out(len);
      ASSERT_EQ(Sm4EcbCrypt(&dir, key.data(), msg.data(), &len, out.data()), 1);
      if (len != 0) {
        ASSERT_EQ(ToHex(out), ToHex(OpenSslSm4("SM4-ECB", enc, key, {}, msg))) << len;
      }

      Bytes chain = iv;
      ASSERT_EQ(Sm4CbcCrypt(&dir, key.data(), msg.data(), &len, out.data(), chain.data()), 1);
      // An empty message succeeds and leaves the chaining value unchanged. There is no last block
      // to compare, so the rest of the pass is skipped.
      if (len == 0) {
        EXPECT_EQ(chain, iv);
        continue;
      }
      ASSERT_EQ(ToHex(out), ToHex(OpenSslSm4("SM4-CBC", enc, key, iv, msg))) << len;
      // The chaining value ends as the last ciphertext block in both directions.
      const Bytes& cipher = enc ? out : msg;
      EXPECT_EQ(ToHex(chain), ToHex(cipher.data() + len - 16, 16));

      // In place gives the same.
      Bytes inPlace = msg;
      // The call before this one advanced the chaining value, so it has to be set back. Decrypting
      // in place is the delicate case: each ciphertext block is needed for the next plaintext
      // block, although the output overwrites it.
      chain = iv;
      ASSERT_EQ(Sm4CbcCrypt(&dir, key.data(), inPlace.data(), &len, inPlace.data(), chain.data()), 1);
      EXPECT_EQ(inPlace, out) << len;
      inPlace = msg;
      ASSERT_EQ(Sm4EcbCrypt(&dir, key.data(), inPlace.data(), &len, inPlace.data()), 1);
      EXPECT_EQ(ToHex(inPlace), ToHex(OpenSslSm4("SM4-ECB", enc, key, {}, msg)));
    }
  }
}

TEST_P(Sm4Path, LargeBuffersMatchOpenSsl) {
  std::mt19937 rng(8);
  const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16);
  // This is 4096 + 13 = 4109 blocks. The count is odd, so a path that works in groups of 2, 4, 8
  // or 16 blocks also has a tail to finish.
  const Bytes msg = RandomBytes(rng, 64 * 1024 + 16 * 13);
  const uint32_t len = static_cast<uint32_t>(msg.size());
  for (uint32_t dir : {kEncrypt, kDecrypt}) {
    Bytes out(len), chain = iv;
    ASSERT_EQ(Sm4CbcCrypt(&dir, key.data(), msg.data(), &len, out.data(), chain.data()), 1);
    EXPECT_EQ(out, OpenSslSm4("SM4-CBC", dir != 0, key, iv, msg));
    EXPECT_EQ(Ecb(dir, key, msg), OpenSslSm4("SM4-ECB", dir != 0, key, {}, msg));
  }
}

// One call over 48 bytes and three calls of 16 must give the same output and the same final
// chaining value. The caller carries the chain in its own buffer, and the cipher call updates it.
TEST_P(Sm4Path, CbcCallsContinueTheChain) {
  std::mt19937 rng(9);
  const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), msg = RandomBytes(rng, 48);
  for (uint32_t dir : {kEncrypt, kDecrypt}) {
    Bytes whole(48), pieces(48), c1 = iv, c2 = iv;
    const uint32_t all = 48, one = 16;
    ASSERT_EQ(Sm4CbcCrypt(&dir, key.data(), msg.data(), &all, whole.data(), c1.data()), 1);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Sm4CbcCrypt(&dir, key.data(), msg.data() + 16 * i, &one, pieces.data() + 16 * i, c2.data()), 1);
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(c1, c2);
  }
}

std::vector<Path> Sm4Paths() { return PathsOf(Algorithm::Sm4); }
INSTANTIATE_TEST_SUITE_P(AllPaths, Sm4Path, ::testing::ValuesIn(Sm4Paths()),
                         [](const auto& info) { return PathName(info.param); });

TEST(Sm4, MillionEncryptionsExample) {
  const Bytes key = FromHex(kKeyHex);
  uint32_t mk[4], rk[32];
  // SM4 takes its key as big-endian words, so the bytes 01 23 45 67 become 0x01234567.
  for (int i = 0; i < 4; ++i)
    mk[i] = (uint32_t{key[4 * i]} << 24) | (uint32_t{key[4 * i + 1]} << 16) | (uint32_t{key[4 * i + 2]} << 8) |
            key[4 * i + 3];
  Sm4KeySchedule(mk, rk);
  uint8_t block[16];
  std::memcpy(block, key.data(), 16);
  // Each output block is the next input, worked in place under one key schedule. The way back uses
  // the same schedule, because the decrypt function takes the round keys as they were made for
  // encryption.
  for (int i = 0; i < 1000000; ++i) Sm4EncryptBlock(rk, block, block);
  EXPECT_EQ(ToHex(block, 16), kMillionHex);
  for (int i = 0; i < 1000000; ++i) Sm4DecryptBlock(rk, block, block);
  EXPECT_EQ(ToHex(block, 16), kKeyHex);
}

TEST(Sm4, BadLengthsAndPointersWriteNothing) {
  const Bytes key = FromHex(kKeyHex);
  uint8_t in[32] = {}, out[32], iv[16], ivBefore[16];
  std::memset(iv, 0x5A, 16);
  std::memcpy(ivBefore, iv, 16);
  // 20 and 31 contain one whole block, and even that must not be processed. The length is refused
  // before output or chaining value is touched.
  for (uint32_t len : {15u, 20u, 1u, 31u}) {
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(Sm4EcbCrypt(&kEncrypt, key.data(), in, &len, out), 0);
    EXPECT_EQ(Sm4CbcCrypt(&kDecrypt, key.data(), in, &len, out, iv), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0xCC);
    EXPECT_EQ(std::memcmp(iv, ivBefore, 16), 0);
  }
  const uint32_t zero = 0, sixteen = 16;
  // Zero is a whole number of blocks, so it succeeds, unlike the lengths above.
  EXPECT_EQ(Sm4EcbCrypt(&kEncrypt, key.data(), in, &zero, out), 1);
  EXPECT_EQ(Sm4CbcCrypt(&kEncrypt, key.data(), in, &zero, out, iv), 1);
  // Direction, key, input, length and chaining value are each left null in turn, with the other
  // arguments valid, so each refusal has a single cause.
  EXPECT_EQ(Sm4EcbCrypt(nullptr, key.data(), in, &sixteen, out), 0);
  EXPECT_EQ(Sm4EcbCrypt(&kEncrypt, nullptr, in, &sixteen, out), 0);
  EXPECT_EQ(Sm4EcbCrypt(&kEncrypt, key.data(), nullptr, &sixteen, out), 0);
  EXPECT_EQ(Sm4EcbCrypt(&kEncrypt, key.data(), in, nullptr, out), 0);
  EXPECT_EQ(Sm4CbcCrypt(&kEncrypt, key.data(), in, &sixteen, out, nullptr), 0);
  // Any non-zero direction encrypts.
  const uint32_t seven = 7;
  Bytes a(16), b(16);
  ASSERT_EQ(Sm4EcbCrypt(&seven, key.data(), key.data(), &sixteen, a.data()), 1);
  EXPECT_EQ(ToHex(a), kCipherHex);
}

}  // namespace
}  // namespace korvex::crypto::test

namespace korvex::crypto::test {
namespace {

TEST(Dispatch, RefusesPathsAnAlgorithmDoesNotHave) {
  // A path is refused when it belongs to another algorithm, such as the SHA instructions for SM4.
  EXPECT_FALSE(ForceImplementation(Algorithm::Sm4, Impl::ShaNi));
  EXPECT_FALSE(ForceImplementation(Algorithm::Md5, Impl::Avx2));
  EXPECT_FALSE(ForceImplementation(Algorithm::Sha256, Impl::AesNiAvx2));
  const Impl before = ActiveImplementation(Algorithm::Sm4);
  EXPECT_EQ(ActiveImplementation(Algorithm::Sm4), before);
  for (Algorithm a : {Algorithm::Md5, Algorithm::Sha1, Algorithm::Sha256, Algorithm::Sm3, Algorithm::Sm4}) {
    EXPECT_TRUE(ForceImplementation(a, Impl::Portable));
    EXPECT_EQ(ActiveImplementation(a), Impl::Portable);
    // The portable path heads each list, and the check after the reset takes the last entry as the
    // automatic choice. The order of the list therefore carries meaning.
    EXPECT_EQ(AvailableImplementations(a).front(), Impl::Portable);
  }
  // Drops the forced choices, which would otherwise still apply to the check below and to later
  // tests in the same process.
  ResetImplementations();
  // The automatic choice is the last (fastest) path the processor has.
  EXPECT_EQ(ActiveImplementation(Algorithm::Sm4), AvailableImplementations(Algorithm::Sm4).back());
}

}  // namespace
}  // namespace korvex::crypto::test
