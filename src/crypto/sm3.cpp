// SM3: the context and the portable compression function.
#include "crypto/sm3.h"

#include "crypto/kernels.h"
#include "crypto/secure.h"

namespace korvex::crypto {
namespace detail {

namespace {
// P0 is applied to tt2 in each round, while P1 is used only by KX_EXPAND to mix new schedule
// words.
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }
}  // namespace

// Updates the eight chaining words in place from `blocks` * 64 bytes of data. The locals carry the
// value from block to block, so `state` is written once, after the loop; zero blocks leave it
// unchanged.
void Sm3CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (; blocks != 0; --blocks, data += 64) {
    // A rolling window of 16 schedule words: round j needs W[j] and W[j + 4], and W[j + 4]
    // replaces W[j - 12], its oldest input.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    // The rounds overwrite a..h, so the block's input value is kept for the XOR at the end.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
#define KX_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority: x=1, y=0, z=1 gives 0 | (1 & 1) = 1.
#define KX_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define KX_GG0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise choice without a NOT: where x is 1 the two z terms cancel and leave y, where x is 0 only
// z remains.
#define KX_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// Must run before the round reads W[j + 4]. Below j = 12 that word came straight from the block.
// At j = 12, slot 0 turns from W[0] into W[16], built from slots 0, 7, 13, 3 and 10.
#define KX_EXPAND(j)                                                                               \
  if ((j) >= 12)                                                                                   \
    w[((j) + 4) & 15] = P1(w[((j) + 4) & 15] ^ w[((j) + 11) & 15] ^ Rotl(w[((j) + 1) & 15], 15)) ^ \
                        Rotl(w[((j) + 7) & 15], 7) ^ w[((j) + 14) & 15];
    // Each round writes its results into the registers that the next round reads as A and E,
    // so no values move between rounds.
#define KX_R(A, B, C, D, E, F, G, H, j, FF, GG)                              \
  {                                                                          \
    KX_EXPAND(j)                                                             \
    const uint32_t wj = w[(j)&15];                                           \
    const uint32_t a12 = Rotl(A, 12);                                        \
    const uint32_t ss1 = Rotl(a12 + kSm3Constants.t[j] + E, 7);              \
    const uint32_t ss2 = ss1 ^ a12;                                          \
    const uint32_t tt1 = FF(A, B, C) + (D + (wj ^ w[((j) + 4) & 15])) + ss2; \
    const uint32_t tt2 = GG(E, F, G) + (H + wj) + ss1;                       \
    B = Rotl(B, 9);                                                          \
    D = tt1;                                                                 \
    F = Rotl(F, 19);                                                         \
    H = P0(tt2);                                                             \
  }
#include "crypto/sm3_rounds.inc"
#undef KX_R
#undef KX_EXPAND
#undef KX_FF0
#undef KX_FF1
#undef KX_GG0
#undef KX_GG1
    // Feeding the input value forward makes the step one-way; the rounds alone could be run
    // backwards for a known block.
    a ^= a0;
    b ^= b0;
    c ^= c0;
    d ^= d0;
    e ^= e0;
    f ^= f0;
    g ^= g0;
    h ^= h0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
  state[5] = f;
  state[6] = g;
  state[7] = h;
}

}  // namespace detail

CSM3::~CSM3() {
  SecureWipe(state, sizeof state);
  SecureWipe(buffer, sizeof buffer);
  bytesLow = bytesHigh = 0;
}

void CSM3::Init() {
  static const uint32_t kInit[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                    0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  bytesLow = bytesHigh = 0;
  for (int i = 0; i < 8; ++i) state[i] = kInit[i];
  SecureWipe(buffer, sizeof buffer);
}

void CSM3::Update(const uint8_t* data, uint32_t length) {
  if (length == 0 || data == nullptr) return;
  // Taken before the counter moves, because Absorb needs the old fill level: after 70 bytes, 6 are
  // pending.
  const size_t used = bytesLow & 63;
  bytesLow += length;
  // An unsigned sum smaller than an addend has wrapped: 0xfffffff0 + 0x20 gives 0x10, so carry
  // one.
  if (bytesLow < length) ++bytesHigh;
  detail::Absorb(state, buffer, used, data, length, detail::Sm3Compressor());
}

// Padding alters `state` and the counters are not reset, so call Init before hashing another
// message.
int CSM3::Final(uint8_t* digest, uint32_t* length) {
  if (length == nullptr) return 0;
  // Tested before the capacity, so a size query works whatever *length holds.
  if (digest == nullptr) {
    *length = 32;
    return 0;
  }
  if (*length < 32) return 0;
  *length = 32;
  uint8_t bits[8];
  // Bytes times 8 as a 64-bit big-endian count; the top three bits of bytesLow move into the high
  // word, so 0x20000000 bytes give high 1, low 0.
  detail::StoreBe32(bits, (bytesHigh << 3) | (bytesLow >> 29));
  detail::StoreBe32(bits + 4, bytesLow << 3);
  detail::FinishBlocks(state, buffer, bytesLow & 63, bits, detail::Sm3Compressor());
  for (int i = 0; i < 8; ++i) detail::StoreBe32(digest + 4 * i, state[i]);
  return 1;
}

}  // namespace korvex::crypto
