// RSA encodings (RFC 8017). The decodings of decrypted blocks use masks instead of branches:
// a mask is all ones or zero, every loop runs over the whole block, and the only value that
// depends on the padding's being good is the returned mask itself.
#include "rsa_padding.h"

#include <cstring>
#include <vector>

namespace korvex::p11 {

namespace {

constexpr size_t kBits = sizeof(size_t) * 8;

// All ones when the top bit of x is set.
inline size_t CtMsb(size_t x) { return 0 - (x >> (kBits - 1)); }
inline size_t CtIsZero(size_t x) { return CtMsb(~x & (x - 1)); }
inline size_t CtEq(size_t a, size_t b) { return CtIsZero(a ^ b); }
// All ones when a < b (both below 2^(kBits-1) or not: the borrow decides).
inline size_t CtLt(size_t a, size_t b) { return CtMsb(a ^ ((a ^ b) | ((a - b) ^ b))); }
inline size_t CtGe(size_t a, size_t b) { return ~CtLt(a, b); }
inline size_t CtSelect(size_t mask, size_t a, size_t b) { return (mask & a) | (~mask & b); }
inline uint8_t CtSelect8(size_t mask, uint8_t a, uint8_t b) { return static_cast<uint8_t>((mask & a) | (~mask & b)); }

// A wiped scratch copy of a block.
class Scratch {
 public:
  explicit Scratch(size_t n) : b_(n, 0) {}
  ~Scratch() { WipeBytes(b_.data(), b_.size()); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  uint8_t* data() { return b_.data(); }

 private:
  std::vector<uint8_t> b_;
};

// Moves the `len` bytes that end at region + span to the start of the region (len <= span), by
// shifts of 1, 2, 4, ... chosen with masks; then copies `max` bytes of the region into out,
// keeping out's bytes past len and everything when good is 0.
void CtMoveOut(uint8_t* region, size_t span, size_t len, size_t good, uint8_t* out, size_t max) {
  const size_t shift = span - len;
  for (size_t step = 1; step < span; step <<= 1) {
    const size_t take = ~CtIsZero(step & shift);
    for (size_t i = 0; i + step < span; ++i) region[i] = CtSelect8(take, region[i + step], region[i]);
  }
  for (size_t i = 0; i < max; ++i) out[i] = CtSelect8(good & CtLt(i, len), region[i], out[i]);
}

bool NonzeroRandom(RandomSource& random, uint8_t* out, size_t n) {
  if (!random.Fill(out, n)) return false;
  // Zero bytes are drawn again; each try leaves about one in 256 of them.
  for (int round = 0; round < 64; ++round) {
    bool again = false;
    for (size_t i = 0; i < n; ++i) {
      if (out[i] != 0) continue;
      if (!random.Fill(out + i, 1)) return false;
      again = again || out[i] == 0;
    }
    if (!again) return true;
  }
  return false;
}

}  // namespace

const Bytes& DigestInfoPrefix(HashAlg alg) {
  static const Bytes k384{0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const Bytes k512{0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  switch (alg) {
    case HashAlg::kSha1:
      return Sha1DigestInfoPrefix();
    case HashAlg::kSha256:
      return Sha256DigestInfoPrefix();
    case HashAlg::kSha384:
      return k384;
    default:
      return k512;
  }
}

size_t ModulusBits(const uint8_t* modulus, size_t k) {
  size_t i = 0;
  while (i < k && modulus[i] == 0) ++i;
  if (i == k) return 0;
  size_t bits = (k - i) * 8;
  for (uint8_t top = modulus[i]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) --bits;
  return bits;
}

bool Pkcs1Type1Block(const uint8_t* data, size_t n, size_t k, uint8_t* block) {
  if (k < 11 || n > k - 11) return false;
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, k - n - 3);
  block[k - n - 1] = 0x00;
  if (n > 0) std::memcpy(block + k - n, data, n);
  return true;
}

bool Pkcs1Type2Block(const uint8_t* data, size_t n, size_t k, RandomSource& random, uint8_t* block) {
  if (k < 11 || n > k - 11) return false;
  block[0] = 0x00;
  block[1] = 0x02;
  if (!NonzeroRandom(random, block + 2, k - n - 3)) return false;
  block[k - n - 1] = 0x00;
  if (n > 0) std::memcpy(block + k - n, data, n);
  return true;
}

size_t Pkcs1Type2Unpad(const uint8_t* em, size_t k, uint8_t* out, size_t* outLen) {
  if (k < 11) return 0;  // the key's size, not the block's bytes
  Scratch copy(k);
  uint8_t* b = copy.data();
  std::memcpy(b, em, k);
  size_t good = CtIsZero(b[0]) & CtEq(b[1], 2);
  size_t found = 0, zeroIndex = 0;
  for (size_t i = 2; i < k; ++i) {
    const size_t isZero = CtIsZero(b[i]);
    zeroIndex = CtSelect(~found & isZero, i, zeroIndex);
    found |= isZero;
  }
  good &= found;
  // At least eight bytes of padding: the separator at index 10 or later.
  good &= CtGe(zeroIndex, 10);
  const size_t max = k - 11;
  // Where the block is bad, a length that keeps the moves inside the block.
  const size_t len = CtSelect(good, k - zeroIndex - 1, 0);
  CtMoveOut(b + 11, max, len, good, out, max);
  *outLen = len;
  return good;
}

size_t OaepMaxMessage(HashAlg hash, size_t k) {
  const size_t h = HashSize(hash);
  return k >= 2 * h + 2 ? k - 2 * h - 2 : 0;
}

bool OaepEncode(HashAlg hash, HashAlg mgf, const uint8_t* label, size_t labelLen, const uint8_t* msg, size_t n,
                size_t k, RandomSource& random, uint8_t* em) {
  const size_t h = HashSize(hash);
  if (k < 2 * h + 2 || n > k - 2 * h - 2) return false;
  const size_t dbLen = k - h - 1;
  uint8_t* seed = em + 1;
  uint8_t* db = em + 1 + h;
  em[0] = 0x00;
  const Bytes lHash = HashOf(hash, label, labelLen);
  std::memcpy(db, lHash.data(), h);
  std::memset(db + h, 0, dbLen - h - n - 1);
  db[dbLen - n - 1] = 0x01;
  if (n > 0) std::memcpy(db + dbLen - n, msg, n);
  if (!random.Fill(seed, h)) return false;
  Mgf1Xor(mgf, seed, h, db, dbLen);
  Mgf1Xor(mgf, db, dbLen, seed, h);
  return true;
}

size_t OaepDecode(HashAlg hash, HashAlg mgf, const uint8_t* label, size_t labelLen, const uint8_t* em, size_t k,
                  uint8_t* out, size_t* outLen) {
  const size_t h = HashSize(hash);
  if (k < 2 * h + 2) return 0;  // the key's size, not the block's bytes
  Scratch copy(k);
  uint8_t* b = copy.data();
  std::memcpy(b, em, k);
  const size_t dbLen = k - h - 1;
  uint8_t* seed = b + 1;
  uint8_t* db = b + 1 + h;
  Mgf1Xor(mgf, db, dbLen, seed, h);
  Mgf1Xor(mgf, seed, h, db, dbLen);
  const Bytes lHash = HashOf(hash, label, labelLen);
  size_t good = CtIsZero(b[0]);
  for (size_t i = 0; i < h; ++i) good &= CtEq(db[i], lHash[i]);
  // PS is zeros up to the first 01; anything else before it spoils the block.
  size_t found = 0, oneIndex = 0;
  for (size_t i = h; i < dbLen; ++i) {
    const size_t isOne = CtEq(db[i], 1), isZero = CtIsZero(db[i]);
    oneIndex = CtSelect(~found & isOne, i, oneIndex);
    found |= isOne;
    good &= found | isZero;
  }
  good &= found;
  const size_t max = dbLen - h - 1;
  const size_t len = CtSelect(good, dbLen - oneIndex - 1, 0);
  CtMoveOut(db + h + 1, max, len, good, out, max);
  *outLen = len;
  return good;
}

bool PssEncode(HashAlg hash, HashAlg mgf, const uint8_t* mHash, size_t sLen, size_t modBits, RandomSource& random,
               uint8_t* em) {
  if (modBits < 2) return false;
  const size_t h = HashSize(hash), emBits = modBits - 1, emLen = (emBits + 7) / 8, k = (modBits + 7) / 8;
  if (emLen < h + sLen + 2) return false;
  std::memset(em, 0, k);
  uint8_t* e = em + (k - emLen);
  const size_t dbLen = emLen - h - 1;
  uint8_t* db = e;
  uint8_t* hOut = e + dbLen;
  // The salt sits at the end of DB; M' = 8 zeros || mHash || salt.
  uint8_t* salt = db + dbLen - sLen;
  if (sLen > 0 && !random.Fill(salt, sLen)) return false;
  db[dbLen - sLen - 1] = 0x01;
  HostHash m(hash);
  const uint8_t zeros[8] = {};
  m.Update(zeros, sizeof zeros);
  m.Update(mHash, h);
  m.Update(salt, sLen);
  m.Final(hOut);
  Mgf1Xor(mgf, hOut, h, db, dbLen);
  db[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
  e[emLen - 1] = 0xBC;
  return true;
}

bool PssVerify(HashAlg hash, HashAlg mgf, const uint8_t* mHash, size_t sLen, size_t modBits, const uint8_t* em) {
  if (modBits < 2) return false;
  const size_t h = HashSize(hash), emBits = modBits - 1, emLen = (emBits + 7) / 8, k = (modBits + 7) / 8;
  if (emLen < h + sLen + 2) return false;
  for (size_t i = 0; i < k - emLen; ++i)
    if (em[i] != 0) return false;
  const uint8_t* e = em + (k - emLen);
  if (e[emLen - 1] != 0xBC) return false;
  const size_t dbLen = emLen - h - 1;
  const uint8_t topMask = static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
  if ((e[0] & ~topMask) != 0) return false;
  Bytes db(e, e + dbLen);
  const uint8_t* hIn = e + dbLen;
  Mgf1Xor(mgf, hIn, h, db.data(), dbLen);
  db[0] &= topMask;
  const size_t psLen = dbLen - sLen - 1;
  for (size_t i = 0; i < psLen; ++i)
    if (db[i] != 0) return false;
  if (db[psLen] != 0x01) return false;
  HostHash m(hash);
  const uint8_t zeros[8] = {};
  m.Update(zeros, sizeof zeros);
  m.Update(mHash, h);
  m.Update(db.data() + dbLen - sLen, sLen);
  const Bytes h2 = m.Final();
  return std::memcmp(h2.data(), hIn, h) == 0;
}

void Mgf1Xor(HashAlg alg, const uint8_t* seed, size_t seedLen, uint8_t* mask, size_t maskLen) {
  const size_t h = HashSize(alg);
  uint8_t block[64];
  for (uint32_t counter = 0; static_cast<size_t>(counter) * h < maskLen; ++counter) {
    HostHash m(alg);
    m.Update(seed, seedLen);
    const uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                          static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    m.Update(c, sizeof c);
    m.Final(block);
    const size_t at = counter * h;
    const size_t n = maskLen - at < h ? maskLen - at : h;
    for (size_t i = 0; i < n; ++i) mask[at + i] ^= block[i];
  }
  WipeBytes(block, sizeof block);
}

}  // namespace korvex::p11
