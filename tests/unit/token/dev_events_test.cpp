// The event queue over a scripted set of disks and a watcher the test triggers: a key that
// moves to another path, a key whose serial number cannot be read at first, and the end.
#include "token/dev_events.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvex {
namespace {

// Notifications the test sends; shared by the disks and the watchers they hand out.
struct Signals {
  // The monitor guards both fields below. They hold a signal until a Wait takes it, so one sent
  // before the watcher starts waiting is not lost.
  platform::Monitor monitor;
  int changes = 0;
  bool woken = false;
};

class TriggeredWatcher final : public platform::IDeviceWatcher {
 public:
  explicit TriggeredWatcher(std::shared_ptr<Signals> s) : s_(std::move(s)) {}
  platform::WatchResult Wait(unsigned ms) override {
    // Means nothing when ms is kForever; the loop skips the deadline test in that case.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    s_->monitor.Lock();
    platform::WatchResult r = platform::WatchResult::kTimedOut;
    for (;;) {
      // A wake is taken before a change. If both are pending, this call returns kWoken and the
      // change stays counted for the next Wait.
      if (s_->woken) {
        s_->woken = false;
        r = platform::WatchResult::kWoken;
        break;
      }
      if (s_->changes > 0) {
        // Reset to zero, not decremented: three notifications before a Wait give one kChanged.
        s_->changes = 0;
        r = platform::WatchResult::kChanged;
        break;
      }
      // Tested after the flags, so a Wait with 0 ms still picks up a pending signal.
      if (ms != platform::Monitor::kForever && std::chrono::steady_clock::now() >= until) break;
      // A timed wait sleeps in slices of at most 20 ms and then looks at the flags and the
      // deadline again, so it may end slightly late.
      s_->monitor.Wait(ms == platform::Monitor::kForever ? ms : 20);
    }
    s_->monitor.Unlock();
    return r;
  }
  void Wake() override {
    s_->monitor.Lock();
    s_->woken = true;
    s_->monitor.NotifyAll();
    s_->monitor.Unlock();
  }
  std::string Method() const override { return "the test"; }

 private:
  std::shared_ptr<Signals> s_;
};

// Disks by interface path, each answering with its serial number unless made unreadable.
class Disks final : public platform::IDeviceBackend {
 public:
  std::shared_ptr<Signals> signals = std::make_shared<Signals>();

  // Changes the disks without signalling; a test calls Notify itself when the watcher is to hear
  // of it.
  void Set(const std::string& path, const std::string& serial, bool readable = true) {
    std::lock_guard<std::mutex> g(mutex_);
    serialOf_[path] = serial;
    readable_[path] = readable;
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    // The entry in readable_ may stay: Exchange looks in serialOf_ first, and Set overwrites it
    // when the path returns.
    serialOf_.erase(path);
  }
  void Notify() {
    signals->monitor.Lock();
    ++signals->changes;
    signals->monitor.NotifyAll();
    signals->monitor.Unlock();
  }

  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    std::lock_guard<std::mutex> g(mutex_);
    paths.clear();
    for (auto& [p, s] : serialOf_) paths.push_back(p);
    return true;
  }
  std::unique_ptr<platform::IDevice> OpenDevice(const std::string& path) override {
    std::lock_guard<std::mutex> g(mutex_);
    // The path is matched without regard to case, but the Disk gets the spelling stored in the
    // map, because Exchange looks it up exactly.
    for (auto& [p, s] : serialOf_)
      if (strcasecmp(p.c_str(), path.c_str()) == 0) return std::make_unique<Disk>(this, p);
    return nullptr;
  }
  std::unique_ptr<platform::IDeviceWatcher> WatchDevices() override {
    // The watchers share one Signals, so a change taken by one is not seen by another.
    return std::make_unique<TriggeredWatcher>(signals);
  }

