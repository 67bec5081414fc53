// The process's hot-plug event queue and its watcher thread.
#include "token/dev_events.h"

#include <cstring>

#include "objects/out_buffer.h"
#include "trace/trace_log.h"

namespace korvex {

namespace {

// A serial number that could not be read right after a plug (a disk still settling) is tried
// again this many times, this far apart.
constexpr unsigned kSerialRetries = 5;
constexpr unsigned kSerialRetryMs = 1000;

// Holds the monitor for a scope, with room to let go of it for a while.
class Held {
 public:
  explicit Held(platform::Monitor& m) : m_(m) { m_.Lock(); }
  ~Held() {
    if (held_) m_.Unlock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void Release() {
    m_.Unlock();
    held_ = false;
  }
  void Retake() {
    m_.Lock();
    held_ = true;
  }

 private:
  platform::Monitor& m_;
  bool held_ = true;
};

bool SameToken(const PresentToken& a, const PresentToken& b) { return a.index == b.index && a.deviceId == b.deviceId; }

}  // namespace

CDevEvents::CDevEvents(CTokenMgr& mgr, platform::IDeviceBackend* backend) : mgr_(mgr), backend_(backend) {}

CDevEvents::~CDevEvents() { Stop(); }

uint32_t CDevEvents::Wait(char* name, ULONG* nameLen, ULONG* event) {
  if (nameLen == nullptr || event == nullptr) return SAR_INVALIDPARAMERR;
  Held held(monitor_);
  const uint64_t cancels = cancels_;
  const uint32_t rv = StartLocked();
  if (rv != 0) return rv;
  for (;;) {
    if (!queue_.empty()) return Deliver(name, nameLen, event);
    if (cancels != cancels_ || stopped_) return SAR_NOT_EVENTERR;
    TraceFlushCall();  // a wait for an event may last as long as the program runs
    monitor_.Wait(platform::Monitor::kForever);
  }
}

uint32_t CDevEvents::Cancel() {
  Held held(monitor_);
  ++cancels_;
  monitor_.NotifyAll();
  return SAR_OK;
}

void CDevEvents::Stop() {
  Held held(monitor_);
  stopped_ = true;
  monitor_.NotifyAll();
  while (starting_) monitor_.Wait(platform::Monitor::kForever);
  const bool running = running_;
  running_ = false;
  held.Release();
  if (!running) return;
  watcher_->Wake();
  thread_.Join();
  watcher_.reset();
}

uint32_t CDevEvents::StartLocked() {
  while (starting_) monitor_.Wait(platform::Monitor::kForever);
  if (running_) return 0;
  if (stopped_) return SAR_NOT_EVENTERR;
  starting_ = true;
  monitor_.Unlock();
  // The watcher first, then the table as it stands: a change after the scan is notified, one
  // before it is in the scan.
  uint32_t rv = 0;
  try {
    platform::IDeviceBackend& backend = backend_ != nullptr ? *backend_ : platform::DeviceBackend();
    watcher_ = backend.WatchDevices();
    if (watcher_ != nullptr) {
      std::vector<PresentToken> tokens;
      mgr_.ScanPresentTokens(tokens);
      known_.clear();
      for (PresentToken& t : tokens)
        if (!t.serial.empty()) known_.push_back(std::move(t));
    }
    if (watcher_ == nullptr) rv = SAR_FAIL;
  } catch (...) {
    rv = SAR_MEMORYERR;
  }
  monitor_.Lock();
  starting_ = false;
  monitor_.NotifyAll();
  if (rv == 0 && !stopped_ && thread_.Start(&CDevEvents::ThreadMain, this)) {
    running_ = true;
    TraceText(3, "DevEvents", ("watching for keys by " + watcher_->Method()).c_str());
    return 0;
  }
  watcher_.reset();
  return rv != 0 ? rv : stopped_ ? SAR_NOT_EVENTERR : SAR_FAIL;
}

uint32_t CDevEvents::Deliver(char* name, ULONG* nameLen, ULONG* event) {
  const Event& e = queue_.front();
  const ULONG need = static_cast<ULONG>(e.name.size() + 1);
  uint32_t rv = SAR_OK;
  const bool room = OutputRoom(name, nameLen, need, rv);
  if (rv != SAR_OK) return rv;
  *event = e.kind;
  if (!room) return SAR_OK;  // a length query: the event waits for the next call
  std::memcpy(name, e.name.c_str(), need);
  *nameLen = need;
  queue_.pop_front();
  return SAR_OK;
}

void CDevEvents::ThreadMain(void* self) { static_cast<CDevEvents*>(self)->Run(); }

void CDevEvents::Run() {
  unsigned retries = 0;
  for (;;) {
    const platform::WatchResult r = watcher_->Wait(retries > 0 ? kSerialRetryMs : platform::Monitor::kForever);
    {
      Held held(monitor_);
      if (stopped_) return;
    }
    if (r == platform::WatchResult::kWoken) continue;
    if (r == platform::WatchResult::kTimedOut && retries == 0) continue;
    retries = r == platform::WatchResult::kChanged ? kSerialRetries : retries - 1;
    bool unread = false;
    try {
      unread = Rescan();
    } catch (...) {
      unread = true;  // out of memory: try again shortly
    }
    if (!unread) retries = 0;
  }
}

bool CDevEvents::Rescan() {
  std::vector<PresentToken> now;
  mgr_.ScanPresentTokens(now);
  std::vector<Event> fresh;
  std::vector<PresentToken> kept;
  // Tokens that left first: a token moved to another path leaves, then arrives.
  for (PresentToken& k : known_) {
    bool still = false;
    for (const PresentToken& p : now) still = still || SameToken(p, k);
    if (still)
      kept.push_back(std::move(k));
    else
      fresh.push_back({kRemoved, k.serial});
  }
  bool unread = false;
  for (PresentToken& p : now) {
    if (p.serial.empty()) {
      unread = true;  // announced once its serial number can be read
      continue;
    }
    bool known = false;
    for (const PresentToken& k : kept) known = known || SameToken(p, k);
    if (known) continue;
    fresh.push_back({kPlugged, p.serial});
    kept.push_back(std::move(p));
  }
  known_ = std::move(kept);
  if (!fresh.empty()) {
    Held held(monitor_);
    for (Event& e : fresh) {
      if (queue_.size() >= kMaxQueued) queue_.pop_front();
      queue_.push_back(std::move(e));
    }
    monitor_.NotifyAll();
  }
  return unread;
}

}  // namespace korvex
