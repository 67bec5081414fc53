// Hot-plug events of the process: tokens that appeared in the token table (event 1) and tokens
// that left it (event 2), named by their serial numbers. The first wait starts a watcher
// thread that sleeps on the backend's change notifications, rescans the table after each one
// and queues the difference, so events between two waits are kept for the next one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "korvex/skf.h"
#include "platform/platform.h"
#include "token/token_mgr.h"

namespace korvex {

class CDevEvents {
 public:
  static constexpr ULONG kPlugged = 1;
  static constexpr ULONG kRemoved = 2;
  // Events nobody collects are kept up to this many; past it the oldest give way.
  static constexpr size_t kMaxQueued = 1024;

  // `backend` is the one `mgr` finds its tokens in (the process's when null).
  explicit CDevEvents(CTokenMgr& mgr, platform::IDeviceBackend* backend = nullptr);
  ~CDevEvents();
  CDevEvents(const CDevEvents&) = delete;
  CDevEvents& operator=(const CDevEvents&) = delete;

  // Blocks until an event is queued and hands out the oldest: its serial number into `name`
  // (the length with the terminating zero in *nameLen) and its kind in *event. A null `name`
  // asks for the length: *nameLen and *event are set and the event stays queued. A buffer
  // shorter than the name gives SAR_BUFFER_TOO_SMALL with the length, and the event stays
  // queued. A cancel, or the library's end, makes the wait return SAR_NOT_EVENTERR.
  uint32_t Wait(char* name, ULONG* nameLen, ULONG* event);
  // Wakes every wait in progress with SAR_NOT_EVENTERR; waits started later block again.
  uint32_t Cancel();
  // Ends the watcher thread and joins it; every wait from then on returns SAR_NOT_EVENTERR.
  void Stop();

 private:
  struct Event {
    ULONG kind;
    std::string name;
  };

  uint32_t StartLocked();  // called and returns with monitor_ held; may release it meanwhile
  uint32_t Deliver(char* name, ULONG* nameLen, ULONG* event);
  static void ThreadMain(void* self);
  void Run();
  // Compares the table with the tokens announced so far and queues the difference; true when a
  // present token's serial number could not be read yet.
  bool Rescan();

  CTokenMgr& mgr_;
  platform::IDeviceBackend* backend_;

  platform::Monitor monitor_;  // guards everything below but the watcher and `known_`
  std::deque<Event> queue_;
  uint64_t cancels_ = 0;
  bool starting_ = false;
  bool running_ = false;
  bool stopped_ = false;

  std::unique_ptr<platform::IDeviceWatcher> watcher_;  // set before the thread starts
  std::vector<PresentToken> known_;                    // the watcher thread's own
  platform::Thread thread_;
};

}  // namespace korvex
