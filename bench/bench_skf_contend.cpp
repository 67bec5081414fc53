// One virtual key under contention, through the shipped library: SM2 signatures (each checked by
// OpenSSL afterwards) and random numbers from 1 and 8 threads of one process, and signatures from
// 4 processes of 8 threads each, with the latency of every call. Prints `name: value` lines.
//
//   bench_skf_contend [SECONDS]     runs everything (each run SECONDS long, 2 unless given)
//
// The program runs itself for the setup and for each worker process, since the library reads its
// settings and the key folder when it loads.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "korvex/skf.h"
#include "sm2_oracle.h"

namespace {

using korvex::test::Bytes;

// Setup creates these and the workers open them by name in processes of their own, so both must
// use the same values.
const char kApp[] = "Bench";
const char kContainer[] = "Sign";
const char kAdminPin[] = "Admin#Pin1";
const char kUserPin[] = "User#Pin1";

// The monotonic clock is one for the whole machine, so a start and end time computed in the parent
// mean the same moments in each worker process.
uint64_t NowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

char* S(std::string& s) { return s.data(); }

// OpenSSL's verdict on r||s over the 32-byte value e.
bool Verify(EVP_PKEY* pub, const uint8_t e[32], const uint8_t rs[64]) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // On success set0 takes over both numbers, and freeing `sig` frees them too.
  if (sig == nullptr || ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr)) != 1) {
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  // With a null `der` OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
  // EVP_PKEY_verify wants the DER form, while the key gives bare r and s, and it takes e as it is,
  // without hashing again.
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  const bool ok = len > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(len), e, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// The list holds zero-terminated names one after another, so the start of `names` is the first
// device's name and an empty first name means no device. The bench's key folder holds a single
// key, so the first is the right one.
bool Connect(DEVHANDLE& dev) {
  char names[4096];
  ULONG size = sizeof names;
  return SKF_EnumDev(TRUE, names, &size) == SAR_OK && names[0] != 0 && SKF_ConnectDev(names, &dev) == SAR_OK;
}

// Makes the application, the container and its SM2 signing pair.
int Setup() {
  DEVHANDLE dev = nullptr;
  if (!Connect(dev)) return 1;
  std::string key = korvex::config::CurrentSettings().defaultDevAuthKey, app = kApp, admin = kAdminPin, user = kUserPin,
              box = kContainer;
  HAPPLICATION h = nullptr;
  HCONTAINER con = nullptr;
  ECCPUBLICKEYBLOB pub;
  // Each step needs the one before: device authentication, then the application, the container in
  // it and the pair in the container. The result becomes the exit status that Main waits for.
  const bool ok = SKF_DevAuthEx(dev, reinterpret_cast<BYTE*>(key.data()), 16) == SAR_OK &&
                  SKF_CreateApplication(dev, S(app), S(admin), 5, S(user), 5, SECURE_ANYONE_ACCOUNT, &h) == SAR_OK &&
                  SKF_CreateContainer(h, S(box), &con) == SAR_OK && SKF_GenECCKeyPair(con, SGD_SM2_1, &pub) == SAR_OK;
  SKF_DisConnectDev(dev);
  return ok ? 0 : 1;
}

// What one call leaves for later. The digest and signature are kept so that OpenSSL can check them
// outside the timed part; `rs` is filled for signatures only.
struct Call {
  uint64_t ns = 0;
  uint8_t digest[32];
  uint8_t rs[64];
  bool ok = false;
};

// One worker process: `threads` threads calling `op` from `startNs` to `endNs`; writes the
// latency of each call (ns, one a line) to `out`, prints "ops N failures F".
int Worker(const std::string& op, int threads, uint64_t startNs, uint64_t endNs, const std::string& out) {
  // All threads of a worker share this one device and container handle, so they contend inside the
  // library as well as for the key.
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  std::string name = kApp, box = kContainer, pin = kUserPin;
  ULONG retry = 0;
  ECCPUBLICKEYBLOB pub{};
  ULONG pubLen = sizeof pub;
  if (!Connect(dev) || SKF_OpenApplication(dev, S(name), &app) != SAR_OK ||
      SKF_VerifyPIN(app, USER_TYPE, S(pin), &retry) != SAR_OK || SKF_OpenContainer(app, S(box), &con) != SAR_OK ||
      SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&pub), &pubLen) != SAR_OK) {
    // The same form as the normal report, so RunWorkers can still parse it; the exit status of 1
    // then marks the run as not ok.
    std::printf("ops 0 failures 1\n");
    return 1;
  }
  const bool sign = op == "sign";
  // Sized before any thread starts, so the inner vectors stay where they are and each thread fills
  // its own without a lock.
  std::vector<std::vector<Call>> calls(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<Call>& mine = calls[static_cast<size_t>(t)];
      // Room for 16384 calls, to keep reallocation out of the loop up to that number.
      mine.reserve(1 << 14);
      while (NowNs() < startNs) std::this_thread::sleep_for(std::chrono::microseconds(200));
      uint32_t n = 0;
      // The end time is tested before a call, not during it: a call begun just before `endNs` is
      // finished and counted.
      while (NowNs() < endNs) {
        Call c;
        // The pattern changes with call and thread and repeats after 256 calls of a thread. For t
        // = 1, n = 2 the first byte is 262 + 7 + 0 = 269 (0x10D), xor 0x5A gives 0x157, stored as
        // 0x57.
        for (int i = 0; i < 32; ++i)
          c.digest[i] = static_cast<uint8_t>((n * 131u + static_cast<unsigned>(t) * 7u + i) ^ 0x5A);
        ++n;
        ECCSIGNATUREBLOB sig{};
        BYTE random[16];
        // Read after the digest and buffers are ready, so the latency covers the SKF call and
        // little else.
        const uint64_t t0 = NowNs();
        c.ok = sign ? SKF_ECCSignData(con, c.digest, 32, &sig) == SAR_OK : SKF_GenRandom(dev, random, 16) == SAR_OK;
        c.ns = NowNs() - t0;
        if (sign) {
          // The blob's r and s are 64 bytes each with the 32-byte SM2 value right-aligned, so the
          // value is the second half.
          std::memcpy(c.rs, sig.r + 32, 32);
          std::memcpy(c.rs + 32, sig.s + 32, 32);
        }
        mine.push_back(c);
      }
    });
  for (std::thread& th : pool) th.join();
  // Every signature checked by OpenSSL, after the timed part.
  const Bytes x(pub.XCoordinate + 32, pub.XCoordinate + 64), y(pub.YCoordinate + 32, pub.YCoordinate + 64);
  // If the key cannot be built, `key` is null and each signature counts as a failure below. Random
  // numbers are judged by their return code only.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(korvex::test::Sm2PublicKey(x, y), EVP_PKEY_free);
  size_t ops = 0, failures = 0;
  std::ofstream lat(out);
  for (const std::vector<Call>& mine : calls)
    for (const Call& c : mine) {
      ++ops;
      bool good = c.ok;
      if (good && sign) good = key && Verify(key.get(), c.digest, c.rs);
      failures += good ? 0 : 1;
      lat << c.ns << "\n";
    }
  SKF_DisConnectDev(dev);
  // RunWorkers scans this exact text. Failed calls are told by the count; the exit status stays 0
  // for them.
  std::printf("ops %zu failures %zu\n", ops, failures);
  return 0;
}

