// The lock of a virtual key file in a folder shared with other users: a holder that never lets
// go makes a command fail after key_wait_ms instead of hanging it, one that lets go within the
// wait does not, and whatever else sits at the lock's or the file's name is refused at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "raw_client.h"
#include "vkey/virtual_key_file.h"

using namespace vkeytest;
using korvex::vkey::CKeyDevice;

namespace {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vkey-lock-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Another process holding the lock file's flock for `holdMs`, then ending; the lock is held
// when the constructor returns.
class LockHolder {
 public:
  LockHolder(const std::string& lockPath, unsigned holdMs) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

struct Opened {
  TempDir dir;
  std::string file = dir.File("k.vkey");
  CKeyDevice dev;
};

void OpenKey(Opened& k, uint32_t waitMs) {
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(
      k.file, korvex::vkey::FactoryState(1, "KX300000000001", "VELDRANA", "KORVEX", TestSettings()), error))
      << error;
  ASSERT_TRUE(k.dev.Open(k.file, WaitSettings(waitMs), error)) << error;
}

bool Select(CKeyDevice& dev, uint16_t& sw, std::string& error) {
  const Bytes cdb = Cdb(0x01, 1);
  Bytes reply;
  return dev.Exchange(cdb.data(), true, nullptr, 0, reply, sw, error);
}

}  // namespace

TEST(VKeyFileLock, HolderThatNeverLetsGoFailsTheCommandAfterTheWait) {
  Opened k;
  OpenKey(k, 1000);
  LockHolder holder(korvex::vkey::LockPathOf(k.file), 60000);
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
  LockHolder holder(korvex::vkey::LockPathOf(k.file), 300);
  ASSERT_TRUE(holder.Held());
  uint16_t sw = 0;
  std::string error;
  ASSERT_TRUE(Select(k.dev, sw, error)) << error;
  EXPECT_EQ(sw, 0x9000);
}

// Nothing at the names can block: a FIFO would hang an open, a held one a read.
TEST(VKeyFileLock, AnythingButARegularFileAtTheNamesIsRefusedAtOnce) {
  enum What { kLockFifo, kLockLink, kLockDir, kKeyFifo };
  const struct {
    What what;
    const char* says;
  } cases[] = {
      {kLockFifo, "lock file is not a regular file"},
      {kLockLink, "lock file is a symbolic link"},
      {kLockDir, "lock file is not a regular file"},
      {kKeyFifo, "cannot be read"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.File("k.vkey"), lock = korvex::vkey::LockPathOf(file);
    std::string error;
    ASSERT_TRUE(korvex::vkey::CreateKeyFile(
        file, korvex::vkey::FactoryState(1, "KX300000000002", "VELDRANA", "KORVEX", TestSettings()), error))
        << error;
    std::filesystem::remove(lock);
    switch (c.what) {
      case kLockFifo:
        ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
        break;
      case kLockLink:
        std::filesystem::create_symlink(dir.File("elsewhere"), lock);
        break;
      case kLockDir:
        std::filesystem::create_directory(lock);
        break;
      case kKeyFifo:
        std::filesystem::remove(file);
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        break;
    }
    korvex::vkey::KeyState state;
    CKeyDevice dev;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(korvex::vkey::LoadKeyFile(file, state, error)) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(dev.Open(file, WaitSettings(30000), error)) << c.says;
    EXPECT_LE(MsSince(start), 5000) << c.says;
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere"))) << "the link was followed";
  }
}
