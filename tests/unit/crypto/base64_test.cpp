// Base64: RFC 4648 vectors, the buffer protocol, and the strict decoder's refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/base64.h"
#include "crypto_test_util.h"

namespace korvex::crypto::test {
namespace {

// Lets string literals be passed where the interface takes bytes. Nothing is copied, and the
// terminating zero is not counted unless the caller's length includes it.
const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) {
    const auto n = static_cast<uint32_t>(std::strlen(in));
    EXPECT_EQ(Base64Encode(U(in), static_cast<int32_t>(n)), out);
    EXPECT_EQ(Base64EncodeToString(U(in), &n), out);
    // Old content shows that the encoder replaces the string and does not append; for the empty
    // vector the result must be empty, not "junk".
    std::string s = "junk";
    EXPECT_EQ(Base64EncodeInto(U(in), &n, &s), 1);
    EXPECT_EQ(s, out);
    std::vector<uint8_t> back;
    EXPECT_EQ(Base64Decode(out, back), 1) << out;
    EXPECT_EQ(std::string(back.begin(), back.end()), in);
  }
}

TEST(Base64, AllByteValuesAndLengthsRoundTripAndMatchOpenSsl) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(11);
  for (uint32_t n = 0; n < 300; ++n) {
    const Bytes data = RandomBytes(rng, n);
    const std::string text = Base64Encode(data.data(), static_cast<int32_t>(n));
    // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 = 2
    // groups, so 8 characters.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    // EVP_EncodeBlock also writes a terminating zero that its return value does not count, hence
    // the extra byte here and the resize after the call.
    std::string oracle(4 * ((n + 2) / 3) + 1, '\0');
    const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(oracle.data()), data.data(), static_cast<int>(n));
    oracle.resize(static_cast<size_t>(w));
    ASSERT_EQ(text, oracle) << n;
    std::vector<uint8_t> back;
    ASSERT_EQ(Base64Decode(text, back), 1);
    ASSERT_EQ(back, data);
  }
}

