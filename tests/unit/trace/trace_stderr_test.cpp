// KORVEX_DEBUG: the trace lines on standard error, masked as in the file and whatever the file
// keeps (off, errors only), and the lines written before the variable was read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_util.h"
#include "trace/trace_log.h"

namespace korvex {
namespace {

// Standard error into a file for the scope, and what arrived there.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return test::ReadAll(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

bool FolderHasFiles(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::exists(folder, ec) && !std::filesystem::is_empty(folder, ec);
}

CTraceLog::Options Opts(const std::string& folder, TraceMode mode, bool toStderr) {
  CTraceLog::Options o;
  o.folder = folder;
  o.mode = mode;
  o.toStderr = toStderr;
  return o;
}

// Each mode of the file, with and without standard error: what a successful call's lines reach.
TEST(TraceStderr, EveryLineGoesToStandardErrorWhateverTheFileKeeps) {
  const struct {
    TraceMode mode;
    bool toStderr;
    bool onStderr, inFile;
  } cases[] = {
      {TraceMode::kOff, true, true, false},   {TraceMode::kErrors, true, true, false},
      {TraceMode::kCalls, true, true, true},  {TraceMode::kCalls, false, false, true},
      {TraceMode::kOff, false, false, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string folder = dir / "_Log";
    StderrCapture err;
    {
      CTraceLog log(Opts(folder, c.mode, c.toStderr));
      EXPECT_EQ(log.Writing(), c.onStderr || c.inFile);
      log.BeginCall();
      log.TraceText(3, "SKF_Call Enter", "arg = 1");
      log.TraceLength(3, "SKF_Call DATA", 32);
      log.EndCall(0);
    }
    const std::string text = err.Text();
    const std::string what = "mode " + std::to_string(static_cast<int>(c.mode)) + (c.toStderr ? " stderr" : "");
    if (c.onStderr) {
      EXPECT_NE(text.find(" SKF_Call Enter : arg = 1\n"), std::string::npos) << what << ": " << text;
      EXPECT_NE(text.find(" SKF_Call DATA : 32 bytes, not shown\n"), std::string::npos) << what << ": " << text;
    } else {
      EXPECT_EQ(text, "") << what;
    }
    EXPECT_EQ(FolderHasFiles(folder), c.inFile) << what;
  }
}

// The process's log reads KORVEX_DEBUG when the settings are applied and at the first exported
// call (Writing), so a program may set it once loaded; lines from before come out then. Read
// unset at that call, it stays off.
TEST(TraceStderr, TheProcessLogReadsTheVariableUpToTheFirstCall) {
  test::TempDir dir;
  unsetenv("KORVEX_DEBUG");
  {
    StderrCapture err;
    CTraceLog log;
    log.TraceText(1, "libKorvexSKF", "loaded early");
    log.Configure(TraceMode::kOff, dir / "_Log");
    log.TraceText(3, "Version", "2.0");
    setenv("KORVEX_DEBUG", "1", 1);
    EXPECT_TRUE(log.Writing());
    log.TraceText(3, "SKF_Call Enter", "now");
    unsetenv("KORVEX_DEBUG");
    const std::string text = err.Text();
    EXPECT_NE(text.find(" libKorvexSKF : loaded early\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Version : 2.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" SKF_Call Enter : now\n"), std::string::npos) << text;
  }
  for (const char* value : {"", "0"}) {
    StderrCapture err;
    CTraceLog log;
    setenv("KORVEX_DEBUG", value, 1);
    log.Configure(TraceMode::kOff, dir / "_Log");
    log.TraceText(3, "Version", "2.0");
    EXPECT_FALSE(log.Writing());
    setenv("KORVEX_DEBUG", "1", 1);  // too late: the first call has read it
    EXPECT_FALSE(log.Writing());
    log.TraceText(3, "SKF_Call Enter", "later");
    unsetenv("KORVEX_DEBUG");
    EXPECT_EQ(err.Text(), "") << "KORVEX_DEBUG='" << value << "'";
  }
  EXPECT_FALSE(FolderHasFiles(dir / "_Log"));
}

}  // namespace
}  // namespace korvex
