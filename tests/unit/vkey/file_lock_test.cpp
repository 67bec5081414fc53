// The lock of a virtual key file, taken on the file itself: a holder that never lets go makes a
// command fail after key_wait_ms instead of hanging it, one that lets go within the wait does
// not, a writer's replacement of the file is followed by whoever waited, a listing never waits,
// whatever else sits at the key's name is refused at once, and another user in a shared folder
// can make nothing of ours wait.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "raw_client.h"
#include "test_util.h"
#include "vkey/virtual_key_file.h"

using namespace vkeytest;
using korvex::vkey::CKeyDevice;
using korvex::vkey::FileLock;
using korvex::vkey::KeyState;

namespace {

// Another process holding the key file's flock for `holdMs`, then ending; the lock is held
// when the constructor returns.
class LockHolder {
 public:
  LockHolder(const std::string& keyPath, unsigned holdMs) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int fd = open(keyPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      usleep(holdMs * 1000);
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    held_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

korvex::config::Settings WaitSettings(uint32_t waitMs) {
  korvex::config::Settings s = TestSettings();
  s.keyWaitMs = waitMs;
  return s;
}

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

KeyState Fresh(const std::string& serial) {
  return korvex::vkey::FactoryState(1, serial, "VELDRANA", "KORVEX", TestSettings());
}

struct Opened {
  korvex::test::TempDir dir;
  std::string file = dir / "k.vkey";
  CKeyDevice dev;
};

void OpenKey(Opened& k, uint32_t waitMs) {
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(k.file, Fresh("KX300000000001"), error)) << error;
  ASSERT_TRUE(k.dev.Open(k.file, WaitSettings(waitMs), error)) << error;
}

bool Send(CKeyDevice& dev, const Bytes& cdb, bool dataIn, const Bytes& data, uint16_t& sw, std::string& error,
          Bytes* reply = nullptr) {
  Bytes r;
  const bool ok = dev.Exchange(cdb.data(), dataIn, data.data(), data.size(), r, sw, error);
  if (reply != nullptr) *reply = r;
  return ok;
}

bool Select(CKeyDevice& dev, uint16_t& sw, std::string& error) { return Send(dev, Cdb(0x01, 1), true, {}, sw, error); }

// A wrong internal authentication: one command that counts a try down and stores the state.
uint16_t WrongAuth(CKeyDevice& dev) {
  uint16_t sw = 0;
  std::string error;
  Bytes chal;
  if (!Send(dev, Cdb(0x04, 16), true, {}, sw, error, &chal) || sw != 0x9000) return 0;
  if (!Send(dev, Cdb(0x05), false, Sm4(Bytes(16, 0x5A), chal, true), sw, error)) return 0;
  return sw;
}

// Runs `body` in `n` child processes at once and gives how many of them exited 0.
template <typename Body>
int InChildren(int n, Body body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    if (pid > 0) pids.push_back(pid);
  }
  int ok = 0;
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ok;
  }
  return ok;
}

}  // namespace

TEST(VKeyFileLock, HolderThatNeverLetsGoFailsTheCommandAfterTheWait) {
  Opened k;
  OpenKey(k, 1000);
  LockHolder holder(k.file, 60000);
  ASSERT_TRUE(holder.Held());
  uint16_t sw = 0;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Select(k.dev, sw, error));
  const long long ms = MsSince(start);
  EXPECT_GE(ms, 800);
  EXPECT_LE(ms, 5000);
  EXPECT_NE(error.find("held by another process"), std::string::npos) << error;
}

TEST(VKeyFileLock, HolderThatLetsGoWithinTheWaitDelaysTheCommandOnly) {
  Opened k;
  OpenKey(k, 5000);
  LockHolder holder(k.file, 300);
  ASSERT_TRUE(holder.Held());
  uint16_t sw = 0;
  std::string error;
  ASSERT_TRUE(Select(k.dev, sw, error)) << error;
  EXPECT_EQ(sw, 0x9000);
}