 private:
  // Keeps only the path and looks the serial number up at each exchange, so Remove or Set also
  // affects a disk already open. It points back at its Disks, which must outlive it.
  struct Disk final : platform::IDevice {
    Disk(Disks* d, std::string p) : disks(d), path(std::move(p)) {}
    bool Exchange(platform::PassThroughRequest& r) override {
      std::lock_guard<std::mutex> g(disks->mutex_);
      auto it = disks->serialOf_.find(path);
      if (it == disks->serialOf_.end() || !disks->readable_[path]) return false;
      r.senseInfoLength = 0;
      // The command bytes are not examined: whatever reads data gets the serial number.
      if (r.dataIn) {
        std::memcpy(r.dataBuffer, it->second.data(), it->second.size());
        r.dataTransferLength = static_cast<uint32_t>(it->second.size());
      }
      return true;
    }
    Disks* disks;
    std::string path;
  };
  std::mutex mutex_;
  std::map<std::string, std::string> serialOf_;
  std::map<std::string, bool> readable_;
};

// Paths for different n differ only in the instance part, like one key seen in two places.
std::string KeyPath(int n) {
  return "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#" + std::to_string(n) +
         "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

struct Got {
  uint32_t rv = 0;
  ULONG kind = 0;
  std::string name;
};

class DevEventsTest : public ::testing::Test {
 protected:
  DevEventsTest() : mgr_(pool_, config::CurrentSettings(), &disks_), events_(mgr_, &disks_) { mgr_.Initialize(); }
  ~DevEventsTest() override {
    // Stopped before the manager is finalized, because events_ works through mgr_. The members are
    // declared in order of dependence too, so disks_ is destroyed after both.
    events_.Stop();
    mgr_.Finalize();
  }
  Got Wait() {
    Got g;
    char name[64] = {};
    // Passed in as the capacity of name. The buffer starts zeroed, so a wait that writes no name
    // yields an empty string.
    ULONG len = sizeof name;
    g.rv = events_.Wait(name, &len, &g.kind);
    g.name = name;
    return g;
  }
  // A first wait, cancelled until it returns: the watcher runs and the present keys are known.
  void Start() {
    std::atomic<bool> done{false};
    std::thread t([&] {
      EXPECT_EQ(Wait().rv, SAR_NOT_EVENTERR);
      done = true;
    });
    // Cancel is repeated because a single one could come before the thread has entered Wait.
    while (!done) {
      events_.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
  }

  CHandlePool pool_;
  Disks disks_;
  CTokenMgr mgr_;
  CDevEvents events_;
};

TEST_F(DevEventsTest, AKeyMovedToAnotherPathLeavesThenArrives) {
  // Set before Start, so this key counts as already present and causes no event of its own.
  disks_.Set(KeyPath(1), "KX000000000001");
  Start();
  disks_.Remove(KeyPath(1));
  disks_.Set(KeyPath(2), "KX000000000001");
  // One notification covers both the removal and the arrival, so the queue must split a single
  // change into two events, the removal first.
  disks_.Notify();
  // The declarators are evaluated left to right, so a is the earlier event.
  Got a = Wait(), b = Wait();
  EXPECT_EQ(a.rv, SAR_OK);
  EXPECT_EQ(a.kind, CDevEvents::kRemoved);
  EXPECT_EQ(a.name, "KX000000000001");
  EXPECT_EQ(b.kind, CDevEvents::kPlugged);
  EXPECT_EQ(b.name, "KX000000000001");
}

TEST_F(DevEventsTest, AKeyIsAnnouncedOnceItsSerialCanBeRead) {
  Start();
  disks_.Set(KeyPath(1), "KX000000000002", false);  // a disk still settling
  disks_.Notify();
  // Time for the watcher to look at the disk while its exchanges still fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  disks_.Set(KeyPath(1), "KX000000000002", true);  // no further notification: the retry finds it
  // The first event is already the arrival with its full serial number, so the unreadable disk was
  // not announced earlier under an empty name.
  const Got g = Wait();
  EXPECT_EQ(g.kind, CDevEvents::kPlugged);
  EXPECT_EQ(g.name, "KX000000000002");
}

TEST_F(DevEventsTest, StopEndsTheWaitInProgressAndEveryLaterOne) {
  Start();
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(Wait().rv, SAR_NOT_EVENTERR);
    done = true;
  });
  // Gives the thread time to enter Wait; done still being false then shows that it blocks while
  // there are no events.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  events_.Stop();
  t.join();
  // Called after Stop, this must return at once instead of blocking. The fixture's destructor
  // calls Stop again, so a second call has to be harmless.
  EXPECT_EQ(Wait().rv, SAR_NOT_EVENTERR);
}

}  // namespace
}  // namespace korvex
