// The device lock's turns: threads of one process are served in the order they came (one that
// gives up leaves the others their places), a held device lets its holder's calls past those
// waiting for it; and the machine-wide lock's waiting room, between opens of one lock file
// (which exclude each other as processes do) and child processes: a waiter is seen, the older
// one goes first, and one that dies or stops holds nobody up for long.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_lock.h"
#include "korvex/skf.h"

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to 10 s for `done`.
template <typename F>
bool Eventually(F done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Unique(const char* what) {
  return std::string(what) + std::to_string(getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(DeviceLockTurns, ThreadsAreServedInTheOrderTheyCameAndOneThatGivesUpLeavesTheRestInOrder) {
  CDeviceLock& lock = CDeviceLock::For(Unique("fifo"));
  ASSERT_EQ(lock.EnterHostOnly(nullptr, 1000), 0u);
  constexpr int kThreads = 8, kGivesUp = 3;
  std::mutex m;
  std::vector<int> order;
  std::vector<uint32_t> results(kThreads, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] = lock.EnterHostOnly(nullptr, i == kGivesUp ? 200 : 20000);
      if (results[static_cast<size_t>(i)] != 0) return;
      {
        std::lock_guard<std::mutex> g(m);
        order.push_back(i);  // recorded within the turn, so in the order the turns came
      }
      lock.Leave();
    });
    // The next one starts once this one waits: the order they came in is known.
    ASSERT_TRUE(Eventually([&] { return lock.Waiting() == static_cast<unsigned>(i + 1); }));
  }
  ASSERT_TRUE(Eventually([&] { return lock.Waiting() == kThreads - 1; }));  // the one giving up left
  lock.Leave();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results[kGivesUp], static_cast<uint32_t>(SAR_TIMEOUTERR));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
}

TEST(DeviceLockTurns, AHeldDeviceLetsItsHoldersCallsPastThoseWaitingForIt) {
  CDeviceLock& lock = CDeviceLock::For(Unique("held"));
  int holder = 0, other = 0;
  ASSERT_EQ(lock.Hold(&holder, 5000), 0u);
  auto waiting = std::async(std::launch::async, [&] {
    const uint32_t rv = lock.EnterHostOnly(&other, 20000);
    if (rv == 0) lock.Leave();
    return rv;
  });
  ASSERT_TRUE(Eventually([&] { return lock.Waiting() == 1; }));
  // The holder's own calls go on, although another came first.
  ASSERT_EQ(lock.EnterHostOnly(&holder, 0), 0u);
  lock.Leave();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(lock.Unhold(&holder));
  EXPECT_EQ(waiting.get(), 0u);
}

// Many threads, short turns: each hand-over reaches its thread (a lost wake-up would show as a
// timeout), and no two turns overlap.
TEST(DeviceLockTurns, ManyShortTurnsAllComeAndNeverOverlap) {
  CDeviceLock& lock = CDeviceLock::For(Unique("busy"));
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (lock.EnterHostOnly(nullptr, 10000) != 0) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        lock.Leave();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

// The machine-wide lock stays with the process for a moment after its last operation, and is
// then given back without another call: another holder gets it soon, every time (a keeper that
// lost sight of a lock would leave it held until the process's next call).
TEST(DeviceLockTurns, ALockKeptAfterTheLastOperationIsGivenBackSoonEveryTime) {
  const std::string path = Unique("kept");
  CDeviceLock& lock = CDeviceLock::For(path);
  lock.Attach();
  platform::MachineLock other;
  if (!other.Open(CDeviceLock::MachineName(path))) GTEST_SKIP() << "no machine-wide lock here";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 1 + round % 5; ++i) {
      ASSERT_EQ(lock.Enter(nullptr, 5000), 0u);
      lock.Leave();
    }
    const auto start = Clock::now();
    ASSERT_EQ(other.Acquire(5000), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    other.Release();
  }
  lock.Detach();
  (void)unlink(other.Path().c_str());
}

