// SKF_EnumDev(TRUE) through the shipped library on 1 and 512 unchanged virtual keys: what a
// listing costs per key once the keys are known (each is looked at, none read again). Ends with
// the microseconds per key of each listing ("figure enumdev_us_per_key_N").
#include "bench_skf_common.h"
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
  g_root = korvex::bench::MakeScratchFolder("korvex-bench-enum");
  if (g_root.empty()) return 1;
  // No trace: the listing itself is measured.
  setenv("KORVEX_TRACE_DIR", (g_root + "/no-such-folder").c_str(), 1);
  korvex::bench::BestReporter reporter;
  korvex::bench::RunBenchmarks(argc, argv, reporter);
  for (int keys : {1, 512})
    korvex::bench::BestReporter::Figure("enumdev_us_per_key_" + std::to_string(keys),
                                        reporter.Time("BM_EnumDev/" + std::to_string(keys)), keys);
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
