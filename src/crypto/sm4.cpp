// SM4: tables, key schedule, the portable block functions and the two modes.
#include "crypto/sm4.h"

#include <array>
#include <utility>

#include "crypto/cpu.h"
#include "crypto/kernels.h"
#include "crypto/secure.h"

namespace korvex::crypto {
namespace detail {
namespace {

constexpr uint8_t kSbox[256] = {
    // clang-format off
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
    // clang-format on
};

constexpr uint32_t RotlC(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Round tables: the S-box of one byte position followed by the linear transform L, so a round
// is four look-ups. 4 KiB in all.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeRoundTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned pos = 0; pos < 4; ++pos) {
      const uint32_t s = static_cast<uint32_t>(kSbox[b]) << (24 - 8 * pos);
      t[pos][b] = s ^ RotlC(s, 2) ^ RotlC(s, 10) ^ RotlC(s, 18) ^ RotlC(s, 24);
    }
  }
  return t;
}
alignas(64) constexpr std::array<std::array<uint32_t, 256>, 4> kT = MakeRoundTables();

// The key schedule's tables: the S-box followed by L'(b) = b ^ (b <<< 13) ^ (b <<< 23).
constexpr std::array<std::array<uint32_t, 256>, 4> MakeKeyTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned pos = 0; pos < 4; ++pos) {
      const uint32_t s = static_cast<uint32_t>(kSbox[b]) << (24 - 8 * pos);
      t[pos][b] = s ^ RotlC(s, 13) ^ RotlC(s, 23);
    }
  }
  return t;
}
alignas(64) constexpr std::array<std::array<uint32_t, 256>, 4> kTk = MakeKeyTables();

// The key schedule's constants CK: byte j of word i is (4i + j) * 7 mod 256.
constexpr std::array<uint32_t, 32> MakeCk() {
  std::array<uint32_t, 32> ck{};
  for (unsigned i = 0; i < 32; ++i) {
    uint32_t w = 0;
    for (unsigned j = 0; j < 4; ++j) w = (w << 8) | (((4 * i + j) * 7) & 0xff);
    ck[i] = w;
  }
  return ck;
}
constexpr std::array<uint32_t, 32> kCk = MakeCk();
constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

inline uint32_t XorTk(uint32_t acc, uint32_t x) {
  uint32_t u = acc ^ kTk[0][x >> 24];
  uint32_t v = kTk[3][x & 0xff] ^ kTk[2][(x >> 8) & 0xff];
  __asm__("" : "+r"(u), "+r"(v));
  u ^= v;
  return u ^ kTk[1][(x >> 16) & 0xff];
}

inline uint32_t T(uint32_t x) {
  return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xff] ^ kT[2][(x >> 8) & 0xff] ^ kT[3][x & 0xff];
}

// The same, applied to `acc`, as a balanced tree: the byte at bits 16-23 takes one step longer
// to extract, so its look-up joins last. The empty asm keeps the compiler from folding the tree
// back into one serial chain. This is the critical path of serial (CBC) encryption.
inline uint32_t XorT(uint32_t acc, uint32_t x) {
  uint32_t u = acc ^ kT[0][x >> 24];
  uint32_t v = kT[3][x & 0xff] ^ kT[2][(x >> 8) & 0xff];
  __asm__("" : "+r"(u), "+r"(v));
  u ^= v;
  return u ^ kT[1][(x >> 16) & 0xff];
}

// One block in registers. The round input t(i+1) = X(i+2) ^ X(i+3) ^ X(i+4) ^ rk(i+1), and
// X(i+4) = X(i) ^ T(t(i)), so t(i+1) = P ^ T(t(i)) with P = X(i+2) ^ X(i+3) ^ X(i) ^ rk(i+1)
// known in advance: the chain from one round's input to the next is one T with P folded into
// its XOR tree, and X(i+4) = t(i+1) ^ P ^ X(i) is computed off the chain.
inline void CryptWords(const uint32_t* rk, uint32_t& w0, uint32_t& w1, uint32_t& w2, uint32_t& w3) {
  uint32_t a = w0, b = w1, c = w2, d = w3;
  uint32_t t = b ^ c ^ d ^ rk[0];
#define KX_SM4_ROUND(a, b, c, d, i)                                \
  {                                                                \
    const uint32_t p = (c ^ d ^ a) ^ ((i) < 31 ? rk[(i) + 1] : 0); \
    const uint32_t next = XorT(p, t);                              \
    a = next ^ (p ^ a);                                            \
    t = next;                                                      \
  }
#pragma GCC unroll 8
  for (int i = 0; i < 32; i += 4) {
    KX_SM4_ROUND(a, b, c, d, i)
    KX_SM4_ROUND(b, c, d, a, i + 1)
    KX_SM4_ROUND(c, d, a, b, i + 2)
    KX_SM4_ROUND(d, a, b, c, i + 3)
  }
#undef KX_SM4_ROUND
  // The reverse transformation R.
  w0 = d;
  w1 = c;
  w2 = b;
  w3 = a;
}

