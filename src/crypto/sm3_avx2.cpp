// SM3 compression for AVX2 processors. The message expansion (52 new words per block, plus
// the 64 W' words) does not depend on the chaining state, so it runs for eight blocks at once,
// one block per vector lane. The rounds then run in scalar registers, reading W and W' from
// the expanded table, compiled with BMI2 rotates.
#include "crypto/kernels.h"
#include "crypto/secure.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>

#define KX_SM3_TARGET __attribute__((target("avx2,bmi2")))
#define KX_SM3_INLINE __attribute__((target("avx2,bmi2"), always_inline)) inline

namespace korvex::crypto::detail {
namespace {

constexpr int kLanes = 8;

// W[j] and W'[j] of the eight blocks of a group, lane = block.
struct Expanded {
  alignas(32) uint32_t w[68][kLanes];
  alignas(32) uint32_t wp[64][kLanes];
};

KX_SM3_INLINE __m256i Rotl(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

KX_SM3_INLINE void Transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// Expands `count` (1..8) blocks; missing lanes read zeros and are never used.
KX_SM3_INLINE void Expand(const uint8_t* data, size_t count, Expanded& e) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                        11, 10, 9, 8, 15, 14, 13, 12);
  __m256i w[68];
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int b = 0; b < 8; ++b)
      r[b] = static_cast<size_t>(b) < count
                 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 64 * b + 32 * half))
                 : _mm256_setzero_si256();
    Transpose8(r);
    for (int i = 0; i < 8; ++i) w[8 * half + i] = _mm256_shuffle_epi8(r[i], swap);
  }
  for (int j = 16; j < 68; ++j) {
    const __m256i x = _mm256_xor_si256(_mm256_xor_si256(w[j - 16], w[j - 9]), Rotl(w[j - 3], 15));
    const __m256i p1 = _mm256_xor_si256(_mm256_xor_si256(x, Rotl(x, 15)), Rotl(x, 23));
    w[j] = _mm256_xor_si256(_mm256_xor_si256(p1, Rotl(w[j - 13], 7)), w[j - 6]);
  }
  for (int j = 0; j < 68; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(e.w[j]), w[j]);
  for (int j = 0; j < 64; ++j)
    _mm256_store_si256(reinterpret_cast<__m256i*>(e.wp[j]), _mm256_xor_si256(w[j], w[j + 4]));
}

inline uint32_t P0(uint32_t x) { return x ^ detail::Rotl(x, 9) ^ detail::Rotl(x, 17); }

KX_SM3_INLINE void Rounds(uint32_t* state, const Expanded& ex, int lane) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#define KX_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define KX_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define KX_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define KX_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define KX_R(A, B, C, D, E, F, G, H, j, FF, GG)                         \
  {                                                                     \
    const uint32_t a12 = detail::Rotl(A, 12);                           \
    const uint32_t ss1 = detail::Rotl(a12 + kSm3Constants.t[j] + E, 7); \
    const uint32_t ss2 = ss1 ^ a12;                                     \
    const uint32_t tt1 = FF(A, B, C) + (D + ex.wp[j][lane]) + ss2;      \
    const uint32_t tt2 = GG(E, F, G) + (H + ex.w[j][lane]) + ss1;       \
    B = detail::Rotl(B, 9);                                             \
    D = tt1;                                                            \
    F = detail::Rotl(F, 19);                                            \
    H = P0(tt2);                                                        \
  }
#include "crypto/sm3_rounds.inc"
#undef KX_R
#undef KX_FF0
#undef KX_FF1
#undef KX_GG0
#undef KX_GG1
  state[0] ^= a;
  state[1] ^= b;
  state[2] ^= c;
  state[3] ^= d;
  state[4] ^= e;
  state[5] ^= f;
  state[6] ^= g;
  state[7] ^= h;
}

}  // namespace

KX_SM3_TARGET void Sm3CompressAvx2(uint32_t* state, const uint8_t* data, size_t blocks) {
  // One to three blocks (short messages, the final padding) do not pay for filling and wiping
  // the eight-lane table.
  if (blocks < 4) {
    Sm3CompressPortable(state, data, blocks);
    return;
  }
  Expanded ex;
  while (blocks != 0) {
    const size_t count = blocks < kLanes ? blocks : kLanes;
    Expand(data, count, ex);
    for (size_t lane = 0; lane < count; ++lane) Rounds(state, ex, static_cast<int>(lane));
    data += 64 * count;
    blocks -= count;
  }
  // The table holds message words, which may be secret (keys and PINs are hashed).
  SecureWipe(&ex, sizeof ex);
  _mm256_zeroupper();
}

}  // namespace korvex::crypto::detail

#else

namespace korvex::crypto::detail {
void Sm3CompressAvx2(uint32_t* state, const uint8_t* data, size_t blocks) { Sm3CompressPortable(state, data, blocks); }
}  // namespace korvex::crypto::detail

#endif
