// Padding, wrapped records and the 4-byte MAC, checked against constructions rebuilt with
// OpenSSL's SM4.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/protect.h"
#include "crypto/secure.h"
#include "crypto_test_util.h"

namespace korvex::crypto::test {
namespace {

// The MAC as the key computes it, from OpenSSL's CBC: last block of CBC(data || 80 00..00).
Bytes OracleMac(const Bytes& key, const Bytes& challenge, const Bytes& data) {
  // The MAC covers whole blocks only, so the callers pass data of 0, 16, 32 bytes and so on. The
  // marker and 15 zeros then form exactly one more block, even when the data is empty.
  Bytes padded = data;
  padded.push_back(0x80);
  padded.resize(padded.size() + 15, 0);
  const Bytes c = OpenSslSm4("SM4-CBC", true, key, challenge, padded);
  // The MAC is the first four bytes of the last cipher block, not its last four. That block
  // depends on the whole chain before it.
  return Bytes(c.end() - 16, c.end() - 12);
}

// Padding always adds at least the 0x80 byte, so the padded length is the next multiple of 16
// above n: 15 gives 16, but 16 gives 32.
TEST(Pad80, LengthsAndBytes) {
  struct Case {
    uint32_t n, padded;
  };
  for (Case c : {Case{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}}) {
    EXPECT_EQ(Pad80Length(c.n), c.padded);
    // The 0xEE fill lies outside the padding's own values, so a missing zero or a write past the
    // padded length shows up. The largest case pads to 48, which leaves room to look at the byte
    // after it.
    Bytes data(c.n, 0x11), out(64, 0xEE);
    uint32_t cap = 64;
    ASSERT_EQ(Pad80(data.data(), c.n, out.data(), &cap), 1);
    EXPECT_EQ(cap, c.padded);
    EXPECT_EQ(out[c.n], 0x80);
    for (uint32_t i = c.n + 1; i < c.padded; ++i) EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[c.padded], 0xEE) << "wrote past the padded length";
  }
  uint8_t small[16];
  uint32_t cap = 16;
  uint8_t data[16] = {};
  // Sixteen data bytes need 32, so a 16-byte buffer is refused and the capacity comes back as the
  // size needed.
  EXPECT_EQ(Pad80(data, 16, small, &cap), 0);
  EXPECT_EQ(cap, 32u);
}

// Rebuilds the record by hand as a two-byte length, the data, 0x80 and zeros, encrypts it with
// OpenSSL's ECB and expects the same bytes. Unwrapping must then return the data and its exact
// length.
TEST(WrapRecord, LayoutMatchesTheKeysForm) {
  std::mt19937 rng(3);
  const Bytes key = RandomBytes(rng, 16);
  // 14 data bytes fill the first block with the length: a whole padding block follows.
  // A 16-byte key: length 0x0010, the key, 0x80 and 13 zeros.
  for (uint32_t n : {14u, 16u, 0u, 1u, 30u, 100u}) {
    const Bytes data = RandomBytes(rng, n);
    // The length is stored high byte first: 100 becomes 00 64.
    Bytes expected = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.push_back(0x80);
    while (expected.size() % 16 != 0) expected.push_back(0);
    // Both sizes end at two blocks: 2 + 14 + 1 is 17 and 2 + 16 + 1 is 19, each rounded up to 32.
    if (n == 14 || n == 16) {
      EXPECT_EQ(expected.size(), 32u);
    }
    EXPECT_EQ(WrappedRecordLength(n), expected.size());

    Bytes out(expected.size());
    uint32_t cap = static_cast<uint32_t>(out.size());
    ASSERT_EQ(Sm4WrapRecord(key.data(), data.data(), n, out.data(), &cap), 1);
    EXPECT_EQ(cap, expected.size());
    EXPECT_EQ(out, OpenSslSm4("SM4-ECB", true, key, {}, expected)) << n;

    // The extra byte keeps the buffer non-empty when n is 0. It also shows that the call replaces
    // the capacity by the data length.
    Bytes back(n + 1);
    uint32_t backCap = static_cast<uint32_t>(back.size());
    ASSERT_EQ(Sm4UnwrapRecord(key.data(), out.data(), cap, back.data(), &backCap), 1);
    EXPECT_EQ(backCap, n);
    back.resize(n);
    EXPECT_EQ(back, data);
  }
}

TEST(WrapRecord, InPlaceAndCapacity) {
  std::mt19937 rng(4);
  const Bytes key = RandomBytes(rng, 16), data = RandomBytes(rng, 20);
  Bytes buf(32);
  std::memcpy(buf.data(), data.data(), 20);
  uint32_t cap = 31;
  // The record needs 2 + 20 + 1 bytes rounded up to 32, so 31 is one too few. The refusal must
  // leave the buffer alone, because the next call wraps the same 20 bytes and relies on the
  // capacity this one reported.
  EXPECT_EQ(Sm4WrapRecord(key.data(), buf.data(), 20, buf.data(), &cap), 0);
  EXPECT_EQ(cap, 32u);
  ASSERT_EQ(Sm4WrapRecord(key.data(), buf.data(), 20, buf.data(), &cap), 1);
  uint32_t outCap = 32;
  ASSERT_EQ(Sm4UnwrapRecord(key.data(), buf.data(), 32, buf.data(), &outCap), 1);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), data);
  cap = 64;
  Bytes big(65536);
  EXPECT_EQ(Sm4WrapRecord(key.data(), big.data(), 65536, big.data(), &cap), 0) << "length field is 2 bytes";
}

