// SHA-1 and SHA-256 compression with the x86 SHA extensions. Compiled for those instructions
// per function; the dispatcher calls them only when cpuid reports SHA, SSSE3 and SSE4.1.
#include "crypto/kernels.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>

// Whole blocks are compressed for SHA-1 and SHA-256 with the processor's SHA instructions, four
// rounds per group. Each function rearranges the state into the lane order the instructions
// expect, keeps it in registers across all blocks, and restores the plain word order once at the
// end. On processors other than x86 the same two names forward to the portable compressors, so
// callers link either way.
#define KX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace korvex::crypto::detail {

KX_SHA_TARGET void Sha256CompressShaNi(uint32_t* state, const uint8_t* data, size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, turning big-endian message words into native ones
  // while keeping the word order.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  t = _mm_shuffle_epi32(t, 0xB1);
  s1 = _mm_shuffle_epi32(s1, 0x1B);
  // From the lowest lane up, t is now B A D C and s1 is H G F E. Joining their middle halves gives
  // F E B A, which is ABEF read from the top. It must be formed before the blend overwrites s1.
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xF0);
  const __m128i* k = reinterpret_cast<const __m128i*>(kSha256K);

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i save0 = s0, save1 = s1;
    const __m128i* p = reinterpret_cast<const __m128i*>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(p), swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), swap);
    __m128i x;
// clang-format off
#define KX_4ROUNDS(m, i)                                   \
  x = _mm_add_epi32(m, _mm_loadu_si128(k + (i)));          \
  s1 = _mm_sha256rnds2_epu32(s1, s0, x);                   \
  s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(x, 0x0E));
    // Next schedule quad from the four before it: a = msg2(msg1(a, b) + (d:c >> 4 bytes), d).
#define KX_NEXT(a, b, c, d)                                                       \
  a = _mm_sha256msg2_epu32(                                                       \
      _mm_add_epi32(_mm_sha256msg1_epu32(a, b), _mm_alignr_epi8(d, c, 4)), d);
    // Each sha256rnds2 does two rounds and returns the new ABEF, while the old ABEF serves as the
    // new CDGH. The second call takes the upper two words of x, so after four rounds s0 and s1 are
    // back in their roles. Groups 0 to 3 use the message itself; the other twelve first derive
    // their quad. For words 16 to 19, the 4-byte shift across m3:m2 selects words 9 to 12, the
    // terms seven places back.
    KX_4ROUNDS(m0, 0)
    KX_4ROUNDS(m1, 1)
    KX_4ROUNDS(m2, 2)
    KX_4ROUNDS(m3, 3)
    KX_NEXT(m0, m1, m2, m3) KX_4ROUNDS(m0, 4)
    KX_NEXT(m1, m2, m3, m0) KX_4ROUNDS(m1, 5)
    KX_NEXT(m2, m3, m0, m1) KX_4ROUNDS(m2, 6)
    KX_NEXT(m3, m0, m1, m2) KX_4ROUNDS(m3, 7)
    KX_NEXT(m0, m1, m2, m3) KX_4ROUNDS(m0, 8)
    KX_NEXT(m1, m2, m3, m0) KX_4ROUNDS(m1, 9)
    KX_NEXT(m2, m3, m0, m1) KX_4ROUNDS(m2, 10)
    KX_NEXT(m3, m0, m1, m2) KX_4ROUNDS(m3, 11)
    KX_NEXT(m0, m1, m2, m3) KX_4ROUNDS(m0, 12)
    KX_NEXT(m1, m2, m3, m0) KX_4ROUNDS(m1, 13)
    KX_NEXT(m2, m3, m0, m1) KX_4ROUNDS(m2, 14)
    KX_NEXT(m3, m0, m1, m2) KX_4ROUNDS(m3, 15)
