// SM4 on ARM64, two paths. With the ARMv8.2 SM4 instructions, SM4E runs four rounds and
// SM4EKEY four steps of the key schedule, so single blocks (CBC encryption, MACs) are fast too;
// independent blocks run several at a time to cover the instruction's latency. Cores with AES
// but no SM4 take the S-box through AESE, as the x86 AES-NI path does: an affine map into the
// AES field (two nibble look-ups), AESE with a zero key (ShiftRows and SubBytes: the inversion
// is the same up to the field isomorphism) and an affine map back that also undoes the AES
// affine step; four blocks per register, one word of each block per lane, so the look-ups are
// register shuffles with no secret-dependent memory access. Both are compiled for their
// instructions per function; the dispatcher calls them only when the kernel reports them.
#include "crypto/kernels.h"
#include "crypto/secure.h"

#if KORVEX_CRYPTO_ARM64
#include <arm_neon.h>

#define KX_SM4_TARGET __attribute__((target("arch=armv8.2-a+sm4")))
#define KX_SM4_INLINE __attribute__((target("arch=armv8.2-a+sm4"), always_inline)) inline
#define KX_AES_TARGET __attribute__((target("+crypto")))
#define KX_AES_INLINE __attribute__((target("+crypto"), always_inline)) inline

namespace korvex::crypto::detail {
namespace {

// ---- SM4 instructions ----

// The key schedule's constants: byte j of CK[i] is (4i + j) * 7 mod 256; and FK.
struct KeyConstants {
  uint32_t ck[32];
  constexpr KeyConstants() : ck() {
    for (unsigned i = 0; i < 32; ++i) {
      uint32_t w = 0;
      for (unsigned j = 0; j < 4; ++j) w = (w << 8) | (((4 * i + j) * 7) & 0xff);
      ck[i] = w;
    }
  }
};
constexpr KeyConstants kKeyConstants{};
alignas(16) constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// A block's bytes as the four big-endian words X0..X3, X0 in lane 0.
KX_SM4_INLINE uint32x4_t LoadBlock(const uint8_t* p) { return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p))); }

// After the rounds the lanes hold X32..X35; the output is X35, X34, X33, X32.
KX_SM4_INLINE void StoreBlock(uint8_t* p, uint32x4_t x) {
  const uint32x4_t pairs = vrev64q_u32(x);
  vst1q_u8(p, vrev32q_u8(vreinterpretq_u8_u32(vextq_u32(pairs, pairs, 2))));
}

struct RoundKeys {
  uint32x4_t k[8];
};

KX_SM4_INLINE RoundKeys LoadKeys(const uint32_t* rk) {
  RoundKeys r;
  for (int i = 0; i < 8; ++i) r.k[i] = vld1q_u32(rk + 4 * i);
  return r;
}

// N independent blocks, interleaved instruction by instruction.
template <int N>
KX_SM4_INLINE void CryptN(const RoundKeys& r, const uint8_t* in, uint8_t* out) {
  uint32x4_t x[N];
  for (int b = 0; b < N; ++b) x[b] = LoadBlock(in + 16 * b);
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < N; ++b) x[b] = vsm4eq_u32(x[b], r.k[i]);
  for (int b = 0; b < N; ++b) StoreBlock(out + 16 * b, x[b]);
}

// ---- AESE S-box ----

struct Consts {
  uint8x16_t preLo, preHi, postLo, postHi, rot0, rot8, rot16, rot24;
};

// Nibble tables of the affine map into the AES field (with its constant) and of the map back;
// AESE also shifts rows, which rot0 undoes and rot8..rot24 undo while rotating each word by 8,
// 16 and 24 bits. The same tables as the x86 path: AESE with a zero key permutes the bytes as
// AESENCLAST does.
KX_AES_INLINE Consts LoadConsts() {
  static constexpr uint8_t kTables[8][16] = {
      {0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07, 0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98},
      {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37, 0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f},
      {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20, 0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47},
      {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d, 0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed},
      {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3},
      {7, 0, 13, 10, 11, 4, 1, 14, 15, 8, 5, 2, 3, 12, 9, 6},
      {10, 7, 0, 13, 14, 11, 4, 1, 2, 15, 8, 5, 6, 3, 12, 9},
      {13, 10, 7, 0, 1, 14, 11, 4, 5, 2, 15, 8, 9, 6, 3, 12},
  };
  Consts c;
  c.preLo = vld1q_u8(kTables[0]);
  c.preHi = vld1q_u8(kTables[1]);
  c.postLo = vld1q_u8(kTables[2]);
  c.postHi = vld1q_u8(kTables[3]);
  c.rot0 = vld1q_u8(kTables[4]);
  c.rot8 = vld1q_u8(kTables[5]);
  c.rot16 = vld1q_u8(kTables[6]);
  c.rot24 = vld1q_u8(kTables[7]);
  return c;
}

KX_AES_INLINE uint8x16_t Affine(uint8x16_t x, uint8x16_t lo, uint8x16_t hi) {
  return veorq_u8(vqtbl1q_u8(lo, vandq_u8(x, vdupq_n_u8(0x0f))), vqtbl1q_u8(hi, vshrq_n_u8(x, 4)));
}

