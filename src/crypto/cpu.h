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
  Avx2,       // AVX2 with BMI2 (SM3 message expansion in vector lanes)
  AesNiAvx2,  // AES-NI S-box with AVX2 lanes (SM4 over many blocks)
};

// Processor features the accelerated paths need (read once, with cpuid and xgetbv).
struct CpuFeatures {
  bool sse41 = false;
  bool ssse3 = false;
  bool aesni = false;
  bool avx2 = false;  // includes the operating system's saving of the upper halves
  bool bmi2 = false;
  bool sha = false;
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