TEST(Base64, EncodeToBufferProtocol) {
  char buf[8];
  // The filler makes it visible whether a refused call wrote to the buffer.
  std::memset(buf, 'x', sizeof buf);
  const uint32_t zero = 0;
  uint32_t cap = 0;
  // Even empty input needs one byte for the terminator. A refusal for lack of room stores the
  // needed size including the terminator, while success stores the text length without it, so the
  // capacity goes from 0 to 1 and back to 0.
  EXPECT_EQ(Base64EncodeToBuffer(U(""), &zero, buf, &cap), 0);
  EXPECT_EQ(cap, 1u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(Base64EncodeToBuffer(U(""), &zero, buf, &cap), 1);
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(buf[0], '\0');
  const uint32_t four = 4;
  // Four bytes encode to 8 characters, so a buffer of 8 is one short of holding the terminator as
  // well.
  cap = 8;
  EXPECT_EQ(Base64EncodeToBuffer(U("abcd"), &four, buf, &cap), 0);
  EXPECT_EQ(cap, 9u);
  // The capacity is now 9 from the call before, enough for this text, so the null pointer is what
  // gets refused here and in the next call.
  EXPECT_EQ(Base64EncodeToBuffer(nullptr, &four, buf, &cap), 0);
  EXPECT_EQ(Base64EncodeToBuffer(U("abcd"), &four, nullptr, &cap), 0);

  // 3000 bytes: one line of 4000 characters; 4001 bytes of room needed.
  const Bytes big(3000, 0xA5);
  const uint32_t n = 3000;
  std::vector<char> out(4001);
  cap = 4000;
  EXPECT_EQ(Base64EncodeToBuffer(big.data(), &n, out.data(), &cap), 0);
  EXPECT_EQ(cap, 4001u);
  // Reuses the 4001 that the refused call stored, the usual ask-then-retry sequence.
  EXPECT_EQ(Base64EncodeToBuffer(big.data(), &n, out.data(), &cap), 1);
  EXPECT_EQ(cap, 4000u);
  EXPECT_EQ(std::strlen(out.data()), 4000u);
  EXPECT_EQ(std::string(out.data()).find_first_of("\r\n "), std::string::npos);
}

TEST(Base64, EncodeRefusesBadArguments) {
  // An empty string is also the encoding of empty input, so this form cannot tell a caller which
  // of the two happened; Base64EncodeInto reports it by its return value.
  EXPECT_EQ(Base64Encode(U("abc"), -1), "");
  EXPECT_EQ(Base64Encode(nullptr, 3), "");
  std::string s = "old";
  const uint32_t three = 3;
  EXPECT_EQ(Base64EncodeInto(nullptr, &three, &s), 0);
  EXPECT_EQ(Base64EncodeInto(U("abc"), nullptr, &s), 0);
}

TEST(Base64, StrictDecoderRefusesMalformedText) {
  // The non-zero-bits cases differ from valid text by one character. In "Zg==" the g is 32, binary
  // 100000, and its four unused low bits are zero; h is 33 and sets one of them. In "Zm9=" the 9
  // is 61, binary 111101, whose two unused bits are not zero, while the 8 in "Zm8=" is 60.
  const char* bad[] = {
      "Zg",        // truncated group
      "Zg=",       // truncated padding
      "Zm9vY",     // length not a multiple of 4
      "Zh==",      // non-zero bits below the byte
      "Zm9=",      // non-zero bits below the two bytes
      "Z===",      // three padding characters
      "====",      // padding only
      "Zg==Zg==",  // padding inside the text
      "Z=g=",      // padding before data
      "Zm=v",      // padding then data
      "Zm9v\n",    // line break
      "Zm9 v",     // space
      " Zm9v",     // leading space
      "Zm9v\r\nYmFy",
      "Zm-v",  // URL-safe alphabet is not ours
      "Zm_v",
      "Zm9\x80",  // high bytes
      "Zm9v\0\0\0\0",
  };
  for (const char* b : bad) {
    std::string text(b);
    // Building the string from a pointer stops at the first zero, so the last entry arrives as
    // "Zm9v". Appending four zeros gives 8 characters, a multiple of 4, so the length alone cannot
    // cause the refusal.
    if (text == "Zm9v") text.append(4, '\0');  // the embedded zero case
    // Old content shows that a refused decode empties the output vector.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(Base64Decode(text, out), 0) << "accepted: " << text;
    EXPECT_TRUE(out.empty());
    uint8_t buf[16];
    uint32_t cap = sizeof buf;
    EXPECT_EQ(Base64Decode(text.data(), static_cast<uint32_t>(text.size()), buf, &cap), 0);
    EXPECT_EQ(cap, sizeof buf) << "a malformed text leaves the capacity alone";
  }
}

TEST(Base64, DecodeCapacityProtocol) {
  uint8_t buf[6];
  // The text decodes to 6 bytes. With too little room the needed size is stored, unlike malformed
  // text, so a caller can tell whether a retry makes sense.
  uint32_t cap = 5;
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, buf, &cap), 0);
  EXPECT_EQ(cap, 6u);
  cap = 0;
  // A null buffer with zero capacity serves as a size query; the 6 it stores is what the next call
  // runs with.
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, nullptr, &cap), 0);
  EXPECT_EQ(cap, 6u);
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, buf, &cap), 1);
  EXPECT_EQ(std::string(buf, buf + 6), "foobar");
  cap = 6;
  // Empty text is valid and decodes to zero bytes, so this is a success and not a refusal.
  EXPECT_EQ(Base64Decode("", 0, buf, &cap), 1);
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(Base64Decode("Zm9v", 4, buf, nullptr), 0);
  cap = 6;
  EXPECT_EQ(Base64Decode(nullptr, 4, buf, &cap), 0);
}

}  // namespace
}  // namespace korvex::crypto::test
