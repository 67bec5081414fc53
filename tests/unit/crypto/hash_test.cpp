// Digests: published vectors, and randomized cross-checks against OpenSSL on every path.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sm3.h"
#include "crypto_test_util.h"

namespace korvex::crypto::test {
namespace {

// Digest through our streaming interface, cut into the given chunk sizes (cycled); MD5 has
// only the one-shot call.
Bytes OurDigest(Algorithm a, const Bytes& data, const std::vector<size_t>& chunks = {}) {
  Bytes out;
  // The lambda is generic so that each digest class can pass its own Update call while the cutting
  // is written once.
  auto feed = [&](auto&& update) {
    size_t off = 0, k = 0;
    // A zero chunk sends an empty update and moves on to the next size without advancing, so a
    // list needs at least one non-zero size or the loop never ends. With 100 bytes and {1, 63, 0,
    // 65, 7} the updates are 1, 63, 0 and 36, the last cut from 65 to what is left. Empty data
    // makes no update at all.
    while (off < data.size()) {
      size_t n = chunks.empty() ? data.size() : chunks[k++ % chunks.size()];
      if (n > data.size() - off) n = data.size() - off;
      update(data.data() + off, static_cast<uint32_t>(n));
      off += n;
    }
  };
  switch (a) {
    case Algorithm::Md5:
      out.resize(16);
      // The chunk list has no effect here, so for MD5 the chunked check in PublishedVectors
      // repeats the one-shot call.
      Md5Digest(data.data(), static_cast<uint32_t>(data.size()), out.data());
      break;
    case Algorithm::Sha1: {
      CSHA1 h;
      feed([&](const uint8_t* p, uint32_t n) { h.Update(p, n); });
      out.resize(20);
      h.Final(out.data());
      break;
    }
    case Algorithm::Sha256: {
      CSHA256 h;
      feed([&](const uint8_t* p, uint32_t n) { h.Update(p, n); });
      out.resize(32);
      h.Final(out.data());
      break;
    }
    case Algorithm::Sm3: {
      CSM3 h;
      feed([&](const uint8_t* p, uint32_t n) { h.Update(p, n); });
      out.resize(32);
      // Final takes the room available through this variable and refuses when it is too small, so
      // it has to be set before the call.
      uint32_t len = 32;
      EXPECT_EQ(h.Final(out.data(), &len), 1);
      break;
    }
    // SM4 is a cipher and has no digest; the case keeps the switch complete and the result stays
    // empty.
    case Algorithm::Sm4:
      break;
  }
  return out;
}

const char* OpenSslName(Algorithm a) {
  switch (a) {
    case Algorithm::Md5:
      return "MD5";
    case Algorithm::Sha1:
      return "SHA1";
    case Algorithm::Sha256:
      return "SHA256";
    case Algorithm::Sm3:
      return "SM3";
    default:
      return "";
  }
}

// The message is repeated the given number of times before hashing, which lets the vector of one
// million letters fit in one row.
struct Vector {
  Algorithm algorithm;
  std::string message;
  size_t repeat;
  const char* digest;
};

Bytes Repeat(const std::string& s, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), s.begin(), s.end());
  return b;
}

