// SM3 compression with the ARMv8.2 SM3 instructions. The registers hold A..D and E..H with A
// (and E) in the top lane, as the round instructions expect; the message schedule runs four
// words at a time with SM3PARTW1/SM3PARTW2. Compiled for those instructions per function; the
// dispatcher calls it only when the kernel reports SM3.
#include "crypto/kernels.h"

#if KORVEX_CRYPTO_ARM64
#include <arm_neon.h>

#define KX_SM3_TARGET __attribute__((target("arch=armv8.2-a+sm4")))
#define KX_SM3_INLINE __attribute__((target("arch=armv8.2-a+sm4"), always_inline)) inline

namespace korvex::crypto::detail {
namespace {

// Word order reversed: state words 0..3 become lanes 3..0.
KX_SM3_INLINE uint32x4_t Reverse(uint32x4_t x) {
  const uint32x4_t pairs = vrev64q_u32(x);
  return vextq_u32(pairs, pairs, 2);
}

// W[j .. j+3] from the four quads before: w0 = W[j-16..], w1 = W[j-12..], w2 = W[j-8..],
// w3 = W[j-4..].
KX_SM3_INLINE uint32x4_t NextQuad(uint32x4_t w0, uint32x4_t w1, uint32x4_t w2, uint32x4_t w3) {
  const uint32x4_t w9 = vextq_u32(w1, w2, 3);   // W[j-9 .. j-6]
  const uint32x4_t w6 = vextq_u32(w2, w3, 2);   // W[j-6 .. j-3]
  const uint32x4_t w13 = vextq_u32(w0, w1, 3);  // W[j-13 .. j-10]
  return vsm3partw2q_u32(vsm3partw1q_u32(w0, w9, w3), w6, w13);
}

// Four rounds from j with the words W[j..j+3] and W'[j..j+3]; rounds 16 and on (Late) use the
// majority and choice functions.
template <bool Late>
KX_SM3_INLINE void FourRounds(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t w, uint32x4_t wp, int j) {
#define KX_SM3_ROUND(lane)                                                               \
  {                                                                                      \
    const uint32x4_t t = vsetq_lane_u32(kSm3Constants.t[j + (lane)], vdupq_n_u32(0), 3); \
    const uint32x4_t ss1 = vsm3ss1q_u32(abcd, efgh, t);                                  \
    if constexpr (Late) {                                                                \
      abcd = vsm3tt1bq_u32(abcd, ss1, wp, lane);                                         \
      efgh = vsm3tt2bq_u32(efgh, ss1, w, lane);                                          \
    } else {                                                                             \
      abcd = vsm3tt1aq_u32(abcd, ss1, wp, lane);                                         \
      efgh = vsm3tt2aq_u32(efgh, ss1, w, lane);                                          \
    }                                                                                    \
  }
  KX_SM3_ROUND(0)
  KX_SM3_ROUND(1)
  KX_SM3_ROUND(2)
  KX_SM3_ROUND(3)
#undef KX_SM3_ROUND
}

}  // namespace

KX_SM3_TARGET void Sm3CompressArmSm3(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32x4_t abcd = Reverse(vld1q_u32(state)), efgh = Reverse(vld1q_u32(state + 4));
  for (; blocks != 0; --blocks, data += 64) {
    const uint32x4_t saveAbcd = abcd, saveEfgh = efgh;
    // A window of four quads: at group k, m[k & 3] holds W[4k .. 4k+3] and the next three
    // follow; W[4k+16 ..] replaces it once the group has read it (the last, W[64..67], is only
    // needed for W' of rounds 60-63).
    uint32x4_t m[4];
    for (int i = 0; i < 4; ++i) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      const uint32x4_t w = m[k & 3];
      const uint32x4_t next = m[(k + 1) & 3];
      if (k <= 12) m[k & 3] = NextQuad(m[k & 3], m[(k + 1) & 3], m[(k + 2) & 3], m[(k + 3) & 3]);
      const uint32x4_t wp = veorq_u32(w, next);
      if (k < 4)
        FourRounds<false>(abcd, efgh, w, wp, 4 * k);
      else
        FourRounds<true>(abcd, efgh, w, wp, 4 * k);
    }
    abcd = veorq_u32(abcd, saveAbcd);
    efgh = veorq_u32(efgh, saveEfgh);
  }
  vst1q_u32(state, Reverse(abcd));
  vst1q_u32(state + 4, Reverse(efgh));
}

}  // namespace korvex::crypto::detail

#endif  // KORVEX_CRYPTO_ARM64
