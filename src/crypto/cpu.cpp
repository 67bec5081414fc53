// Processor feature detection and the per-algorithm choice of implementation.
#include "crypto/cpu.h"

#include <atomic>

#include "crypto/kernels.h"
#include "platform/platform.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
// Detects what the processor can do and hands the digests and SM4 a matching block function.
// Detection runs once and is cached; Supported combines it with the algorithm, and Best takes the
// last entry that passes. The choices sit in one shared table of atomics, filled on first use and
// changed by ForceImplementation and ResetImplementations. The functions in detail read that table
// at each call, except the MD5 one. Where this macro is not defined, no feature is reported and
// the portable code is chosen.
#define KORVEX_CRYPTO_X86 1
#endif

namespace korvex::crypto {
namespace {

#if KORVEX_CRYPTO_X86
// xgetbv raises an invalid-opcode fault unless the system has enabled XSAVE, so Detect tests
// osxsave first and relies on && to skip this call.
uint64_t ReadXcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

CpuFeatures Detect() {
  CpuFeatures f;
#if KORVEX_CRYPTO_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return f;
  const unsigned maxLeaf = a;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.ssse3 = (c >> 9) & 1;
  f.sse41 = (c >> 19) & 1;
  f.aesni = (c >> 25) & 1;
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  // The ymm upper halves are usable only when the system saves them (XCR0 bits 1 and 2).
  const bool ymmSaved = osxsave && avx && (ReadXcr0() & 6) == 6;
  if (maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = ymmSaved && ((b >> 5) & 1);
    f.bmi2 = (b >> 8) & 1;
    f.sha = (b >> 29) & 1;
  }
#endif
#if KORVEX_CRYPTO_ARM64
  const platform::ArmFeatures arm = platform::ArmCpuFeatures();
  f.armNeon = arm.neon;
  f.armAes = arm.aes;
  f.armSha1 = arm.sha1;
  f.armSha2 = arm.sha2;
  f.armSm3 = arm.sm3;
  f.armSm4 = arm.sm4;
#endif
  return f;
}

bool Supported(Algorithm algorithm, Impl impl) {
  const CpuFeatures& f = DetectedCpuFeatures();
  switch (impl) {
    case Impl::Portable:
      return true;
    case Impl::ShaNi:
      return (algorithm == Algorithm::Sha1 || algorithm == Algorithm::Sha256) && f.sha && f.sse41 && f.ssse3;
    case Impl::Avx2:
      return algorithm == Algorithm::Sm3 && f.avx2 && f.bmi2;
    case Impl::AesNiAvx2:
      return algorithm == Algorithm::Sm4 && f.avx2 && f.aesni && f.ssse3;
    case Impl::ArmSha:
      return (algorithm == Algorithm::Sha1 && f.armSha1) || (algorithm == Algorithm::Sha256 && f.armSha2);
    case Impl::ArmSm3:
      return algorithm == Algorithm::Sm3 && f.armSm3;
    case Impl::NeonAes:
      return algorithm == Algorithm::Sm4 && f.armNeon && f.armAes;
    case Impl::ArmSm4:
      return algorithm == Algorithm::Sm4 && f.armSm4;
  }
  return false;
}

Impl Best(Algorithm algorithm) {
  const std::vector<Impl> all = AvailableImplementations(algorithm);
  // The candidate list runs from portable to accelerated, so its order decides the choice.
  // Portable is supported for every algorithm, so the list is not empty.
  return all.back();
}

// Must equal the number of Algorithm values, which serve as indexes from Md5 = 0 to Sm4 = 4.
constexpr int kAlgorithms = 5;

struct Choice {
  // Relaxed order is enough: each slot is a value on its own and publishes no other data.
  std::atomic<int> impl[kAlgorithms];
  Choice() {
    for (int i = 0; i < kAlgorithms; ++i)
      impl[i].store(static_cast<int>(Best(static_cast<Algorithm>(i))), std::memory_order_relaxed);
  }
};

Choice& Current() {
  static Choice choice;
  return choice;
}

Impl Active(Algorithm algorithm) {
  return static_cast<Impl>(Current().impl[static_cast<int>(algorithm)].load(std::memory_order_relaxed));
}

}  // namespace

const CpuFeatures& DetectedCpuFeatures() {
  static const CpuFeatures features = Detect();
  return features;
}

std::vector<Impl> AvailableImplementations(Algorithm algorithm) {
  std::vector<Impl> out;
  for (Impl impl : {Impl::Portable, Impl::ShaNi, Impl::Avx2, Impl::AesNiAvx2, Impl::ArmSha, Impl::ArmSm3, Impl::NeonAes,
                    Impl::ArmSm4})
    if (Supported(algorithm, impl)) out.push_back(impl);
  return out;
}

Impl ActiveImplementation(Algorithm algorithm) { return Active(algorithm); }

bool ForceImplementation(Algorithm algorithm, Impl impl) {
  // Keeps a path the processor cannot execute out of the table, which the dispatchers trust
  // without a further check.
  if (!Supported(algorithm, impl)) return false;
  Current().impl[static_cast<int>(algorithm)].store(static_cast<int>(impl), std::memory_order_relaxed);
  return true;
}

// Slots are reset one at a time, so a concurrent reader may see some algorithms reset and others
// still forced.
void ResetImplementations() {
  for (int i = 0; i < kAlgorithms; ++i)
    Current().impl[i].store(static_cast<int>(Best(static_cast<Algorithm>(i))), std::memory_order_relaxed);
}

const char* ImplName(Impl impl) {
  switch (impl) {
    case Impl::Portable:
      return "portable";
    case Impl::ShaNi:
      return "sha-ni";
    case Impl::Avx2:
      return "avx2";
    case Impl::AesNiAvx2:
      return "aesni-avx2";
    case Impl::ArmSha:
      return "armv8-sha";
    case Impl::ArmSm3:
      return "armv8-sm3";
    case Impl::NeonAes:
      return "neon-aes";
    case Impl::ArmSm4:
      return "armv8-sm4";
  }
  return "?";
}

namespace detail {

CompressFn Md5Compressor() { return Md5CompressPortable; }

CompressFn Sha1Compressor() {
  switch (Active(Algorithm::Sha1)) {
    case Impl::ShaNi:
      return Sha1CompressShaNi;
    case Impl::ArmSha:
      return Sha1CompressArmSha;
    default:
      return Sha1CompressPortable;
  }
}

CompressFn Sha256Compressor() {
  switch (Active(Algorithm::Sha256)) {
    case Impl::ShaNi:
      return Sha256CompressShaNi;
    case Impl::ArmSha:
      return Sha256CompressArmSha;
    default:
      return Sha256CompressPortable;
  }
}

CompressFn Sm3Compressor() {
  switch (Active(Algorithm::Sm3)) {
    case Impl::Avx2:
      return Sm3CompressAvx2;
    case Impl::ArmSm3:
      return Sm3CompressArmSm3;
    default:
      return Sm3CompressPortable;
  }
}

Sm4BlocksFn Sm4Blocks() {
  switch (Active(Algorithm::Sm4)) {
    case Impl::AesNiAvx2:
      return Sm4BlocksAesNiAvx2;
    case Impl::NeonAes:
      return Sm4BlocksNeonAes;
    case Impl::ArmSm4:
      return Sm4BlocksArmSm4;
    default:
      return Sm4BlocksPortable;
  }
}

#if KORVEX_CRYPTO_ARM64
Sm4ChainFn Sm4FastChain() { return Active(Algorithm::Sm4) == Impl::ArmSm4 ? Sm4CbcEncryptChainArmSm4 : nullptr; }

Sm4KeyFn Sm4FastKeySchedule() { return Active(Algorithm::Sm4) == Impl::ArmSm4 ? Sm4ExpandKeyArmSm4 : nullptr; }
#endif

}  // namespace detail
}  // namespace korvex::crypto
