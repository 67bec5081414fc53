// SHA-1 (FIPS 180-4, 6.1), SHA-256 (6.2) and SHA-384/512 (6.4, 6.5) on the host.
#include "host_hash.h"

#include <cstring>

namespace korvex::p11 {

namespace {

// Turns a byte stream into a digest with one of four hash algorithms, chosen when the object is
// built. Update gathers input in buf_ and hands each full block to Block, which mixes it into h32_
// (SHA-1, SHA-256) or h64_ (SHA-384, SHA-512). Final feeds its padding through Update too, so the
// last block takes the same path, then writes the state out big-endian and resets the object.
// HashOf does all of this in one call.
constexpr uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// n must stay between 1 and 31 here and in Rotl32 (1 to 63 in Rotr64): at 0 or the full width one
// of the two shifts would be undefined.
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// Builds the word byte by byte, so p needs no alignment and the host's byte order doesn't matter.
// The casts come first because a byte of 0x80 or more shifted by 24 would overflow int.
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

// Must agree with the branches in Block, which pick the algorithm themselves and read this many
// bytes.
size_t BlockSize(HashAlg alg) { return alg == HashAlg::kSha384 || alg == HashAlg::kSha512 ? 128 : 64; }

}  // namespace

size_t HashSize(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha1:
      return 20;
    case HashAlg::kSha256:
      return 32;
    case HashAlg::kSha384:
      return 48;
    default:
      return 64;
  }
}

// Loads both states whatever the algorithm, though Block and Final use only one of them. kInit1 is
// filled up with three zeros because the copy takes eight words, while SHA-1 uses five.
HostHash::HostHash(HashAlg alg) : alg_(alg) {
  static const uint32_t kInit1[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0, 0, 0, 0};
  static const uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static const uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                       0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  static const uint64_t kInit512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                       0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  std::memcpy(h32_, alg == HashAlg::kSha1 ? kInit1 : kInit256, sizeof h32_);
  std::memcpy(h64_, alg == HashAlg::kSha384 ? kInit384 : kInit512, sizeof h64_);
}

// Block leaves buf_ as it was and Update only sets used_ back to 0, so message bytes stay there
// until this wipe.
HostHash::~HostHash() { WipeBytes(buf_, sizeof buf_); }

// Reads one whole block at p with no length check: 64 bytes, or 128 for SHA-384 and SHA-512. The
// message schedule w is derived from the input, so each branch wipes it before leaving.
void HostHash::Block(const uint8_t* p) {
  if (alg_ == HashAlg::kSha1) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = Be32(p + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = Rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h32_[0], b = h32_[1], c = h32_[2], d = h32_[3], e = h32_[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      // The branches depend on the round number only, never on the data.
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // t needs the old values of all five variables, so it is computed before they move down,
      // from e up to a.
      const uint32_t t = Rotl32(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rotl32(b, 30);
      b = a;
      a = t;
    }
    h32_[0] += a;
    h32_[1] += b;
    h32_[2] += c;
    h32_[3] += d;
    h32_[4] += e;
    WipeBytes(w, sizeof w);
    return;
  }
  if (alg_ == HashAlg::kSha256) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = Be32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr32(w[i - 15], 7) ^ Rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr32(w[i - 2], 17) ^ Rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t v[8];
    std::memcpy(v, h32_, sizeof v);
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = Rotr32(v[4], 6) ^ Rotr32(v[4], 11) ^ Rotr32(v[4], 25);
      const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const uint32_t t1 = v[7] + s1 + ch + kK256[i] + w[i];
      const uint32_t s0 = Rotr32(v[0], 2) ^ Rotr32(v[0], 13) ^ Rotr32(v[0], 22);
      const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      // The ranges overlap, hence memmove. t1, s0 and maj must already be computed, since the
      // shift drops the old v[7]. The old v[3] lands in v[4], where t1 is then added.
      std::memmove(v + 1, v, 7 * sizeof v[0]);
      v[4] += t1;
      v[0] = t1 + s0 + maj;
    }
    for (int i = 0; i < 8; ++i) h32_[i] += v[i];
    WipeBytes(w, sizeof w);
    WipeBytes(v, sizeof v);
    return;
  }
  uint64_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = Be64(p + 8 * i);
  for (int i = 16; i < 80; ++i) {
    const uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    const uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t v[8];
  std::memcpy(v, h64_, sizeof v);
  for (int i = 0; i < 80; ++i) {
    const uint64_t s1 = Rotr64(v[4], 14) ^ Rotr64(v[4], 18) ^ Rotr64(v[4], 41);
    const uint64_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const uint64_t t1 = v[7] + s1 + ch + kK512[i] + w[i];
    const uint64_t s0 = Rotr64(v[0], 28) ^ Rotr64(v[0], 34) ^ Rotr64(v[0], 39);
    const uint64_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    std::memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; ++i) h64_[i] += v[i];
  WipeBytes(w, sizeof w);
  WipeBytes(v, sizeof v);
}

// Between calls used_ is below the block size, so take is at least 1 and the loop ends. With
// SHA-256, used_ at 60 and n of 100, it takes 4, 64 and 32 bytes, runs Block twice and leaves
// used_ at 32. With n of 0, p is not touched.
void HostHash::Update(const uint8_t* p, size_t n) {
  const size_t bs = BlockSize(alg_);
  total_ += n;
  while (n > 0) {
    const size_t take = n < bs - used_ ? n : bs - used_;
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ == bs) {
      Block(buf_);
      used_ = 0;
    }
  }
}

void HostHash::Final(uint8_t* out) {
  const size_t bs = BlockSize(alg_), lenBytes = bs == 128 ? 16 : 8;
  // Taken before the padding goes through Update, which adds to total_ as well.
  const uint64_t bits = total_ * 8;
  uint8_t pad[128 + 16] = {0x80};
  // The 0x80 byte and the length must both fit, otherwise the padding runs into one more block.
  // For SHA-256, used_ of 55 gives padLen 1, while 56 gives 64. The longest case, SHA-512 with
  // used_ at 112, gives 128 and exactly fills pad with the length.
  size_t padLen = (used_ < bs - lenBytes ? bs - lenBytes - used_ : 2 * bs - lenBytes - used_);
  // Writes the bit count big-endian into the last 8 bytes; the upper half of a 16-byte length
  // stays zero.
  for (size_t i = 0; i < 8; ++i) pad[padLen + lenBytes - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(pad, padLen + lenBytes);
  const size_t size = HashSize(alg_);
  for (size_t i = 0; i < size; ++i) {
    // Takes the highest byte of each word first: in h32_, i of 5 is word 1 shifted by 16. SHA-384
    // stops after 48 bytes, so its last two state words are never output.
    out[i] = bs == 64 ? static_cast<uint8_t>(h32_[i / 4] >> (24 - 8 * (i % 4)))
                      : static_cast<uint8_t>(h64_[i / 8] >> (56 - 8 * (i % 8)));
  }
  *this = HostHash(alg_);
}

Bytes HostHash::Final() {
  Bytes out(HashSize(alg_));
  Final(out.data());
  return out;
}

// With n of 0 this gives the digest of the empty message, made from padding alone.
Bytes HashOf(HashAlg alg, const uint8_t* p, size_t n) {
  HostHash h(alg);
  h.Update(p, n);
  return h.Final();
}

}  // namespace korvex::p11
