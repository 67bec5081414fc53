// The lock of one attached device. Every connection to a device in this process shares its lock,
// and through a machine-wide lock every process of the machine does too, so that the command
// sequences of two callers (select, authenticate, command, get response) never interleave on the
// device. An operation holds it for one call; SKF_LockDev holds it for a device handle across
// calls, against every other handle, thread and process.
//
// The device's own selection state is shared by everything that talks to it, so the lock also
// remembers which connection exchanged with the device last: a connection that was not the last
// one (or any connection, after another process held the device) must select again.
//
// Turns: threads of this process that wait for the device queue in the order they came, and
// the thread that ends an operation hands the device to the next one alone. The machine-wide
// lock stays with this process while its threads wait, for one operation of each thread that
// waited when the turn began (or 20 ms, whichever ends first); then, when another process
// waits for the device, it is given back, and this process's next operation waits behind that
// process. After the last operation it stays a few milliseconds more for the next one (given
// back then by a thread of the library's own), so that one thread's run of calls does not take
// and give it back for each.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvex {

class CDeviceLock {
 public:
  static constexpr unsigned kForever = platform::Monitor::kForever;

  // The lock of the device at `path` (compared without regard to case). Locks live until the
  // library is unloaded.
  static CDeviceLock& For(const std::string& path);

  // Starts an operation of the calling thread for the handle tree `owner` (its device record;
  // null for the library's own connections): waits while another thread runs an operation on
  // the device or another owner holds it, at most `waitMs`. 0, or SAR_TIMEOUTERR when time ran
  // out. An operation already running on this thread nests.
  uint32_t Enter(const void* owner, unsigned waitMs);
  // The same for an operation that never talks to the device (a digest on the host): other
  // threads of this process wait as for any operation, other processes are not kept out.
  uint32_t EnterHostOnly(const void* owner, unsigned waitMs);
  // Waits only for a running operation of this process to end, whoever holds the device (for
  // releasing objects, which talks to no device).
  uint32_t EnterAny(unsigned waitMs);
  void Leave();

  // SKF_LockDev / SKF_UnlockDev: `owner` holds the device across calls. Taking it again is a no-op.
  uint32_t Hold(const void* owner, unsigned waitMs);
  // Gives the device back when `owner` holds it; true when it did.
  bool Unhold(const void* owner);
  const void* Holder();
  // How many threads wait for a turn (for tests and diagnostics).
  unsigned Waiting();

  // Connections that use the lock (the machine-wide lock stays open while there are some), with
  // their open device, told when the machine-wide lock is given back (null: none to tell).
  void Attach(platform::IDevice* device = nullptr);
  void Detach(platform::IDevice* device = nullptr);

  // The connection that exchanged with the device last (0: none known, e.g. after another
  // process used the device). Read and written during operations only.
  uint64_t LastUser() const { return lastUser_.load(std::memory_order_relaxed); }
  void NoteExchange(uint64_t connection) { lastUser_.store(connection, std::memory_order_relaxed); }

  // A process-wide number for a new connection (never 0).
  static uint64_t NewConnectionId();

  // The name of the machine-wide lock for a device path (hex of a hash: no path text reaches it).
  static std::string MachineName(const std::string& path);

  // Builds the keeper that gives back machine-wide locks left held (its thread starts with the
  // first such lock). Whatever is built after it is torn down before it, so an owner whose
  // teardown still ends operations calls this first.
  static void PrepareKeeper();

 private:
  struct Waiter;
  friend class CTurnKeeper;

  explicit CDeviceLock(std::string name) : name_(std::move(name)) {}
  uint32_t EnterTurn(const void* owner, bool anyHolder, unsigned waitMs, bool machine = true);
  // Waits until the turn is this thread's (0, with whether the machine lock came with it) or
  // time runs out. Called with the monitor held; returns with it free.
  uint32_t WaitTurn(const void* owner, bool anyHolder, bool forHold, uint64_t deadline, bool& machineHeld);
  bool MayRun(const Waiter& w) const;
  void GrantNext();  // with the monitor held: the next waiter that may run
  bool SpinFor(Waiter& w);
  void EndOperation();                      // with the monitor held, the depth back at 0
  bool TurnOver(uint64_t now);              // with the monitor held: whether to give the machine lock back
  uint32_t TakeMachine(uint64_t deadline);  // called with the turn held and the monitor free
  void ReleaseMachine();                    // called with the monitor held
  void GiveBackDeviceLocks();               // called with the monitor held
  // The keeper's: gives the machine lock back when it has stayed unused long enough (or, with
  // `now` 0, at once); true while it stays.
  bool ReleaseIdle(uint64_t now);
  // In a forked child: the machine lock and the file it came through are the parent's.
  void ForgetAfterFork();

  platform::Monitor monitor_;
  const std::string name_;
  unsigned long thread_ = 0;  // the thread running an operation, with its nesting depth
  unsigned depth_ = 0;
  const void* holder_ = nullptr;
  unsigned users_ = 0;
  std::vector<platform::IDevice*> devices_;  // the attached connections' devices
  Waiter* first_ = nullptr;                  // the queue of waiting threads, in the order they came
  Waiter* last_ = nullptr;
  unsigned waiting_ = 0;
  uint64_t opStart_ = 0;  // when the running operation began (ns)
  uint64_t avgOpNs_ = 0;  // how long operations take, on average of late
  bool machineHeld_ = false;
  bool keepTurns_ = false;       // the machine lock tells of waiters, so turns may span operations
  uint64_t turnStart_ = 0;       // when the machine lock was taken
  uint64_t lastLook_ = 0;        // when the room was last looked at
  unsigned roundLeft_ = 0;       // operations left in this turn's round
  bool lingering_ = false;       // held with no operation, for the next one
  uint64_t idleSince_ = 0;       // since when
  uint64_t counterSeen_ = 0;     // the machine lock's counter as this process last wrote it
  bool counterWritten_ = false;  // whether it wrote one yet
  platform::MachineLock machine_;
  std::atomic<uint64_t> lastUser_{0};
};

// Runs one operation under a device's lock for the scope.
class CDeviceOperation {
 public:
  CDeviceOperation(CDeviceLock* lock, const void* owner, unsigned waitMs) : lock_(lock) {
    result_ = lock_ != nullptr ? lock_->Enter(owner, waitMs) : 0;
  }
  ~CDeviceOperation() {
    if (lock_ != nullptr && result_ == 0) lock_->Leave();
  }
  CDeviceOperation(const CDeviceOperation&) = delete;
  CDeviceOperation& operator=(const CDeviceOperation&) = delete;
  uint32_t Result() const { return result_; }

 private:
  CDeviceLock* lock_;
  uint32_t result_;
};

}  // namespace korvex