inline void CryptBlock(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
  uint32_t w0 = LoadBe32(in), w1 = LoadBe32(in + 4), w2 = LoadBe32(in + 8), w3 = LoadBe32(in + 12);
  CryptWords(rk, w0, w1, w2, w3);
  StoreBe32(out, w0);
  StoreBe32(out + 4, w1);
  StoreBe32(out + 8, w2);
  StoreBe32(out + 12, w3);
}

// Independent blocks side by side, so that several look-up chains are in flight at once.
template <int N>
inline void CryptParallel(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
  uint32_t x[N][4];
  for (int b = 0; b < N; ++b)
    for (int w = 0; w < 4; ++w) x[b][w] = LoadBe32(in + 16 * b + 4 * w);
  for (int i = 0; i < 32; i += 4) {
    for (int r = 0; r < 4; ++r) {
      const uint32_t k = rk[i + r];
      for (int b = 0; b < N; ++b) x[b][r] ^= T(x[b][(r + 1) & 3] ^ x[b][(r + 2) & 3] ^ x[b][(r + 3) & 3] ^ k);
    }
  }
  for (int b = 0; b < N; ++b)
    for (int w = 0; w < 4; ++w) StoreBe32(out + 16 * b + 4 * w, x[b][3 - w]);
}

// Encrypts N blocks, given and returned as words, while the key is expanded: block round i
// runs as soon as round key i + 1 exists, so the schedule's look-up chain overlaps the blocks'
// chains instead of coming first. Short messages pay the schedule on every call; this hides
// most of it. Leaves the 32 round keys in `rk` for any further blocks.
template <int N>
inline void ExpandKeyAndEncrypt(const uint8_t key[16], uint32_t rk[32], uint32_t (&x)[N][4]) {
  uint32_t k[4] = {LoadBe32(key) ^ kFk[0], LoadBe32(key + 4) ^ kFk[1], LoadBe32(key + 8) ^ kFk[2],
                   LoadBe32(key + 12) ^ kFk[3]};
  uint32_t kt = k[1] ^ k[2] ^ k[3] ^ kCk[0];
  // The schedule's rounds in the folded form of CryptWords, with T' in place of T.
  auto keyRound = [&](int j) {
    uint32_t& a = k[j & 3];
    const uint32_t p = (k[(j + 2) & 3] ^ k[(j + 3) & 3] ^ a) ^ (j < 31 ? kCk[j + 1] : 0);
    const uint32_t next = XorTk(p, kt);
    a = next ^ (p ^ a);
    rk[j] = a;
    kt = next;
  };
  keyRound(0);
  uint32_t t[N];
  for (int b = 0; b < N; ++b) t[b] = x[b][1] ^ x[b][2] ^ x[b][3] ^ rk[0];
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) {
    if (i < 31) keyRound(i + 1);
    const uint32_t nextKey = i < 31 ? rk[i + 1] : 0;
    for (int b = 0; b < N; ++b) {
      uint32_t& a = x[b][i & 3];
      const uint32_t p = (x[b][(i + 2) & 3] ^ x[b][(i + 3) & 3] ^ a) ^ nextKey;
      const uint32_t next = XorT(p, t[b]);
      a = next ^ (p ^ a);
      t[b] = next;
    }
  }
  for (int b = 0; b < N; ++b) {
    std::swap(x[b][0], x[b][3]);
    std::swap(x[b][1], x[b][2]);
  }
  SecureWipe(k, sizeof k);
}

