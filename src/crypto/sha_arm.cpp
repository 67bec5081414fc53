// SHA-1 and SHA-256 compression with the ARMv8 crypto extension. Compiled for those
// instructions per function; the dispatcher calls them only when the kernel reports SHA1/SHA2.
#include "crypto/kernels.h"

#if KORVEX_CRYPTO_ARM64
#include <arm_neon.h>

#define KX_SHA_TARGET __attribute__((target("+crypto")))

namespace korvex::crypto::detail {

KX_SHA_TARGET void Sha256CompressArmSha(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32x4_t abcd = vld1q_u32(state), efgh = vld1q_u32(state + 4);
  for (; blocks != 0; --blocks, data += 64) {
    const uint32x4_t saveAbcd = abcd, saveEfgh = efgh;
    uint32x4_t m[4];
    for (int i = 0; i < 4; ++i) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
      // Sixteen groups of four rounds; the words of group i + 4 come from groups i .. i + 3, so
      // each quad is replaced as soon as its own rounds have taken it.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const uint32x4_t wk = vaddq_u32(m[i & 3], vld1q_u32(kSha256K + 4 * i));
      if (i < 12) m[i & 3] = vsha256su1q_u32(vsha256su0q_u32(m[i & 3], m[(i + 1) & 3]), m[(i + 2) & 3], m[(i + 3) & 3]);
      const uint32x4_t before = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, before, wk);
    }
    abcd = vaddq_u32(abcd, saveAbcd);
    efgh = vaddq_u32(efgh, saveEfgh);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

KX_SHA_TARGET void Sha1CompressArmSha(uint32_t* state, const uint8_t* data, size_t blocks) {
  static constexpr uint32_t kK[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};
  uint32x4_t abcd = vld1q_u32(state);
  uint32_t e = state[4];
  for (; blocks != 0; --blocks, data += 64) {
    const uint32x4_t saveAbcd = abcd;
    const uint32_t saveE = e;
    uint32x4_t m[4];
    for (int i = 0; i < 4; ++i) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
      // Twenty groups of four rounds: choose, parity, majority, parity; e of the next group is
      // A of this one rotated, taken before the rounds change it.
#pragma GCC unroll 20
    for (int i = 0; i < 20; ++i) {
      const uint32x4_t wk = vaddq_u32(m[i & 3], vdupq_n_u32(kK[i / 5]));
      if (i < 16) m[i & 3] = vsha1su1q_u32(vsha1su0q_u32(m[i & 3], m[(i + 1) & 3], m[(i + 2) & 3]), m[(i + 3) & 3]);
      const uint32_t nextE = vsha1h_u32(vgetq_lane_u32(abcd, 0));
      if (i < 5)
        abcd = vsha1cq_u32(abcd, e, wk);
      else if (i >= 10 && i < 15)
        abcd = vsha1mq_u32(abcd, e, wk);
      else
        abcd = vsha1pq_u32(abcd, e, wk);
      e = nextE;
    }
    abcd = vaddq_u32(abcd, saveAbcd);
    e += saveE;
  }
  vst1q_u32(state, abcd);
  state[4] = e;
}

}  // namespace korvex::crypto::detail

#endif  // KORVEX_CRYPTO_ARM64
