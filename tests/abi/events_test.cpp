// Hot-plug events as an application sees them, against virtual key files that come and go:
// a waiting thread woken by a plug and by a removal, events kept between waits, the name
// buffer's rules, cancels that wake every waiter, the trace, and skftool watch. The watcher
// and its queue belong to the process: each test runs in a process of its own, as ctest runs
// them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvex/skf.h"
#include "vkey_lab.h"

extern char** environ;

namespace {

using korvex::test::VKeyLab;
using Clock = std::chrono::steady_clock;

// Generous: these bound a hang, not a speed.
constexpr auto kEventBound = std::chrono::seconds(30);

struct Event {
  ULONG rv = 0xFFFFFFFF;
  ULONG kind = 0;
  std::string name;
};

Event WaitOnce() {
  Event e;
  char name[64];
  std::memset(name, 'x', sizeof name);
  ULONG len = sizeof name;
  e.rv = SKF_WaitForDevEvent(name, &len, &e.kind);
  if (e.rv == SAR_OK) {
    EXPECT_EQ(len, std::strlen(name) + 1);  // the length counts the terminating zero
    e.name = name;
  }
  return e;
}

// A wait in its own thread, whose result the test collects within a bound.
class Waiter {
 public:
  Waiter()
      : thread_([this] {
          result_ = WaitOnce();
          done_ = true;
        }) {}
  ~Waiter() {
    if (thread_.joinable()) {
      // A test that failed leaves its waiter blocked: cancel until it returns.
      while (!done_) {
        SKF_CancelWaitForDevEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      thread_.join();
    }
  }
  bool Done() const { return done_; }
  // The result, or an rv of 0xFFFFFFFF when none came within the bound.
  Event Take(Clock::duration bound = kEventBound) {
    const auto until = Clock::now() + bound;
    while (!done_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done_) return Event{};
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  Event result_;
  std::thread thread_;
};

// Starts the library's watching: a first wait is cancelled until it returns, which it can only
// do once the watcher is set up and the keys present now are known. Keys plugged after this
// are events.
void StartWatching() {
  Waiter w;
  const auto until = Clock::now() + kEventBound;
  while (!w.Done() && Clock::now() < until) {
    SKF_CancelWaitForDevEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Event e = w.Take();
  ASSERT_EQ(e.rv, SAR_NOT_EVENTERR);
}

class AbiEvents : public ::testing::Test {
 protected:
  void SetUp() override { VKeyLab::Get().RemoveAll(); }
};

TEST_F(AbiEvents, AWaitingThreadSeesThePlugThenTheRemoval) {
  VKeyLab::Get().CreateKey(1, "KX000000000301", "present.vkey");  // there before: no event
  StartWatching();
  Waiter plugged;
  const std::string file = VKeyLab::Get().CreateKey(1, "KX000000000302", "a.vkey");
  Event e = plugged.Take();
  EXPECT_EQ(e.rv, SAR_OK);
  EXPECT_EQ(e.kind, 1u);
  EXPECT_EQ(e.name, "KX000000000302");

  Waiter removed;
  std::filesystem::remove(file);
  e = removed.Take();
  EXPECT_EQ(e.rv, SAR_OK);
  EXPECT_EQ(e.kind, 2u);
  EXPECT_EQ(e.name, "KX000000000302");
}

TEST_F(AbiEvents, EventsBetweenWaitsAreKeptInOrder) {
  StartWatching();
  const std::string a = VKeyLab::Get().CreateKey(1, "KX000000000311", "a.vkey");
  const std::string b = VKeyLab::Get().CreateKey(2, "TL000000000312", "b.vkey");
  Event e1 = WaitOnce(), e2 = WaitOnce();
  EXPECT_EQ(e1.rv, SAR_OK);
  EXPECT_EQ(e1.kind, 1u);
  EXPECT_EQ(e1.name, "KX000000000311");
  EXPECT_EQ(e2.rv, SAR_OK);
  EXPECT_EQ(e2.kind, 1u);
  EXPECT_EQ(e2.name, "TL000000000312");
  // A connected key that goes away is an event too.
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<LPSTR>("TL000000000312"), &dev), SAR_OK);
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  e1 = WaitOnce();
  e2 = WaitOnce();
  EXPECT_EQ(e1.kind, 2u);
  EXPECT_EQ(e1.name, "KX000000000311");
  EXPECT_EQ(e2.kind, 2u);
  EXPECT_EQ(e2.name, "TL000000000312");
  SKF_DisConnectDev(dev);
}

TEST_F(AbiEvents, NameBufferRules) {
  StartWatching();
  VKeyLab::Get().CreateKey(1, "KX000000000321", "a.vkey");
  ULONG len = 0, kind = 0;
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, nullptr, &kind), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &len, nullptr), SAR_INVALIDPARAMERR);
  // A null name asks for the length; the event stays for the next call.
  ASSERT_EQ(SKF_WaitForDevEvent(nullptr, &len, &kind), SAR_OK);
  EXPECT_EQ(len, 15u);
  EXPECT_EQ(kind, 1u);
  char name[32];
  std::memset(name, 'x', sizeof name);
  len = 14;
  kind = 0;
  EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &kind), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 15u);
  EXPECT_EQ(name[0], 'x');  // nothing written
  len = 15;
  ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &kind), SAR_OK);
  EXPECT_STREQ(name, "KX000000000321");
  EXPECT_EQ(len, 15u);
  EXPECT_EQ(kind, 1u);

  // The frame shows the event's key and kind before its Leave line.
  bool traced = false;
  const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/_Log";
  for (auto& f : std::filesystem::directory_iterator(dir)) {
    const std::string text = korvex::test::ReadAll(f.path().string());
    traced = traced || (text.find(" szDevName : KX000000000321") != std::string::npos &&
                        text.find(" ulEvent : ") != std::string::npos);
  }
  EXPECT_TRUE(traced);
}

