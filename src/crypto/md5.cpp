// MD5: the streaming steps live here, behind the one-shot call.
#include "crypto/md5.h"

#include "crypto/kernels.h"
#include "crypto/secure.h"

namespace korvex::crypto {
namespace detail {

// Computes an MD5 digest in one call: Md5Digest sets up a context on the stack, absorbs the input
// and finishes it. The context's bit count does double duty, giving both the length appended at
// the end and the number of bytes pending in the buffer. Md5Update and Md5Final leave the block
// handling to the shared Absorb and FinishBlocks helpers, which call back into the compression
// function here. Each step macro changes only its first register, reading the other three.
#define KX_MD5_STEP(f, a, b, c, d, x, k, s) \
  a += f(b, c, d) + (x) + (k);              \
  a = Rotl(a, s) + b;

// F and G written so that the two halves can be added without carries between them.
#define KX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The first half can have bits only where z is 1 and the second only where z is 0, so + gives the
// same result as |.
#define KX_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define KX_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void Md5CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  // The working registers carry over from block to block and are written back to `state` once,
  // after the last one.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t x[16];
    // The words are loaded by memcpy, so `data` needs no alignment, which matters when Absorb
    // passes the caller's input directly.
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(data + 4 * i);
    // Kept because the values from before the block are added back after its 64 steps; the sum is
    // the input to the next block.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    // The register names rotate from step to step instead of the values being moved. The four
    // rounds of 16 steps take word i, 5i+1, 3i+5 and 7i, each mod 16: step i = 3 of the last round
    // uses 21 mod 16, so x[5]. The steps depend on each other and must stay in this order.
    KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[15], 0x49b40821, 22)
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[10], 0x02441453, 9)
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)
    KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)
    KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef KX_MD5_STEP
#undef KX_MD5_F
#undef KX_MD5_G
#undef KX_MD5_H
#undef KX_MD5_I

}  // namespace detail

namespace {

// The context as the rest of the system knows it: state, 64-bit bit count, pending block.
struct Md5Context {
  uint32_t state[4];
  // Bits, low word first. Shifting the low word right by 3 and masking with 63 gives the pending
  // bytes: 520 bits are 65 bytes, so 1 is pending.
  uint32_t count[2];
  // Only the pending bytes at the front are meaningful, which is why Md5Init leaves the buffer
  // unset.
  uint8_t buffer[64];
};

void Md5Init(Md5Context& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.count[0] = ctx.count[1] = 0;
}

void Md5Update(Md5Context& ctx, const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  // Must be read before the count is advanced, since Absorb needs the number of bytes pending from
  // earlier input.
  const size_t used = (ctx.count[0] >> 3) & 63;
  // The shift loses the top 3 bits of the length; length >> 29 puts them in the high word. For
  // 0x20000000 bytes the low part is 0 and the high part 1.
  const uint32_t lowBits = length << 3;
  ctx.count[0] += lowBits;
  // A sum smaller than what was added means the low word wrapped. From 0xfffffff8, adding 16 bits
  // leaves 8, which is below 16, so 1 is carried.
  ctx.count[1] += (length >> 29) + (ctx.count[0] < lowBits ? 1 : 0);
  detail::Absorb(ctx.state, ctx.buffer, used, data, length, detail::Md5Compressor());
}

void Md5Final(Md5Context& ctx, uint8_t digest[16]) {
  uint8_t bits[8];
  // MD5 stores the length as little-endian, low word first.
  detail::StoreLe32(bits, ctx.count[0]);
  detail::StoreLe32(bits + 4, ctx.count[1]);
  // Padding leaves the count untouched. With 55 bytes pending, the 0x80 and the length still fit
  // in one block; with 56 a second block is compressed.
  detail::FinishBlocks(ctx.state, ctx.buffer, (ctx.count[0] >> 3) & 63, bits, detail::Md5Compressor());
  for (int i = 0; i < 4; ++i) detail::StoreLe32(digest + 4 * i, ctx.state[i]);
  // Comes last because the digest is read from ctx.state. A context needs Md5Init again before
  // further use.
  SecureWipe(&ctx, sizeof ctx);
}

}  // namespace

void Md5Digest(const uint8_t* data, uint32_t length, uint8_t digest[16]) {
  Md5Context ctx;
  Md5Init(ctx);
  // Null data is treated as an empty message whatever the length says, so a digest is still
  // produced.
  if (data != nullptr) Md5Update(ctx, data, length);
  Md5Final(ctx, digest);
}

}  // namespace korvex::crypto
