// Per-device locks: an in-process turn (one operation at a time, or one holding device handle,
// handed from thread to thread in the order they came) and the machine-wide lock, kept while
// this process's threads wait and given back when another process waits or nobody comes.
#include "device/device_lock.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "crypto/sha256.h"
#include "korvex/skf.h"
#include "trace/trace_log.h"

namespace korvex {

namespace {

struct LockTable {
  platform::RecursiveLock lock;
  std::map<std::string, std::unique_ptr<CDeviceLock>> locks;
};

// Built on first use and kept for the life of the process: connections released during the
// library's teardown still reach their locks.
LockTable& Table() {
  static LockTable* table = new LockTable;
  return *table;
}

std::string Upper(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// A turn serves each thread that waited when it began once, but ends after this long when
// another process waits; the room is looked at no more than once a millisecond; an unused
// machine lock is given back after this many milliseconds.
constexpr uint64_t kTurnMaxMs = 20;
constexpr uint64_t kLingerMs = 2;

uint64_t Deadline(unsigned waitMs) {
  return waitMs == CDeviceLock::kForever ? UINT64_MAX : platform::MonotonicMs() + waitMs;
}

// Milliseconds left until `deadline`; 0 when it has passed.
unsigned Remaining(uint64_t deadline) {
  if (deadline == UINT64_MAX) return CDeviceLock::kForever;
  const uint64_t now = platform::MonotonicMs();
  if (now >= deadline) return 0;
  const uint64_t left = deadline - now;
  return left >= CDeviceLock::kForever ? CDeviceLock::kForever - 1 : static_cast<unsigned>(left);
}

}  // namespace

std::string CDeviceLock::MachineName(const std::string& path) {
  const std::string u = Upper(path);
  crypto::CSHA256 h;
  h.Update(reinterpret_cast<const uint8_t*>(u.data()), static_cast<uint32_t>(u.size()));
  uint8_t d[32];
  h.Final(d);
  static const char kHex[] = "0123456789abcdef";
  std::string name = "key";
  for (int i = 0; i < 16; ++i) {
    name += kHex[d[i] >> 4];
    name += kHex[d[i] & 15];
  }
  return name;
}

CDeviceLock& CDeviceLock::For(const std::string& path) {
  LockTable& t = Table();
  const std::string key = Upper(path);
  t.lock.Lock();
  auto it = t.locks.find(key);
  if (it == t.locks.end()) {
    try {
      it = t.locks.emplace(key, std::unique_ptr<CDeviceLock>(new CDeviceLock(MachineName(key)))).first;
    } catch (...) {
      t.lock.Unlock();
      throw;
    }
  }
  CDeviceLock& lock = *it->second;
  t.lock.Unlock();
  return lock;
}

// The thread that gives back machine locks nobody used for kLingerMs. It starts with the first
// lock left held and is stopped (and every lock still held given back) when the library goes.
class CTurnKeeper {
 public:
  static CTurnKeeper& Get() {
    static CTurnKeeper keeper;
    return keeper;
  }
  // A lock is left held: the keeper looks at it within kLingerMs. False when there is no keeper
  // thread (the caller then gives the lock back itself).
  bool Watch() {
    monitor_.Lock();
    bool ok = !stopping_;
    if (ok && thread_ == nullptr) {
      static const bool forkHook = (platform::OnForkChild(&AfterFork), true);
      (void)forkHook;
      auto* t = new (std::nothrow) platform::Thread;
      ok = t != nullptr && t->Start(&Main, this);
      if (ok)
        thread_ = t;
      else
        delete t;
    }
    if (ok) {
      ++watches_;
      if (!busy_) {
        busy_ = true;
        monitor_.NotifyAll();
      }
    }
    monitor_.Unlock();
    return ok;
  }
  ~CTurnKeeper() {
    monitor_.Lock();
    stopping_ = true;
    monitor_.NotifyAll();
    monitor_.Unlock();
    // Only a keeper whose thread ran was left locks (and a lock table that nothing built is not
    // built now, at unload).
    if (thread_ == nullptr) return;
    thread_->Join();
    delete thread_;
    Sweep(0);
  }