template <int N>
inline void ExpandKeyAndEncryptBlocks(const uint8_t key[16], uint32_t rk[32], const uint8_t* in, uint8_t* out) {
  uint32_t x[N][4];
  for (int b = 0; b < N; ++b)
    for (int w = 0; w < 4; ++w) x[b][w] = LoadBe32(in + 16 * b + 4 * w);
  ExpandKeyAndEncrypt<N>(key, rk, x);
  for (int b = 0; b < N; ++b)
    for (int w = 0; w < 4; ++w) StoreBe32(out + 16 * b + 4 * w, x[b][w]);
  SecureWipe(x, sizeof x);
}

}  // namespace

void Sm4BlocksPortable(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
  for (; blocks >= 4; blocks -= 4, in += 64, out += 64) CryptParallel<4>(rk, in, out);
  if (blocks >= 2) {
    CryptParallel<2>(rk, in, out);
    blocks -= 2;
    in += 32;
    out += 32;
  }
  if (blocks != 0) CryptBlock(rk, in, out);
}

void Sm4ExpandKey(const uint8_t key[16], uint32_t rk[32]) {
  if (const Sm4KeyFn fast = Sm4FastKeySchedule()) {
    fast(key, rk);
    return;
  }
  uint32_t mk[4] = {LoadBe32(key), LoadBe32(key + 4), LoadBe32(key + 8), LoadBe32(key + 12)};
  Sm4KeySchedule(mk, rk);
  SecureWipe(mk, sizeof mk);
}

void Sm4CbcEncryptChain(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks, uint8_t iv[16]) {
  if (const Sm4ChainFn fast = Sm4FastChain()) {
    fast(rk, in, out, blocks, iv);
    return;
  }
  uint32_t c0 = LoadBe32(iv), c1 = LoadBe32(iv + 4), c2 = LoadBe32(iv + 8), c3 = LoadBe32(iv + 12);
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    c0 ^= LoadBe32(in);
    c1 ^= LoadBe32(in + 4);
    c2 ^= LoadBe32(in + 8);
    c3 ^= LoadBe32(in + 12);
    CryptWords(rk, c0, c1, c2, c3);
    StoreBe32(out, c0);
    StoreBe32(out + 4, c1);
    StoreBe32(out + 8, c2);
    StoreBe32(out + 12, c3);
  }
  StoreBe32(iv, c0);
  StoreBe32(iv + 4, c1);
  StoreBe32(iv + 8, c2);
  StoreBe32(iv + 12, c3);
}

}  // namespace detail

void Sm4KeySchedule(const uint32_t key[4], uint32_t rk[32]) {
  using detail::kCk;
  using detail::kFk;
  uint32_t k0 = key[0] ^ kFk[0], k1 = key[1] ^ kFk[1], k2 = key[2] ^ kFk[2], k3 = key[3] ^ kFk[3];
  // The same folding as the block rounds: the next round's input is P ^ T'(t), with P known
  // in advance, so each round waits on one look-up tree only.
  uint32_t t = k1 ^ k2 ^ k3 ^ kCk[0];
#define KX_SM4_KEY_ROUND(a, b, c, d, i)                             \
  {                                                                 \
    const uint32_t p = (c ^ d ^ a) ^ ((i) < 31 ? kCk[(i) + 1] : 0); \
    const uint32_t next = detail::XorTk(p, t);                      \
    a = next ^ (p ^ a);                                             \
    rk[i] = a;                                                      \
    t = next;                                                       \
  }
#pragma GCC unroll 8
  for (int i = 0; i < 32; i += 4) {
    KX_SM4_KEY_ROUND(k0, k1, k2, k3, i)
    KX_SM4_KEY_ROUND(k1, k2, k3, k0, i + 1)
    KX_SM4_KEY_ROUND(k2, k3, k0, k1, i + 2)
    KX_SM4_KEY_ROUND(k3, k0, k1, k2, i + 3)
  }
#undef KX_SM4_KEY_ROUND
}

void Sm4EncryptBlock(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) { detail::CryptBlock(rk, in, out); }

void Sm4DecryptBlock(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) {
  uint32_t rev[32];
  for (int i = 0; i < 32; ++i) rev[i] = rk[31 - i];
  detail::CryptBlock(rev, in, out);
  SecureWipe(rev, sizeof rev);
}

