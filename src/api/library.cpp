// Library load and unload. The trace log is built first, the settings then tell it where and
// what to write, and the provider comes last, so it is torn down first and the trace log last.
#include <string>

#include "api/provider.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "trace/trace_log.h"

namespace {

// The library's diagnostics go to its trace, never to the host program's console.
void TraceDiagnostic(const std::string& text) {
  try {
    korvex::TraceText(1, "libKorvexSKF", text.c_str());
  } catch (...) {
  }
}

// The settings say how real devices are reached, before the first token is looked for.
void ChooseTransport(const korvex::config::Settings& s) {
  using T = korvex::config::Settings::Transport;
  using P = korvex::platform::DeviceTransport;
  const T t = s.linuxTransport;
  korvex::platform::SetDeviceTransport(t == T::kScsi ? P::kScsi : t == T::kUsb ? P::kUsb : P::kAuto);
}

// The trace learns its mode and folder from the settings. It was built before them and held
// its lines meanwhile, so the settings' own diagnostics reach the folder they name. An
// installed build whose user folder cannot be made safely writes no trace file (and says why,
// which KORVEX_DEBUG shows); it never falls back to the folder beside the program.
void ConfigureTrace(const korvex::config::Settings& s) {
  using S = korvex::config::Settings::Trace;
  korvex::TraceMode mode = s.trace == S::kOff      ? korvex::TraceMode::kOff
                           : s.trace == S::kErrors ? korvex::TraceMode::kErrors
                                                   : korvex::TraceMode::kCalls;
  std::string folder, problem;
  if (mode != korvex::TraceMode::kOff && !korvex::config::TraceFolderInForce(s, folder, problem))
    mode = korvex::TraceMode::kOff;
  korvex::ProcessTraceLog().Configure(mode, folder, static_cast<int64_t>(s.traceMaxMb) * 1048576);
  if (!problem.empty()) korvex::platform::ReportDiagnostic(problem);
}

struct LibraryLifetime {
  LibraryLifetime() {
    (void)korvex::ProcessTraceLog();
    korvex::platform::SetDiagnosticSink(&TraceDiagnostic);
    // The settings are read once, here; the provider takes the same ones for the tokens.
    const korvex::config::Settings& settings = korvex::config::CurrentSettings();
    ConfigureTrace(settings);
    ChooseTransport(settings);
    (void)korvex::CSKFProvider::Instance();
  }
  ~LibraryLifetime() { korvex::platform::SetDiagnosticSink(nullptr); }
};

const LibraryLifetime g_library;

}  // namespace
