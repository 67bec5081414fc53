// Modular exponentiation for public-key operations: the raw RSA public operation computed on
// the host. The operands are public (modulus, exponent, the caller's input), so the code makes
// no attempt at constant time; it must never be given a private exponent.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvex::crypto {

// The largest modulus accepted, in bytes (4,096 bits).
constexpr size_t kModExpMaxBytes = 512;

enum class ModExpResult {
  kOk,
  kBadLength,    // length 0 or above kModExpMaxBytes
  kBadModulus,   // even, or below 3
  kBadExponent,  // zero
  kInputTooBig,  // input at or above the modulus
};

// output = input ^ exponent mod modulus. modulus, input and output are big-endian numbers of
// `length` bytes each; output may be the input's buffer. Nothing is written unless kOk.
ModExpResult ModExpPublic(const uint8_t* modulus, size_t length, uint32_t exponent, const uint8_t* input,
                          uint8_t* output);

}  // namespace korvex::crypto
