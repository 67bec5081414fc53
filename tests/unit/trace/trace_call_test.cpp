// A call's lines written together: one write per call with the calls inside it, in order; what
// makes a call write early (a wait, a long call, much data) and what does not (the errors-only
// mode before the result); a forked child that does not write its parent's lines again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "trace/trace_log.h"

namespace korvex {
namespace {

platform::LocalTime g_day;
uint64_t g_mono = 0;
std::vector<size_t> g_writes;
platform::LocalTime DayClock() { return g_day; }
uint64_t MonoClock() { return g_mono; }
void CountWrite(size_t bytes) { g_writes.push_back(bytes); }

class TraceCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_day.year = 2026;
    g_day.month = 4;
    g_day.day = 1;
    g_day.hour = 9;
    g_mono = 1000000;
    g_writes.clear();
  }
  CTraceLog::Options Opts(TraceMode mode = TraceMode::kCalls) {
    CTraceLog::Options o;
    o.folder = dir_ / "_Log";
    o.clock = DayClock;
    o.monotonic = MonoClock;
    o.mode = mode;
    o.onWrite = CountWrite;
    return o;
  }
  std::string File() { return dir_ / "_Log/diroziREV_20260401_0001.log"; }
  std::vector<std::string> Tags() {  // what precedes each " : ", the stamp left off
    std::vector<std::string> out;
    if (!std::filesystem::exists(File())) return out;
    for (const std::string& l : test::Lines(test::ReadAll(File()))) {
      const size_t at = l.find(" : ");
      const size_t tag = l.find(' ', 24);  // after date, time and thread id
      out.push_back(at == std::string::npos || tag > at ? "<broken>" : l.substr(tag + 1, at - tag - 1));
    }
    return out;
  }
  test::TempDir dir_;
};

// An outer call with two calls inside: every line in order, with one write at the outer end.
TEST_F(TraceCallTest, ACallAndTheCallsInsideItGoOutInOneWrite) {
  CTraceLog log(Opts());
  log.TraceText(3, "before", "");
  ASSERT_EQ(g_writes.size(), 1u);  // outside a call a line goes at once
  log.BeginCall();
  log.TraceText(3, "outer Enter", "");
  for (const char* inner : {"first", "second"}) {
    log.BeginCall();
    log.TraceText(3, (std::string(inner) + " Enter").c_str(), "");
    log.TraceHex(3, "data", "ab", 2);
    log.TraceValue(3, (std::string(inner) + " Leave").c_str(), 0);
    log.EndCall(0);
  }
  log.TraceText(3, "outer Leave", "");
  log.TraceText(3, "", "");
  EXPECT_EQ(g_writes.size(), 1u) << "nothing goes out before the outer call ends";
  log.EndCall(0);
  ASSERT_EQ(g_writes.size(), 2u);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"before", "outer Enter", "first Enter", "data", "first Leave",
                                              "second Enter", "data", "second Leave", "outer Leave", ""}));
  EXPECT_EQ(static_cast<size_t>(std::filesystem::file_size(File())), g_writes[0] + g_writes[1]);
}

// What makes a call write before it ends, and what it then holds until its end.
TEST_F(TraceCallTest, AWaitALongCallOrMuchDataWriteWhatTheCallHas) {
  struct Case {
    const char* name;
    TraceMode mode;
    int early;  // writes before the call's end
  };
  const std::string big(CTraceLog::kCallFlushBytes, 'x');
  const Case cases[] = {{"wait", TraceMode::kCalls, 1},
                        {"long", TraceMode::kCalls, 1},
                        {"big", TraceMode::kCalls, 1},
                        {"wait", TraceMode::kErrors, 0},
                        {"long", TraceMode::kErrors, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mode == TraceMode::kErrors ? " errors" : " calls"));
    std::filesystem::remove_all(dir_ / "_Log");
    g_writes.clear();
    CTraceLog log(Opts(c.mode));
    log.BeginCall();
    log.TraceText(3, "call Enter", "");
    const std::string what = c.name;
    if (what == "wait") log.FlushCall();
    if (what == "long") {
      g_mono += CTraceLog::kCallFlushMs;
      log.TraceText(3, "late", "");
    }
    if (what == "big") log.TraceText(3, "data", big.c_str());
    EXPECT_EQ(static_cast<int>(g_writes.size()), c.early);
    if (c.early > 0) {
      EXPECT_EQ(Tags().front(), "call Enter") << "a hung call shows its entry";
    }
    log.TraceText(3, "call Leave", "");
    log.EndCall(c.mode == TraceMode::kErrors ? 5 : 0);
    EXPECT_EQ(static_cast<int>(g_writes.size()), c.early + 1);
    EXPECT_EQ(Tags().front(), "call Enter");
    EXPECT_EQ(Tags().back(), "call Leave");
  }
}

// A successful call in the errors-only mode still leaves nothing, even when it waited.
TEST_F(TraceCallTest, ErrorsModeDropsASuccessfulCallThatWaited) {
  CTraceLog log(Opts(TraceMode::kErrors));
  log.BeginCall();
  log.TraceText(3, "call Enter", "");
  log.FlushCall();
  g_mono += 10 * CTraceLog::kCallFlushMs;
  log.TraceText(3, "call Leave", "");
  log.EndCall(0);
  EXPECT_TRUE(g_writes.empty());
  EXPECT_TRUE(Tags().empty());
}

// A child forked inside a call finishes that call itself: the parent's lines made before the
// fork are in the file once, from the parent, and the child adds only its own.
TEST_F(TraceCallTest, AForkedChildDoesNotWriteItsParentsLinesAgain) {
  CTraceLog::Options o = Opts();
  o.onWrite = nullptr;
  CTraceLog log(o);
  log.BeginCall();
  log.TraceText(3, "parent Enter", "");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log.TraceText(3, "child Leave", "");
    log.EndCall(0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  log.TraceText(3, "parent Leave", "");
  log.EndCall(0);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"child Leave", "parent Enter", "parent Leave"}));
}

}  // namespace
}  // namespace korvex
