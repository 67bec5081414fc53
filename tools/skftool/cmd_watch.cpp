// skftool watch: prints the keys plugged in and removed, as the library reports them, until
// Ctrl-C (or a termination signal).
#include <atomic>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tools/skftool/commands.h"
#include "tools/skftool/json_writer.h"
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
  Options o;
  if (!o.Parse("watch", args, {}, {"--json"})) return 2;
  const bool json = o.Has("--json");
  platform::WatchStopSignals();
  Canceller canceller;
  platform::Thread thread;
  if (!thread.Start(&Canceller::Run, &canceller)) {
    Err("skftool watch: cannot start a thread");
    return 1;
  }
  const Session s("watch");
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
    // Under --json standard output holds only the events; the note goes to standard error.
    if (!canceller.primed.exchange(true)) (json ? Err : Out)("watching for keys (Ctrl-C stops)");
    if (platform::StopSignalled()) break;
    if (rv == SAR_NOT_EVENTERR) continue;  // a cancel of ours that came late
    const std::string kind = event == 1 ? "plugged" : event == 2 ? "removed" : "event " + std::to_string(event);
    if (json) {
      JsonWriter j;
      j.BeginObject()
          .Field("event", event == 1 || event == 2 ? kind : "other")
          .Field("code", event)
          .Field("serial", std::string(name, strnlen(name, sizeof name)));
      Out(j.EndObject().Text());
    } else {
      Out(kind + " " + name);
    }
  }
  canceller.finished.store(true);
  thread.Join();
  return status;
}

void HelpWatch() {
  Out("usage: skftool watch [--json]");
  Out("");
  Out("Prints \"plugged SERIAL\" and \"removed SERIAL\" as keys come and go, until Ctrl-C; with");
  Out("--json one object a line: {\"event\":\"plugged\"|\"removed\",\"code\":1|2,\"serial\":...}.");
}

}  // namespace korvex::skftool