// A blocked wait is in the trace while it blocks: its entry line is written before the wait.
TEST_F(AbiEvents, ABlockedWaitShowsItsEntryInTheTrace) {
  StartWatching();
  const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "_Log";
  std::map<std::string, std::uintmax_t> start;  // the folder is shared: only new bytes count
  for (auto& f : std::filesystem::directory_iterator(dir)) start[f.path().string()] = f.file_size();
  auto entered = [&] {
    std::set<std::string> ours;  // this process's threads
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) ours.insert(t.path().filename().string());
    for (auto& f : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(f.path());
      in.seekg(static_cast<std::streamoff>(start[f.path().string()]));
      for (std::string l; std::getline(in, l);) {
        const size_t at = l.find(" SKF_WaitForDevEvent Enter");
        if (at == std::string::npos || at < 25) continue;
        const size_t tid = l.rfind(' ', at - 1);
        if (tid != std::string::npos && ours.count(l.substr(tid + 1, at - tid - 1)) > 0) return true;
      }
    }
    return false;
  };
  Waiter w;
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = entered();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(seen) << "no entry line while the wait blocks";
  EXPECT_FALSE(w.Done());
}

TEST_F(AbiEvents, CancelWakesEveryWaiterAndLaterWaitsBlockAgain) {
  StartWatching();
  Waiter first, second;
  const auto until = Clock::now() + kEventBound;
  while ((!first.Done() || !second.Done()) && Clock::now() < until) {
    SKF_CancelWaitForDevEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(first.Take().rv, SAR_NOT_EVENTERR);
  EXPECT_EQ(second.Take().rv, SAR_NOT_EVENTERR);
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);  // with nobody waiting: nothing to wake

  Waiter later;  // started after the cancels: waits for a real event
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(later.Done());
  VKeyLab::Get().CreateKey(1, "KX000000000331", "a.vkey");
  const Event e = later.Take();
  EXPECT_EQ(e.rv, SAR_OK);
  EXPECT_EQ(e.name, "KX000000000331");
}

// skftool watch prints each event as it happens and ends cleanly on SIGINT.
TEST_F(AbiEvents, SkftoolWatchPrintsPlugsAndStopsOnInterrupt) {
  const std::string out = VKeyLab::Get().Dir() + "/../watch.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>(KORVEX_SKFTOOL), const_cast<char*>("watch"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, KORVEX_SKFTOOL, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto waitFor = [&](const std::string& text) {
    const auto until = Clock::now() + kEventBound;
    while (Clock::now() < until) {
      if (korvex::test::ReadAll(out).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(waitFor("watching for keys"));
  const std::string file = VKeyLab::Get().CreateKey(2, "TL000000000341", "w.vkey");
  EXPECT_TRUE(waitFor("plugged TL000000000341\n"));
  std::filesystem::remove(file);
  EXPECT_TRUE(waitFor("removed TL000000000341\n"));
  kill(pid, SIGINT);
  int status = -1;
  const auto until = Clock::now() + kEventBound;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "skftool watch did not stop on SIGINT";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << korvex::test::ReadAll(out);
}

}  // namespace