// A child process that opens the lock file and waits for the lock (it sits in the room) until
// it gets it or is killed. `got`, when given, receives a pipe that says "g" the moment it got it
// (it then ends, which gives the lock back).
pid_t WaitingChild(const std::string& name, int* got = nullptr) {
  int ready[2], taken[2];
  if (pipe(ready) != 0 || pipe(taken) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(taken[0]);
    platform::MachineLock mine;
    if (!mine.Open(name)) _exit(2);
    if (write(ready[1], "i", 1) != 1) _exit(3);
    if (mine.Acquire(60000) != 1) _exit(1);
    _exit(write(taken[1], "g", 1) == 1 ? 0 : 4);
  }
  close(ready[1]);
  close(taken[1]);
  char c = 0;
  const bool started = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (got != nullptr)
    *got = taken[0];
  else
    close(taken[0]);
  return started ? pid : -1;
}

void Reap(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
}

class MachineRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "unitroom" + std::to_string(getpid()) + std::to_string(++count_);
    if (!holder_.Open(name_)) GTEST_SKIP() << "no machine-wide lock here";
    if (!holder_.CanTellWaiters()) GTEST_SKIP() << "no waiting room on this system";
  }
  void TearDown() override {
    if (holder_.IsOpen()) (void)unlink(holder_.Path().c_str());
  }
  std::string name_;
  platform::MachineLock holder_;
  static inline int count_ = 0;
};

TEST_F(MachineRoom, AWaiterIsSeenAndTheOlderOneGoesFirst) {
  ASSERT_EQ(holder_.Acquire(0), 1);
  EXPECT_FALSE(holder_.OthersWaiting());
  platform::MachineLock first, second;
  ASSERT_TRUE(first.Open(name_));
  ASSERT_TRUE(second.Open(name_));
  std::mutex m;
  std::vector<int> order;
  auto take = [&](platform::MachineLock& l, int who) {
    const int got = l.Acquire(20000);
    if (got == 1) {
      std::lock_guard<std::mutex> g(m);
      order.push_back(who);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l.Release();
    return got;
  };
  auto a = std::async(std::launch::async, take, std::ref(first), 1);
  ASSERT_TRUE(Eventually([&] { return holder_.OthersWaiting(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b = std::async(std::launch::async, take, std::ref(second), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  holder_.Release();
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(holder_.OthersWaiting());
}

// A lock that falls free while somebody waits is not taken from the waiter by a newcomer.
TEST_F(MachineRoom, ANewcomerLetsTheWaiterGoFirst) {
  ASSERT_EQ(holder_.Acquire(0), 1);
  int got = -1;
  const pid_t child = WaitingChild(name_, &got);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Eventually([&] { return holder_.OthersWaiting(); }));
  holder_.Release();
  // A newcomer tries at once, while the child sleeps between its looks: it must still come second.
  platform::MachineLock newcomer;
  ASSERT_TRUE(newcomer.Open(name_));
  ASSERT_EQ(newcomer.Acquire(20000), 1);
  char c = 0;
  const int flags = fcntl(got, F_GETFL);
  fcntl(got, F_SETFL, flags | O_NONBLOCK);
  EXPECT_EQ(read(got, &c, 1), 1) << "the newcomer took the lock before the waiter";
  newcomer.Release();
  close(got);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(MachineRoom, AWaiterThatDiesLeavesTheRoomAndOneThatStopsHoldsOthersUpForAWhileOnly) {
  ASSERT_EQ(holder_.Acquire(0), 1);
  const pid_t dying = WaitingChild(name_);
  ASSERT_GT(dying, 0);
  ASSERT_TRUE(Eventually([&] { return holder_.OthersWaiting(); }));
  Reap(dying, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !holder_.OthersWaiting(); }));

  const pid_t stopped = WaitingChild(name_);
  ASSERT_GT(stopped, 0);
  ASSERT_TRUE(Eventually([&] { return holder_.OthersWaiting(); }));
  kill(stopped, SIGSTOP);
  holder_.Release();
  platform::MachineLock later;
  ASSERT_TRUE(later.Open(name_));
  const auto start = Clock::now();
  EXPECT_EQ(later.Acquire(10000), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  later.Release();
  Reap(stopped, SIGKILL);
}

}  // namespace
}  // namespace korvex