// A listing reads the file without its lock: a key in use is described at once.
TEST(VKeyFileLock, ReadingForAListingDoesNotWaitForAHolder) {
  Opened k;
  OpenKey(k, 1000);
  LockHolder holder(k.file, 60000);
  ASSERT_TRUE(holder.Held());
  KeyState state;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(korvex::vkey::ReadKeyFile(k.file, state, error)) << error;
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(state.serial, "KX300000000001");
}

// Every write replaces the file, so a process that waited on the file it opened must go on with
// the file the name gives once it has the lock: otherwise it reads a state already replaced and
// its write loses the other's. Two processes each count up N times under the lock, through the
// store directly and through commands, and no step may be lost.
TEST(VKeyFileLock, WaitersFollowTheFileAWriterPutInPlace) {
  korvex::test::TempDir dir;
  const std::string file = dir / "c.vkey";
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(file, Fresh("KX300000000003"), error)) << error;
  KeyState state;
  ASSERT_TRUE(korvex::vkey::LoadKeyFile(file, state, error)) << error;
  uint32_t first = 0, n = 0;
  memcpy(&first, state.labelRecord.data(), 4);
  constexpr int kSteps = 150;
  const int counted = InChildren(2, [&] {
    for (int i = 0; i < kSteps; ++i) {
      FileLock lock;
      std::string why;
      Bytes image;
      KeyState state;
      if (lock.Acquire(file, 20000, why) != FileLock::Result::kLocked || !lock.Read(image, why) ||
          !korvex::vkey::ParseState(image.data(), image.size(), state, why))
        return false;
      uint32_t n = 0;
      memcpy(&n, state.labelRecord.data(), 4);
      ++n;
      memcpy(state.labelRecord.data(), &n, 4);
      if (!lock.Replace(korvex::vkey::SerializeState(state))) return false;
    }
    return true;
  });
  EXPECT_EQ(counted, 2);
  ASSERT_TRUE(korvex::vkey::LoadKeyFile(file, state, error)) << error;
  memcpy(&n, state.labelRecord.data(), 4);
  EXPECT_EQ(n - first, 2u * kSteps);

  // Through commands: each wrong internal authentication counts the key's tries down by one.
  const int authed = InChildren(2, [&] {
    CKeyDevice dev;
    std::string why;
    if (!dev.Open(file, WaitSettings(20000), why)) return false;
    uint16_t sw = 0;
    if (!Select(dev, sw, why)) return false;
    for (int i = 0; i < 7; ++i)
      if ((WrongAuth(dev) & 0xFFF0) != 0x63C0) return false;
    return true;
  });
  EXPECT_EQ(authed, 2);
  ASSERT_TRUE(korvex::vkey::LoadKeyFile(file, state, error)) << error;
  EXPECT_EQ(state.internalAuthLeft, state.internalAuthMax - 14);
}

