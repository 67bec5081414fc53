// The trace log's file choice, line format, roll-over and purge.
#include "trace/trace_log.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace korvex {

namespace {

uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

void ToBcd(int year, int month, int day, int hour, int minute, int second, uint8_t out[7]) {
  out[0] = Bcd(year / 100);
  out[1] = Bcd(year % 100);
  out[2] = Bcd(month);
  out[3] = Bcd(day);
  out[4] = Bcd(hour);
  out[5] = Bcd(minute);
  out[6] = Bcd(second);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

}  // namespace

CTraceLog::CTraceLog() { Setup(Options{}); }

CTraceLog::CTraceLog(const Options& options) { Setup(options); }

void CTraceLog::Setup(const Options& options) {
  if (options.folder.empty())
    folder_ = platform::HostExecutableDir() + "_Log";
  else
    folder_ = options.folder;
  if (!platform::PathExists(folder_)) (void)platform::CreateDir(folder_);
  threshold_ = kThreshold;
  sequence_ = 1;
  std::memset(lastPurge_, 0, sizeof lastPurge_);
  currentDate_.clear();
  sizeLimit_ = options.sizeLimit;
  clock_ = options.clock;
}

void CTraceLog::Reset(const Options& options) {
  CAutoLock guard(&lock_);
  Setup(options);
}

platform::LocalTime CTraceLog::Clock() const { return clock_ != nullptr ? clock_() : platform::Now(); }

std::string CTraceLog::FileNameFor(const platform::LocalTime& t) const {
  char name[64];
  std::snprintf(name, sizeof name, "_%04d%02d%02d_%04d.log", t.year, t.month, t.day, sequence_);
  return folder_ + platform::PathSeparator() + prefix_ + name;
}

void CTraceLog::PurgeOldFiles(int retentionDays) {
  if (retentionDays < 1) return;
  CAutoLock guard(&lock_);
  const platform::LocalTime now = Clock();
  uint8_t nowBcd[7];
  ToBcd(now.year, now.month, now.day, now.hour, now.minute, now.second, nowBcd);
  if (std::memcmp(lastPurge_, nowBcd, 4) >= 0) return;  // already ran today, or the clock went back
  std::memcpy(lastPurge_, nowBcd, 7);

  int cy, cm, cd;
  CivilFromDays(DaysFromCivil(now.year, static_cast<unsigned>(now.month), static_cast<unsigned>(now.day)) -
                    retentionDays,
                cy, cm, cd);
  uint8_t cutoff[7];
  ToBcd(cy, cm, cd, now.hour, now.minute, now.second, cutoff);

  for (const platform::DirEntry& e : platform::ListDir(folder_, prefix_, kPurgeEntryLimit)) {
    if (e.isDirectory) continue;
    uint8_t created[7];
    ToBcd(e.created.year, e.created.month, e.created.day, e.created.hour, e.created.minute,
          e.created.second, created);
    if (std::memcmp(created, cutoff, 7) < 0) (void)platform::RemoveFile(folder_ + platform::PathSeparator() + e.name);
  }
}

std::string CTraceLog::CurrentFileName() {
  bool openable = false;
  return ChooseFile(openable);
}

std::string CTraceLog::ChooseFile(bool& openable) {
  CAutoLock guard(&lock_);
  const platform::LocalTime now = Clock();
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", now.year, now.month, now.day);
  if (currentDate_ != date) {
    currentDate_ = date;
    sequence_ = 1;
  }
  std::string name = FileNameFor(now);
  const int64_t size = platform::ProbeFileSize(name);
  openable = size >= 0;
  if (size > sizeLimit_) {
    ++sequence_;
    name = FileNameFor(now);
  }
  return name;
}

void CTraceLog::WriteLine(int level, const char* tag, const char* text) {
  if (level > threshold_) return;
  try {
    PurgeOldFiles(kRetentionDays);
    CAutoLock guard(&lock_);
    bool openable = false;
    std::string file = ChooseFile(openable);
    // The size probe has just tried to open the file; when that failed the append would fail
    // too, so an unwritable folder costs one failed open per line.
    if (!openable) return;
    const platform::LocalTime t = Clock();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d %lu ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond, platform::CurrentThreadId());
    std::string line = stamp;
    line += tag != nullptr ? tag : "";
    line += " : ";
    line += text != nullptr ? text : "";
    line += '\n';
    (void)platform::AppendText(file, line);
  } catch (...) {
    // A trace line is never worth failing a call for.
  }
}

void CTraceLog::TraceText(int level, const char* tag, const char* text) { WriteLine(level, tag, text); }

void CTraceLog::TraceHex(int level, const char* tag, const void* bytes, size_t count) {
  if (level > threshold_) return;
  static const char kDigits[] = "0123456789ABCDEF";
  try {
    std::string hex(count * 2, '\0');
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; p != nullptr && i < count; ++i) {
      hex[2 * i] = kDigits[p[i] >> 4];
      hex[2 * i + 1] = kDigits[p[i] & 15];
    }
    if (p == nullptr) hex.clear();
    WriteLine(level, tag, hex.c_str());
  } catch (...) {
  }
}

void CTraceLog::TraceValue(int level, const char* tag, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  WriteLine(level, tag, text);
}

CTraceLog& ProcessTraceLog() {
  static CTraceLog log;
  return log;
}

void TraceText(int level, const char* tag, const char* text) { ProcessTraceLog().TraceText(level, tag, text); }

void TraceHex(int level, const char* tag, const void* bytes, size_t count) {
  ProcessTraceLog().TraceHex(level, tag, bytes, count);
}

void TraceValue(int level, const char* tag, uint32_t value) { ProcessTraceLog().TraceValue(level, tag, value); }

}  // namespace korvex
