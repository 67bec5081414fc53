// The trace file kept open: roll-over by counted bytes, a file removed or replaced under us,
// the day change, an unusable folder left alone until its retry time, the errors-only and off
// modes, lines held until the log is configured, another user's day file, names and folders
// that are not safe to write in, and whole lines from several threads and processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "trace/trace_log.h"

namespace korvex {
namespace {

platform::LocalTime g_day;
uint64_t g_mono = 0;
platform::LocalTime DayClock() { return g_day; }
uint64_t MonoClock() { return g_mono; }

platform::LocalTime Date(int y, int mo, int d) {
  platform::LocalTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = 9;
  return t;
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_day = Date(2026, 4, 1);
    g_mono = 1000000;
  }
  CTraceLog::Options Opts(int64_t limit = CTraceLog::kDefaultSizeLimit, TraceMode mode = TraceMode::kCalls) {
    CTraceLog::Options o;
    o.folder = folder();
    o.sizeLimit = limit;
    o.clock = DayClock;
    o.monotonic = MonoClock;
    o.mode = mode;
    return o;
  }
  std::string folder() { return dir_ / "_Log"; }
  std::string File(const char* date, int seq, const std::string& suffix = "") {
    char name[64];
    std::snprintf(name, sizeof name, "/diroziREV_%s_%04d", date, seq);
    return folder() + name + suffix + ".log";
  }
  std::vector<std::string> Texts(const std::string& path) {  // what follows each " : "
    std::vector<std::string> out;
    for (const std::string& l : test::Lines(test::ReadAll(path))) {
      const size_t at = l.find(" : ");
      out.push_back(at == std::string::npos ? "<broken:" + l + ">" : l.substr(at + 3));
    }
    return out;
  }
  test::TempDir dir_;
};

// Each file but the last is over the limit, and was at or under it before its last line: the
// bytes are counted, not guessed.
TEST_F(TraceFileTest, RollsOverWhenTheCountedBytesPassTheLimit) {
  const int64_t limit = 300;
  CTraceLog log(Opts(limit));
  for (int i = 0; i < 40; ++i) log.TraceText(3, "tag", ("line " + std::to_string(i)).c_str());
  int files = 0, lines = 0;
  for (int seq = 1; std::filesystem::exists(File("20260401", seq)); ++seq) {
    const std::string all = test::ReadAll(File("20260401", seq));
    const auto split = test::Lines(all);
    ASSERT_FALSE(split.empty());
    const int64_t size = static_cast<int64_t>(all.size());
    const int64_t last = static_cast<int64_t>(split.back().size() + 1);
    EXPECT_LE(size - last, limit) << seq;
    if (std::filesystem::exists(File("20260401", seq + 1))) {
      EXPECT_GT(size, limit) << seq;
    }
    for (const std::string& t : Texts(File("20260401", seq))) EXPECT_EQ(t, "line " + std::to_string(lines++));
    ++files;
  }
  EXPECT_EQ(lines, 40);
  EXPECT_GE(files, 3);
}

// Other processes' lines count too: the once-a-second look sees the file's real size.
TEST_F(TraceFileTest, GrowthByOthersIsSeenAtTheNextCheck) {
  const int64_t limit = 1000;
  CTraceLog log(Opts(limit));
  log.TraceText(3, "a", "mine");
  std::ofstream(File("20260401", 1), std::ios::app) << std::string(2000, 'x') << '\n';
  g_mono += CTraceLog::kIdentityCheckMs;
  log.TraceText(3, "b", "after the check");
  EXPECT_EQ(Texts(File("20260401", 2)), std::vector<std::string>{"after the check"});
}

// A day file removed, or replaced by another file of that name, is opened again by name.
TEST_F(TraceFileTest, RemovedOrReplacedFileIsReopenedAfterTheCheck) {
  CTraceLog log(Opts());
  const std::string path = File("20260401", 1);
  log.TraceText(3, "a", "first");
  std::filesystem::remove(path);
  log.TraceText(3, "b", "within the second");  // still goes to the open, removed file
  g_mono += CTraceLog::kIdentityCheckMs;
  log.TraceText(3, "c", "after the check");
  EXPECT_EQ(Texts(path), std::vector<std::string>{"after the check"});

  std::ofstream(dir_ / "other") << "2026-04-01 09:00:00.000 1 x : rotated in\n";
  std::filesystem::permissions(dir_ / "other",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(dir_ / "other", path);
  g_mono += CTraceLog::kIdentityCheckMs;
  log.TraceText(3, "d", "into the new file");
  EXPECT_EQ(Texts(path), (std::vector<std::string>{"rotated in", "into the new file"}));
}

TEST_F(TraceFileTest, DateChangeOpensTheNextDaysFile) {
  CTraceLog log(Opts(10));
  log.TraceText(3, "a", "day one");
  log.TraceText(3, "b", "day one, second file");
  g_day = Date(2026, 4, 2);
  log.TraceText(3, "c", "day two");
  EXPECT_EQ(Texts(File("20260401", 1)), std::vector<std::string>{"day one"});
  EXPECT_EQ(Texts(File("20260401", 2)), std::vector<std::string>{"day one, second file"});
  EXPECT_EQ(Texts(File("20260402", 1)), std::vector<std::string>{"day two"});
}

// After a failed open no line tries the folder again until the retry time: a folder that
// becomes usable meanwhile stays empty until then.
TEST_F(TraceFileTest, UnusableFolderIsLeftAloneUntilTheRetryTime) {
  const std::string blocker = dir_ / "blocker";
  std::ofstream(blocker) << "x";
  CTraceLog::Options o = Opts();
  o.folder = blocker + "/_Log";
  CTraceLog log(o);
  log.TraceText(3, "a", "lost");
  std::filesystem::remove(blocker);
  std::filesystem::create_directories(o.folder);
  g_mono += CTraceLog::kRetryMs - 1;
  log.TraceText(3, "b", "still within the pause");
  EXPECT_TRUE(std::filesystem::is_empty(o.folder));
  g_mono += 1;
  log.TraceText(3, "c", "after the pause");
  char name[64];
  std::snprintf(name, sizeof name, "/diroziREV_%s_%04d.log", "20260401", 1);
  EXPECT_EQ(Texts(o.folder + name), std::vector<std::string>{"after the pause"});
}

// A call's lines in errors mode: written only when its result is not 0, entry and exit alike;
// a failure inside another call shows the calls around it whole.
TEST_F(TraceFileTest, ErrorsModeKeepsOnlyFailedCalls) {
  CTraceLog log(Opts(CTraceLog::kDefaultSizeLimit, TraceMode::kErrors));
  auto call = [&](const char* name, uint32_t rv, auto inner) {
    log.BeginCall();
    log.TraceText(3, (std::string(name) + " Enter").c_str(), "");
    inner();
    log.TraceValue(3, (std::string(name) + " Leave").c_str(), rv);
    log.EndCall(rv);
  };
  auto none = [] {};
  log.TraceText(3, "outside", "a call");
  call("ok", 0, none);
  call("bad", 0x0A000005, none);
  call("outer", 0, [&] {
    call("inner-ok", 0, none);
    call("inner-bad", 0x0A000010, none);
    call("later", 0, none);
  });
  call("ok-again", 0, none);
  EXPECT_EQ(Texts(File("20260401", 1)), (std::vector<std::string>{"a call", "", "0a000005", "", "", "00000000", "",
                                                                  "0a000010", "", "00000000", "00000000"}));
  const std::string all = test::ReadAll(File("20260401", 1));
  for (const char* tag : {"outside :", "bad Enter", "bad Leave", "outer Enter", "inner-ok Enter", "inner-bad Leave",
                          "later Leave", "outer Leave"})
    EXPECT_NE(all.find(tag), std::string::npos) << tag;
  for (const char* tag : {"ok Enter", "ok-again"})
    EXPECT_EQ(all.find(std::string(" ") + tag), std::string::npos) << tag;
}

TEST_F(TraceFileTest, OffModeWritesNothing) {
  CTraceLog log(Opts(CTraceLog::kDefaultSizeLimit, TraceMode::kOff));
  log.BeginCall();
  log.TraceText(3, "a", "b");
  log.TraceHex(3, "a", "b", 1);
  log.TraceValue(3, "a", 1);
  log.EndCall(5);
  EXPECT_FALSE(std::filesystem::exists(folder()) && !std::filesystem::is_empty(folder()));
}

// The process's log holds its lines until the settings say where they go.
TEST_F(TraceFileTest, LinesBeforeConfigurationGoToTheConfiguredFolder) {
  {
    CTraceLog log;
    log.TraceText(1, "libKorvexSKF", "settings file refused");
    log.Configure(TraceMode::kCalls, folder());
    log.TraceText(3, "next", "line");
    const std::string name = log.CurrentFileName();
    EXPECT_EQ(name.rfind(folder(), 0), 0u) << name;
    EXPECT_EQ(Texts(name), (std::vector<std::string>{"settings file refused", "line"}));
  }
  CTraceLog quiet;
  quiet.TraceText(3, "dropped", "line");
  const std::string other = dir_ / "other";
  quiet.Configure(TraceMode::kOff, other);
  EXPECT_FALSE(std::filesystem::exists(other));
}

// A day name that is not ours (another user's file, a link planted in a shared folder) is
// left alone: our lines go to a name carrying our user id, owner-only.
TEST_F(TraceFileTest, DayFileOfAnotherOwnerGetsANameOfOurOwn) {
  std::filesystem::create_directories(folder());
  const std::string target = dir_ / "target";
  std::ofstream(target) << "untouched\n";
  std::filesystem::create_symlink(target, File("20260401", 1));
  const std::string own = File("20260401", 1, "_" + std::to_string(geteuid()));
  {
    CTraceLog log(Opts());
    log.TraceText(3, "a", "into our own file");
  }
  EXPECT_EQ(test::ReadAll(target), "untouched\n");
  EXPECT_EQ(Texts(own), std::vector<std::string>{"into our own file"});
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  g_day = Date(2026, 4, 2);
  const std::string theirs = File("20260402", 1);
  std::ofstream(theirs) << "theirs\n";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
  CTraceLog log(Opts());
  log.TraceText(3, "b", "not into theirs");
  EXPECT_EQ(test::ReadAll(theirs), "theirs\n");
  EXPECT_EQ(Texts(File("20260402", 1, "_" + std::to_string(geteuid()))), std::vector<std::string>{"not into theirs"});
}

// What another local user may leave at the day's name in a shared folder, or what a file of our
// own may have become: none is written, and the line goes to our own name, owner-only. A FIFO
// must not hold the open up (an alarm ends the test program if it does).
TEST_F(TraceFileTest, DayNameNotSafeToWriteGetsOurOwnName) {
  struct Case {
    const char* what;
    std::function<void(const std::string& day, const std::string& aside)> make;
  };
  const auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const Case cases[] = {
      {"a hard link to a file of ours",
       [&](const std::string& day, const std::string& aside) {
         std::ofstream(aside) << "untouched\n";
         std::filesystem::permissions(aside, ownerOnly);
         ASSERT_EQ(link(aside.c_str(), day.c_str()), 0);
       }},
      {"a file of ours that others may read",
       [&](const std::string& day, const std::string&) {
         std::ofstream(day) << "untouched\n";
         ASSERT_EQ(chmod(day.c_str(), 0644), 0);
       }},
      {"a file of ours that others may write",
       [&](const std::string& day, const std::string&) {
         std::ofstream(day) << "untouched\n";
         ASSERT_EQ(chmod(day.c_str(), 0622), 0);
       }},
      {"a FIFO", [&](const std::string& day, const std::string&) { ASSERT_EQ(mkfifo(day.c_str(), 0600), 0); }},
  };
  std::filesystem::create_directories(folder());
  const std::string tag = "_" + std::to_string(geteuid());
  int date = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_day = Date(2026, 4, date);
    char day[16];
    std::snprintf(day, sizeof day, "202604%02d", date++);
    const std::string name = File(day, 1), aside = dir_ / (std::string("aside") + day);
    ASSERT_NO_FATAL_FAILURE(c.make(name, aside));
    alarm(30);
    {
      CTraceLog log(Opts());
      log.TraceText(3, "a", "into our own file");
    }
    alarm(0);
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(test::ReadAll(name), "untouched\n");
    }
    EXPECT_EQ(Texts(File(day, 1, tag)), std::vector<std::string>{"into our own file"});
    ASSERT_EQ(stat(File(day, 1, tag).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// The attack on a root process: in a shared sticky folder a user links the day's name to a
// file root owns that anybody may write (0666). Root's lines must not land in it.
TEST_F(TraceFileTest, RootDoesNotFollowAHardLinkInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "the attack on a root process needs root to stage";
  std::filesystem::create_directories(folder());
  ASSERT_EQ(chmod(folder().c_str(), 01777), 0);
  const std::string target = dir_ / "root-owned";
  std::ofstream(target) << "untouched\n";
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(link(target.c_str(), File("20260401", 1).c_str()), 0);
  {
    CTraceLog log(Opts());
    log.TraceText(3, "a", "not into the linked file");
  }
  EXPECT_EQ(test::ReadAll(target), "untouched\n");
  EXPECT_EQ(Texts(File("20260401", 1, "_0")), std::vector<std::string>{"not into the linked file"});
}

// A folder in which another user could swap files gets no trace file at all, not even one of
// our own name; a folder of ours others may write in is fine once it is sticky.
TEST_F(TraceFileTest, FolderNotSafeToWriteInGetsNoFile) {
  struct Case {
    const char* what;
    bool rootOnly;
    std::function<void(const std::string& folder)> make;
    bool used;
  };
  const std::string real = dir_ / "real";
  const Case cases[] = {
      {"a link to a folder", false,
       [&](const std::string& f) {
         std::filesystem::create_directories(real);
         std::filesystem::create_directory_symlink(real, f);
       },
       false},
      {"a folder of ours anybody may write in, not sticky", false,
       [](const std::string& f) {
         std::filesystem::create_directories(f);
         ASSERT_EQ(chmod(f.c_str(), 0777), 0);
       },
       false},
      {"a folder of ours anybody may write in, sticky", false,
       [](const std::string& f) {
         std::filesystem::create_directories(f);
         ASSERT_EQ(chmod(f.c_str(), 01777), 0);
       },
       true},
      {"a folder of another user", true,
       [](const std::string& f) {
         std::filesystem::create_directories(f);
         ASSERT_EQ(chmod(f.c_str(), 0700), 0);
         ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
       },
       false},
  };
  int n = 0;
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && geteuid() != 0) {
      skipped = true;
      continue;
    }
    CTraceLog::Options o = Opts();
    o.folder = dir_ / ("folder" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(c.make(o.folder));
    {
      CTraceLog log(o);
      log.TraceText(3, "a", "line");
      g_mono += CTraceLog::kRetryMs;  // a second try, after the pause, is refused as well
      log.TraceText(3, "b", "line");
    }
    size_t files = 0;
    for (const std::string& f : {o.folder, real})
      if (std::filesystem::is_directory(f))
        for (const auto& e : std::filesystem::directory_iterator(f)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.used ? 1u : 0u);
  }
  if (skipped) GTEST_SKIP() << "a folder of another user needs root to make; the other cases passed";
}

// Long lines from two threads and from two processes on one day file: each arrives whole.
TEST_F(TraceFileTest, ThreadsAndProcessesKeepLinesWhole) {
  const int kLines = 400;
  auto writer = [&](CTraceLog& log, char c) {
    for (int i = 0; i < kLines; ++i) log.TraceText(3, std::string(1, c).c_str(), std::string(3000 + i, c).c_str());
  };
  CTraceLog::Options o = Opts();
  o.clock = nullptr;  // a child's log and ours must agree on the day: the real clock
  o.monotonic = nullptr;
  std::filesystem::create_directories(folder());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CTraceLog log(o);
    writer(log, 'p');
    _exit(0);
  }
  {
    CTraceLog log(o);
    std::thread a([&] { writer(log, 'a'); });
    std::thread b([&] { writer(log, 'b'); });
    a.join();
    b.join();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::map<char, int> seen;
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    for (const std::string& l : test::Lines(test::ReadAll(e.path().string()))) {
      const size_t at = l.find(" : ");
      ASSERT_NE(at, std::string::npos);
      ASSERT_GE(at, 1u);
      const char c = l[at - 1];
      const std::string text = l.substr(at + 3);
      ASSERT_GE(text.size(), 3000u);
      EXPECT_EQ(text.find_first_not_of(c), std::string::npos) << "a line of " << c << " was cut";
      ++seen[c];
    }
  }
  EXPECT_EQ(seen['a'], kLines);
  EXPECT_EQ(seen['b'], kLines);
  EXPECT_EQ(seen['p'], kLines);
}

int64_t FolderBytes(const std::string& folder, size_t* count = nullptr) {
  int64_t total = 0;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    total += static_cast<int64_t>(std::filesystem::file_size(e.path()));
    ++n;
  }
  if (count != nullptr) *count = n;
  return total;
}

// The folder's trace files never total more than the bound: the oldest go first (an older
// day's file before the day's own), the open file rolls over at a quarter of the bound, and
// the newest lines are always there.
TEST_F(TraceFileTest, TheFolderStaysWithinItsBoundOldestFirst) {
  std::filesystem::create_directories(folder());
  const std::string old = folder() + "/diroziREV_20260331_0001.log";
  std::ofstream(old) << std::string(900, 'o') << '\n';
  std::filesystem::permissions(old, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string foreign = folder() + "/not-a-trace-file";  // not the library's: never counted or removed
  std::ofstream(foreign) << std::string(5000, 'x');
  CTraceLog::Options o = Opts();
  o.totalLimit = 4000;
  CTraceLog log(o);
  for (int i = 0; i < 300; ++i) {
    log.TraceText(3, "tag", ("line " + std::to_string(i) + std::string(60, '.')).c_str());
    ASSERT_LE(FolderBytes(folder()) - 5000, 4000) << "after line " << i;
  }
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  size_t files = 0;
  FolderBytes(folder(), &files);
  EXPECT_GE(files, 4u);  // three or more trace files beside the foreign one: no file is larger than 1000 bytes
  int last = -1;
  for (int seq = 1; seq < 1000; ++seq) {
    if (!std::filesystem::exists(File("20260401", seq))) continue;
    EXPECT_LE(std::filesystem::file_size(File("20260401", seq)), 1000u + 100u) << seq;
    for (const std::string& t : Texts(File("20260401", seq))) last = std::atoi(t.c_str() + 5);
  }
  EXPECT_EQ(last, 299);
}

// A process that starts after the bound removed the day's first files joins the latest one
// instead of making the first again (which, being oldest by its name, would go next).
TEST_F(TraceFileTest, ALaterProcessJoinsTheLatestFileOfTheDay) {
  std::filesystem::create_directories(folder());
  std::ofstream(File("20260401", 3)) << "2026-04-01 09:00:00.000 1 x : earlier process\n";
  std::filesystem::permissions(File("20260401", 3),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  CTraceLog log(Opts());
  EXPECT_EQ(log.CurrentFileName(), File("20260401", 3));
  log.TraceText(3, "a", "joined");
  EXPECT_FALSE(std::filesystem::exists(File("20260401", 1)));
  EXPECT_EQ(Texts(File("20260401", 3)), (std::vector<std::string>{"earlier process", "joined"}));
}

TEST_F(TraceFileTest, ABoundOfZeroKeepsEverything) {
  CTraceLog::Options o = Opts(300);
  o.totalLimit = 0;
  CTraceLog log(o);
  for (int i = 0; i < 200; ++i) log.TraceText(3, "tag", ("line " + std::to_string(i)).c_str());
  int lines = 0;
  for (int seq = 1; std::filesystem::exists(File("20260401", seq)); ++seq) lines += Texts(File("20260401", seq)).size();
  EXPECT_EQ(lines, 200);
}

// A full disk (here the file-size limit, which fails writes as ENOSPC would): the line being
// written is cut at most, nothing else is tried until the retry time, no empty file is made,
// and tracing goes on once there is room, the next line on a line of its own.
TEST_F(TraceFileTest, AFullDiskCutsOneLineAtMostAndTracingResumes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto limit = [](rlim_t bytes) {
    struct rlimit l;
    getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &l) == 0;
  };
  std::vector<size_t> writes;
  static std::vector<size_t>* g_writes;
  g_writes = &writes;
  CTraceLog::Options o = Opts(2000);
  o.onWrite = [](size_t n) { g_writes->push_back(n); };
  CTraceLog log(o);
  const std::string day1 = File("20260401", 1);
  log.TraceText(3, "a", "before");
  ASSERT_TRUE(limit(std::filesystem::file_size(day1) + 10));
  log.TraceText(3, "b", "cut by the full disk");
  ASSERT_TRUE(limit(0));
  for (int i = 0; i < 50; ++i) log.TraceText(3, "c", std::string(100, 'l').c_str());  // not tried: 1 write so far
  EXPECT_EQ(writes.size(), 2u);
  g_mono += CTraceLog::kRetryMs;
  log.TraceText(3, "d", "lost, tried once");
  EXPECT_EQ(writes.size(), 3u);
  ASSERT_TRUE(limit(saved.rlim_cur));
  g_mono += CTraceLog::kRetryMs;
  log.TraceText(3, "e", "resumed");
  const std::vector<std::string> texts = Texts(day1);
  ASSERT_EQ(texts.size(), 3u) << test::ReadAll(day1);
  EXPECT_EQ(texts[0], "before");
  EXPECT_EQ(texts[1].rfind("<broken:", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2], "resumed");

  // A new day while the disk is full: the day's file that got nothing is not left behind.
  ASSERT_TRUE(limit(0));
  g_day = Date(2026, 4, 2);
  g_mono += CTraceLog::kRetryMs;
  log.TraceText(3, "f", "lost on day two");
  EXPECT_FALSE(std::filesystem::exists(File("20260402", 1)));
  ASSERT_TRUE(limit(saved.rlim_cur));
  g_mono += CTraceLog::kRetryMs;
  log.TraceText(3, "g", "day two");
  EXPECT_EQ(Texts(File("20260402", 1)), std::vector<std::string>{"day two"});
  size_t files = 0;
  FolderBytes(folder(), &files);
  EXPECT_EQ(files, 2u);
  setrlimit(RLIMIT_FSIZE, &saved);
}

}  // namespace
}  // namespace korvex