#undef KX_4ROUNDS
#undef KX_NEXT
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  // clang-format on
  t = _mm_shuffle_epi32(s0, 0x1B);
  // Undoes the entry shuffle: t holds A B E F and s1 becomes G H C D from the lowest lane, so the
  // blend yields A B C D and the align E F G H.
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(t, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, t, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

KX_SHA_TARGET void Sha1CompressShaNi(uint32_t* state, const uint8_t* data, size_t blocks) {
  // Reverses all 16 bytes, so the words become native and the first one lands in the top lane,
  // where the SHA-1 instructions expect it.
  const __m128i swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E sits in the top lane. The other lanes must be zero because the first group adds this whole
  // vector to the message words.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i saveAbcd = abcd, saveE = e0;
    const __m128i* p = reinterpret_cast<const __m128i*>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(p), swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), swap);
    __m128i e, prev;
    // Four rounds with function f; e comes from the ABCD of two groups back.
// clang-format off
#define KX_GROUP(m, f)                        \
  e = _mm_sha1nexte_epu32(prev, m);           \
  prev = abcd;                                \
  abcd = _mm_sha1rnds4_epu32(abcd, e, f);
// For words 16 to 19, msg1 combines the words 16 and 14 places back, the XOR brings in those 8
// back, and msg2 adds those 3 back and rotates.
#define KX_NEXT(a, b, c, d) a = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(a, b), c), d);
    // The first group uses E as it stands, so a plain addition serves; sha1nexte would rotate it
    // by 30 bits first.
    e = _mm_add_epi32(e0, m0);
    prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
    // The last argument selects the round function and constant. Each value from 0 to 3 covers
    // five groups, or 20 rounds, counting the group above as the first.
    KX_GROUP(m1, 0)
    KX_GROUP(m2, 0)
    KX_GROUP(m3, 0)
    KX_NEXT(m0, m1, m2, m3) KX_GROUP(m0, 0)
    KX_NEXT(m1, m2, m3, m0) KX_GROUP(m1, 1)
    KX_NEXT(m2, m3, m0, m1) KX_GROUP(m2, 1)
    KX_NEXT(m3, m0, m1, m2) KX_GROUP(m3, 1)
    KX_NEXT(m0, m1, m2, m3) KX_GROUP(m0, 1)
    KX_NEXT(m1, m2, m3, m0) KX_GROUP(m1, 1)
    KX_NEXT(m2, m3, m0, m1) KX_GROUP(m2, 2)
    KX_NEXT(m3, m0, m1, m2) KX_GROUP(m3, 2)
    KX_NEXT(m0, m1, m2, m3) KX_GROUP(m0, 2)
    KX_NEXT(m1, m2, m3, m0) KX_GROUP(m1, 2)
    KX_NEXT(m2, m3, m0, m1) KX_GROUP(m2, 2)
    KX_NEXT(m3, m0, m1, m2) KX_GROUP(m3, 3)
    KX_NEXT(m0, m1, m2, m3) KX_GROUP(m0, 3)
    KX_NEXT(m1, m2, m3, m0) KX_GROUP(m1, 3)
    KX_NEXT(m2, m3, m0, m1) KX_GROUP(m2, 3)
    KX_NEXT(m3, m0, m1, m2) KX_GROUP(m3, 3)
#undef KX_GROUP
#undef KX_NEXT
    e0 = _mm_sha1nexte_epu32(prev, saveE);
    // E was completed just before this from `prev`, the state ahead of the last four rounds: its A
    // rotated by 30 is the final E.
    abcd = _mm_add_epi32(abcd, saveAbcd);
  }
  // clang-format on
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace korvex::crypto::detail

#else

namespace korvex::crypto::detail {
// Keeps the same signature and result as the x86 form, so a change to one must be matched in the
// other.
void Sha256CompressShaNi(uint32_t* s, const uint8_t* d, size_t n) { Sha256CompressPortable(s, d, n); }
void Sha1CompressShaNi(uint32_t* s, const uint8_t* d, size_t n) { Sha1CompressPortable(s, d, n); }
}  // namespace korvex::crypto::detail

#endif
