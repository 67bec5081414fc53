// The parts of the machine-wide device lock that are the same on every system: the name rule,
// the bounded wait in the order the waiters came (the systems' file locks wait without a bound
// or not at all, and in no order) and the counter's byte order.
#include "platform/platform.h"

namespace korvex::platform {

bool MachineLock::ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

int MachineLock::Acquire(unsigned timeoutMs) {
  if (!IsOpen()) return -1;
  // Try; when the lock is held elsewhere, or free while others wait for it, take a seat in the
  // room and wait there, trying only once no older waiter is left. A waiter that never comes
  // for its turn (stopped, say) holds the others up for a while only.
  constexpr uint64_t kPatienceMs = 1000;
  const uint64_t start = MonotonicMs();
  unsigned step = 1;
  bool seated = false;
  int got = 0;
  for (;;) {
    const uint64_t waited = MonotonicMs() - start;
    if (!seated || waited >= kPatienceMs || !OlderWaiter()) {
      got = TryAcquire();
      if (got < 0) break;
      if (got > 0) {
        // Taken at the first try while somebody waits: theirs first.
        if (seated || waited >= kPatienceMs || !OthersWaiting()) break;
        Release();
        got = 0;
      }
    }
    if (!seated) seated = EnterRoom();
    if (timeoutMs != Monitor::kForever && waited >= timeoutMs) break;
    // Seated waiters look often, so that a lock handed over does not lie idle.
    unsigned pause = seated ? 1 : step;
    if (timeoutMs != Monitor::kForever && waited + pause > timeoutMs) pause = static_cast<unsigned>(timeoutMs - waited);
    SleepMs(pause == 0 ? 1 : pause);
    if (step < 8) step *= 2;
  }
  if (seated) LeaveRoom();
  return got;
}

uint64_t MachineLock::ReadCounter() {
  uint8_t b[8] = {};
  if (!IsOpen() || !ReadCounterBytes(b)) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

void MachineLock::WriteCounter(uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  if (IsOpen()) WriteCounterBytes(b);
}

}  // namespace korvex::platform
