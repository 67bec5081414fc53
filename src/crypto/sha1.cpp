// SHA-1: the context and the portable compression function.
#include "crypto/sha1.h"

#include "crypto/kernels.h"
#include "crypto/secure.h"

namespace korvex::crypto {
namespace detail {

// SHA-1 runs here as a streaming context over a block compressor. Update counts the bits and hands
// the bytes to detail::Absorb with the selected compressor; Final passes the bit count to
// detail::FinishBlocks and stores the state big-endian. This portable compressor works on whole
// 64-byte blocks and adds each block's result to the state it started from. Init must come before
// a context is reused.
void Sha1CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    // The schedule is kept as a rolling window of 16 words.
#define KX_W(i) (w[(i)&15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Only e and b change; the callers rotate the variable names instead of moving values. `wi` must
// be expanded exactly once, because KX_W stores into the window as it computes.
#define KX_R(i, f, k, a, b, c, d, e, wi) \
  e += Rotl(a, 5) + (f) + (k) + (wi);    \
  b = Rotl(b, 30);
#define KX_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define KX_F1(b, c, d) ((b) ^ (c) ^ (d))
// Majority of three bits. The two terms never have a bit in common, so the addition cannot carry
// and acts as an OR.
#define KX_F2(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// Five rounds bring the names back to their starting places, so these groups can follow one
// another unchanged.
#define KX_5(i, f, k, W)                              \
  KX_R(i, f(b, c, d), k, a, b, c, d, e, W(i))         \
  KX_R(i + 1, f(a, b, c), k, e, a, b, c, d, W(i + 1)) \
  KX_R(i + 2, f(e, a, b), k, d, e, a, b, c, W(i + 2)) \
  KX_R(i + 3, f(d, e, a), k, c, d, e, a, b, W(i + 3)) \
  KX_R(i + 4, f(c, d, e), k, b, c, d, e, a, W(i + 4))
#define KX_W0(i) w[i]
    // Rounds 0 to 15 read the message words directly. From 16 on, each round replaces the word 16
    // places back, so the rounds must stay in order.
    KX_5(0, KX_F0, 0x5a827999u, KX_W0)
    KX_5(5, KX_F0, 0x5a827999u, KX_W0)
    KX_5(10, KX_F0, 0x5a827999u, KX_W0)
    KX_R(15, KX_F0(b, c, d), 0x5a827999u, a, b, c, d, e, w[15])
    KX_R(16, KX_F0(a, b, c), 0x5a827999u, e, a, b, c, d, KX_W(16))
    KX_R(17, KX_F0(e, a, b), 0x5a827999u, d, e, a, b, c, KX_W(17))
    KX_R(18, KX_F0(d, e, a), 0x5a827999u, c, d, e, a, b, KX_W(18))
    KX_R(19, KX_F0(c, d, e), 0x5a827999u, b, c, d, e, a, KX_W(19))
    KX_5(20, KX_F1, 0x6ed9eba1u, KX_W)
    KX_5(25, KX_F1, 0x6ed9eba1u, KX_W)
    KX_5(30, KX_F1, 0x6ed9eba1u, KX_W)
    KX_5(35, KX_F1, 0x6ed9eba1u, KX_W)
    KX_5(40, KX_F2, 0x8f1bbcdcu, KX_W)
    KX_5(45, KX_F2, 0x8f1bbcdcu, KX_W)
    KX_5(50, KX_F2, 0x8f1bbcdcu, KX_W)
    KX_5(55, KX_F2, 0x8f1bbcdcu, KX_W)
    KX_5(60, KX_F1, 0xca62c1d6u, KX_W)
    KX_5(65, KX_F1, 0xca62c1d6u, KX_W)
    KX_5(70, KX_F1, 0xca62c1d6u, KX_W)
    KX_5(75, KX_F1, 0xca62c1d6u, KX_W)
#undef KX_W
#undef KX_W0
#undef KX_R
#undef KX_F0
#undef KX_F1
#undef KX_F2
#undef KX_5
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

}  // namespace detail

CSHA1::~CSHA1() {
  SecureWipe(state, sizeof state);
  SecureWipe(buffer, sizeof buffer);
  bitsLow = bitsHigh = 0;
}

void CSHA1::Init() {
  SecureWipe(buffer, sizeof buffer);
  bitsLow = bitsHigh = 0;
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  state[4] = 0xc3d2e1f0;
}

void CSHA1::Update(const uint8_t* data, uint32_t length) {
  if (length == 0 || data == nullptr) return;
  // Taken before the counter moves, since it is the fill left by earlier calls: after 70 bytes,
  // 560 bits give 70 & 63 = 6.
  const size_t used = (bitsLow >> 3) & 63;
  const uint32_t lowBits = length << 3;
  bitsLow += lowBits;
  // Lengths of 512 MiB and more carry bits past the low word even without an overflow.
  bitsHigh += (length >> 29) + (bitsLow < lowBits ? 1 : 0);
  detail::Absorb(state, buffer, used, data, length, detail::Sha1Compressor());
}

void CSHA1::Final(uint8_t digest[20]) {
  uint8_t bits[8];
  detail::StoreBe32(bits, bitsHigh);
  detail::StoreBe32(bits + 4, bitsLow);
  detail::FinishBlocks(state, buffer, (bitsLow >> 3) & 63, bits, detail::Sha1Compressor());
  for (int i = 0; i < 5; ++i) detail::StoreBe32(digest + 4 * i, state[i]);
}

}  // namespace korvex::crypto
