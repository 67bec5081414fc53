// Run-time choice of the implementation behind each algorithm. The fastest path the processor
// supports is taken on first use; tests and benchmarks may force another one to exercise it.
#pragma once
#include <cstdint>
#include <vector>

namespace korvex::crypto {

enum class Algorithm { Md5, Sha1, Sha256, Sm3, Sm4 };

enum class Impl {
  Portable,   // plain C++, every machine
  ShaNi,      // SHA extensions (SHA-1, SHA-256)
  Avx2,       // AVX2 with BMI2 (SM3 rounds with BMI2 rotates)
  AesNiAvx2,  // AES-NI S-box with AVX2 lanes (SM4 over many blocks)
  ArmSha,     // ARMv8 crypto extension (SHA-1, SHA-256)
  ArmSm3,     // ARMv8.2 SM3 instructions
  NeonAes,    // AESE S-box with NEON lanes (SM4 over many blocks, for cores without SM4)
  ArmSm4,     // ARMv8.2 SM4 instructions (SM4E, SM4EKEY)
};

// Processor features the accelerated paths need (read once: with cpuid and xgetbv on x86, from
// the operating system on ARM64).
struct CpuFeatures {
  bool sse41 = false;
  bool ssse3 = false;
  bool aesni = false;
  bool avx2 = false;  // includes the operating system's saving of the upper halves
  bool bmi2 = false;
  bool sha = false;
  bool armNeon = false;
  bool armAes = false;
  bool armSha1 = false;
  bool armSha2 = false;
  bool armSm3 = false;
  bool armSm4 = false;
};
const CpuFeatures& DetectedCpuFeatures();

// The implementations of `algorithm` this processor can run, portable first.
std::vector<Impl> AvailableImplementations(Algorithm algorithm);

// The implementation in use for `algorithm`.
Impl ActiveImplementation(Algorithm algorithm);

// Makes `impl` the one in use for `algorithm`; false (and nothing changes) when the processor
// cannot run it or the algorithm has no such path. For tests and benchmarks.
bool ForceImplementation(Algorithm algorithm, Impl impl);

// Returns every algorithm to the automatic choice.
void ResetImplementations();

const char* ImplName(Impl impl);

}  // namespace korvex::crypto
