// The trace log: daily files in a "_Log" folder beside the host program, one line per entry,
// rolled over at 100 MiB and purged after seven days. Tracing never fails a caller: every
// file-system failure is silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "trace/thread_lock.h"

namespace korvex {

class CTraceLog {
 public:
  static constexpr int kThreshold = 3;
  static constexpr int64_t kDefaultSizeLimit = 104857600;  // 100 MiB
  static constexpr int kRetentionDays = 7;
  static constexpr size_t kPurgeEntryLimit = 1000;

  struct Options {
    std::string folder;                     // empty: the host executable's folder + "_Log"
    int64_t sizeLimit = kDefaultSizeLimit;  // a day's file above this moves to the next number
    platform::LocalTime (*clock)() = nullptr;  // null: the system's local time
  };

  CTraceLog();
  explicit CTraceLog(const Options& options);
  virtual ~CTraceLog() = default;
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  void TraceText(int level, const char* tag, const char* text);
  void TraceHex(int level, const char* tag, const void* bytes, size_t count);
  void TraceValue(int level, const char* tag, uint32_t value);

  // Deletes day files created before the cutoff; runs at most once per calendar day.
  void PurgeOldFiles(int retentionDays);
  // The file the next line goes to (may step the sequence number once).
  std::string CurrentFileName();

  const std::string& Folder() const { return folder_; }
  // Replaces the options of a live log (tests point the process's log at a folder of theirs).
  void Reset(const Options& options);

 private:
  void Setup(const Options& options);
  void WriteLine(int level, const char* tag, const char* text);
  std::string ChooseFile(bool& openable);
  std::string FileNameFor(const platform::LocalTime& t) const;
  platform::LocalTime Clock() const;

  CThreadLock lock_;
  int threshold_ = kThreshold;
  std::string folder_;
  std::string prefix_ = "diroziREV";
  uint8_t lastPurge_[8] = {};
  int sequence_ = 1;
  std::string currentDate_;
  int64_t sizeLimit_ = kDefaultSizeLimit;
  platform::LocalTime (*clock_)() = nullptr;
};

// The process's trace log, constructed at library load before everything that traces.
CTraceLog& ProcessTraceLog();

// Trace entry points on the process's log.
void TraceText(int level, const char* tag, const char* text);
void TraceHex(int level, const char* tag, const void* bytes, size_t count);
void TraceValue(int level, const char* tag, uint32_t value);

}  // namespace korvex