TEST(UnwrapRecord, RefusesMalformedRecords) {
  std::mt19937 rng(5);
  const Bytes key = RandomBytes(rng, 16);
  // A length field that reaches past the record must not make us read or copy beyond it.
  Bytes plain(32, 0);
  plain[0] = 0x00;
  plain[1] = 31;  // 31 + 2 > 32
  const Bytes record = OpenSslSm4("SM4-ECB", true, key, {}, plain);
  Bytes out(256, 0xEE);
  uint32_t cap = 256;
  // A refused record leaves both the capacity and the output as they were.
  EXPECT_EQ(Sm4UnwrapRecord(key.data(), record.data(), 32, out.data(), &cap), 0);
  EXPECT_EQ(cap, 256u);
  EXPECT_EQ(out[0], 0xEE);
  // Lengths that are not whole blocks.
  for (uint32_t len : {0u, 15u, 17u}) EXPECT_EQ(Sm4UnwrapRecord(key.data(), record.data(), len, out.data(), &cap), 0);
  // Exactly fitting length field (30 + 2 = 32) is accepted; too small a buffer reports the size.
  plain[1] = 30;
  // The 30 zero bytes fill the record to its end, so there is no 0x80 in it. Unwrapping goes by
  // the length field and does not ask for the marker.
  const Bytes ok = OpenSslSm4("SM4-ECB", true, key, {}, plain);
  cap = 29;
  EXPECT_EQ(Sm4UnwrapRecord(key.data(), ok.data(), 32, out.data(), &cap), 0);
  EXPECT_EQ(cap, 30u);
  EXPECT_EQ(Sm4UnwrapRecord(key.data(), ok.data(), 32, out.data(), &cap), 1);
}

TEST(CbcMac, MatchesOracleWholeAndInPieces) {
  std::mt19937 rng(6);
  for (uint32_t len : {0u, 16u, 32u, 48u, 160u}) {
    const Bytes key = RandomBytes(rng, 16), challenge = RandomBytes(rng, 16), data = RandomBytes(rng, len);
    const Bytes expected = OracleMac(key, challenge, data);
    uint8_t mac[4];
    ASSERT_EQ(Sm4Mac4(key.data(), challenge.data(), data.data(), len, mac), 1);
    EXPECT_EQ(ToHex(mac, 4), ToHex(expected)) << len;
    // A protected command: command block first, then the ciphertext, continuing the chain.
    if (len >= 16) {
      CSm4CbcMac m(key.data(), challenge.data());
      ASSERT_EQ(m.Update(data.data(), 16), 1);
      // With a 16-byte message this second piece is empty, and an empty update must still succeed.
      ASSERT_EQ(m.Update(data.data() + 16, len - 16), 1);
      uint8_t mac2[4];
      ASSERT_EQ(m.Final(mac2), 1);
      EXPECT_EQ(ToHex(mac2, 4), ToHex(expected));
      // Final ends the object's use: a second Final and a later Update both return 0.
      EXPECT_EQ(m.Final(mac2), 0);
      EXPECT_EQ(m.Update(data.data(), 16), 0);
    }
    EXPECT_EQ(Sm4Mac4Verify(key.data(), challenge.data(), data.data(), len, expected.data()), 1);
    Bytes wrong = expected;
    // The change is one bit in the last byte, so a comparison that stopped early would miss it.
    wrong[3] ^= 1;
    EXPECT_EQ(Sm4Mac4Verify(key.data(), challenge.data(), data.data(), len, wrong.data()), 0);
  }
  uint8_t mac[4], data[20] = {};
  const Bytes key(16, 1), challenge(16, 2);
  EXPECT_EQ(Sm4Mac4(key.data(), challenge.data(), data, 20, mac), 0) << "not whole blocks";
}

TEST(Secure, ConstantTimeEqualAndWipe) {
  const uint8_t a[5] = {1, 2, 3, 4, 5};
  uint8_t b[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(ConstantTimeEqual(a, b, 5), 1);
  EXPECT_EQ(ConstantTimeEqual(a, b, 0), 1);
  for (int i = 0; i < 5; ++i) {
    // Low bit, high bit and the whole byte are changed in turn at each position. Flipping back
    // afterwards keeps the two arrays different in one byte at a time.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      b[i] ^= flip;
      EXPECT_EQ(ConstantTimeEqual(a, b, 5), 0);
      b[i] ^= flip;
    }
  }
  SecureWipe(b, 5);
  for (uint8_t x : b) EXPECT_EQ(x, 0);
}

}  // namespace
}  // namespace korvex::crypto::test