 private:
  static void Main(void* self) { static_cast<CTurnKeeper*>(self)->Run(); }
  void Run() {
    monitor_.Lock();
    while (!stopping_) {
      if (!busy_) {
        monitor_.Wait(platform::Monitor::kForever);
        continue;
      }
      monitor_.Wait(static_cast<unsigned>(kLingerMs));
      if (stopping_) break;
      const uint64_t seen = watches_;
      monitor_.Unlock();
      const bool more = Sweep(platform::MonotonicMs());
      monitor_.Lock();
      // Idle only when no lock was left held since the sweep began (it may have looked at that
      // lock before).
      if (!more && watches_ == seen) busy_ = false;
    }
    monitor_.Unlock();
  }
  // Gives back the idle locks (all of them when `now` is 0); true while some stay held.
  static bool Sweep(uint64_t now) {
    LockTable& t = Table();
    std::vector<CDeviceLock*> locks;
    t.lock.Lock();
    try {
      for (auto& entry : t.locks) locks.push_back(entry.second.get());
    } catch (...) {
    }
    t.lock.Unlock();
    bool more = false;
    for (CDeviceLock* lock : locks) more = lock->ReleaseIdle(now) || more;
    return more;
  }
  // The child has no keeper thread, and the machine locks it sees are its parent's.
  static void AfterFork() {
    CTurnKeeper& k = Get();
    new (&k.monitor_) platform::Monitor;
    k.thread_ = nullptr;  // the parent's thread, which the child does not have
    k.busy_ = false;
    for (auto& entry : Table().locks) entry.second->ForgetAfterFork();
  }

