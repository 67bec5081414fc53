// SKF_EnumDev(TRUE) through the shipped library on 1 and 512 unchanged virtual keys: what a
// listing costs per key once the keys are known (each is looked at, none read again).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "korvex/skf.h"
#include "vkey/virtual_key_file.h"

namespace {

std::string g_root;

// A folder of `count` factory-fresh keys, made once.
std::string KeyFolder(int count) {
  const std::string dir = g_root + "/keys" + std::to_string(count);
  if (std::filesystem::exists(dir)) return dir;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "KE%012d", i + 1);
    std::string error;
    const auto state = korvex::vkey::FactoryState(1, serial, "VELDRANA", "KORVEX", korvex::config::BuiltinSettings());
    if (!korvex::vkey::CreateKeyFile(dir + "/" + serial + ".vkey", state, error))
      std::fprintf(stderr, "%s\n", error.c_str());
  }
  return dir;
}

void BM_EnumDev(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  setenv("KORVEX_VKEY_DIR", KeyFolder(keys).c_str(), 1);
  std::vector<char> names(1 << 16);
  ULONG size = static_cast<ULONG>(names.size());
  if (SKF_EnumDev(TRUE, names.data(), &size) != SAR_OK) state.SkipWithError("SKF_EnumDev failed");
  for (auto _ : state) {
    size = static_cast<ULONG>(names.size());
    if (SKF_EnumDev(TRUE, names.data(), &size) != SAR_OK) state.SkipWithError("SKF_EnumDev failed");
  }
  // keys per second: its inverse is the cost of one key in a listing
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * keys);
}
BENCHMARK(BM_EnumDev)->Arg(1)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char templ[] = "/tmp/korvex-bench-enum-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  g_root = templ;
  // No trace: the listing itself is measured.
  setenv("KORVEX_TRACE_DIR", (g_root + "/no-such-folder").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