// The sum over all workers of one run. `ok` is about the processes (started, reported, exited with
// 0), not about single calls, which `failures` counts. RunWorkers leaves `ns` sorted.
struct Run {
  size_t ops = 0, failures = 0;
  std::vector<uint64_t> ns;
  bool ok = true;
};

std::string g_self;
std::string g_dir;

// Starts `processes` workers at once and gathers what they report.
Run RunWorkers(const std::string& op, int processes, int threads, double seconds) {
  Run run;
  // One common start 300 ms ahead: workers that are ready early sleep until then, so they begin
  // together. One that is late starts at once but still stops at the common end.
  const uint64_t start = NowNs() + 300000000u;  // time for the workers to connect
  const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
  struct Started {
    pid_t pid;
    int out;
    std::string file;
  };
  std::vector<Started> started;
  for (int p = 0; p < processes; ++p) {
    // The names are used again by the next run, which overwrites them, so the latencies are read
    // back before this function returns.
    const std::string file = g_dir + "/lat-" + std::to_string(p);
    int fds[2];
    if (pipe(fds) != 0) {
      run.ok = false;
      break;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      // The worker's stdout becomes the pipe; after that both original descriptors are surplus.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string t = std::to_string(threads), a = std::to_string(start), b = std::to_string(end);
      execl(g_self.c_str(), g_self.c_str(), "worker", op.c_str(), t.c_str(), a.c_str(), b.c_str(), file.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its write end, or the read below would never see the end of the output.
    close(fds[1]);
    started.push_back({pid, fds[0], file});
  }
  // Reading the workers one after another does not hold the others up: each writes one short line
  // to its pipe, and the long list of latencies goes to a file.
  for (Started& s : started) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(s.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(s.out);
    int status = 0;
    waitpid(s.pid, &status, 0);
    size_t ops = 0, failures = 0;
    if (std::sscanf(text.c_str(), "ops %zu failures %zu", &ops, &failures) != 2 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      run.ok = false;
    run.ops += ops;
    run.failures += failures;
    std::ifstream in(s.file);
    for (uint64_t v; in >> v;) run.ns.push_back(v);
  }
  std::sort(run.ns.begin(), run.ns.end());
  return run;
}

// Nearest rank in an ascending list, in microseconds. With 101 samples and p = 0.99 the index is
// 0.99 * 100 + 0.5 = 99.5, cut to 99; with 5 samples the median is index 2. An empty list gives 0.
double Percentile(const std::vector<uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1000.0;
}

int Main(double seconds) {
  char templ[] = "/tmp/korvex-bench-contend-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  g_dir = templ;
  std::filesystem::create_directories(g_dir + "/keys");
  const std::string make = std::string(KORVEX_SKFTOOL) + " vkey create --family 1 --serial BC000000000001 '" + g_dir +
                           "/keys/contend.vkey' >/dev/null";
  const std::string conf = g_dir + "/bench.conf";
  std::ofstream(conf) << "trace = off\nkey_wait_ms = 20000\n";
  // The library accepts a settings file only when none but its owner can write it, so the umask
  // must not decide this.
  std::filesystem::permissions(conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The environment is set before skftool, the setup and the workers start, since they inherit it.
  setenv("KORVEX_SETTINGS", conf.c_str(), 1);
  setenv("KORVEX_VKEY_DIR", (g_dir + "/keys").c_str(), 1);
  unsetenv("KORVEX_VKEY_ADDR");
  int rc = std::system(make.c_str()) == 0 ? 0 : 1;
  if (rc == 0) {
    // Setup needs a process of its own: the library in this one was loaded before the variables
    // above were set.
    const pid_t pid = fork();
    if (pid == 0) {
      execl(g_self.c_str(), g_self.c_str(), "setup", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  if (rc != 0) {
    std::fprintf(stderr, "bench_skf_contend: the virtual key could not be set up\n");
    std::filesystem::remove_all(g_dir);
    return 1;
  }
  // Divides by the planned length, not by measured time. For 2 s, 4000 calls from one thread and
  // 16000 from eight give 2000 and 8000 per second, a ratio of 4.00.
  auto rate = [&](const Run& r) { return static_cast<double>(r.ops) / seconds; };
  for (const char* op : {"sign", "random"}) {
    const Run one = RunWorkers(op, 1, 1, seconds);
    const Run eight = RunWorkers(op, 1, 8, seconds);
    std::printf("contend_%s_1thread_per_s: %.0f\n", op, rate(one));
    std::printf("contend_%s_8threads_per_s: %.0f\n", op, rate(eight));
    std::printf("contend_%s_8threads_vs_1thread: %.2f\n", op, one.ops ? rate(eight) / rate(one) : 0.0);
    std::printf("contend_%s_1x8_failures: %zu\n", op, one.failures + eight.failures);
    rc |= one.ok && eight.ok ? 0 : 1;
  }
  // 32 threads in all, run for twice as long, hence the division by seconds * 2 below.
  const Run many = RunWorkers("sign", 4, 8, seconds * 2);
  const double median = Percentile(many.ns, 0.5), p99 = Percentile(many.ns, 0.99);
  // The latencies are sorted, so the last is the longest.
  const double worst = many.ns.empty() ? 0 : static_cast<double>(many.ns.back()) / 1000.0;
  std::printf("contend_sign_4x8_per_s: %.0f\n", static_cast<double>(many.ops) / (seconds * 2));
  std::printf("contend_sign_4x8_median_us: %.0f\n", median);
  std::printf("contend_sign_4x8_p99_us: %.0f\n", p99);
  std::printf("contend_sign_4x8_worst_us: %.0f\n", worst);
  std::printf("contend_sign_4x8_p99_vs_median: %.2f\n", median > 0 ? p99 / median : 0.0);
  std::printf("contend_sign_4x8_worst_vs_median: %.2f\n", median > 0 ? worst / median : 0.0);
  std::printf("contend_sign_4x8_failures: %zu\n", many.failures);
  rc |= many.ok ? 0 : 1;
  std::filesystem::remove_all(g_dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = "/proc/self/exe";
  char resolved[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. If it
  // fails, g_self keeps the /proc path.
  const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n > 0) g_self.assign(resolved, static_cast<size_t>(n));
  // These two forms are how the program calls itself. The worker's arguments must keep the order
  // of the execl in RunWorkers: operation, threads, start, end, latency file.
  if (argc == 2 && std::strcmp(argv[1], "setup") == 0) return Setup();
  if (argc == 7 && std::strcmp(argv[1], "worker") == 0)
    return Worker(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10),
                  argv[6]);
  const double seconds = argc == 2 ? std::atof(argv[1]) : 2.0;
  // Text that is not a number reads as 0, so it and values of 0 or below fall back to 2 seconds.
  return Main(seconds > 0 ? seconds : 2.0);
}
