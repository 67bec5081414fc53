// The soak: rounds of connect, open application, verify PIN, random, sign, close through the
// shipped library on virtual keys, from one thread per key, with the library's memory (RSS)
// and open files read after the warm-up and at the end. A soak, not a timed test: the figures
// go out as "name: value" lines for the bench table.
//   bench_soak [--rounds N] [--threads T] [--warmup N]
// Keys and the trace go to a folder of its own under TMPDIR (removed at the end).
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "korvex/skf.h"

namespace {

long RssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long OpenFiles() {
  long n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

char* S(std::string& s) { return s.data(); }

// One round on key `serial`; false on the first failure.
bool Round(const std::string& serialIn, const std::string& pinIn) {
  std::string serial = serialIn, pin = pinIn, app = "APP0", box = "Soak";
  DEVHANDLE dev = nullptr;
  HAPPLICATION h = nullptr;
  HCONTAINER c = nullptr;
  ULONG retry = 0;
  BYTE random[32], digest[32] = {1, 2, 3};
  ECCSIGNATUREBLOB sig;
  bool ok = SKF_ConnectDev(S(serial), &dev) == SAR_OK && SKF_OpenApplication(dev, S(app), &h) == SAR_OK &&
            SKF_VerifyPIN(h, USER_TYPE, S(pin), &retry) == SAR_OK &&
            SKF_GenRandom(dev, random, sizeof random) == SAR_OK && SKF_OpenContainer(h, S(box), &c) == SAR_OK &&
            SKF_ECCSignData(c, digest, sizeof digest, &sig) == SAR_OK;
  if (c != nullptr) ok = SKF_CloseContainer(c) == SAR_OK && ok;
  if (h != nullptr) ok = SKF_CloseApplication(h) == SAR_OK && ok;
  if (dev != nullptr) ok = SKF_DisConnectDev(dev) == SAR_OK && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = 30000, warmup = 25000;
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::atol(argv[i + 1]);
  }
  if (threads < 1 || threads > 64 || rounds < 1 || warmup < 0) {
    std::fprintf(stderr, "usage: bench_soak [--rounds N] [--threads 1-64] [--warmup N]\n");
    return 2;
  }
  if (warmup >= rounds) warmup = rounds / 2;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/korvex-soak-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) return 3;
  const std::string keys = base + "/keys", trace = base + "/trace";
  std::filesystem::create_directories(keys);
  setenv("KORVEX_VKEY_DIR", keys.c_str(), 1);
  setenv("KORVEX_TRACE_DIR", trace.c_str(), 1);

  // Family-2 keys, whose built-in application has the settings' user PIN, each with a key pair.
  const std::string pin = korvex::config::CurrentSettings().defaultUserPin;
  std::vector<std::string> serials;
  for (int t = 0; t < threads; ++t) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "SK%06u%06u", static_cast<unsigned>(getpid()) % 1000000u,
                  static_cast<unsigned>(t) % 1000000u);
    serials.emplace_back(serial);
    const std::string cmd = std::string(KORVEX_SKFTOOL) + " vkey create --family 2 --model RMX-01 --serial " + serial +
                            " '" + keys + "/" + serial + ".vkey' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return 4;
    std::string s = serial, app = "APP0", box = "Soak", p = pin;
    DEVHANDLE dev = nullptr;
    HAPPLICATION h = nullptr;
    HCONTAINER c = nullptr;
    ULONG retry = 0;
    ECCPUBLICKEYBLOB pub;
    if (SKF_ConnectDev(S(s), &dev) != SAR_OK || SKF_OpenApplication(dev, S(app), &h) != SAR_OK ||
        SKF_VerifyPIN(h, USER_TYPE, S(p), &retry) != SAR_OK || SKF_CreateContainer(h, S(box), &c) != SAR_OK ||
        SKF_GenECCKeyPair(c, SGD_SM2_1, &pub) != SAR_OK)
      return 5;
    SKF_CloseContainer(c);
    SKF_CloseApplication(h);
    SKF_DisConnectDev(dev);
  }

  // Two phases, every thread joined after each, so that both readings see the library at rest.
  std::atomic<long> failures{0};
  auto phase = [&](long from, long to) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (long i = from; i < to; ++i)
          if (!Round(serials[static_cast<size_t>(t)], pin)) ++failures;
      });
    for (std::thread& th : pool) th.join();
  };
  const auto start = std::chrono::steady_clock::now();
  phase(0, warmup);
  const long rssWarm = RssKb(), filesWarm = OpenFiles();
  phase(warmup, rounds);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rssEnd = RssKb(), filesEnd = OpenFiles();
  const long after = (rounds - warmup) * threads;

  std::printf("soak rounds: %ld\n", rounds * threads);
  std::printf("soak threads: %d\n", threads);
  std::printf("soak failures: %ld\n", failures.load());
  std::printf("soak rounds per second: %.0f\n", static_cast<double>(rounds * threads) / seconds);
  std::printf("soak rss after warm-up (kB): %ld\n", rssWarm);
  std::printf("soak rss at end (kB): %ld\n", rssEnd);
  std::printf("soak rss growth per 10000 rounds after warm-up (kB): %.1f\n",
              after > 0 ? static_cast<double>(rssEnd - rssWarm) * 10000.0 / static_cast<double>(after) : 0.0);
  std::printf("soak open files after warm-up: %ld\n", filesWarm);
  std::printf("soak open files at end: %ld\n", filesEnd);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return failures.load() == 0 ? 0 : 1;
}
