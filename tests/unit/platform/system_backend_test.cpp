// The system backend's life at exit, against an owner that uses it until its own teardown, as
// the provider does: its event thread lists the disks through the backend until the provider's
// teardown stops it. The backend is built on first use, after its owner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace korvex::platform {
namespace {

void ListDisks() {
  std::vector<std::string> paths;
  (void)SystemDeviceBackend().EnumerateDiskInterfaces(paths);
}

// A thread that lists the system's disks over and over until its owner is torn down, and one
// last listing from the teardown itself.
class Scanner {
 public:
  Scanner()
      : thread_([this] {
          while (!go_.load()) std::this_thread::yield();
          while (!stop_.load()) {
            ListDisks();
            scans_.fetch_add(1);
          }
        }) {}
  ~Scanner() {
    stop_.store(true);
    thread_.join();
    ListDisks();
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  void Go() { go_.store(true); }
  unsigned Scans() const { return scans_.load(); }

 private:
  std::atomic<bool> go_{false}, stop_{false};
  std::atomic<unsigned> scans_{0};
  std::thread thread_;
};

// Ends as a program does, with the thread still listing.
[[noreturn]] void ExitWhileScanning() {
  PrepareSystemDeviceBackend();
  static Scanner scanner;
  scanner.Go();  // the backend itself is built after the owner is
  while (scanner.Scans() < 2) std::this_thread::yield();
  std::exit(0);
}

TEST(SystemBackendDeathTest, OutlivesAnOwnerThatPreparedItsPlaceFirst) {
  // A fresh process, in which nothing has built the backend yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileScanning(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvex::platform
