// The trace log: file names, line format, roll-over, day change, purge and silent failure.
#include "trace/trace_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_util.h"

namespace korvex {
namespace {

// The log reads its time through FakeClock, so a test moves the date by assigning this between two
// lines. It is shared by the tests; each sets it before building its log.
platform::LocalTime g_now;
platform::LocalTime FakeClock() { return g_now; }

platform::LocalTime At(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  platform::LocalTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.millisecond = ms;
  return t;
}

// Sets a file's times to a universal calendar time.
void SetFileTimeUtc(const std::string& path, int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so November 2026 becomes 126 and 10.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever the machine's time zone; mktime would shift the file
  // times by the local offset.
  const time_t t = timegm(&tm);
  // Access and modification time both get the whole second, with no microseconds to blur the
  // one-second margins in the purge tests.
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

class TraceLogTest : public ::testing::Test {
 protected:
  // Replaces only the folder, the size limit and the calendar clock; the other options keep their
  // defaults.
  CTraceLog::Options Opts(int64_t limit = CTraceLog::kDefaultSizeLimit) {
    CTraceLog::Options o;
    o.folder = dir_ / "_Log";
    o.sizeLimit = limit;
    o.clock = FakeClock;
    return o;
  }
  // Full path the log is expected to use, with the sequence padded to four digits: Day("20260305",
  // 1) ends in diroziREV_20260305_0001.log.
  std::string Day(const char* date, int seq) {
    char name[64];
    std::snprintf(name, sizeof name, "diroziREV_%s_%04d.log", date, seq);
    return dir_ / ("_Log/" + std::string(name));
  }
  test::TempDir dir_;
};

TEST_F(TraceLogTest, CreatesFolderAndNamesTheDayFile) {
  g_now = At(2026, 3, 5, 10, 11, 12, 345);
  // Building the log is enough to create the folder, and the name can be asked for before a line
  // is written.
  CTraceLog log(Opts());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "_Log"));
  EXPECT_EQ(log.CurrentFileName(), Day("20260305", 1));
}

// Even under a permissive umask the folder and the files the log creates are the owner's alone;
// a folder that already exists keeps the mode it has.
TEST_F(TraceLogTest, CreatesOwnerOnlyFolderAndFiles) {
  g_now = At(2026, 3, 5);
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask keeps the set-id and sticky bits as well, so an unexpected one would fail the
    // comparison.
    return st.st_mode & 07777;
  };
  // With no umask the modes seen are the ones the log asks for. The umask belongs to the whole
  // process, so it is put back before the checks.
  const mode_t old = umask(0);
  {
    // The time stamp alone has 23 characters, so with a limit of 10 a single line fills a file and
    // the next one needs file 0002.
    CTraceLog log(Opts(10));
    log.TraceText(3, "a", "b");
    std::ofstream(Day("20260305", 1), std::ios::app) << std::string(20, 'x');  // over the limit
    log.TraceText(3, "c", "d");
  }
  std::filesystem::create_directory(dir_ / "shared");
  chmod((dir_ / "shared").c_str(), 0755);
  CTraceLog::Options o = Opts();
  o.folder = dir_ / "shared";
  // The temporary log is gone at the end of this statement.
  CTraceLog(o).TraceText(3, "e", "f");
  umask(old);
  EXPECT_EQ(mode(dir_ / "_Log"), 0700u);
  EXPECT_EQ(mode(Day("20260305", 1)), 0600u);
  EXPECT_EQ(mode(Day("20260305", 2)), 0600u);  // the next file of the day too
  EXPECT_EQ(mode(dir_ / "shared"), 0755u);
  EXPECT_EQ(test::Lines(test::ReadAll(Day("20260305", 2))).size(), 1u);
}