// Nothing at the key's name can block or mislead a command: a FIFO would hang an open, a link
// or a second name would let another file stand for the key. A lock file of earlier versions
// beside the key, whatever it is and whoever holds it, is not used and is left as it is.
TEST(VKeyFileLock, ANameThatIsNotTheKeysOwnFileIsRefusedAtOnceAndOldLockFilesAreIgnored) {
  enum What { kKeyFifo, kKeyLink, kKeyDir, kKeyTwoNames, kKeyGone, kOldLockHeld, kOldLockFifo, kOldLockLink };
  const struct {
    What what;
    const char* says;  // nullptr: the key is used as usual
  } cases[] = {
      {kKeyFifo, "cannot be read (not a regular file)"},
      {kKeyLink, "cannot be read (a symbolic link)"},
      {kKeyDir, "cannot be read (not a regular file)"},
      {kKeyTwoNames, "cannot be read (a file with more than one name)"},
      {kKeyGone, "cannot be read (no such file)"},
      {kOldLockHeld, nullptr},
      {kOldLockFifo, nullptr},
      {kOldLockLink, nullptr},
  };
  for (const auto& c : cases) {
    korvex::test::TempDir dir;
    const std::string file = dir / "k.vkey", old = file + ".lock";
    std::string error;
    ASSERT_TRUE(korvex::vkey::CreateKeyFile(file, Fresh("KX300000000002"), error)) << error;
    int oldFd = -1;
    switch (c.what) {
      case kKeyFifo:
        std::filesystem::remove(file);
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        break;
      case kKeyLink:
        std::filesystem::rename(file, dir / "elsewhere");
        std::filesystem::create_symlink(dir / "elsewhere", file);
        break;
      case kKeyDir:
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);
        break;
      case kKeyTwoNames:
        std::filesystem::create_hard_link(file, dir / "second");
        break;
      case kKeyGone:
        std::filesystem::remove(file);
        break;
      case kOldLockHeld:
        oldFd = open(old.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(oldFd, 0);
        ASSERT_EQ(flock(oldFd, LOCK_EX), 0);
        break;
      case kOldLockFifo:
        ASSERT_EQ(mkfifo(old.c_str(), 0600), 0);
        break;
      case kOldLockLink:
        std::filesystem::create_symlink(dir / "target", old);
        break;
    }
    const auto oldType = std::filesystem::symlink_status(old).type();
    KeyState state;
    CKeyDevice dev;
    const auto start = std::chrono::steady_clock::now();
    if (c.says == nullptr) {
      EXPECT_TRUE(korvex::vkey::LoadKeyFile(file, state, error)) << error;
      ASSERT_TRUE(dev.Open(file, WaitSettings(30000), error)) << error;
      uint16_t sw = 0;
      EXPECT_TRUE(Select(dev, sw, error)) << error;
      EXPECT_EQ(WrongAuth(dev), 0x63CE) << c.what;
      EXPECT_TRUE(korvex::vkey::RemoveKeyFile(file, error)) << error;
      EXPECT_EQ(std::filesystem::symlink_status(old).type(), oldType) << "the old lock file was touched";
    } else {
      EXPECT_FALSE(korvex::vkey::LoadKeyFile(file, state, error)) << c.says;
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      EXPECT_FALSE(korvex::vkey::ReadKeyFile(file, state, error)) << c.says;
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      EXPECT_FALSE(dev.Open(file, WaitSettings(30000), error)) << c.says;
      EXPECT_FALSE(korvex::vkey::RemoveKeyFile(file, error)) << c.says;
    }
    EXPECT_LE(MsSince(start), 5000) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "target")) << "a link was followed";
    if (c.what == kKeyLink) {
      EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere"));
    }
    if (c.what == kKeyTwoNames) {
      EXPECT_TRUE(std::filesystem::exists(file));
    }
    if (oldFd >= 0) close(oldFd);
  }
}

// In a folder every user may write in, another user can neither open root's key file nor make
// root's commands wait with anything they put beside it: an old-style lock file they hold, or
// files at the names of root's temporaries. Root's commands run in their usual time, and
// nothing of theirs is removed or written.
TEST(VKeyFileLock, AnotherUserInASharedFolderCannotMakeRootsCommandsWait) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user (65534)";
  korvex::test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string file = dir / "k.vkey";
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(file, Fresh("KX300000000004"), error)) << error;
  CKeyDevice dev;
  ASSERT_TRUE(dev.Open(file, WaitSettings(30000), error)) << error;
  uint16_t sw = 0;
  ASSERT_TRUE(Select(dev, sw, error)) << error;

  const std::string theirs[] = {file + ".lock", file + ".tmp" + std::to_string(getpid())};
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    close(report[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    // 'A': the key file could not be opened for reading nor writing; 'O': it could.
    const bool opened = open(file.c_str(), O_RDONLY) >= 0 || open(file.c_str(), O_RDWR) >= 0;
    const int lockFd = open(theirs[0].c_str(), O_RDWR | O_CREAT, 0666);
    const int tempFd = open(theirs[1].c_str(), O_RDWR | O_CREAT, 0666);
    if (lockFd < 0 || tempFd < 0 || flock(lockFd, LOCK_EX) != 0 || flock(tempFd, LOCK_EX) != 0) _exit(2);
    const char says = opened ? 'O' : 'A';
    if (write(report[1], &says, 1) != 1) _exit(3);
    for (;;) {  // and keeps trying until it is ended
      const int fd = open(file.c_str(), O_RDONLY);
      if (fd >= 0) flock(fd, LOCK_EX);
      usleep(1000);
    }
  }
  close(report[1]);
  char says = 0;
  const bool ready = read(report[0], &says, 1) == 1;
  close(report[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reap{other};
  ASSERT_TRUE(ready) << "the other user's process did not start";
  EXPECT_EQ(says, 'A') << "another user opened root's key file";

  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WrongAuth(dev), 0x63CE - i);  // a command that stores the state
    EXPECT_LT(MsSince(start), 1000);
  }
  KeyState state;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(korvex::vkey::LoadKeyFile(file, state, error)) << error;
  EXPECT_EQ(state.internalAuthLeft, 12);
  ASSERT_TRUE(korvex::vkey::RemoveKeyFile(file, error)) << error;
  EXPECT_LT(MsSince(start), 1000);
  for (const std::string& name : theirs) {
    struct stat st {};
    EXPECT_EQ(lstat(name.c_str(), &st), 0) << name << " was removed";
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_size, 0) << name << " was written";
  }
}

