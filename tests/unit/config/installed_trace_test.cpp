// An installed build's trace without a folder set: root's goes to /var/log/korvex, another
// user's to the state folder of that user, made 0700 and refused when any folder on the way
// could be changed by somebody else; never beside the program.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "test_util.h"

namespace korvex::config {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The folder chosen with XDG_STATE_HOME at `state`; "" when refused.
std::string FolderWith(const std::string& state, std::string* problem = nullptr) {
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  unsetenv("KORVEX_TRACE_DIR");
  std::string folder, why;
  const bool ok = TraceFolderInForce(BuiltinSettings(), folder, why);
  unsetenv("XDG_STATE_HOME");
  if (problem != nullptr) *problem = why;
  return ok ? folder : "";
}

constexpr uid_t kThrowAway = 65534;

// Runs `body` as an ordinary user: in this process when it is not root's, else in a child that
// takes a throw-away uid.
void AsOrdinaryUser(void (*body)()) {
  if (geteuid() != 0) return body();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kThrowAway) != 0 || setuid(kThrowAway) != 0) _exit(3);
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the ordinary user's part failed (3: could not take uid 65534)";
}

// Quiet without its system file too: the built-in trace is off unless the build's settings file
// turns it on.
TEST(InstalledTrace, TheBuiltinTraceIsOff) {
  EXPECT_TRUE(InstalledTrace());
  EXPECT_EQ(BuiltinSettings().trace, Settings::Trace::kOff);
  std::vector<std::string> problems;
  EXPECT_EQ(LoadSettings("/nonexistent/korvex.conf", "", problems).trace, Settings::Trace::kOff);
  EXPECT_TRUE(problems.empty());
}

// A user's own: made owner-only, with a umask that would leave it open or shut.
void MadeOwnerOnly() {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    test::TempDir dir;
    // The base itself is the user's (or the session's) to have: only what lies below it is
    // made here, and a missing base gives no folder.
    std::string problem;
    EXPECT_EQ(FolderWith(dir / "state", &problem), "");
    EXPECT_NE(problem.find(dir / "state/korvex/log cannot be made safely"), std::string::npos) << problem;
    EXPECT_FALSE(fs::exists(dir / "state")) << "the base was made";
    fs::create_directory(dir / "state");
    const mode_t was = umask(mask);
    const std::string again = FolderWith(dir / "state");
    umask(was);
    EXPECT_EQ(again, dir / "state/korvex/log") << mask;
    EXPECT_EQ(ModeOf(dir / "state/korvex"), 0700u) << mask;
    EXPECT_EQ(ModeOf(dir / "state/korvex/log"), 0700u) << mask;
  }
}
TEST(InstalledTrace, AUsersFolderIsMadeOwnerOnly) { AsOrdinaryUser(MadeOwnerOnly); }

// A folder somebody else could change on the way is refused and nothing is made past it.
void OthersFoldersRefused() {
  test::TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "link/");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link/korvex");
  fs::create_directories(dir / "open/korvex");
  chmod((dir / "open/korvex").c_str(), 0777);
  fs::create_directories(dir / "file");
  std::ofstream(dir / "file/korvex") << "x";
  std::string problem;
  for (const std::string& base : {dir / "link", dir / "open", dir / "file"}) {
    EXPECT_EQ(FolderWith(base, &problem), "") << base;
    EXPECT_NE(problem.find(base + "/korvex/log cannot be made safely"), std::string::npos) << problem;
  }
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "open/korvex/log"));
  // A folder set by the settings or KORVEX_TRACE_DIR is taken as it is: nothing is made.
  setenv("KORVEX_TRACE_DIR", (dir / "mine").c_str(), 1);
  std::string folder;
  EXPECT_TRUE(TraceFolderInForce(BuiltinSettings(), folder, problem));
  unsetenv("KORVEX_TRACE_DIR");
  EXPECT_EQ(folder, dir / "mine");
  EXPECT_FALSE(fs::exists(dir / "mine"));
}
TEST(InstalledTrace, FoldersOthersCouldChangeAreRefused) { AsOrdinaryUser(OthersFoldersRefused); }

// Root's trace goes to /var/log/korvex (0700, root's), whatever XDG_STATE_HOME says.
TEST(InstalledTrace, RootsFolderIsTheSystemsLogFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const bool existed = fs::exists("/var/log/korvex");
  test::TempDir dir;
  EXPECT_EQ(FolderWith(dir.path()), "/var/log/korvex");
  struct stat st {};
  ASSERT_EQ(lstat("/var/log/korvex", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  if (!existed) {
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::remove("/var/log/korvex");
  }
  EXPECT_FALSE(fs::exists(dir / "korvex"));
}

}  // namespace
}  // namespace korvex::config
