// What the trace costs through the shipped library on virtual keys: one traced export against
// its floor (the same lines written with one write() each on a file kept open for appending),
// an unwritable trace folder and the trace off against the same export, GenRandom from 1, 2, 4
// and 8 threads on 8 keys and from 8 threads on one key, digests at 16 KiB updates and SM2
// signing beside OpenSSL. The program runs itself once per trace setting, since the library
// reads its settings at load; each run ends with its figures (digests over OpenSSL's, GenRandom
// calls per second over one thread's).
#include <fcntl.h>
#include <openssl/evp.h>

#include <cstring>

#include "bench_skf_common.h"
#include "config/settings.h"
#include "korvex/skf.h"

namespace {

constexpr int kKeys = 8;
std::string g_mode;  // calls, off or unwritable: the child's trace setting
// Filled by OpenKeys before any benchmark runs and only read afterwards, so the GenRandom threads
// share it without a lock. It stays empty in the unwritable mode.
std::vector<DEVHANDLE> g_devs;
HCONTAINER g_container = nullptr;

using korvex::bench::S;

// Connects to every key and readies the first one for signing.
bool OpenKeys() {
  std::vector<char> names(8192);
  ULONG size = static_cast<ULONG>(names.size());
  if (SKF_EnumDev(TRUE, names.data(), &size) != SAR_OK) return false;
  // The list is a row of zero-terminated names closed by an empty one. For "A", "B" the pointer
  // moves from 0 to 2 to 4, where it finds the closing zero.
  for (const char* p = names.data(); *p != 0; p += std::strlen(p) + 1) {
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>(p), &dev) != SAR_OK) return false;
    g_devs.push_back(dev);
  }
  // Exactly eight are required: the digests use g_devs[1], and the threads expect one key each.
  if (g_devs.size() != kKeys) return false;
  const korvex::config::Settings& s = korvex::config::CurrentSettings();
  std::string key = s.defaultDevAuthKey, app = "Bench", admin = "Admin#Pin1", user = "User#Pin1", box = "Sign";
  // The chain below stops at its first failure, and its order matters: device authentication,
  // application, user PIN, container, then a new SM2 key pair for the signing benchmark. Opening
  // is tried before creating.
  HAPPLICATION h = nullptr;
  ULONG retry = 0;
  ECCPUBLICKEYBLOB pub;
  // An earlier run (another trace setting) made the application and container already.
  return SKF_DevAuthEx(g_devs[0], reinterpret_cast<BYTE*>(key.data()), 16) == SAR_OK &&
         (SKF_OpenApplication(g_devs[0], S(app), &h) == SAR_OK ||
          SKF_CreateApplication(g_devs[0], S(app), S(admin), 5, S(user), 5, SECURE_ANYONE_ACCOUNT, &h) == SAR_OK) &&
         SKF_VerifyPIN(h, USER_TYPE, S(user), &retry) == SAR_OK &&
         (SKF_OpenContainer(h, S(box), &g_container) == SAR_OK ||
          SKF_CreateContainer(h, S(box), &g_container) == SAR_OK) &&
         SKF_GenECCKeyPair(g_container, SGD_SM2_1, &pub) == SAR_OK;
}

// The null handle stands for no key, so this benchmark also runs in the unwritable mode, where
// OpenKeys is not called.
void BM_Export(benchmark::State& state) {
  DEVINFO info;
  for (auto _ : state) benchmark::DoNotOptimize(SKF_GetDevInfo(nullptr, &info));
}

// The floor of a traced export: its three lines, each with one write() on a file kept open.
void BM_Floor(benchmark::State& state) {
  // The parent process sets this variable. It must be present, as a string cannot be built from a
  // null pointer.
  const std::string path = std::string(std::getenv("KORVEX_BENCH_DIR")) + "/floor.log";
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The time stamp is fixed text and the lines are joined in advance, leaving only the writes in
  // the loop.
  const std::string stamp = "2026-04-01 12:34:56.789 123456 ";
  const std::string lines[3] = {stamp + "SKF_GetDevInfo Enter : hDev = 00000000, pDevInfo = 7FFC0000A1B0\n",
                                stamp + "SKF_GetDevInfo Leave : RV = 0A000005\n", stamp + " : \n"};
  for (auto _ : state)
    for (const std::string& l : lines) benchmark::DoNotOptimize(write(fd, l.data(), l.size()));
  close(fd);
}

// range(0) keys shared by the threads, thread i on key i modulo that.
void BM_GenRandom(benchmark::State& state) {
  const size_t keys = std::min(static_cast<size_t>(state.range(0)), g_devs.size());
  DEVHANDLE dev = g_devs[static_cast<size_t>(state.thread_index()) % keys];
  BYTE random[16];
  for (auto _ : state)
    if (SKF_GenRandom(dev, random, 16) != SAR_OK) state.SkipWithError("GenRandom failed");
  state.SetItemsProcessed(state.iterations());
}

