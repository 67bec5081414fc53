// The trace log: daily files in a "_Log" folder beside the host program (or a folder the
// settings name), one line per entry, rolled over at 100 MiB and purged after seven days. The
// library's files in the folder total at most a bound (trace_max_mb, 1 GiB unless set; 0: none):
// the bytes are counted as they are written, the folder is listed only when a file is opened
// and when the bound is reached, and then the oldest files go first (the open file rolled over
// early when nothing else is left to remove). With the bound, no file grows past a quarter of it.
// A write that fails (a full disk) leaves at most the one line it cut short; nothing more is
// tried until the retry time, an empty file made for it is removed again, and the next line
// after a cut one starts on a line of its own.
// The day's file stays open and each exported call's lines go to it with one append when the
// call returns, so calls of several threads and processes stay whole and a call costs one
// system write; no lock is held while they are written. A call that waits (for a device event,
// for a key another caller holds) writes what it has before it waits, and one open longer than
// kCallFlushMs writes each further line at once, so a hung call shows its entry line; a process
// that crashes mid-call loses only that call's unwritten lines. Tracing never
// fails a caller: every file-system failure is silent, and a folder that cannot be written is
// tried again only every few seconds.
//
// KORVEX_DEBUG=1 in the environment also sends every line, as masked as in the file, to standard
// error, whatever the trace mode: the one case where the library writes there. It is read when
// the settings are applied and again at the first exported call (a program such as skftool may
// set it for itself once loaded); lines written before that are kept in a bounded buffer until
// then. Standard error gets each line as it is made, not per call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "trace/thread_lock.h"

namespace korvex {

// What is traced: every line, only the calls that failed (with their entry and exit lines),
// or nothing.
enum class TraceMode : int { kCalls, kErrors, kOff };

class CTraceLog {
 public:
  static constexpr int kThreshold = 3;
  static constexpr int64_t kDefaultSizeLimit = 104857600;          // 100 MiB
  static constexpr int64_t kDefaultTotalLimit = 1024LL * 1048576;  // 1 GiB
  static constexpr int kRetentionDays = 7;
  static constexpr size_t kPurgeEntryLimit = 1000;
  static constexpr uint64_t kRetryMs = 5000;            // after a failed open
  static constexpr uint64_t kIdentityCheckMs = 1000;    // is the open file still the one named?
  static constexpr size_t kHeldCallLimit = 1 << 20;     // lines of one unfinished call kept back
  static constexpr size_t kEarlyLimit = 64 * 1024;      // lines kept until KORVEX_DEBUG is known
  static constexpr size_t kCallFlushBytes = 64 * 1024;  // a call's lines past this go out at once
  static constexpr uint64_t kCallFlushMs = 100;         // and so do those of a call open this long

  struct Options {
    std::string folder;                        // empty: the host executable's folder + "_Log"
    int64_t sizeLimit = kDefaultSizeLimit;     // a day's file above this moves to the next number
    int64_t totalLimit = kDefaultTotalLimit;   // the folder's trace files of this user at most; 0: no bound
    platform::LocalTime (*clock)() = nullptr;  // null: the system's local time
    uint64_t (*monotonic)() = nullptr;         // null: the system's monotonic milliseconds
    TraceMode mode = TraceMode::kCalls;
    bool toStderr = false;                    // every line also goes to standard error (what KORVEX_DEBUG asks)
    void (*onWrite)(size_t bytes) = nullptr;  // told of every write to the file (for tests)
  };

  // The process's log: lines are held in memory until Configure says where they go (the
  // settings are read after the log is built, and their own diagnostics are traced).
  CTraceLog();
  explicit CTraceLog(const Options& options);
  virtual ~CTraceLog();
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  void TraceText(int level, const char* tag, const char* text);
  void TraceHex(int level, const char* tag, const void* bytes, size_t count);
  void TraceValue(int level, const char* tag, uint32_t value);
  // Bytes that must not be seen (secrets, a caller's private data), by their count alone:
  // "<count> bytes, not shown".
  void TraceLength(int level, const char* tag, size_t count);

  // An exported call's lines lie between these two, and calls made inside it belong to it: they
  // are kept and written together when the outermost call ends. In kErrors mode they are
  // written only when a result is not 0; a failure inside a call also shows the calls around
  // it, whole.
  void BeginCall();
  void EndCall(uint32_t result);
  // Writes the lines this thread's call has made so far, before the call waits for something
  // that may take long. Nothing to do outside a call, or while kErrors has not yet decided.
  void FlushCall();
  bool Enabled() const { return mode_.load(std::memory_order_relaxed) != static_cast<int>(TraceMode::kOff); }
  // Whether a line written now could go anywhere: to standard error when asked, else to a file,
  // which it cannot while the trace is off or an unusable folder waits for its retry time
  // (callers then skip building their lines). Called on every export, so its first call also
  // settles KORVEX_DEBUG for the process's log.
  bool Writing();
  bool ToStderr() const { return debug_.load(std::memory_order_relaxed) == kDebugOn; }