// A key file another user made at the name (or that was given to them) is not ours to use.
TEST(VKeyFileLock, AKeyFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user (65534)";
  korvex::test::TempDir dir;
  const std::string file = dir / "k.vkey";
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(file, Fresh("KX300000000005"), error)) << error;
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  KeyState state;
  CKeyDevice dev;
  EXPECT_FALSE(korvex::vkey::LoadKeyFile(file, state, error));
  EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
  EXPECT_FALSE(korvex::vkey::ReadKeyFile(file, state, error));
  EXPECT_FALSE(dev.Open(file, WaitSettings(1000), error));
  EXPECT_FALSE(korvex::vkey::RemoveKeyFile(file, error));
  EXPECT_TRUE(std::filesystem::exists(file));
}

// A device told of its caller's turns keeps the file's lock from one command to the next: the
// other devices of the process on the same file are not kept out by it, another process that
// waits for the file gets it after the command running then, and a file removed or replaced
// under the kept lock is noticed at the next command.
TEST(VKeyFileLock, ALockKeptOverATurnIsSharedInTheProcessYieldsToAWaitingProcessAndSeesTheFileGo) {
  Opened k;
  OpenKey(k, 5000);
  CKeyDevice second;
  std::string error;
  ASSERT_TRUE(second.Open(k.file, WaitSettings(5000), error)) << error;
  k.dev.EndTurn();
  second.EndTurn();
  uint16_t sw = 0;
  ASSERT_TRUE(Select(k.dev, sw, error)) << error;
  FileLock probe;
  std::string why;
  EXPECT_EQ(probe.Acquire(k.file, 0, why), FileLock::Result::kBusy) << "the lock is not kept";
  probe.Release();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Select(second, sw, error)) << error;
  EXPECT_LT(MsSince(start), 1000);

  // Another process waits for the file while this one goes on with commands.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread busy([&] {
    while (!stop.load()) {
      uint16_t s = 0;
      std::string e;
      if (!Select(k.dev, s, e)) ++failures;
    }
  });
  start = std::chrono::steady_clock::now();
  const int loaded = InChildren(1, [&] {
    FileLock lock;
    std::string w;
    return lock.Acquire(k.file, 20000, w) == FileLock::Result::kLocked;
  });
  const long long waited = MsSince(start);
  stop = true;
  busy.join();
  EXPECT_EQ(loaded, 1);
  EXPECT_LT(waited, 3000);
  EXPECT_EQ(failures.load(), 0);

  // The key unplugged while its lock is kept: the next command says the file is gone.
  ASSERT_TRUE(Select(k.dev, sw, error)) << error;
  ASSERT_EQ(unlink(k.file.c_str()), 0);
  EXPECT_FALSE(Select(k.dev, sw, error));
  k.dev.EndTurn();
  second.EndTurn();
}
