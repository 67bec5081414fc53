// SHA-256: the context and the portable compression function.
#include "crypto/sha256.h"

#include "crypto/kernels.h"
#include "crypto/secure.h"

namespace korvex::crypto {
namespace detail {

// SHA-256 is computed here over 64-byte blocks, with a context that buffers and counts the input
// between calls. Update feeds detail::Absorb and Final feeds detail::FinishBlocks, both with
// whichever compressor detail::Sha256Compressor returns; the portable one is below. The round
// constants are shared with the SHA extension code, so the table is declared extern: a const at
// namespace scope would otherwise be local to its file. Final clears the context, and Init must
// run before the next message.
alignas(64) extern const uint32_t kSha256K[64] = {
    // clang-format off
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    // clang-format on
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {
// n must lie in 1..31, as a shift by 32 is undefined; the callers below use constants from 2 to
// 25.
inline uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t BigSigma0(uint32_t x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
inline uint32_t BigSigma1(uint32_t x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
inline uint32_t SmallSigma0(uint32_t x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
inline uint32_t SmallSigma1(uint32_t x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }
}  // namespace

void Sha256CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    // The state array stays untouched during the rounds, so it still holds the block's starting
    // values for the additions at the end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
// Only d and h receive new values; KX_8 shifts the argument names by one place per round, and
// after eight rounds they line up again. `wi` appears once because KX_WX modifies the window when
// evaluated.
#define KX_ROUND(a, b, c, d, e, f, g, h, i, wi)                                      \
  {                                                                                  \
    const uint32_t t1 = h + BigSigma1(e) + (g ^ (e & (f ^ g))) + kSha256K[i] + (wi); \
    d += t1;                                                                         \
    h = t1 + BigSigma0(a) + ((a & b) | (c & (a | b)));                               \
  }
// The slot already holds the word from 16 rounds back, hence the +=. For i = 16 this is w[0] +=
// SmallSigma1(w[14]) + w[9] + SmallSigma0(w[1]).
#define KX_WX(i) (w[(i)&15] += SmallSigma1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + SmallSigma0(w[((i) + 1) & 15]))
#define KX_8(j, W)                                      \
  KX_ROUND(a, b, c, d, e, f, g, h, (j) + 0, W((j) + 0)) \
  KX_ROUND(h, a, b, c, d, e, f, g, (j) + 1, W((j) + 1)) \
  KX_ROUND(g, h, a, b, c, d, e, f, (j) + 2, W((j) + 2)) \
  KX_ROUND(f, g, h, a, b, c, d, e, (j) + 3, W((j) + 3)) \
  KX_ROUND(e, f, g, h, a, b, c, d, (j) + 4, W((j) + 4)) \
  KX_ROUND(d, e, f, g, h, a, b, c, (j) + 5, W((j) + 5)) \
  KX_ROUND(c, d, e, f, g, h, a, b, (j) + 6, W((j) + 6)) \
  KX_ROUND(b, c, d, e, f, g, h, a, (j) + 7, W((j) + 7))
#define KX_W0(i) w[i]
    KX_8(0, KX_W0)
    KX_8(8, KX_W0)
    KX_8(16, KX_WX)
    KX_8(24, KX_WX)
    KX_8(32, KX_WX)
    KX_8(40, KX_WX)
    KX_8(48, KX_WX)
    KX_8(56, KX_WX)
#undef KX_ROUND
#undef KX_WX
#undef KX_8
#undef KX_W0
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace detail

CSHA256::~CSHA256() {
  SecureWipe(state, sizeof state);
  SecureWipe(buffer, sizeof buffer);
  bitsLow = bitsHigh = 0;
}

// The virtual destructor wipes the hash state before the memory is given back; the pointer must
// not be used afterwards.
void CSHA256::Release() { delete this; }

void CSHA256::Init() {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; ++i) state[i] = kInit[i];
  bitsLow = bitsHigh = 0;
  SecureWipe(buffer, sizeof buffer);
}

void CSHA256::Update(const uint8_t* data, uint32_t length) {
  if (length == 0 || data == nullptr) return;
  // The fill of the buffer before this call, so it must be read before bitsLow changes.
  const size_t used = (bitsLow >> 3) & 63;
  const uint32_t lowBits = length << 3;
  bitsLow += lowBits;
  // The shift above drops the top three bits of the length, which are added here with the carry. A
  // length of 0x20000000 gives lowBits = 0 and adds 1 to bitsHigh.
  bitsHigh += (length >> 29) + (bitsLow < lowBits ? 1 : 0);
  detail::Absorb(state, buffer, used, data, length, detail::Sha256Compressor());
}

void CSHA256::Final(uint8_t digest[32]) {
  uint8_t bits[8];
  detail::StoreBe32(bits, bitsHigh);
  detail::StoreBe32(bits + 4, bitsLow);
  detail::FinishBlocks(state, buffer, (bitsLow >> 3) & 63, bits, detail::Sha256Compressor());
  for (int i = 0; i < 8; ++i) detail::StoreBe32(digest + 4 * i, state[i]);
  // Unlike CSHA1::Final, this leaves an all-zero state, which is not the initial hash value;
  // updating without Init would give a wrong digest.
  SecureWipe(state, sizeof state);
  SecureWipe(buffer, sizeof buffer);
  bitsLow = bitsHigh = 0;
}

}  // namespace korvex::crypto
