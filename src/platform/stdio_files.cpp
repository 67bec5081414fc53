// The stdio parts of the seam that are the same on every system: diagnostics, console lines
// and reading a whole file. The trace's append file is per system, since it is created
// owner-only where the system has modes.
#include <atomic>
#include <cstdio>

#include "platform/config_file.h"
#include "platform/platform.h"

namespace korvex::platform {

namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}

void SetDiagnosticSink(DiagnosticSink sink) { g_sink.store(sink); }

void ReportDiagnostic(const std::string& text) {
  if (DiagnosticSink sink = g_sink.load()) sink(text);
}

void WriteStdout(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void WriteStderr(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

bool ReadFile(const std::string& path, std::string& content) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  content.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

void WipeText(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

std::string TooLargeText(size_t maxBytes) {
  if (maxBytes % 1024 == 0) return "larger than " + std::to_string(maxBytes / 1024) + " KiB";
  return "larger than " + std::to_string(maxBytes) + " bytes";
}

bool KeepBoundedRead(std::string& content, size_t got, size_t maxBytes, std::string& why) {
  if (why.empty() && got > maxBytes) why = TooLargeText(maxBytes);
  if (!why.empty()) {
    WipeText(content);
    return false;
  }
  content.resize(got);
  return true;
}

}  // namespace korvex::platform