  // Deletes day files created before the cutoff; runs at most once per calendar day. Only this
  // user's own regular files go, and nothing in a folder that fails FolderSafeForFiles.
  void PurgeOldFiles(int retentionDays);
  // The file the next line goes to.
  std::string CurrentFileName();

  std::string Folder();
  // Where lines go and which: the settings' choice, applied once they are loaded. Lines held
  // back until now are written first. `totalLimit`: bytes the folder's trace files may total.
  void Configure(TraceMode mode, const std::string& folder, int64_t totalLimit = kDefaultTotalLimit);
  // Replaces the options of a live log (tests point the process's log at a folder of theirs).
  void Reset(const Options& options);

 private:
  struct OpenFile {
    platform::AppendFile file;
    std::string path;
  };

  void Setup(const Options& options);
  void WriteLine(int level, const char* tag, size_t tagLength, const char* text, size_t textLength);
  void Emit(const std::string& data, int day, uint64_t mono);
  bool Reopen(int day, uint64_t mono, bool next = false);
  int64_t FileLimit() const;
  int LatestSequence(int day) const;
  std::vector<platform::DirEntry> TraceFiles() const;
  void CountOthers(const std::vector<platform::DirEntry>& files);
  bool MakeRoom(int64_t size, int day, uint64_t mono);
  void WriteFailed(const std::shared_ptr<OpenFile>& f, size_t size, size_t wrote, uint64_t mono);
  void CheckIdentity(uint64_t mono);
  void ReleaseHeld();
  void SettleDebug(bool final);
  void KeepEarly(const std::string& line);
  void EmitCall(std::string& lines);
  std::string FileNameFor(int day, int sequence, bool ownName) const;
  platform::LocalTime Clock() const;
  uint64_t Monotonic() const;

  CThreadLock lock_;  // folder, file choice, reopen and purge; never held across a line's write
  int threshold_ = kThreshold;
  std::atomic<int> mode_{static_cast<int>(TraceMode::kCalls)};
  // KORVEX_DEBUG: not read yet (the process's log until its first call), off, or on.
  static constexpr int kDebugUnknown = 0, kDebugOff = 1, kDebugOn = 2;
  std::atomic<int> debug_{kDebugOff};
  std::string early_;  // lines written while debug_ is unknown, for standard error if it turns on
  std::string folder_;
  std::string prefix_ = "diroziREV";
  std::string userTag_;
  uint8_t lastPurge_[8] = {};
  std::atomic<int> lastPurgeDay_{0};  // yyyymmdd of lastPurge_, read without the lock
  int sequence_ = 1;
  int fileDay_ = 0;       // yyyymmdd the open file (and sequence_) belong to
  bool ownName_ = false;  // the day's plain name is another user's: ours carries our tag
  std::shared_ptr<OpenFile> file_;
  std::atomic<int64_t> written_{0};  // the open file's size as far as we know
  std::atomic<bool> stale_{false};   // removed or replaced under us
  std::atomic<uint64_t> nextCheckMs_{0};
  std::atomic<uint64_t> retryAtMs_{0};  // no open before this after a failure
  bool pending_ = false;                // not configured yet: lines are held
  std::string held_;
  int64_t sizeLimit_ = kDefaultSizeLimit;
  int64_t totalLimit_ = kDefaultTotalLimit;
  int64_t others_ = 0;       // bytes of the folder's other trace files of ours, as last listed
  bool brokenLine_ = false;  // the last write cut a line short: the next starts a new one
  platform::LocalTime (*clock_)() = nullptr;
  uint64_t (*monotonic_)() = nullptr;
  void (*onWrite_)(size_t) = nullptr;
};

// The process's trace log, constructed at library load before everything that traces.
CTraceLog& ProcessTraceLog();

// Trace entry points on the process's log.
void TraceText(int level, const char* tag, const char* text);
void TraceHex(int level, const char* tag, const void* bytes, size_t count);
void TraceValue(int level, const char* tag, uint32_t value);
void TraceLength(int level, const char* tag, size_t count);
// Before a wait that may be long: the calling thread's call writes the lines it has.
void TraceFlushCall();

// Marks one exported call on the process's log for its whole scope; End gives the result.
class CTraceCall {
 public:
  CTraceCall() { ProcessTraceLog().BeginCall(); }
  ~CTraceCall() {
    if (!ended_) ProcessTraceLog().EndCall(0);
  }
  CTraceCall(const CTraceCall&) = delete;
  CTraceCall& operator=(const CTraceCall&) = delete;
  void End(uint32_t result) {
    ended_ = true;
    ProcessTraceLog().EndCall(result);
  }

 private:
  bool ended_ = false;
};

}  // namespace korvex
