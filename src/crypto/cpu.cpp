// Processor feature detection and the per-algorithm choice of implementation.
#include "crypto/cpu.h"

#include <atomic>

#include "crypto/kernels.h"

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
  // __cpuid_count does not check the leaf number itself, so the highest supported leaf is compared
  // first. Otherwise the three flags stay false.
  if (maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = ymmSaved && ((b >> 5) & 1);
    f.bmi2 = (b >> 8) & 1;
    f.sha = (b >> 29) & 1;
  }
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
  for (Impl impl : {Impl::Portable, Impl::ShaNi, Impl::Avx2, Impl::AesNiAvx2})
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
  }
  return "?";
}

namespace detail {

CompressFn Md5Compressor() { return Md5CompressPortable; }

CompressFn Sha1Compressor() {
  // Any value other than ShaNi falls back to portable. A caller already holding a pointer keeps
  // using it after the choice changes.
  return Active(Algorithm::Sha1) == Impl::ShaNi ? Sha1CompressShaNi : Sha1CompressPortable;
}

CompressFn Sha256Compressor() {
  return Active(Algorithm::Sha256) == Impl::ShaNi ? Sha256CompressShaNi : Sha256CompressPortable;
}

CompressFn Sm3Compressor() { return Active(Algorithm::Sm3) == Impl::Avx2 ? Sm3CompressAvx2 : Sm3CompressPortable; }

Sm4BlocksFn Sm4Blocks() { return Active(Algorithm::Sm4) == Impl::AesNiAvx2 ? Sm4BlocksAesNiAvx2 : Sm4BlocksPortable; }

}  // namespace detail
}  // namespace korvex::crypto