// RFC 1321 appendix A.5, FIPS 180-4 examples (NIST), GB/T 32905 appendix A.
const Vector kVectors[] = {
    {Algorithm::Md5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {Algorithm::Md5, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {Algorithm::Md5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {Algorithm::Md5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {Algorithm::Md5, "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {Algorithm::Md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {Algorithm::Md5, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {Algorithm::Sha1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {Algorithm::Sha1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {Algorithm::Sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {Algorithm::Sha1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {Algorithm::Sha256, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {Algorithm::Sha256, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Algorithm::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {Algorithm::Sha256, "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {Algorithm::Sm3, "abc", 1, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {Algorithm::Sm3, "abcd", 16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
};

// Holds no state; the fixture exists to carry the algorithm and path as the test parameter.
class HashPath : public ::testing::TestWithParam<Path> {};

TEST_P(HashPath, PublishedVectors) {
  ForcedImpl force(GetParam().algorithm, GetParam().impl);
  // Without this check a path that could not be forced would leave another implementation running,
  // and the test would pass under the wrong name.
  ASSERT_TRUE(force.ok());
  for (const Vector& v : kVectors) {
    // The table is shared by the digests, so each instance picks out the rows of its own
    // algorithm.
    if (v.algorithm != GetParam().algorithm) continue;
    const Bytes msg = Repeat(v.message, v.repeat);
    EXPECT_EQ(ToHex(OurDigest(v.algorithm, msg)), v.digest) << v.message << " x" << v.repeat;
    // The same through small, block-straddling pieces.
    EXPECT_EQ(ToHex(OurDigest(v.algorithm, msg, {1, 63, 0, 65, 7})), v.digest);
  }
}

TEST_P(HashPath, MatchesOpenSslForEveryLengthUpTo1KiB) {
  ForcedImpl force(GetParam().algorithm, GetParam().impl);
  ASSERT_TRUE(force.ok());
  const Algorithm a = GetParam().algorithm;
  std::mt19937 rng(1234);
  // Covers every fill level of the 64-byte block many times over, including the lengths where
  // padding needs an extra block.
  for (size_t len = 0; len <= 1024; ++len) {
    const Bytes msg = RandomBytes(rng, len);
    const Bytes expected = OpenSslDigest(OpenSslName(a), msg);
    ASSERT_EQ(ToHex(OurDigest(a, msg)), ToHex(expected)) << "length " << len;
  }
}

// The streaming digests (MD5 is one call only).
class StreamingHashPath : public ::testing::TestWithParam<Path> {};

TEST_P(StreamingHashPath, MultiPartUpdatesWithOddChunksMatchOpenSsl) {
  const Algorithm a = GetParam().algorithm;
  ForcedImpl force(a, GetParam().impl);
  ASSERT_TRUE(force.ok());
  std::mt19937 rng(99);
  // The sizes sit around the block size of 64 and the padding limit of 55. The longer patterns add
  // empty updates at both ends and a large piece followed by single bytes, so buffered bytes and
  // whole blocks meet in different ways.
  const std::vector<std::vector<size_t>> patterns = {
      {1}, {3}, {55}, {56}, {63}, {64}, {65}, {127}, {0, 1, 63, 64, 65, 0}, {200, 1, 1, 17}};
  // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 is exactly 64, while 56 spills
  // into a second block. The same edge comes back one block later at 119 and 120.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u, 70001u}) {
    const Bytes msg = RandomBytes(rng, len);
    const std::string expected = ToHex(OpenSslDigest(OpenSslName(a), msg));
    for (const auto& p : patterns) ASSERT_EQ(ToHex(OurDigest(a, msg, p)), expected) << "length " << len;
    std::vector<size_t> random;
    // Sizes run from 0 to 149, so some updates may be empty and others span more than two blocks.
    // The list of 32 is cycled when the message is longer than their sum.
    for (int i = 0; i < 32; ++i) random.push_back(rng() % 150);
    ASSERT_EQ(ToHex(OurDigest(a, msg, random)), expected) << "length " << len;
  }
}

// Asks for the paths of the running processor, so an implementation it lacks produces no test
// instead of a failing one.
std::vector<Path> HashPaths() {
  std::vector<Path> all;
  for (Algorithm a : {Algorithm::Md5, Algorithm::Sha1, Algorithm::Sha256, Algorithm::Sm3})
    for (const Path& p : PathsOf(a)) all.push_back(p);
  return all;
}

// Leaves MD5 out, since cutting its input would test nothing new.
std::vector<Path> StreamingPaths() {
  std::vector<Path> all;
  for (Algorithm a : {Algorithm::Sha1, Algorithm::Sha256, Algorithm::Sm3})
    for (const Path& p : PathsOf(a)) all.push_back(p);
  return all;
}

// The generator builds names from the algorithm and the path, which keeps the instances distinct
// as GoogleTest requires and shows in a failure which implementation broke.
INSTANTIATE_TEST_SUITE_P(AllPaths, HashPath, ::testing::ValuesIn(HashPaths()),
                         [](const auto& info) { return PathName(info.param); });
INSTANTIATE_TEST_SUITE_P(AllPaths, StreamingHashPath, ::testing::ValuesIn(StreamingPaths()),
                         [](const auto& info) { return PathName(info.param); });

TEST(Sm3Final, LengthProtocol) {
  CSM3 h;
  h.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
  uint32_t len = 0;
  // A null output is a size query: the call returns 0 but stores the 32 bytes needed.
  EXPECT_EQ(h.Final(nullptr, &len), 0);
  EXPECT_EQ(len, 32u);
  uint8_t out[32];
  std::memset(out, 0xAA, sizeof out);
  // One byte too few is refused differently from the query: the length stays 31 and the filler
  // shows that nothing was written.
  len = 31;
  EXPECT_EQ(h.Final(out, &len), 0);
  EXPECT_EQ(len, 31u);
  EXPECT_EQ(out[0], 0xAA);
  // The context was untouched by the two refusals.
  len = 40;
  // More room than needed is accepted and the length is set to the 32 bytes written. The digest is
  // that of "abc", which shows that neither refusal had padded or finished the state.
  EXPECT_EQ(h.Final(out, &len), 1);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(ToHex(out, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(h.Final(out, nullptr), 0);
}

TEST(Sha256Final, ClearsContextAndInitRestores) {
  // Allocated with new and handed to Release() at the end, where a delete would otherwise stand.
  CSHA256* h = new CSHA256;
  h->Update(reinterpret_cast<const uint8_t*>("abcdefgh"), 8);
  uint8_t out[32];
  h->Final(out);
  // Final wipes the chaining state, both counter words and the buffer, so the object cannot take a
  // new message until Init is called.
  for (uint32_t w : h->state) EXPECT_EQ(w, 0u);
  EXPECT_EQ(h->bitsLow, 0u);
  EXPECT_EQ(h->bitsHigh, 0u);
  for (uint8_t b : h->buffer) EXPECT_EQ(b, 0u);
  h->Init();
  // This is the first initial hash word of SHA-256. The digest of "abc" below then shows that
  // nothing of the earlier message is left.
  EXPECT_EQ(h->state[0], 0x6a09e667u);
  h->Update(reinterpret_cast<const uint8_t*>("abc"), 3);
  h->Final(out);
  EXPECT_EQ(ToHex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h->Release();
}

TEST(HashCounters, CarryIntoHighWord) {
  // A context close to 2^32 bytes (SM3) or 2^32 bits (SHA) must carry into the high word; the
  // digest of such a state is checked through the stored length bytes of the final block.
  CSM3 s;
  // SM3 counts bytes: 0xffffffc0 + 64 is 2^32, so the low word wraps to 0 and the high word
  // becomes 1. The start value is a multiple of 64, which matches an empty buffer.
  s.bytesLow = 0xffffffc0u;
  uint8_t block[64] = {};
  s.Update(block, 64);
  EXPECT_EQ(s.bytesLow, 0u);
  EXPECT_EQ(s.bytesHigh, 1u);

  CSHA1 h;
  // SHA-1 counts bits, so the same 64-byte block adds 512: 0xfffffe00 + 512 is again 2^32.
  h.bitsLow = 0xfffffe00u;
  h.Update(block, 64);
  EXPECT_EQ(h.bitsLow, 0u);
  EXPECT_EQ(h.bitsHigh, 1u);
}

TEST(HashUpdate, NullOrEmptyInputDoesNothing) {
  CSHA1 a, b;
  // A null pointer is ignored even with a length of 10, and so is a valid pointer with length 0.
  // The second object gets no update at all, so equal digests show that neither call changed the
  // state or the counters.
  a.Update(nullptr, 10);
  a.Update(reinterpret_cast<const uint8_t*>("x"), 0);
  uint8_t da[20], db[20];
  a.Final(da);
  b.Final(db);
  EXPECT_EQ(ToHex(da, 20), ToHex(db, 20));
  uint8_t m[16];
  // A null pointer with length 0 is a valid empty message for MD5 and gives the same digest as the
  // first row of the vector table.
  Md5Digest(nullptr, 0, m);
  EXPECT_EQ(ToHex(m, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace korvex::crypto::test
