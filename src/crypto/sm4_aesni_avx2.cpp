// SM4 over many blocks with AVX2 lanes and the AES-NI S-box. The SM4 S-box is an affine map,
// an inversion in GF(2^8) and another affine map; the inversion is isomorphic to the one inside
// AES SubBytes, so each S-box layer is: one affine map into the AES field (two nibble
// look-ups), AESENCLAST with a zero key, and one affine map back that also undoes the AES
// affine step. Eight blocks run side by side, one 32-bit word of each block per lane, so the
// look-ups are register shuffles with no secret-dependent memory access.
#include "crypto/kernels.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>

#define KX_SM4_TARGET __attribute__((target("avx2,aes,ssse3")))
#define KX_SM4_INLINE __attribute__((target("avx2,aes,ssse3"), always_inline)) inline

namespace korvex::crypto::detail {
namespace {

// Nibble tables of the affine map into the AES field (with its constant) and of the map back.
#define KX_BYTES16(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

KX_SM4_INLINE __m256i Rotl32(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

struct Consts {
  __m256i preLo, preHi, postLo, postHi, nibble, swap, rot0, rot8, rot16, rot24;
};

KX_SM4_INLINE Consts LoadConsts() {
  Consts c;
  c.preLo = KX_BYTES16(0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07, 0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98);
  c.preHi = KX_BYTES16(0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37, 0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f);
  c.postLo = KX_BYTES16(0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20, 0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47);
  c.postHi = KX_BYTES16(0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d, 0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed);
  c.nibble = _mm256_set1_epi8(0x0f);
  c.swap = KX_BYTES16(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  // AESENCLAST also shifts rows; these undo that and rotate each word by 0, 8, 16, 24 bits.
  c.rot0 = KX_BYTES16(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
  c.rot8 = KX_BYTES16(7, 0, 13, 10, 11, 4, 1, 14, 15, 8, 5, 2, 3, 12, 9, 6);
  c.rot16 = KX_BYTES16(10, 7, 0, 13, 14, 11, 4, 1, 2, 15, 8, 5, 6, 3, 12, 9);
  c.rot24 = KX_BYTES16(13, 10, 7, 0, 1, 14, 11, 4, 5, 2, 15, 8, 9, 6, 3, 12);
  return c;
}

KX_SM4_INLINE __m256i Affine(__m256i x, __m256i lo, __m256i hi, __m256i nibble) {
  const __m256i l = _mm256_and_si256(x, nibble);
  const __m256i h = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

// L(S(x)) for every word of both lanes.
KX_SM4_INLINE __m256i RoundT(__m256i x, const Consts& c) {
  x = Affine(x, c.preLo, c.preHi, c.nibble);
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(x), zero);
  const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(x, 1), zero);
  x = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  x = Affine(x, c.postLo, c.postHi, c.nibble);
  // L(y) = y ^ rotl24(y) ^ rotl2(y ^ rotl8(y) ^ rotl16(y))
  const __m256i y = _mm256_shuffle_epi8(x, c.rot0);
  const __m256i a =
      _mm256_xor_si256(_mm256_xor_si256(y, _mm256_shuffle_epi8(x, c.rot8)), _mm256_shuffle_epi8(x, c.rot16));
  return _mm256_xor_si256(_mm256_xor_si256(y, _mm256_shuffle_epi8(x, c.rot24)), Rotl32(a, 2));
}

// 4x4 transpose of 32-bit words inside each 128-bit lane.
KX_SM4_INLINE void Transpose(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
  const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
  const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
  const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
  r0 = _mm256_unpacklo_epi64(t0, t1);
  r1 = _mm256_unpackhi_epi64(t0, t1);
  r2 = _mm256_unpacklo_epi64(t2, t3);
  r3 = _mm256_unpackhi_epi64(t2, t3);
}

KX_SM4_INLINE __m256i LoadPair(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

KX_SM4_INLINE void StorePair(uint8_t* lo, uint8_t* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

// G groups of eight blocks; in each group lane 0 holds blocks 0-3 and lane 1 blocks 4-7. Two
// groups side by side keep the shuffle and AES units busy while one group waits on a result.
template <int G>
KX_SM4_INLINE void Crypt(const uint32_t* rk, const uint8_t* in, uint8_t* out, const Consts& c) {
  __m256i x[G][4];
  for (int g = 0; g < G; ++g) {
    const uint8_t* p = in + 128 * g;
    for (int w = 0; w < 4; ++w) x[g][w] = _mm256_shuffle_epi8(LoadPair(p + 16 * w, p + 64 + 16 * w), c.swap);
    Transpose(x[g][0], x[g][1], x[g][2], x[g][3]);
  }
  for (int i = 0; i < 32; i += 4) {
    for (int r = 0; r < 4; ++r) {
      const __m256i k = _mm256_set1_epi32(static_cast<int>(rk[i + r]));
      for (int g = 0; g < G; ++g) {
        const __m256i t = _mm256_xor_si256(_mm256_xor_si256(x[g][(r + 1) & 3], x[g][(r + 2) & 3]),
                                           _mm256_xor_si256(x[g][(r + 3) & 3], k));
        x[g][r] = _mm256_xor_si256(x[g][r], RoundT(t, c));
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    // Reverse word order (R), back to block rows, back to big-endian bytes.
    Transpose(x[g][3], x[g][2], x[g][1], x[g][0]);
    uint8_t* p = out + 128 * g;
    for (int w = 0; w < 4; ++w) StorePair(p + 16 * w, p + 64 + 16 * w, _mm256_shuffle_epi8(x[g][3 - w], c.swap));
  }
}

}  // namespace

KX_SM4_TARGET void Sm4BlocksAesNiAvx2(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
  if (blocks >= 8) {
    const Consts c = LoadConsts();
    for (; blocks >= 16; blocks -= 16, in += 256, out += 256) Crypt<2>(rk, in, out, c);
    if (blocks >= 8) {
      Crypt<1>(rk, in, out, c);
      blocks -= 8;
      in += 128;
      out += 128;
    }
    _mm256_zeroupper();
  }
  // Fewer than eight blocks would leave most lanes idle; the table code is faster there.
  if (blocks != 0) Sm4BlocksPortable(rk, in, out, blocks);
}

}  // namespace korvex::crypto::detail

#else

namespace korvex::crypto::detail {
void Sm4BlocksAesNiAvx2(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
  Sm4BlocksPortable(rk, in, out, blocks);
}
}  // namespace korvex::crypto::detail

#endif
