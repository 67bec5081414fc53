// Library load and unload. The trace log is built first and the provider second, so the
// provider is torn down first and the trace log last.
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

// The settings say how real keys are reached, before the first key is looked for.
void ChooseTransport() {
  using T = korvex::config::Settings::Transport;
  using P = korvex::platform::KeyTransport;
  const T t = korvex::config::CurrentSettings().linuxTransport;
  korvex::platform::SetKeyTransport(t == T::kScsi ? P::kScsi : t == T::kUsb ? P::kUsb : P::kAuto);
}

struct LibraryLifetime {
  LibraryLifetime() {
    (void)korvex::ProcessTraceLog();
    korvex::platform::SetDiagnosticSink(&TraceDiagnostic);
    ChooseTransport();
    (void)korvex::CSKFProvider::Instance();
  }
  ~LibraryLifetime() { korvex::platform::SetDiagnosticSink(nullptr); }
};

const LibraryLifetime g_library;

}  // namespace
