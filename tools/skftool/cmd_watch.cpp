// skftool watch: prints the keys plugged in and removed, as the library reports them, until
// Ctrl-C (or a termination signal).
#include <atomic>
#include <string>

#include "platform/platform.h"
#include "tools/skftool/commands.h"
#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

namespace {

constexpr unsigned kCancelEveryMs = 50;

// A signal only sets a flag, and a signal handler may not call into the library; this thread
// turns the flag into cancels of the wait. Until the first wait has returned it also cancels,
// so that "watching" is printed only once the library is watching.
struct Canceller {
  std::atomic<bool> primed{false};
  std::atomic<bool> finished{false};

  static void Run(void* self) {
    auto* c = static_cast<Canceller*>(self);
    while (!c->finished.load()) {
      if (!c->primed.load() || platform::StopSignalled()) SKF_CancelWaitForDevEvent();
      platform::SleepMs(kCancelEveryMs);
    }
  }
};

}  // namespace

int RunWatch(const Args& args) {
  if (!args.empty()) {
    Err("skftool watch: takes no arguments");
    return 2;
  }
  platform::WatchStopSignals();
  Canceller canceller;
  platform::Thread thread;
  if (!thread.Start(&Canceller::Run, &canceller)) {
    Err("skftool watch: cannot start a thread");
    return 1;
  }
  const Session s("skftool watch");
  int status = 0;
  for (;;) {
    char name[64] = {};
    ULONG size = sizeof name;
    ULONG event = 0;
    const ULONG rv = SKF_WaitForDevEvent(name, &size, &event);
    if (rv != SAR_OK && rv != SAR_NOT_EVENTERR) {
      s.Check("SKF_WaitForDevEvent", rv);
      status = 1;
      break;
    }
    if (!canceller.primed.exchange(true)) Out("watching for keys (Ctrl-C stops)");
    if (platform::StopSignalled()) break;
    if (rv == SAR_NOT_EVENTERR) continue;  // a cancel of ours that came late
    Out(std::string(event == 1 ? "plugged " : event == 2 ? "removed " : "event " + std::to_string(event) + " ") +
        name);
  }
  canceller.finished.store(true);
  thread.Join();
  return status;
}

void HelpWatch() {
  Out("usage: skftool watch   (prints \"plugged SERIAL\" and \"removed SERIAL\" as keys come and go;");
  Out("       Ctrl-C stops)");
}

}  // namespace korvex::skftool
