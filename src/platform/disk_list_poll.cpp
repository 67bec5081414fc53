// The watcher of last resort: the backend's list of disk interfaces compared at a bounded interval.
// Listing reads what the system (or the virtual key server) says is attached; no device is opened
// or asked anything.
#include <algorithm>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

class DiskListPoll final : public IDeviceWatcher {
 public:
  DiskListPoll(IDeviceBackend& backend, unsigned intervalMs)
      : backend_(backend), intervalMs_(std::max(intervalMs, 10u)) {
    List(last_);
  }

  WatchResult Wait(unsigned milliseconds) override {
    const uint64_t start = MonotonicMs();
    for (;;) {
      const uint64_t spent = MonotonicMs() - start;
      if (milliseconds != Monitor::kForever && spent >= milliseconds) return WatchResult::kTimedOut;
      unsigned slice = intervalMs_;
      if (milliseconds != Monitor::kForever)
        slice = static_cast<unsigned>(std::min<uint64_t>(slice, milliseconds - spent));
      if (Sleep(slice)) return WatchResult::kWoken;
      std::vector<std::string> now;
      List(now);
      if (now != last_) {
        last_ = std::move(now);
        return WatchResult::kChanged;
      }
    }
  }

  void Wake() override {
    monitor_.Lock();
    woken_ = true;
    monitor_.NotifyAll();
    monitor_.Unlock();
  }

  std::string Method() const override { return "poll of the disk list every " + std::to_string(intervalMs_) + " ms"; }

 private:
  // Sleeps `ms` unless woken; true when woken (the wake is used up).
  bool Sleep(unsigned ms) {
    const uint64_t until = MonotonicMs() + ms;
    monitor_.Lock();
    for (;;) {
      if (woken_) break;
      const uint64_t now = MonotonicMs();
      if (now >= until) break;
      monitor_.Wait(static_cast<unsigned>(until - now));
    }
    const bool woken = woken_;
    woken_ = false;
    monitor_.Unlock();
    return woken;
  }

  void List(std::vector<std::string>& paths) {
    paths.clear();
    if (!backend_.EnumerateDiskInterfaces(paths)) paths.clear();
    // Case and order are not changes: the token manager compares upper-cased identifiers.
    for (std::string& p : paths)
      for (char& c : p)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::sort(paths.begin(), paths.end());
  }

  IDeviceBackend& backend_;
  const unsigned intervalMs_;
  std::vector<std::string> last_;
  Monitor monitor_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<IDeviceWatcher> PollDiskList(IDeviceBackend& backend, unsigned intervalMs) {
  return std::make_unique<DiskListPoll>(backend, intervalMs);
}

}  // namespace korvex::platform
