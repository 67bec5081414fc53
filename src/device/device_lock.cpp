// Per-device locks: an in-process turn (one operation at a time, or one holding device handle)
// and the machine-wide lock that the first turn takes and the last one gives back.
#include "device/device_lock.h"

#include <map>
#include <memory>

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

uint64_t CDeviceLock::NewConnectionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint32_t CDeviceLock::WaitTurn(const void* owner, bool anyHolder, uint64_t deadline) {
  // With the monitor held: the turn is free when no other thread runs an operation and the
  // device is not held by another owner.
  for (;;) {
    const bool busy = depth_ > 0 || (!anyHolder && holder_ != nullptr && holder_ != owner);
    if (!busy) return 0;
    const unsigned left = Remaining(deadline);
    if (left == 0) return SAR_TIMEOUTERR;
    TraceFlushCall();  // the waiting call shows in the trace while it waits
    monitor_.Wait(left);
  }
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
  // Somebody else held the device since we last did: its selection is not ours any more.
  if (changedHands) lastUser_.store(0, std::memory_order_relaxed);
  monitor_.Unlock();
  return 0;
}

void CDeviceLock::ReleaseMachine() {
  if (!machineHeld_) return;
  machine_.Release();
  machineHeld_ = false;
  if (users_ == 0) machine_.Close();
}

uint32_t CDeviceLock::Enter(const void* owner, unsigned waitMs) { return EnterTurn(owner, false, waitMs); }

uint32_t CDeviceLock::EnterHostOnly(const void* owner, unsigned waitMs) {
  return EnterTurn(owner, false, waitMs, false);
}

uint32_t CDeviceLock::EnterAny(unsigned waitMs) { return EnterTurn(nullptr, true, waitMs); }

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
  uint32_t rv = WaitTurn(owner, anyHolder, deadline);
  if (rv == 0) {
    thread_ = me;
    depth_ = 1;
  }
  const bool needMachine = rv == 0 && machine && !machineHeld_;
  monitor_.Unlock();
  if (rv != 0 || !needMachine) return rv;
  rv = TakeMachine(deadline);
  if (rv != 0) {
    monitor_.Lock();
    depth_ = 0;
    thread_ = 0;
    monitor_.NotifyAll();
    monitor_.Unlock();
  }
  return rv;
}

void CDeviceLock::Leave() {
  monitor_.Lock();
  if (depth_ > 0 && --depth_ == 0) {
    thread_ = 0;
    if (holder_ == nullptr) ReleaseMachine();
    monitor_.NotifyAll();
  }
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
  // The device is free of other holders and of running operations (also this thread's own).
  for (;;) {
    if (holder_ == nullptr && depth_ == 0) break;
    const unsigned left = Remaining(deadline);
    if (left == 0) {
      monitor_.Unlock();
      return SAR_TIMEOUTERR;
    }
    TraceFlushCall();
    monitor_.Wait(left);
  }
  // Take the turn while the machine-wide lock is acquired, so nobody slips in between.
  thread_ = platform::CurrentThreadId();
  depth_ = 1;
  const bool needMachine = !machineHeld_;
  monitor_.Unlock();
  const uint32_t rv = needMachine ? TakeMachine(deadline) : 0;
  monitor_.Lock();
  depth_ = 0;
  thread_ = 0;
  if (rv == 0) holder_ = owner;
  monitor_.NotifyAll();
  monitor_.Unlock();
  return rv;
}

bool CDeviceLock::Unhold(const void* owner) {
  monitor_.Lock();
  const bool held = owner != nullptr && holder_ == owner;
  if (held) {
    holder_ = nullptr;
    if (depth_ == 0) ReleaseMachine();
    monitor_.NotifyAll();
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

void CDeviceLock::Attach() {
  monitor_.Lock();
  ++users_;
  monitor_.Unlock();
}

void CDeviceLock::Detach() {
  monitor_.Lock();
  if (users_ > 0) --users_;
  // Not while an operation may be taking the machine-wide lock outside the monitor.
  if (users_ == 0 && !machineHeld_ && depth_ == 0) machine_.Close();
  monitor_.Unlock();
}

}  // namespace korvex
