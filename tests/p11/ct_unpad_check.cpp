// Run under valgrind's memcheck: the decrypted blocks handed to the module's two decodings are
// marked undefined, as a secret would be, so any branch or memory index that depends on their
// bytes is reported ("conditional jump or move depends on uninitialised value"). Only the
// returned mask and length are made defined again, where the module branches on them. Good and
// malformed blocks of both kinds go through. With --leaky a decoding that does branch on the
// bytes runs instead: memcheck must report it, which shows the check can fail.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "rsa_padding.h"

using korvex::p11::Bytes;
using korvex::p11::HashAlg;

namespace {

class CountingRandom : public korvex::p11::RandomSource {
 public:
  bool Fill(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(1 + (state_ = state_ * 1103515245u + 12345u) % 255);
    return true;
  }

 private:
  unsigned state_ = 7;
};

// What a decoding with an early exit looks like: the first byte decides at once.
size_t LeakyUnpad(const uint8_t* em, size_t k, uint8_t* out, size_t* outLen) {
  if (em[0] != 0 || em[1] != 2) return 0;
  size_t i = 2;
  while (i < k && em[i] != 0) ++i;
  if (i < 10 || i == k) return 0;
  *outLen = k - i - 1;
  std::memcpy(out, em + i + 1, *outLen);
  return ~size_t{0};
}

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL %s\n", what);
    ++failures;
  }
}

template <typename Decode>
void Run(const char* what, Bytes block, bool wantGood, size_t max, Decode decode) {
  std::vector<uint8_t> out(max, 0);
  size_t len = 0;
  VALGRIND_MAKE_MEM_UNDEFINED(block.data(), block.size());
  size_t good = decode(block.data(), block.size(), out.data(), &len);
  // The one value the module acts on, and what it reports when good.
  VALGRIND_MAKE_MEM_DEFINED(&good, sizeof good);
  VALGRIND_MAKE_MEM_DEFINED(&len, sizeof len);
  VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());
  Expect((good != 0) == wantGood, what);
}

Bytes Type2(size_t k, size_t ps, uint8_t first = 0x00, uint8_t type = 0x02) {
  Bytes b(k);
  b[0] = first;
  b[1] = type;
  for (size_t i = 2; i < 2 + ps && i < k; ++i) b[i] = static_cast<uint8_t>(1 + (i * 37) % 255);
  if (2 + ps < k) b[2 + ps] = 0x00;
  for (size_t i = 3 + ps; i < k; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const bool leaky = argc > 1 && std::strcmp(argv[1], "--leaky") == 0;
  for (size_t k : {size_t{128}, size_t{256}}) {
    auto unpad = [&](const uint8_t* em, size_t n, uint8_t* out, size_t* len) {
      return leaky ? LeakyUnpad(em, n, out, len) : korvex::p11::Pkcs1Type2Unpad(em, n, out, len);
    };
    Bytes zeroInPadding = Type2(k, 40);
    zeroInPadding[6] = 0;
    Run("type 2: good", Type2(k, 8), true, k - 11, unpad);
    Run("type 2: good, empty message", Type2(k, k - 3), true, k - 11, unpad);
    Run("type 2: first byte", Type2(k, 50, 1), false, k - 11, unpad);
    Run("type 2: block type", Type2(k, 50, 0, 1), false, k - 11, unpad);
    Run("type 2: no separator", Type2(k, k - 2), false, k - 11, unpad);
    Run("type 2: separator first", Type2(k, 0), false, k - 11, unpad);
    Run("type 2: separator too early", Type2(k, 7), false, k - 11, unpad);
    Run("type 2: zero in the padding", zeroInPadding, false, k - 11, unpad);
    if (leaky) continue;

    CountingRandom random;
    for (HashAlg a : {HashAlg::kSha1, HashAlg::kSha256}) {
      const size_t max = korvex::p11::OaepMaxMessage(a, k);
      auto oaep = [&](const uint8_t* em, size_t n, uint8_t* out, size_t* len) {
        return korvex::p11::OaepDecode(a, a, nullptr, 0, em, n, out, len);
      };
      const Bytes msg(20, 0x5A);
      Bytes em(k);
      korvex::p11::OaepEncode(a, a, nullptr, 0, msg.data(), msg.size(), k, random, em.data());
      Run("oaep: good", em, true, max, oaep);
      Bytes bad = em;
      bad[0] = 1;
      Run("oaep: first byte", bad, false, max, oaep);
      bad = em;
      bad[k / 2] ^= 0x10;
      Run("oaep: damaged", bad, false, max, oaep);
    }
  }
  if (failures == 0) std::printf("constant-time decodings: all blocks decoded as expected\n");
  return failures == 0 ? 0 : 2;
}
