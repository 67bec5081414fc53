// Internal to the crypto area: the block functions behind each algorithm, one per
// implementation path, and the dispatch that picks among them. Not for use outside src/crypto/.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// The ARM64 paths take the instructions per function (target attributes), as GCC allows for the
// NEON intrinsics; Clang 14 declares those intrinsics only in a file built for the instructions,
// so a Clang build for ARM64 offers the portable code only.
#if defined(__aarch64__) && !defined(__clang__)
#define KORVEX_CRYPTO_ARM64 1
#endif

namespace korvex::crypto::detail {

// Compress `blocks` consecutive 64-byte blocks into the chaining state.
using CompressFn = void (*)(uint32_t* state, const uint8_t* data, size_t blocks);
// SM4 over `blocks` independent 16-byte blocks with the round keys in the order given
// (reversed for decryption).
using Sm4BlocksFn = void (*)(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks);
// CBC encryption of consecutive blocks, chaining through (and updating) `iv`.
using Sm4ChainFn = void (*)(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks, uint8_t iv[16]);
// The 32 round keys of a 16-byte key, in encryption order.
using Sm4KeyFn = void (*)(const uint8_t key[16], uint32_t roundKeys[32]);

void Md5CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha1CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks);
void Sm3CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks);
void Sm4BlocksPortable(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks);

// x86 paths, compiled with per-function target attributes; only called when the processor
// reports the features.
void Sha1CompressShaNi(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256CompressShaNi(uint32_t* state, const uint8_t* data, size_t blocks);
void Sm3CompressAvx2(uint32_t* state, const uint8_t* data, size_t blocks);
void Sm4BlocksAesNiAvx2(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks);

// ARM64 paths, compiled with per-function target attributes; only called when the kernel
// reports the instructions. Other builds have none of their code: the names stand for the
// portable functions there, and the dispatcher never picks them.
#if KORVEX_CRYPTO_ARM64
void Sha1CompressArmSha(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256CompressArmSha(uint32_t* state, const uint8_t* data, size_t blocks);
void Sm3CompressArmSm3(uint32_t* state, const uint8_t* data, size_t blocks);
void Sm4BlocksNeonAes(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks);
void Sm4BlocksArmSm4(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks);
void Sm4CbcEncryptChainArmSm4(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks,
                              uint8_t iv[16]);
void Sm4ExpandKeyArmSm4(const uint8_t key[16], uint32_t roundKeys[32]);
#else
constexpr CompressFn Sha1CompressArmSha = Sha1CompressPortable;
constexpr CompressFn Sha256CompressArmSha = Sha256CompressPortable;
constexpr CompressFn Sm3CompressArmSm3 = Sm3CompressPortable;
constexpr Sm4BlocksFn Sm4BlocksNeonAes = Sm4BlocksPortable;
constexpr Sm4BlocksFn Sm4BlocksArmSm4 = Sm4BlocksPortable;
#endif

extern const uint32_t kSha256K[64];
// SM3 round constants T_j already rotated left by j mod 32. Visible to the compiler so that
// the unrolled rounds take them as immediates.
struct Sm3Constants {
  uint32_t t[64];
  constexpr Sm3Constants() : t() {
    for (unsigned j = 0; j < 64; ++j) {
      const uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
      const unsigned r = j % 32;
      t[j] = r == 0 ? base : (base << r) | (base >> (32 - r));
    }
  }
};
inline constexpr Sm3Constants kSm3Constants{};

// SM4 helpers shared by the modes and the device constructions.
void Sm4ExpandKey(const uint8_t key[16], uint32_t roundKeys[32]);
// CBC encryption of consecutive blocks, chaining through (and updating) `iv`.
void Sm4CbcEncryptChain(const uint32_t* roundKeys, const uint8_t* in, uint8_t* out, size_t blocks, uint8_t iv[16]);

CompressFn Md5Compressor();
CompressFn Sha1Compressor();
CompressFn Sha256Compressor();
CompressFn Sm3Compressor();
Sm4BlocksFn Sm4Blocks();
// A path whose single blocks are faster than the table code's (SM4 instructions) also takes the
// serial work: CBC encryption, MACs and the key schedule. Null when the active path has none,
// and the table code (with its schedule overlapped with the first blocks) does it. Elsewhere
// there is no such path, and the checks fold away.
#if KORVEX_CRYPTO_ARM64
Sm4ChainFn Sm4FastChain();
Sm4KeyFn Sm4FastKeySchedule();
#else
inline Sm4ChainFn Sm4FastChain() { return nullptr; }
inline Sm4KeyFn Sm4FastKeySchedule() { return nullptr; }
#endif

inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

inline uint32_t LoadBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The absorbing rule shared by the four digests: fill the pending block, compress whole
// blocks straight from the input, keep the tail. `used` is the pending byte count.
inline void Absorb(uint32_t* state, uint8_t* buffer, size_t used, const uint8_t* data, size_t length,
                   CompressFn compress) {
  if (used != 0) {
    const size_t room = 64 - used;
    if (length < room) {
      std::memcpy(buffer + used, data, length);
      return;
    }
    std::memcpy(buffer + used, data, room);
    compress(state, buffer, 1);
    data += room;
    length -= room;
  }
  if (length >= 64) {
    compress(state, data, length / 64);
    data += length & ~static_cast<size_t>(63);
    length &= 63;
  }
  if (length != 0) std::memcpy(buffer, data, length);
}

// Appends 0x80, zeros and the 8 length bytes (already laid out by the caller) and compresses
// the final one or two blocks.
inline void FinishBlocks(uint32_t* state, uint8_t* buffer, size_t used, const uint8_t lengthBytes[8],
                         CompressFn compress) {
  buffer[used++] = 0x80;
  if (used > 56) {
    std::memset(buffer + used, 0, 64 - used);
    compress(state, buffer, 1);
    used = 0;
  }
  std::memset(buffer + used, 0, 56 - used);
  std::memcpy(buffer + 56, lengthBytes, 8);
  compress(state, buffer, 1);
}

}  // namespace korvex::crypto::detail