template <ULONG kAlg>
void BM_Digest(benchmark::State& state) {
  std::vector<BYTE> data(16384, 0x5A);
  HANDLE h = nullptr;
  // Init and Final stay outside the loop, so all iterations feed one long digest and only the
  // updates are timed. The second key is used, not the one set up for signing.
  if (SKF_DigestInit(g_devs[1], kAlg, nullptr, nullptr, 0, &h) != SAR_OK) {
    state.SkipWithError("DigestInit failed");
    return;
  }
  for (auto _ : state)
    if (SKF_DigestUpdate(h, data.data(), static_cast<ULONG>(data.size())) != SAR_OK) state.SkipWithError("update");
  BYTE out[64];
  ULONG len = sizeof out;
  SKF_DigestFinal(h, out, &len);
  // The benchmark function is called several times with different iteration counts, so each call
  // gives back its handle.
  SKF_CloseHandle(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

void BM_OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
  std::vector<unsigned char> data(16384, 0x5A);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto _ : state) EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

void BM_ECCSignData(benchmark::State& state) {
  BYTE digest[32] = {1, 2, 3};
  ECCSIGNATUREBLOB sig;
  for (auto _ : state)
    if (SKF_ECCSignData(g_container, digest, 32, &sig) != SAR_OK) state.SkipWithError("ECCSignData failed");
}

void BM_OpenSslSm2Sign(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  unsigned char digest[32] = {1, 2, 3}, sig[128];
  for (auto _ : state) {
    // In: the room in sig; out: the length written. The DER signature varies in length, so without
    // the reset a short one could leave too little room for the next.
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest) != 1) state.SkipWithError("SM2 sign failed");
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}

std::string Name(const char* n) { return std::string(n) + "/trace_" + g_mode; }

void RegisterAll() {
  benchmark::RegisterBenchmark(Name("Export_GetDevInfo").c_str(), BM_Export);
  if (g_mode == "unwritable") return;
  if (g_mode == "calls") benchmark::RegisterBenchmark("Floor_ThreeWrites_KeptOpen", BM_Floor);
  benchmark::RegisterBenchmark(Name("GenRandom16").c_str(), BM_GenRandom)
      ->ArgName("keys")
      ->Arg(kKeys)
      ->Threads(1)
      ->Threads(2)
      ->Threads(4)
      ->Threads(8)
      ->UseRealTime();
  benchmark::RegisterBenchmark(Name("GenRandom16").c_str(), BM_GenRandom)
      ->ArgName("keys")
      ->Arg(1)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime();
  benchmark::RegisterBenchmark(Name("Digest_SHA256_16K").c_str(), BM_Digest<SGD_SHA256>);
  benchmark::RegisterBenchmark(Name("Digest_SHA1_16K").c_str(), BM_Digest<SGD_SHA1>);
  benchmark::RegisterBenchmark(Name("Digest_SM3_16K").c_str(), BM_Digest<SGD_SM3>);
  benchmark::RegisterBenchmark(Name("ECCSignData").c_str(), BM_ECCSignData);
  // In each run, so that a digest's figure compares two timings taken side by side.
  benchmark::RegisterBenchmark("OpenSSL_SHA256_16K", BM_OpenSslDigest, EVP_sha256());
  benchmark::RegisterBenchmark("OpenSSL_SHA1_16K", BM_OpenSslDigest, EVP_sha1());
  benchmark::RegisterBenchmark("OpenSSL_SM3_16K", BM_OpenSslDigest, EVP_sm3());
  if (g_mode == "calls") benchmark::RegisterBenchmark("OpenSSL_SM2Sign", BM_OpenSslSm2Sign);
}

void PrintFigures(const korvex::bench::BestReporter& r) {
  using korvex::bench::BestReporter;
  const std::string traced = g_mode == "calls" ? "traced" : "untraced";
  for (const char* alg : {"SHA256", "SHA1", "SM3"}) {
    const std::string d = std::string("_") + alg + "_16K";
    // OpenSSL's time over ours: above 1 is faster than OpenSSL.
    BestReporter::Figure(std::string("digest_") + alg + "_" + traced, r.Time("OpenSSL" + d),
                         r.Time(Name(("Digest" + d).c_str())));
  }
  const std::string random = Name("GenRandom16");
  for (const char* keys : {"8", "1"})
    for (const char* threads : {"2", "4", "8"}) {
      const std::string base = random + "/keys:" + keys + "/real_time/threads:";
      BestReporter::Figure(std::string("genrandom_") + threads + "t_" + keys + "k_" + traced, r.Rate(base + threads),
                           r.Rate(base + "1"));
    }
}
int RunChild(int argc, char** argv) {
  if (g_mode != "unwritable" && !OpenKeys()) {
    std::fprintf(stderr, "virtual keys could not be set up\n");
    return 1;
  }
  RegisterAll();
  korvex::bench::BestReporter reporter;
  korvex::bench::RunBenchmarks(argc, argv, reporter);
  if (g_mode != "unwritable") PrintFigures(reporter);
  for (DEVHANDLE d : g_devs) SKF_DisConnectDev(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* m = std::getenv("KORVEX_BENCH_TRACE")) {
    g_mode = m;
    return RunChild(argc, argv);
  }
  const std::string dir = korvex::bench::MakeScratchFolder("korvex-bench-keys");
  if (dir.empty()) return 1;
  std::vector<std::string> serials;
  for (int i = 0; i < kKeys; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "BK%012d", i + 1);
    serials.push_back(serial);
  }
  int rc = korvex::bench::CreateKeys(dir + "/keys", serials) ? 0 : 1;
  for (const std::string mode : {"calls", "off", "unwritable"}) {
    if (rc != 0) break;
    const std::string conf = dir + "/" + mode + ".conf";
    korvex::bench::WriteSettings(conf, "trace = " + std::string(mode == "off" ? "off" : "calls") + "\ntrace_dir = " +
                                           (mode == "unwritable" ? "/proc/korvex-none/_Log" : dir + "/_Log") + "\n");
    std::filesystem::remove_all(dir + "/_Log");
    const std::string keys = dir + "/keys";
    if (!korvex::bench::RunSelf(argv, {{"KORVEX_BENCH_TRACE", mode.c_str()},
                                       {"KORVEX_BENCH_DIR", dir.c_str()},
                                       {"KORVEX_SETTINGS", conf.c_str()},
                                       {"KORVEX_VKEY_DIR", keys.c_str()},
                                       {"KORVEX_TRACE_DIR", nullptr}}))
      rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