namespace {

// Round keys in the order the direction needs.
void DirectedRoundKeys(bool encrypt, const uint8_t key[16], uint32_t rk[32]) {
  detail::Sm4ExpandKey(key, rk);
  if (!encrypt)
    for (int i = 0; i < 16; ++i) {
      const uint32_t t = rk[i];
      rk[i] = rk[31 - i];
      rk[31 - i] = t;
    }
}

}  // namespace

int Sm4EcbCrypt(const uint32_t* direction, const uint8_t key[16], const uint8_t* in, const uint32_t* length,
                uint8_t* out) {
  if (direction == nullptr || key == nullptr || length == nullptr) return 0;
  const uint32_t n = *length;
  if (n % 16 != 0) return 0;
  if (n == 0) return 1;
  if (in == nullptr || out == nullptr) return 0;
  uint32_t rk[32];
  const size_t blocks = n / 16;
  if (*direction != 0 && blocks <= 4 && detail::Sm4FastChain() == nullptr) {
    // Few blocks: the key schedule would be most of the work; overlap it with them.
    switch (blocks) {
      case 1:
        detail::ExpandKeyAndEncryptBlocks<1>(key, rk, in, out);
        break;
      case 2:
        detail::ExpandKeyAndEncryptBlocks<2>(key, rk, in, out);
        break;
      case 3:
        detail::ExpandKeyAndEncryptBlocks<3>(key, rk, in, out);
        break;
      default:
        detail::ExpandKeyAndEncryptBlocks<4>(key, rk, in, out);
        break;
    }
  } else {
    DirectedRoundKeys(*direction != 0, key, rk);
    detail::Sm4Blocks()(rk, in, out, blocks);
  }
  SecureWipe(rk, sizeof rk);
  return 1;
}

int Sm4CbcCrypt(const uint32_t* direction, const uint8_t key[16], const uint8_t* in, const uint32_t* length,
                uint8_t* out, uint8_t iv[16]) {
  if (direction == nullptr || key == nullptr || length == nullptr || iv == nullptr) return 0;
  const uint32_t n = *length;
  if (n % 16 != 0) return 0;
  if (n == 0) return 1;
  if (in == nullptr || out == nullptr) return 0;
  const bool encrypt = *direction != 0;
  uint32_t rk[32];
  size_t blocks = n / 16;
  if (encrypt && detail::Sm4FastChain() != nullptr) {
    DirectedRoundKeys(true, key, rk);
    detail::Sm4CbcEncryptChain(rk, in, out, blocks, iv);
  } else if (encrypt) {
    // Each block depends on the one before: one chain, the fastest single-block code. The
    // first block runs alongside the key schedule.
    uint32_t x[1][4];
    for (int w = 0; w < 4; ++w) x[0][w] = detail::LoadBe32(in + 4 * w) ^ detail::LoadBe32(iv + 4 * w);
    detail::ExpandKeyAndEncrypt<1>(key, rk, x);
    for (int w = 0; w < 4; ++w) {
      detail::StoreBe32(out + 4 * w, x[0][w]);
      detail::StoreBe32(iv + 4 * w, x[0][w]);
    }
    SecureWipe(x, sizeof x);
    detail::Sm4CbcEncryptChain(rk, in + 16, out + 16, blocks - 1, iv);
  } else {
    DirectedRoundKeys(encrypt, key, rk);
    // Decryption is parallel. Each batch is copied first so that `out` may overlap `in`.
    constexpr size_t kBatch = 16;
    uint8_t cipher[kBatch * 16];
    uint8_t plain[kBatch * 16];
    const detail::Sm4BlocksFn crypt = detail::Sm4Blocks();
    while (blocks != 0) {
      const size_t take = blocks < kBatch ? blocks : kBatch;
      std::memcpy(cipher, in, take * 16);
      crypt(rk, cipher, plain, take);
      for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(plain[i] ^ iv[i]);
      for (size_t b = 1; b < take; ++b)
        for (size_t i = 0; i < 16; ++i)
          out[b * 16 + i] = static_cast<uint8_t>(plain[b * 16 + i] ^ cipher[(b - 1) * 16 + i]);
      std::memcpy(iv, cipher + (take - 1) * 16, 16);
      in += take * 16;
      out += take * 16;
      blocks -= take;
    }
    SecureWipe(plain, sizeof plain);
  }
  SecureWipe(rk, sizeof rk);
  return 1;
}

}  // namespace korvex::crypto