  platform::Monitor monitor_;
  platform::Thread* thread_ = nullptr;
  bool busy_ = false;
  uint64_t watches_ = 0;  // locks left held so far
  bool stopping_ = false;
};

void CDeviceLock::PrepareKeeper() { (void)CTurnKeeper::Get(); }

uint64_t CDeviceLock::NewConnectionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One thread waiting for the turn, on its own condition, in the queue.
struct CDeviceLock::Waiter {
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
  unsigned long thread = 0;
  const void* owner = nullptr;
  bool anyHolder = false;
  bool forHold = false;
  // Set under the monitor, read without it by a spinning waiter, which then never takes the
  // monitor again (nor may the granter touch the record after setting it).
  std::atomic<bool> granted{false};
  bool machineHeld = false;  // whether the machine lock came with the turn (set before `granted`)
  bool spinning = false;     // under the monitor: the waiter looks at `granted` without it
  platform::Condition wake;
};

bool CDeviceLock::MayRun(const Waiter& w) const {
  if (depth_ > 0) return false;
  if (w.forHold) return holder_ == nullptr;
  return w.anyHolder || holder_ == nullptr || holder_ == w.owner;
}

void CDeviceLock::GrantNext() {
  if (depth_ > 0) return;
  for (Waiter* w = first_; w != nullptr; w = w->next) {
    if (!MayRun(*w)) continue;
    (w->prev != nullptr ? w->prev->next : first_) = w->next;
    (w->next != nullptr ? w->next->prev : last_) = w->prev;
    --waiting_;
    thread_ = w->thread;
    depth_ = 1;
    lingering_ = false;
    opStart_ = platform::MonotonicNs();
    // A sleeping waiter needs the monitor to go on, so it is still there for the wake-up; a
    // spinning one may be gone the moment it sees its turn.
    const bool sleeping = !w->spinning;
    w->machineHeld = machineHeld_;
    w->granted.store(true, std::memory_order_release);
    if (sleeping) w->wake.Notify();
    // The next in line wakes now, while this operation runs, to be ready when it ends.
    if (first_ != nullptr && !first_->spinning) first_->wake.Notify();
    return;
  }
}

uint32_t CDeviceLock::WaitTurn(const void* owner, bool anyHolder, bool forHold, uint64_t deadline, bool& machineHeld) {
  // Called with the monitor held; returns with it free. A thread that finds the device free
  // takes it: nobody who may run waits while no operation runs (GrantNext would have given them
  // the turn).
  const unsigned long me = platform::CurrentThreadId();
  Waiter w;
  w.thread = me;
  w.owner = owner;
  w.anyHolder = anyHolder;
  w.forHold = forHold;
  if (MayRun(w)) {
    thread_ = me;
    depth_ = 1;
    lingering_ = false;
    opStart_ = platform::MonotonicNs();
    machineHeld = machineHeld_;
    monitor_.Unlock();
    return 0;
  }
  w.prev = last_;
  (last_ != nullptr ? last_->next : first_) = &w;
  last_ = &w;
  ++waiting_;
  // The waiting call shows in the trace while it waits (written without the monitor).
  monitor_.Unlock();
  TraceFlushCall();
  monitor_.Lock();
  bool spun = false;  // once per wake-up: a head that waits long sleeps
  while (!w.granted.load(std::memory_order_relaxed)) {
    const unsigned left = Remaining(deadline);
    if (left == 0) {
      (w.prev != nullptr ? w.prev->next : first_) = w.next;
      (w.next != nullptr ? w.next->prev : last_) = w.prev;
      --waiting_;
      monitor_.Unlock();
      return SAR_TIMEOUTERR;
    }
    if (!spun && first_ == &w) {
      spun = true;
      if (SpinFor(w)) {
        // The monitor is free: the turn came while it spun.
        machineHeld = w.machineHeld;
        return 0;
      }
      continue;  // the turn may have come just after the last look, with no wake-up
    }
    w.wake.Wait(monitor_, left);
    spun = false;
  }
  machineHeld = w.machineHeld;
  monitor_.Unlock();
  return 0;
}

bool CDeviceLock::SpinFor(Waiter& w) {
  // The next in line looks for its turn for about as long as an operation takes (up to 1 ms)
  // before it sleeps: a hand-over then costs no wake-up, which for short operations costs more
  // than the operation. Only the first in line spins. True (with the monitor free) when the
  // turn came; false (with the monitor held) when it did not.
  const uint64_t budget = std::min<uint64_t>(avgOpNs_ + avgOpNs_ / 2 + 20000, 1000000);
  w.spinning = true;
  monitor_.Unlock();
  const uint64_t until = platform::MonotonicNs() + budget;
  for (unsigned i = 1;; ++i) {
    if (w.granted.load(std::memory_order_acquire)) return true;
    if (i % 64 == 0 && platform::MonotonicNs() >= until) break;
    if (i % 16 == 0) std::this_thread::yield();
  }
  monitor_.Lock();
  w.spinning = false;
  return false;
}

uint32_t CDeviceLock::TakeMachine(uint64_t deadline) {
  // Without a lock that other processes honour, the operation is refused rather than run
  // unlocked: two exclusive holders of one device would interleave their command sequences.
  // The platform has traced why.
  if (!machine_.IsOpen() && !machine_.Open(name_)) return SAR_FILEERR;
  int got = machine_.Acquire(0);
  if (got == 0) {
    TraceFlushCall();  // another process has the device: this call may wait a while
    got = machine_.Acquire(Remaining(deadline));
  }
  if (got == 0) return SAR_TIMEOUTERR;
  if (got < 0) return SAR_FILEERR;
  // The counter changes only when the device changes hands: a holder that finds another value
  // than the one it wrote itself last knows that somebody else held the device since, and writes
  // the next value, which then tells every other process the same of it. Each value is written
  // by one process only, so no other process can mistake it for its own; the same process
  // taking the device again reads it and writes nothing.
  const uint64_t counter = machine_.ReadCounter();
  const bool changedHands = !counterWritten_ || counter != counterSeen_;
  if (changedHands) {
    counterSeen_ = counter + 1;
    counterWritten_ = true;
    machine_.WriteCounter(counterSeen_);
  }
  monitor_.Lock();
  machineHeld_ = true;
  keepTurns_ = machine_.CanTellWaiters();
  turnStart_ = lastLook_ = platform::MonotonicMs();
  roundLeft_ = 1 + waiting_;
  // Somebody else held the device since we last did: its selection is not ours any more.
  if (changedHands) lastUser_.store(0, std::memory_order_relaxed);
  monitor_.Unlock();
  return 0;
}

void CDeviceLock::ReleaseMachine() {
  lingering_ = false;
  if (!machineHeld_) return;
  // Devices that kept a lock of their own over the turn give it back first.
  for (platform::IDevice* d : devices_) d->EndTurn();
  machine_.Release();
  machineHeld_ = false;
  if (users_ == 0) machine_.Close();
}

bool CDeviceLock::TurnOver(uint64_t now) {
  if (roundLeft_ > 0) --roundLeft_;
  if (roundLeft_ > 0 && now - turnStart_ < kTurnMaxMs) return false;
  if (now == lastLook_) return false;
  lastLook_ = now;
  if (machine_.OthersWaiting()) return true;
  // Nobody else wants the device: a new round for the threads waiting now.
  turnStart_ = now;
  roundLeft_ = 1 + waiting_;
  return false;
}

void CDeviceLock::EndOperation() {
  thread_ = 0;
  const uint64_t took = platform::MonotonicNs() - opStart_;
  avgOpNs_ = (avgOpNs_ * 7 + std::min<uint64_t>(took, 10000000)) / 8;
  if (holder_ == nullptr && machineHeld_) {
    const uint64_t now = platform::MonotonicMs();
    if (!keepTurns_ || TurnOver(now)) {
      ReleaseMachine();
    } else if (first_ == nullptr) {
      // Nobody waits here: kept for a moment for the next operation, unless nobody could give
      // it back later.
      lingering_ = true;
      idleSince_ = now;
      monitor_.Unlock();
      const bool watched = CTurnKeeper::Get().Watch();
      monitor_.Lock();
      if (!watched && lingering_) ReleaseMachine();
    }
  } else if (holder_ != nullptr) {
    GiveBackDeviceLocks();
  }
  GrantNext();
}

void CDeviceLock::GiveBackDeviceLocks() {
  // A device held across calls may sit idle for any length of time: between its operations the
  // devices keep no lock of their own, so other processes can still open the device (and then
  // wait for their turn with a timeout of their own) while this one holds it.
  for (platform::IDevice* d : devices_) d->EndTurn();
}

bool CDeviceLock::ReleaseIdle(uint64_t now) {
  monitor_.Lock();
  if (lingering_ && (depth_ > 0 || holder_ != nullptr || !machineHeld_)) lingering_ = false;
  if (lingering_ && (now == 0 || now - idleSince_ >= kLingerMs)) ReleaseMachine();
  const bool held = lingering_;
  monitor_.Unlock();
  return held;
}

void CDeviceLock::ForgetAfterFork() {
  // The file is shared with the parent: closing our copy gives nothing back.
  machine_.Close();
  machineHeld_ = false;
  lingering_ = false;
  counterWritten_ = false;
  lastUser_.store(0, std::memory_order_relaxed);
}

uint32_t CDeviceLock::Enter(const void* owner, unsigned waitMs) { return EnterTurn(owner, false, waitMs); }

uint32_t CDeviceLock::EnterHostOnly(const void* owner, unsigned waitMs) {
  return EnterTurn(owner, false, waitMs, false);
}

// Releasing objects talks to no device, so it does not wait for other processes: a process
// that gave the device back and disconnects is not held up by one that now holds it.
uint32_t CDeviceLock::EnterAny(unsigned waitMs) { return EnterTurn(nullptr, true, waitMs, false); }

uint32_t CDeviceLock::EnterTurn(const void* owner, bool anyHolder, unsigned waitMs, bool machine) {
  const unsigned long me = platform::CurrentThreadId();
  const uint64_t deadline = Deadline(waitMs);
  monitor_.Lock();
  if (depth_ > 0 && thread_ == me) {
    // Nested: an operation that talks to the device inside a host-only one still takes the
    // machine-wide lock.
    ++depth_;
    const bool need = machine && !machineHeld_;
    monitor_.Unlock();
    if (!need) return 0;
    const uint32_t rv = TakeMachine(deadline);
    if (rv != 0) {
      monitor_.Lock();
      --depth_;
      monitor_.Unlock();
    }
    return rv;
  }
  bool held = false;
  uint32_t rv = WaitTurn(owner, anyHolder, false, deadline, held);
  const bool needMachine = rv == 0 && machine && !held;
  if (rv != 0 || !needMachine) return rv;
  rv = TakeMachine(deadline);
  if (rv != 0) {
    monitor_.Lock();
    depth_ = 0;
    thread_ = 0;
    GrantNext();
    monitor_.Unlock();
  }
  return rv;
}

void CDeviceLock::Leave() {
  monitor_.Lock();
  if (depth_ > 0 && --depth_ == 0) EndOperation();
  monitor_.Unlock();
}

uint32_t CDeviceLock::Hold(const void* owner, unsigned waitMs) {
  if (owner == nullptr) return SAR_INVALIDPARAMERR;
  const uint64_t deadline = Deadline(waitMs);
  monitor_.Lock();
  if (holder_ == owner) {
    monitor_.Unlock();
    return 0;
  }
  // The device free of other holders and of running operations (also this thread's own); the
  // turn is kept while the machine-wide lock is acquired, so nobody slips in between.
  bool held = false;
  const uint32_t waited = WaitTurn(owner, false, true, deadline, held);
  if (waited != 0) return waited;
  const bool needMachine = !held;
  const uint32_t rv = needMachine ? TakeMachine(deadline) : 0;
  monitor_.Lock();
  depth_ = 0;
  thread_ = 0;
  if (rv == 0) {
    holder_ = owner;
    GiveBackDeviceLocks();
  }
  GrantNext();
  monitor_.Unlock();
  return rv;
}

bool CDeviceLock::Unhold(const void* owner) {
  monitor_.Lock();
  const bool held = owner != nullptr && holder_ == owner;
  if (held) {
    holder_ = nullptr;
    // Another process may have waited all along: the turn is over.
    if (depth_ == 0) ReleaseMachine();
    GrantNext();
  }
  monitor_.Unlock();
  return held;
}

const void* CDeviceLock::Holder() {
  monitor_.Lock();
  const void* h = holder_;
  monitor_.Unlock();
  return h;
}

unsigned CDeviceLock::Waiting() {
  monitor_.Lock();
  const unsigned n = waiting_;
  monitor_.Unlock();
  return n;
}

void CDeviceLock::Attach(platform::IDevice* device) {
  monitor_.Lock();
  ++users_;
  if (device != nullptr) {
    try {
      devices_.push_back(device);
      // Told of every turn's end from now on (a device keeps nothing over a turn before it has
      // been told of one end): the first.
      device->EndTurn();
    } catch (...) {
      // Not told of turns: it keeps nothing over them.
    }
  }
  monitor_.Unlock();
}

void CDeviceLock::Detach(platform::IDevice* device) {
  monitor_.Lock();
  if (users_ > 0) --users_;
  if (device != nullptr) devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
  // A lock kept for the next operation is given back when the last connection goes.
  if (users_ == 0 && lingering_) ReleaseMachine();
  // Not while an operation may be taking the machine-wide lock outside the monitor.
  if (users_ == 0 && !machineHeld_ && depth_ == 0) machine_.Close();
  monitor_.Unlock();
}

}  // namespace korvex
