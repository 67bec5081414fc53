// What the library writes to a program's own standard output and error: nothing, unless
// KORVEX_DEBUG=1 asks for the trace lines on standard error (masked as in the trace file, and
// whatever the settings' trace says). A refused settings file is no exception: without
// KORVEX_DEBUG it goes to the trace only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "abi/apps_lab.h"
#include "vkey_lab.h"

namespace korvex::test {
namespace {

struct ClientRun {
  int rc = -1;
  std::string out, err, random;
};

// quiet_client on `serial` with the environment assignments `env` (KORVEX_DEBUG unset unless
// they set it).
ClientRun Client(const TempDir& dir, const std::string& serial, const std::string& env) {
  ClientRun r;
  const std::string out = dir / "out", err = dir / "err", random = dir / "random";
  const std::string cmd = "env -u KORVEX_DEBUG -u KORVEX_SETTINGS " + env + " '" + KORVEX_QUIET_CLIENT + "' " + serial +
                          " '" + random + "' >'" + out + "' 2>'" + err + "' </dev/null";
  const int rc = std::system(cmd.c_str());
  r.rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  r.random = ReadAll(random);
  return r;
}

std::string Settings(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir / name;
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
  return path;
}

std::string TraceText(const std::string& folder) {
  std::string all;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return all;
  for (auto& e : std::filesystem::directory_iterator(folder)) all += ReadAll(e.path().string());
  return all;
}

TEST(DebugOutput, StandardErrorHasTheTraceOnlyWhenAskedAndStandardOutputNothing) {
  VKeyLab::Get().CreateKey(1, "KX000000000771");
  TempDir dir;
  const std::string off = Settings(dir, "off.conf", "trace = off\n");
  const std::string calls = Settings(dir, "calls.conf", "trace = calls\n");
  const std::string bad = Settings(dir, "bad.conf", "trace = loud\n");
  const struct {
    const char* name;
    std::string env;
    bool lines;      // trace lines on standard error
    bool refusal;    // the refused settings file among them
    bool fileTrace;  // lines in the trace folder
  } cases[] = {
      {"KORVEX_DEBUG=1, trace off", "KORVEX_DEBUG=1 KORVEX_SETTINGS=" + off, true, false, false},
      {"KORVEX_DEBUG=1, trace calls", "KORVEX_DEBUG=1 KORVEX_SETTINGS=" + calls, true, false, true},
      {"trace calls", "KORVEX_SETTINGS=" + calls, false, false, true},
      {"KORVEX_DEBUG=0", "KORVEX_DEBUG=0 KORVEX_SETTINGS=" + calls, false, false, true},
      {"refused settings file", "KORVEX_SETTINGS=" + bad, false, false, true},
      {"refused settings file, KORVEX_DEBUG=1", "KORVEX_DEBUG=1 KORVEX_SETTINGS=" + bad, true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string traceDir = dir / ("trace" + std::to_string(n++));
    const ClientRun r = Client(dir, "KX000000000771", c.env + " KORVEX_TRACE_DIR=" + traceDir);
    ASSERT_EQ(r.rc, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    ASSERT_EQ(r.random.size(), 32u) << c.name;
    if (c.lines) {
      EXPECT_NE(r.err.find(" SKF_ConnectDev Enter : "), std::string::npos) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(" SKF_GenRandom Leave : RV = 00000000\n"), std::string::npos) << c.name << ": " << r.err;
      // The random bytes show by their length only, as in the file.
      EXPECT_EQ(r.err.find(HexOf(r.random)), std::string::npos) << c.name << ": the random bytes were shown";
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
    EXPECT_EQ(r.err.find("settings file refused: " + bad + ", line 1: key 'trace'") != std::string::npos, c.refusal)
        << c.name << ": " << r.err;
    const std::string trace = TraceText(traceDir);
    EXPECT_EQ(trace.find(" SKF_GenRandom Leave") != std::string::npos, c.fileTrace) << c.name;
    EXPECT_EQ(trace.find(HexOf(r.random)), std::string::npos) << c.name;
  }
}

// skftool --verbose, before or after the command, sets KORVEX_DEBUG=1 for itself: the library's
// lines come on standard error and the command's output stays as it was. A malformed settings
// file is said on standard error in one line naming it and why.
TEST(DebugOutput, SkftoolVerboseAndItsReportOfABadSettingsFile) {
  VKeyLab::Get().CreateKey(1, "KX000000000772");
  TempDir dir;
  const std::string bad = Settings(dir, "bad.conf", "key_wait_ms = 12345678901\n");
  const struct {
    std::string args, env;
    bool lines;
    std::string says;
  } cases[] = {
      {"--verbose list", "", true, ""},
      {"list --verbose", "", true, ""},
      {"list", "", false, ""},
      {"list", "KORVEX_SETTINGS=" + bad, false,
       "skftool: settings file refused: " + bad +
           ", line 1: key 'key_wait_ms' must be a number of milliseconds (0-3600000); built-in settings kept\n"},
  };
  for (const auto& c : cases) {
    const std::string out = dir / "out", err = dir / "err";
    const std::string cmd = "env -u KORVEX_DEBUG -u KORVEX_SETTINGS " + c.env + " KORVEX_TRACE_DIR=" + (dir / "trace") +
                            " '" + KORVEX_SKFTOOL + "' " + c.args + " >'" + out + "' 2>'" + err + "' </dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << c.args << ": " << ReadAll(err);
    EXPECT_NE(ReadAll(out).find("KX000000000772"), std::string::npos) << c.args;
    const std::string text = ReadAll(err);
    if (c.lines)
      EXPECT_NE(text.find(" SKF_EnumDev Leave : RV = 00000000\n"), std::string::npos) << c.args << ": " << text;
    else
      EXPECT_EQ(text, c.says) << c.args;
    EXPECT_EQ(text.find("12345678901"), std::string::npos) << "a value was shown";
  }
}

}  // namespace
}  // namespace korvex::test
