// Host cryptography against OpenSSL: MB/s of ours (automatic path, and the portable path) and
// of OpenSSL on 16 KiB, 1 KiB and 64-byte inputs, then one summary table with the ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/cpu.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sm3.h"
#include "crypto/sm4.h"

namespace {

using korvex::crypto::Algorithm;
using korvex::crypto::Impl;

// Each size is a whole number of 16-byte blocks (1024, 64 and 4 of them). The SM4 runs need this,
// because the OpenSSL side turns padding off, so a new size must stay a multiple of 16.
const size_t kSizes[] = {16384, 1024, 64};

// Gives both libraries the same repeatable bytes: 7, then 138, then 2 * 131 + 7 = 269, which the
// cast cuts to 13. As 131 is odd, the pattern repeats only after 256 bytes.
std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// The SM4 values carry mode and direction, because those four rows share Algorithm::Sm4 and differ
// in nothing else that Ours could switch on.
enum class Op { Md5, Sha1, Sha256, Sm3, Sm4EcbEnc, Sm4EcbDec, Sm4CbcEnc, Sm4CbcDec };

struct OpInfo {
  Op op;
  const char* name;
  Algorithm algorithm;
  const char* openssl;  // digest or cipher name
  double goal;          // wanted ratio ours / OpenSSL
};

// The benchmarks registered in main hold references to these rows and run later, so the table must
// keep static lifetime.
const OpInfo kOps[] = {
    {Op::Md5, "MD5", Algorithm::Md5, "MD5", 0.9},
    {Op::Sha1, "SHA-1", Algorithm::Sha1, "SHA1", 0.95},
    {Op::Sha256, "SHA-256", Algorithm::Sha256, "SHA256", 0.95},
    {Op::Sm3, "SM3", Algorithm::Sm3, "SM3", 2.0},
    {Op::Sm4EcbEnc, "SM4-ECB enc", Algorithm::Sm4, "SM4-ECB", 3.0},
    {Op::Sm4EcbDec, "SM4-ECB dec", Algorithm::Sm4, "SM4-ECB", 3.0},
    {Op::Sm4CbcEnc, "SM4-CBC enc", Algorithm::Sm4, "SM4-CBC", 1.5},
    {Op::Sm4CbcDec, "SM4-CBC dec", Algorithm::Sm4, "SM4-CBC", 3.0},
};

bool Encrypts(Op op) { return op == Op::Sm4EcbEnc || op == Op::Sm4CbcEnc; }
bool IsCbc(Op op) { return op == Op::Sm4CbcEnc || op == Op::Sm4CbcDec; }

// Times one complete operation per iteration, including object setup or SM4 keying. The
// implementation choice outlives the call, so it is set on entry and reset on exit; otherwise a
// portable run would carry over into later benchmarks and into the path column of the table.
void Ours(benchmark::State& state, const OpInfo& info, bool portable, size_t n) {
  if (portable)
    korvex::crypto::ForceImplementation(info.algorithm, Impl::Portable);
  else
    korvex::crypto::ResetImplementations();
  const std::vector<uint8_t> in = Input(n);
  // The 64 extra bytes leave room for a digest at any n.
  std::vector<uint8_t> out(n + 64);
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[16] = {};
  const uint32_t len = static_cast<uint32_t>(n);
  const uint32_t dir = Encrypts(info.op) ? 1 : 0;
  for (auto _ : state) {
    switch (info.op) {
      case Op::Md5:
        korvex::crypto::Md5Digest(in.data(), len, out.data());
        break;
      case Op::Sha1: {
        korvex::crypto::CSHA1 h;
        h.Update(in.data(), len);
        h.Final(out.data());
        break;
      }
      case Op::Sha256: {
        korvex::crypto::CSHA256 h;
        h.Update(in.data(), len);
        h.Final(out.data());
        break;
      }
      case Op::Sm3: {
        korvex::crypto::CSM3 h;
        h.Update(in.data(), len);
        // Passed by pointer, so it is set to 32 again for each digest.
        uint32_t olen = 32;
        h.Final(out.data(), &olen);
        break;
      }
      case Op::Sm4EcbEnc:
      case Op::Sm4EcbDec:
        korvex::crypto::Sm4EcbCrypt(&dir, key, in.data(), &len, out.data());
        break;
      case Op::Sm4CbcEnc:
      case Op::Sm4CbcDec:
        korvex::crypto::Sm4CbcCrypt(&dir, key, in.data(), &len, out.data(), iv);
        break;
    }
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize this makes the compiler treat the output as read; without it,
    // work whose result nobody uses could be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  korvex::crypto::ResetImplementations();
}

void OpenSsl(benchmark::State& state, const OpInfo& info, size_t n) {
  const std::vector<uint8_t> in = Input(n);
  std::vector<uint8_t> out(n + 64);
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[16] = {};
  if (info.algorithm != Algorithm::Sm4) {
    // The fetch stays outside the timed loop, so the algorithm lookup is not charged to OpenSSL.
    EVP_MD* md = EVP_MD_fetch(nullptr, info.openssl, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned olen = 0;
    for (auto _ : state) {
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, in.data(), n);
      EVP_DigestFinal_ex(ctx, out.data(), &olen);
      benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  } else {
    // Keyed on every call, as ours is: the key schedule is part of each operation.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, info.openssl, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const int enc = Encrypts(info.op) ? 1 : 0;
    // This first call binds the cipher to the context. The call in the loop passes a null cipher,
    // which keeps it and only sets key, IV and direction again.
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, IsCbc(info.op) ? iv : nullptr, enc);
    // Without padding, EVP_CipherUpdate writes out every whole block at once. With it, decryption
    // would hold back the last block for a final call, which the loop does not make.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int outl = 0;
    for (auto _ : state) {
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, IsCbc(info.op) ? iv : nullptr, enc);
      EVP_CipherUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(n));
      benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Builds the name used both to register a benchmark and to look up its result, for example
// "SM3/ours/1024". Both sides must go through it or the table finds nothing.
std::string Key(const OpInfo& info, const char* who, size_t n) {
  return std::string(info.name) + "/" + who + "/" + std::to_string(n);
}

// Collects MB/s per benchmark name while the normal console output runs.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // The best repetition stands for the benchmark: on a shared machine the slow ones measure
      // the neighbours, not the code.
      if (r.run_type == Run::RT_Aggregate) continue;
      // function_name is the registered name without suffixes such as the repetition count, so it
      // equals what Key built and all repetitions fall on one entry. A new entry starts at 0.0.
      double& best = mbps[r.run_name.function_name];
      best = std::max(best, it->second.value / 1e6);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> mbps;
};

}  // namespace

int main(int argc, char** argv) {
  for (const OpInfo& info : kOps) {
    for (size_t n : kSizes) {
      // The lambdas take info by reference, since kOps outlives them, but n by value, since the
      // loop variable is gone when they run.
      const std::string ours = Key(info, "ours", n), portable = Key(info, "portable", n),
                        ossl = Key(info, "openssl", n);
      benchmark::RegisterBenchmark(ours.c_str(), [&info, n](benchmark::State& s) { Ours(s, info, false, n); });
      benchmark::RegisterBenchmark(portable.c_str(), [&info, n](benchmark::State& s) { Ours(s, info, true, n); });
      benchmark::RegisterBenchmark(ossl.c_str(), [&info, n](benchmark::State& s) { OpenSsl(s, info, n); });
    }
  }
  // Defaults for a plain run: five repetitions each, the best in the table. The machine may be
  // shared, and single short runs vary by tens of percent.
  std::vector<char*> args(argv, argv + argc);
  // Named strings, because args keeps bare pointers into them until Initialize has read them.
  std::string reps = "--benchmark_repetitions=5", minTime = "--benchmark_min_time=0.1";
  if (argc == 1) {
    args.push_back(reps.data());
    args.push_back(minTime.data());
  }
  // Taken before the closing null pointer is added, as argc does not count that entry.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nBest of the repetitions, MB/s (1 MB = 10^6 bytes):\n%-12s %6s %-11s %10s %10s %10s %7s %6s\n",
              "algorithm", "size", "path", "ours MB/s", "portable", "OpenSSL", "ratio", "goal");
  for (const OpInfo& info : kOps) {
    for (size_t n : kSizes) {
      auto get = [&](const char* who) {
        auto it = collector.mbps.find(Key(info, who, n));
        return it == collector.mbps.end() ? 0.0 : it->second;
      };
      const double ours = get("ours"), portable = get("portable"), ossl = get("openssl");
      // A command-line filter can leave out runs, which then read as 0.0. A row is dropped when
      // neither ours nor OpenSSL ran, even if the portable run did.
      if (ours == 0.0 && ossl == 0.0) continue;
      // For example, 1900 against 2000 MB/s gives 0.95, which meets the SHA-1 goal; the 1e-9 below
      // keeps rounding from marking such a tie.
      const double ratio = ossl > 0 ? ours / ossl : 0.0;
      std::printf("%-12s %6zu %-11s %10.1f %10.1f %10.1f %6.2fx %5.2fx%s\n", info.name, n,
                  korvex::crypto::ImplName(korvex::crypto::ActiveImplementation(info.algorithm)), ours, portable, ossl,
                  ratio, info.goal, ratio + 1e-9 >= info.goal ? "" : "  (below goal)");
    }
  }
  benchmark::Shutdown();
  return 0;
}
