// Fuzzes the PKCS#11 module's constant-time decodings of decrypted RSA blocks against plain ones
// written here the obvious way (early exits and all). The first byte picks the decoding and the
// block size; the rest is the block, with its first two bytes usually set to 00 02 (type 2) or its
// masked OAEP layout re-encoded from the input, so that good blocks and nearly good ones come up
// often. A verdict, a length or a message that differs from the plain decoding is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rsa_padding.h"

using namespace korvex::p11;

namespace {

bool PlainType2(const std::vector<uint8_t>& em, std::vector<uint8_t>& msg) {
  const size_t k = em.size();
  if (em[0] != 0 || em[1] != 2) return false;
  size_t i = 2;
  while (i < k && em[i] != 0) ++i;
  if (i == k || i < 10) return false;
  msg.assign(em.begin() + static_cast<long>(i) + 1, em.end());
  return true;
}

bool PlainOaep(HashAlg h, const std::vector<uint8_t>& em, std::vector<uint8_t>& msg) {
  const size_t k = em.size(), hl = HashSize(h), dbLen = k - hl - 1;
  std::vector<uint8_t> b = em;
  Mgf1Xor(h, b.data() + 1 + hl, dbLen, b.data() + 1, hl);
  Mgf1Xor(h, b.data() + 1, hl, b.data() + 1 + hl, dbLen);
  const Bytes lHash = HashOf(h, nullptr, 0);
  if (b[0] != 0 || std::memcmp(b.data() + 1 + hl, lHash.data(), hl) != 0) return false;
  size_t i = 1 + 2 * hl;
  while (i < k && b[i] == 0) ++i;
  if (i == k || b[i] != 1) return false;
  msg.assign(b.begin() + static_cast<long>(i) + 1, b.end());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  static const size_t kSizes[] = {64, 128, 256};
  const size_t k = kSizes[(pick >> 1) % 3];
  std::vector<uint8_t> em(k, 0);
  const size_t n = size - 1 < k ? size - 1 : k;
  std::memcpy(em.data(), data + 1, n);
  std::vector<uint8_t> plain;
  size_t len = 0;
  if ((pick & 1) == 0) {
    if (pick & 0x40) {
      em[0] = 0x00;
      em[1] = 0x02;
    }
    std::vector<uint8_t> out(k - 11, 0xA5);
    const size_t good = Pkcs1Type2Unpad(em.data(), k, out.data(), &len);
    const bool want = PlainType2(em, plain);
    if ((good != 0) != want) abort();
    if (good != 0 && (len != plain.size() || (len > 0 && std::memcmp(out.data(), plain.data(), len) != 0))) abort();
    if (good == 0)
      for (uint8_t c : out)
        if (c != 0xA5) abort();  // nothing of a bad block reaches the output
    return 0;
  }
  const HashAlg h = (pick & 0x80) ? HashAlg::kSha256 : HashAlg::kSha1;
  const size_t hl = HashSize(h);
  if (k < 2 * hl + 2) return 0;
  if (pick & 0x40) {
    // The input as DB (after lHash) and seed, masked the way an encoder masks them: the
    // structure checks then see the fuzzer's bytes.
    const size_t dbLen = k - hl - 1;
    std::vector<uint8_t> b(k, 0);
    const Bytes lHash = HashOf(h, nullptr, 0);
    std::memcpy(b.data() + 1 + hl, lHash.data(), hl);
    // Mostly zeros, some 01 markers, now and then another byte.
    for (size_t i = 0; i < dbLen - hl && i + 1 < size; ++i) {
      const uint8_t v = data[1 + i];
      b[1 + 2 * hl + i] = v < 200 ? 0 : v < 230 ? 1 : v;
    }
    if (size > 2) b[0] = data[size - 1] % 17 == 0 ? data[size - 1] : 0;
    Mgf1Xor(h, b.data() + 1, hl, b.data() + 1 + hl, dbLen);
    Mgf1Xor(h, b.data() + 1 + hl, dbLen, b.data() + 1, hl);
    em = b;
  }
  const size_t max = OaepMaxMessage(h, k);
  std::vector<uint8_t> out(max, 0xA5);
  const size_t good = OaepDecode(h, h, nullptr, 0, em.data(), k, out.data(), &len);
  const bool want = PlainOaep(h, em, plain);
  if ((good != 0) != want) abort();
  if (good != 0 && (len != plain.size() || (len > 0 && std::memcmp(out.data(), plain.data(), len) != 0))) abort();
  if (good == 0)
    for (uint8_t c : out)
      if (c != 0xA5) abort();
  return 0;
}
