// The cost of the export frame: one traced export call (four trace lines around a route that
// refuses its handle at once) and one bare trace line, each with a file open per line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/export_defs.h"
#include "api/provider.h"
#include "trace/trace_log.h"

namespace {

struct TraceFolder {
  TraceFolder() {
    folder = (std::filesystem::temp_directory_path() / "korvex-bench-trace").string();
    std::filesystem::remove_all(folder);
    (void)korvex::CSKFProvider::Instance();
    korvex::CTraceLog::Options o;
    o.folder = folder;
    korvex::ProcessTraceLog().Reset(o);
  }
  ~TraceFolder() { std::filesystem::remove_all(folder); }
  std::string folder;
};

TraceFolder& Folder() {
  static TraceFolder f;
  return f;
}

void BM_TracedExportCall(benchmark::State& state) {
  Folder();
  DEVINFO info;
  for (auto _ : state) {
    uint32_t rv =
        korvex::api::Dispatch<korvex::api::Def_SKF_GetDevInfo>(&korvex::CSKFProvider::GetDevInfo, nullptr, &info);
    benchmark::DoNotOptimize(rv);
  }
}
BENCHMARK(BM_TracedExportCall);

void BM_BareTraceLine(benchmark::State& state) {
  Folder();
  for (auto _ : state) korvex::TraceText(3, "SKF_GetDevInfo Leave", "RV = 0A000005");
}
BENCHMARK(BM_BareTraceLine);

void BM_UntracedExportCall(benchmark::State& state) {
  Folder();
  BYTE cmd[4] = {};
  ULONG len = 0;
  for (auto _ : state) {
    uint32_t rv = korvex::api::Dispatch<korvex::api::Def_SKF_Transmit>(&korvex::CSKFProvider::Transmit, nullptr, cmd,
                                                                       4u, cmd, &len);
    benchmark::DoNotOptimize(rv);
  }
}
BENCHMARK(BM_UntracedExportCall);

}  // namespace

BENCHMARK_MAIN();
