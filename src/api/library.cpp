// Library load and unload. The trace log is built first and the provider second, so the
// provider is torn down first and the trace log last.
#include "api/provider.h"
#include "trace/trace_log.h"

namespace {

struct LibraryLifetime {
  LibraryLifetime() {
    (void)korvex::ProcessTraceLog();
    (void)korvex::CSKFProvider::Instance();
  }
};

const LibraryLifetime g_library;

}  // namespace