TEST_F(TraceLogTest, LineFormat) {
  // 45 milliseconds, to show the padding to three digits: .045.
  g_now = At(2026, 3, 5, 10, 11, 12, 45);
  CTraceLog log(Opts());
  log.TraceText(3, "SKF_ConnectDev Enter", "szName = 0019F6A8");
  log.TraceText(3, "", "");
  // Hex bytes come out in upper case with no separators, while TraceValue below writes lower case
  // padded to eight digits: 0xA000005 gives 0a000005.
  log.TraceHex(3, "bytes", "\x01\xAB\xff", 3);
  log.TraceHex(3, "none", "x", 0);
  log.TraceValue(3, "value", 0xA000005);
  log.TraceText(4, "above threshold", "never written");
  const std::string tid = std::to_string(platform::CurrentThreadId());
  const std::string stamp = "2026-03-05 10:11:12.045 " + tid + " ";
  auto lines = test::Lines(test::ReadAll(Day("20260305", 1)));
  // Six calls but five lines, since level 4 is filtered out while level 3 passes.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], stamp + "SKF_ConnectDev Enter : szName = 0019F6A8");
  // An empty tag and text still leave the separator, so two spaces stand between the thread id and
  // the colon.
  EXPECT_EQ(lines[1], stamp + " : ");
  EXPECT_EQ(lines[2], stamp + "bytes : 01ABFF");
  EXPECT_EQ(lines[3], stamp + "none : ");
  EXPECT_EQ(lines[4], stamp + "value : 0a000005");
}

TEST_F(TraceLogTest, RollsOverAboveTheLimitOneStepPerLine) {
  g_now = At(2026, 3, 5);
  const int64_t limit = 200;
  CTraceLog log(Opts(limit));
  std::filesystem::create_directories(dir_ / "_Log");
  const auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  {
    std::ofstream f(Day("20260305", 1), std::ios::binary);
    f << std::string(limit, 'x');  // exactly at the limit: still used
  }
  std::filesystem::permissions(Day("20260305", 1), ownerOnly);  // as another process of ours makes it
  log.TraceText(3, "a", "first");
  EXPECT_GT(std::filesystem::file_size(Day("20260305", 1)), static_cast<uintmax_t>(limit));
  log.TraceText(3, "b", "second");  // 0001 is now over the limit
  EXPECT_NE(test::ReadAll(Day("20260305", 2)).find("b : second"), std::string::npos);
  {
    std::ofstream f(Day("20260305", 3), std::ios::binary);
    f << std::string(limit + 1, 'x');
  }
  std::filesystem::permissions(Day("20260305", 3), ownerOnly);
  log.TraceText(3, "c", "third");  // 0002 still small
  EXPECT_NE(test::ReadAll(Day("20260305", 2)).find("c : third"), std::string::npos);
}

TEST_F(TraceLogTest, NewDayStartsAtSequenceOne) {
  g_now = At(2026, 3, 5, 23, 59, 59);
  CTraceLog log(Opts(10));
  // This one line passes the 10 bytes, so the next goes to 0002. That makes the return to 0001
  // after midnight visible, even without writing a line.
  log.TraceText(3, "a", "0123456789");
  log.TraceText(3, "b", "x");
  EXPECT_TRUE(std::filesystem::exists(Day("20260305", 2)));
  g_now = At(2026, 3, 6, 0, 0, 1);
  EXPECT_EQ(log.CurrentFileName(), Day("20260306", 1));
}

