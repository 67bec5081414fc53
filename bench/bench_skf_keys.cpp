// What the trace costs through the shipped library on virtual keys: one traced export against
// its floor (the same lines written with one write() each on a file kept open for appending),
// an unwritable trace folder and the trace off against the same export, GenRandom on 1 and 8
// keys from as many threads, digests at 16 KiB updates and SM2 signing beside OpenSSL. The
// program runs itself once per trace setting, since the library reads its settings at load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "korvex/skf.h"

namespace {

constexpr int kKeys = 8;
std::string g_mode;  // calls, errors, off or unwritable: the child's trace setting
std::vector<DEVHANDLE> g_devs;
HCONTAINER g_container = nullptr;

char* S(std::string& s) { return s.data(); }

// Connects to every key and readies the first one for signing.
bool OpenKeys() {
  std::vector<char> names(8192);
  ULONG size = static_cast<ULONG>(names.size());
  if (SKF_EnumDev(TRUE, names.data(), &size) != SAR_OK) return false;
  for (const char* p = names.data(); *p != 0; p += std::strlen(p) + 1) {
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>(p), &dev) != SAR_OK) return false;
    g_devs.push_back(dev);
  }
  if (g_devs.size() != kKeys) return false;
  const korvex::config::Settings& s = korvex::config::CurrentSettings();
  std::string key = s.defaultDevAuthKey, app = "Bench", admin = "Admin#Pin1", user = "User#Pin1", box = "Sign";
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

void BM_Export(benchmark::State& state) {
  DEVINFO info;
  for (auto _ : state) benchmark::DoNotOptimize(SKF_GetDevInfo(nullptr, &info));
}

// The floor of a traced export: its three lines, each with one write() on a file kept open.
void BM_Floor(benchmark::State& state) {
  const std::string path = std::string(std::getenv("KORVEX_BENCH_DIR")) + "/floor.log";
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string stamp = "2026-04-01 12:34:56.789 123456 ";
  const std::string lines[3] = {stamp + "SKF_GetDevInfo Enter : hDev = 00000000, pDevInfo = 7FFC0000A1B0\n",
                                stamp + "SKF_GetDevInfo Leave : RV = 0A000005\n", stamp + " : \n"};
  for (auto _ : state)
    for (const std::string& l : lines) benchmark::DoNotOptimize(write(fd, l.data(), l.size()));
  close(fd);
}

void BM_GenRandom(benchmark::State& state) {
  DEVHANDLE dev = g_devs[static_cast<size_t>(state.thread_index()) % g_devs.size()];
  BYTE random[16];
  for (auto _ : state)
    if (SKF_GenRandom(dev, random, 16) != SAR_OK) state.SkipWithError("GenRandom failed");
  state.SetItemsProcessed(state.iterations());
}

template <ULONG kAlg>
void BM_Digest(benchmark::State& state) {
  std::vector<BYTE> data(16384, 0x5A);
  HANDLE h = nullptr;
  if (SKF_DigestInit(g_devs[1], kAlg, nullptr, nullptr, 0, &h) != SAR_OK) {
    state.SkipWithError("DigestInit failed");
    return;
  }
  for (auto _ : state)
    if (SKF_DigestUpdate(h, data.data(), static_cast<ULONG>(data.size())) != SAR_OK) state.SkipWithError("update");
  BYTE out[64];
  ULONG len = sizeof out;
  SKF_DigestFinal(h, out, &len);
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
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest) != 1) state.SkipWithError("SM2 sign failed");
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}

void RegisterAll() {
  auto name = [](const char* n) { return std::string(n) + "/trace_" + g_mode; };
  benchmark::RegisterBenchmark(name("Export_GetDevInfo").c_str(), BM_Export);
  if (g_mode == "unwritable") return;
  if (g_mode == "calls") benchmark::RegisterBenchmark("Floor_ThreeWrites_KeptOpen", BM_Floor);
  benchmark::RegisterBenchmark(name("GenRandom16").c_str(), BM_GenRandom)->Threads(1)->Threads(kKeys)->UseRealTime();
  benchmark::RegisterBenchmark(name("Digest_SHA256_16K").c_str(), BM_Digest<SGD_SHA256>);
  benchmark::RegisterBenchmark(name("Digest_SHA1_16K").c_str(), BM_Digest<SGD_SHA1>);
  benchmark::RegisterBenchmark(name("Digest_SM3_16K").c_str(), BM_Digest<SGD_SM3>);
  benchmark::RegisterBenchmark(name("ECCSignData").c_str(), BM_ECCSignData);
  if (g_mode == "calls") {
    benchmark::RegisterBenchmark("OpenSSL_SHA256_16K", BM_OpenSslDigest, EVP_sha256());
    benchmark::RegisterBenchmark("OpenSSL_SHA1_16K", BM_OpenSslDigest, EVP_sha1());
    benchmark::RegisterBenchmark("OpenSSL_SM3_16K", BM_OpenSslDigest, EVP_sm3());
    benchmark::RegisterBenchmark("OpenSSL_SM2Sign", BM_OpenSslSm2Sign);
  }
}

int RunChild(int argc, char** argv) {
  if (g_mode != "unwritable" && !OpenKeys()) {
    std::fprintf(stderr, "virtual keys could not be set up\n");
    return 1;
  }
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (DEVHANDLE d : g_devs) SKF_DisConnectDev(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* m = std::getenv("KORVEX_BENCH_TRACE")) {
    g_mode = m;
    return RunChild(argc, argv);
  }
  char templ[] = "/tmp/korvex-bench-keys-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;
  std::filesystem::create_directories(dir + "/keys");
  for (int i = 0; i < kKeys; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "BK%012d", i + 1);
    const std::string cmd = std::string(KORVEX_SKFTOOL) + " vkey create --family 1 --serial " + serial + " '" + dir +
                            "/keys/" + serial + ".vkey' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  int rc = 0;
  for (const char* mode : {"calls", "off", "unwritable"}) {
    const std::string conf = dir + "/" + mode + ".conf";
    std::ofstream(conf) << "trace = " << (std::string(mode) == "off" ? "off" : "calls") << "\ntrace_dir = "
                        << (std::string(mode) == "unwritable" ? "/proc/korvex-none/_Log" : dir + "/_Log") << "\n";
    // Writable by its owner only, whatever the umask: the library refuses any other.
    std::filesystem::permissions(conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove_all(dir + "/_Log");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      setenv("KORVEX_BENCH_TRACE", mode, 1);
      setenv("KORVEX_BENCH_DIR", dir.c_str(), 1);
      setenv("KORVEX_SETTINGS", conf.c_str(), 1);
      setenv("KORVEX_VKEY_DIR", (dir + "/keys").c_str(), 1);
      unsetenv("KORVEX_TRACE_DIR");
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