// L(S(x)) for the four words of a register.
KX_AES_INLINE uint32x4_t RoundT(uint32x4_t in, const Consts& c) {
  uint8x16_t x = Affine(vreinterpretq_u8_u32(in), c.preLo, c.preHi);
  x = vaeseq_u8(x, vdupq_n_u8(0));
  x = Affine(x, c.postLo, c.postHi);
  // L(y) = y ^ rotl24(y) ^ rotl2(y ^ rotl8(y) ^ rotl16(y))
  const uint32x4_t y = vreinterpretq_u32_u8(vqtbl1q_u8(x, c.rot0));
  const uint32x4_t r8 = vreinterpretq_u32_u8(vqtbl1q_u8(x, c.rot8));
  const uint32x4_t r16 = vreinterpretq_u32_u8(vqtbl1q_u8(x, c.rot16));
  const uint32x4_t r24 = vreinterpretq_u32_u8(vqtbl1q_u8(x, c.rot24));
  const uint32x4_t a = veorq_u32(veorq_u32(y, r8), r16);
  return veorq_u32(veorq_u32(y, r24), vsriq_n_u32(vshlq_n_u32(a, 2), a, 30));
}

// G groups of four blocks: x[g].val[w] holds word w of the group's four blocks.
template <int G>
KX_AES_INLINE void CryptGroups(const uint32_t* rk, const uint8_t* in, uint8_t* out, const Consts& c) {
  uint32x4x4_t x[G];
  for (int g = 0; g < G; ++g) {
    x[g] = vld4q_u32(reinterpret_cast<const uint32_t*>(in + 64 * g));
    for (int w = 0; w < 4; ++w) x[g].val[w] = vreinterpretq_u32_u8(vrev32q_u8(vreinterpretq_u8_u32(x[g].val[w])));
  }
  for (int i = 0; i < 32; i += 4) {
    for (int r = 0; r < 4; ++r) {
      const uint32x4_t k = vdupq_n_u32(rk[i + r]);
      for (int g = 0; g < G; ++g) {
        const uint32x4_t t =
            veorq_u32(veorq_u32(x[g].val[(r + 1) & 3], x[g].val[(r + 2) & 3]), veorq_u32(x[g].val[(r + 3) & 3], k));
        x[g].val[r] = veorq_u32(x[g].val[r], RoundT(t, c));
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    // Reverse word order (R), back to big-endian bytes, back to block rows.
    uint32x4x4_t y;
    for (int w = 0; w < 4; ++w) y.val[w] = vreinterpretq_u32_u8(vrev32q_u8(vreinterpretq_u8_u32(x[g].val[3 - w])));
    vst4q_u32(reinterpret_cast<uint32_t*>(out + 64 * g), y);
  }
}

}  // namespace

KX_SM4_TARGET void Sm4BlocksArmSm4(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
  const RoundKeys r = LoadKeys(rk);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) CryptN<8>(r, in, out);
  if (blocks >= 4) {
    CryptN<4>(r, in, out);
    blocks -= 4;
    in += 64;
    out += 64;
  }
  for (; blocks != 0; --blocks, in += 16, out += 16) CryptN<1>(r, in, out);
}

KX_SM4_TARGET void Sm4CbcEncryptChainArmSm4(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks,
                                            uint8_t iv[16]) {
  const RoundKeys r = LoadKeys(rk);
  // The chain stays in the byte order of the data; only the cipher's input and output turn.
  uint8x16_t chain = vld1q_u8(iv);
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    uint32x4_t x = vreinterpretq_u32_u8(vrev32q_u8(veorq_u8(chain, vld1q_u8(in))));
    for (int i = 0; i < 8; ++i) x = vsm4eq_u32(x, r.k[i]);
    const uint32x4_t pairs = vrev64q_u32(x);
    chain = vrev32q_u8(vreinterpretq_u8_u32(vextq_u32(pairs, pairs, 2)));
    vst1q_u8(out, chain);
  }
  vst1q_u8(iv, chain);
}

KX_SM4_TARGET void Sm4ExpandKeyArmSm4(const uint8_t key[16], uint32_t rk[32]) {
  uint32x4_t k = veorq_u32(LoadBlock(key), vld1q_u32(kFk));
  for (int i = 0; i < 8; ++i) {
    k = vsm4ekeyq_u32(k, vld1q_u32(kKeyConstants.ck + 4 * i));
    vst1q_u32(rk + 4 * i, k);
  }
}

KX_AES_TARGET void Sm4BlocksNeonAes(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
  const Consts c = LoadConsts();
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) CryptGroups<2>(rk, in, out, c);
  if (blocks >= 4) {
    CryptGroups<1>(rk, in, out, c);
    blocks -= 4;
    in += 64;
    out += 64;
  }
  if (blocks != 0) {
    // The last one to three blocks go through a four-block group too, so that no block ever
    // takes the table code's secret-dependent look-ups on this path.
    uint8_t group[64] = {};
    std::memcpy(group, in, 16 * blocks);
    CryptGroups<1>(rk, group, group, c);
    std::memcpy(out, group, 16 * blocks);
    SecureWipe(group, sizeof group);
  }
}

}  // namespace korvex::crypto::detail

#endif  // KORVEX_CRYPTO_ARM64