TEST_F(TraceLogTest, PurgesFilesOlderThanSevenDaysOncePerDay) {
  // Seven days back is 15 November 12:00:00; the two files below lie one second on either side of
  // it.
  g_now = At(2026, 11, 22, 12, 0, 0);
  const std::string folder = dir_ / "_Log";
  std::filesystem::create_directories(folder + "/diroziREV_dir");
  auto make = [&](const std::string& name, int d, int h, int mi, int s) {
    std::ofstream(folder + "/" + name) << "x";
    SetFileTimeUtc(folder + "/" + name, 2026, 11, d, h, mi, s);
  };
  make("diroziREV_old.log", 15, 11, 59, 59);  // 7 days and one second before now
  make("diroziREV_young.log", 15, 12, 0, 1);  // 7 days less one second
  make("other_old.log", 1, 0, 0, 0);          // not ours
  // Old enough and with the right prefix, but a directory: the purge removes files only.
  SetFileTimeUtc(folder + "/diroziREV_dir", 2026, 1, 1, 0, 0, 0);

  CTraceLog log(Opts());
  log.TraceText(3, "first", "line of the day");
  EXPECT_FALSE(std::filesystem::exists(folder + "/diroziREV_old.log"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/diroziREV_young.log"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/other_old.log"));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/diroziREV_dir"));

  // Three weeks old, yet it survives the next line because the purge has already run for this day.
  make("diroziREV_later.log", 1, 0, 0, 0);
  log.TraceText(3, "second", "line, same day");
  EXPECT_TRUE(std::filesystem::exists(folder + "/diroziREV_later.log"));
  // The cutoff is now 16 November 00:00:05, so the file from the 15th that was spared yesterday
  // goes too.
  g_now = At(2026, 11, 23, 0, 0, 5);
  log.TraceText(3, "first", "line of the next day");
  EXPECT_FALSE(std::filesystem::exists(folder + "/diroziREV_later.log"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/diroziREV_young.log"));
}

// In a shared folder the purge removes only our own files: a link under a day file's name goes
// (not what it points at), another user's old day file stays.
TEST_F(TraceLogTest, PurgeLeavesWhatIsNotOurOwnFile) {
  g_now = At(2026, 11, 22, 12, 0, 0);
  const std::string folder = dir_ / "_Log";
  std::filesystem::create_directories(folder);
  const std::string outside = dir_ / "outside.log";
  std::ofstream(outside) << "x";
  SetFileTimeUtc(outside, 2026, 1, 1, 0, 0, 0);
  std::filesystem::create_symlink(outside, folder + "/diroziREV_link.log");
  std::ofstream(folder + "/diroziREV_ours.log") << "x";
  SetFileTimeUtc(folder + "/diroziREV_ours.log", 2026, 1, 1, 0, 0, 0);
  const bool root = geteuid() == 0;
  const std::string foreign = folder + "/diroziREV_foreign.log";
  if (root) {
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    std::ofstream(foreign) << "x";
    SetFileTimeUtc(foreign, 2026, 1, 1, 0, 0, 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  CTraceLog log(Opts());
  log.TraceText(3, "first", "line of the day");
  EXPECT_FALSE(std::filesystem::exists(folder + "/diroziREV_ours.log"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/diroziREV_link.log"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  if (!root) GTEST_SKIP() << "another user's file needs root to make; the link was left alone";
  EXPECT_TRUE(std::filesystem::exists(foreign));
}

TEST_F(TraceLogTest, PurgeCutoffCrossesMonthAndYear) {
  // Dates in the past: a file's time counts from the earlier of its creation and the time set.
  g_now = At(2026, 1, 3, 8, 30, 0);
  const std::string folder = dir_ / "_Log";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/diroziREV_a.log") << "x";
  SetFileTimeUtc(folder + "/diroziREV_a.log", 2025, 12, 27, 8, 29, 59);
  std::ofstream(folder + "/diroziREV_b.log") << "x";
  SetFileTimeUtc(folder + "/diroziREV_b.log", 2025, 12, 27, 8, 30, 1);
  CTraceLog log(Opts());
  log.TraceText(3, "t", "t");
  EXPECT_FALSE(std::filesystem::exists(folder + "/diroziREV_a.log"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/diroziREV_b.log"));
}

TEST_F(TraceLogTest, UnwritableFolderIsSilent) {
  g_now = At(2026, 3, 5);
  // A plain file in the way, rather than a folder without write permission, makes creation fail
  // even when the test runs as root.
  std::ofstream(dir_ / "plainfile") << "x";
  CTraceLog::Options o = Opts();
  o.folder = dir_ / "plainfile/_Log";  // a folder inside a file cannot exist
  CTraceLog log(o);
  // The three calls return nothing, so the test is that they come back normally and that no folder
  // appears.
  log.TraceText(3, "a", "b");
  log.TraceHex(3, "a", "b", 1);
  log.TraceValue(3, "a", 1);
  EXPECT_FALSE(std::filesystem::exists(o.folder));
}

}  // namespace
}  // namespace korvex
