// The stdio parts of the seam that are the same on every system: console lines, appending a
// line to a text file, reading a whole file.
#include <atomic>
#include <cstdio>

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

bool AppendText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "a+");  // text mode: lines end in CR LF on Windows
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (fclose(f) == 0) && ok;
  return ok;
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

}  // namespace korvex::platform
