// The trace log's file choice, line format, roll-over and purge.
#include "trace/trace_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace korvex {

namespace {

// Packs the last two decimal digits of v, one to each half byte, so comparing bytes gives the same
// order as comparing numbers: 47 becomes 0x47.
uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// The most significant part comes first, so memcmp orders two stamps by time. The first four bytes
// are the date alone; 2024 fills the first two as 0x20 0x24.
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
  // January and February count as the end of the year before, which puts the leap day last and
  // keeps the month formula regular.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080, so the result is 584388 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, and so
// 1970-01-01.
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

// What each thread keeps: its formatted stamp parts, the line being built, and the lines of
// its unfinished call: written together when the call returns, or dropped in kErrors mode when
// it succeeds. Only lines as the file gets them are kept (masking is done before a line is
// built), so nothing here needs wiping.
struct ThreadState {
  ~ThreadState();
  int stampDay = -1;
  char date[12] = {};  // "yyyy-mm-dd "
  unsigned long threadId = 0;
  char thread[24] = {};  // "<id> "
  size_t threadLength = 0;
  std::string line;
  const CTraceLog* owner = nullptr;  // the log whose call is in progress on this thread
  int depth = 0;
  bool keep = false;     // the lines are to be written (kCalls, or a call inside failed)
  bool started = false;  // startMs is set: at the call's first line, whose clock reading it takes
  uint64_t startMs = 0;
  int lastDay = 0;  // of the call's latest line: where its lines are written
  uint64_t lastMono = 0;
  std::string held;
};
// One state per thread, shared by every CTraceLog the thread uses; being thread-local it needs no
// lock, and `owner` tells which log the held lines belong to.
thread_local ThreadState t_state;

// The process's log, for a thread that ends inside one of its calls.
std::atomic<CTraceLog*> g_processLog{nullptr};

ThreadState::~ThreadState() {
  CTraceLog* log = g_processLog.load(std::memory_order_acquire);
  if (owner == log && log != nullptr && depth > 0) {
    try {
      log->FlushCall();
    } catch (...) {
    }
  }
}

// A forked child carries a copy of the forking thread's unwritten lines, which its parent
// writes itself: the child drops them and keeps only what it adds.
void DropForkedLines() { t_state.held.clear(); }

// Dates become numbers that sort in calendar order: 5 March 2024 is 20240305.
int DayOf(const platform::LocalTime& t) { return t.year * 10000 + t.month * 100 + t.day; }

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// KORVEX_DEBUG set to anything but nothing or 0, as OPENSC_DEBUG and P11_KIT_DEBUG are read.
bool DebugAsked() {
  std::string value;
  return platform::GetEnv("KORVEX_DEBUG", value) && !value.empty() && value != "0";
}

}  // namespace

CTraceLog::CTraceLog() {
  static const bool forkHook = (platform::OnForkChild(&DropForkedLines), true);
  (void)forkHook;
  Options defaults;
  Setup(defaults);
  pending_ = true;
  debug_.store(kDebugUnknown);
}

CTraceLog::CTraceLog(const Options& options) {
  static const bool forkHook = (platform::OnForkChild(&DropForkedLines), true);
  (void)forkHook;
  Setup(options);
  if (!platform::PathExists(folder_)) (void)platform::CreateDir(folder_);
}

CTraceLog::~CTraceLog() {
  try {
    // A program that exits inside a call on this thread still gets the call's lines.
    if (t_state.owner == this) {
      FlushCall();
      t_state.owner = nullptr;
      t_state.depth = 0;
    }
    CTraceLog* self = this;
    g_processLog.compare_exchange_strong(self, nullptr);
    // Lines of a process that never configured its log go where the defaults say.
    if (pending_) Configure(static_cast<TraceMode>(mode_.load()), std::string());
  } catch (...) {
  }
}

void CTraceLog::Setup(const Options& options) {
  folder_ = options.folder.empty() ? platform::HostExecutableDir() + "_Log" : options.folder;
  userTag_ = platform::UserFileTag();
  threshold_ = kThreshold;
  mode_.store(static_cast<int>(options.mode));
  sequence_ = 1;
  fileDay_ = 0;
  ownName_ = false;
  file_.reset();
  written_ = 0;
  stale_ = false;
  nextCheckMs_ = 0;
  retryAtMs_ = 0;
  std::memset(lastPurge_, 0, sizeof lastPurge_);
  lastPurgeDay_ = 0;
  pending_ = false;
  held_.clear();
  debug_.store(options.toStderr ? kDebugOn : kDebugOff);
  early_.clear();
  sizeLimit_ = options.sizeLimit;
  totalLimit_ = options.totalLimit;
  others_ = 0;
  brokenLine_ = false;
  clock_ = options.clock;
  monotonic_ = options.monotonic;
  onWrite_ = options.onWrite;
}

void CTraceLog::Reset(const Options& options) {
  CAutoLock guard(&lock_);
  Setup(options);  // lines held for an earlier destination are dropped
  if (!platform::PathExists(folder_)) (void)platform::CreateDir(folder_);
}

void CTraceLog::Configure(TraceMode mode, const std::string& folder, int64_t totalLimit) {
  std::string held;
  {
    CAutoLock guard(&lock_);
    mode_.store(static_cast<int>(mode));
    totalLimit_ = totalLimit;
    folder_ = folder.empty() ? platform::HostExecutableDir() + "_Log" : folder;
    file_.reset();
    fileDay_ = 0;
    ownName_ = false;
    stale_ = false;
    retryAtMs_ = 0;
    if (mode != TraceMode::kOff && !platform::PathExists(folder_)) (void)platform::CreateDir(folder_);
    if (pending_) {
      pending_ = false;
      held.swap(held_);
    }
  }
  SettleDebug(false);
  if (!held.empty() && mode != TraceMode::kOff) Emit(held, DayOf(Clock()), Monotonic());
}

// Reads KORVEX_DEBUG while it is not known yet: turns standard error on when it is set (and
// gives it the lines kept until now), and with `final` settles it either way.
void CTraceLog::SettleDebug(bool final) {
  if (debug_.load(std::memory_order_acquire) != kDebugUnknown) return;
  const bool on = DebugAsked();
  if (!on && !final) return;
  std::string early;
  {
    CAutoLock guard(&lock_);
    if (debug_.load() != kDebugUnknown) return;
    debug_.store(on ? kDebugOn : kDebugOff);
    early.swap(early_);
  }
  if (on && !early.empty()) platform::WriteStderr(early);
}

void CTraceLog::KeepEarly(const std::string& line) {
  {
    CAutoLock guard(&lock_);
    if (debug_.load() == kDebugUnknown) {
      if (early_.size() + line.size() <= kEarlyLimit) early_ += line;
      return;
    }
  }
  if (ToStderr()) platform::WriteStderr(line);  // settled meanwhile
}

std::string CTraceLog::Folder() {
  CAutoLock guard(&lock_);
  return folder_;
}

platform::LocalTime CTraceLog::Clock() const { return clock_ != nullptr ? clock_() : platform::Now(); }

bool CTraceLog::Writing() {
  const int debug = debug_.load(std::memory_order_relaxed);
  if (debug == kDebugUnknown) SettleDebug(true);
  if (ToStderr()) return true;
  if (!Enabled()) return false;
  const uint64_t retryAt = retryAtMs_.load(std::memory_order_relaxed);
  return retryAt == 0 || Monotonic() >= retryAt;
}

// Read for every line: the coarse clock is ample for the log's timers (100 ms and up).
uint64_t CTraceLog::Monotonic() const { return monotonic_ != nullptr ? monotonic_() : platform::CoarseMonotonicMs(); }

// Day 20240305 and sequence 2 give the prefix followed by "_20240305_0002.log"; with ownName the
// user tag stands before ".log".
std::string CTraceLog::FileNameFor(int day, int sequence, bool ownName) const {
  char name[64];
  std::snprintf(name, sizeof name, "_%08d_%04d", day, sequence);
  std::string path = folder_ + platform::PathSeparator() + prefix_ + name;
  if (ownName) path += "_" + userTag_;
  return path + ".log";
}

void CTraceLog::PurgeOldFiles(int retentionDays) {
  if (retentionDays < 1) return;
  CAutoLock guard(&lock_);
  const platform::LocalTime now = Clock();
  uint8_t nowBcd[7];
  ToBcd(now.year, now.month, now.day, now.hour, now.minute, now.second, nowBcd);
  if (std::memcmp(lastPurge_, nowBcd, 4) >= 0) return;  // already ran today, or the clock went back
  std::memcpy(lastPurge_, nowBcd, 7);
  lastPurgeDay_.store(DayOf(now), std::memory_order_release);

  int cy, cm, cd;
  CivilFromDays(
      DaysFromCivil(now.year, static_cast<unsigned>(now.month), static_cast<unsigned>(now.day)) - retentionDays, cy, cm,
      cd);
  uint8_t cutoff[7];
  ToBcd(cy, cm, cd, now.hour, now.minute, now.second, cutoff);

  // In a folder shared with other users only our own files go: never another user's, nor a
  // link or anything else someone put under a day file's name.
  if (!platform::FolderSafeForFiles(folder_)) return;
  for (const platform::DirEntry& e : platform::ListDir(folder_, prefix_, kPurgeEntryLimit)) {
    if (!e.isRegular || !e.ours) continue;
    uint8_t created[7];
    ToBcd(e.created.year, e.created.month, e.created.day, e.created.hour, e.created.minute, e.created.second, created);
    if (std::memcmp(created, cutoff, 7) < 0) (void)platform::RemoveFile(folder_ + platform::PathSeparator() + e.name);
  }
}

std::string CTraceLog::CurrentFileName() {
  CAutoLock guard(&lock_);
  const int day = DayOf(Clock());
  if (day != fileDay_) return FileNameFor(day, LatestSequence(day), false);
  const bool next = file_ != nullptr && !stale_ && written_ > FileLimit();
  return FileNameFor(day, sequence_ + (next ? 1 : 0), ownName_);
}

// Runs under the lock. Opens the file the next line belongs to: the day's first on a new day,
// the next number past the size limit, the same name again when ours went away. A failure
// makes every line up to the retry time cost nothing.
bool CTraceLog::Reopen(int day, uint64_t mono, bool next) {
  if (day != fileDay_) {
    fileDay_ = day;
    sequence_ = LatestSequence(day);
    ownName_ = false;
  } else if (file_ != nullptr && !stale_ && (next || written_ > FileLimit())) {
    ++sequence_;
  }
  file_.reset();  // a writer still holding it finishes its line first
  auto f = std::make_shared<OpenFile>();
  bool madeFolder = false;
  for (int tries = 0; tries < 10000; ++tries) {
    f->path = FileNameFor(day, sequence_, ownName_);
    const platform::AppendFile::OpenResult r = f->file.Open(f->path);
    // A folder that another user could swap files in gets no file at all, not even one of our
    // own name; nor could a line saying so go anywhere. Tracing waits for the retry time.
    if (r == platform::AppendFile::OpenResult::kFolderRefused) break;
    if (r == platform::AppendFile::OpenResult::kNotOurs) {
      if (ownName_ || userTag_.empty()) break;
      ownName_ = true;  // another user's file of the day: ours gets our own name
      continue;
    }
    if (r == platform::AppendFile::OpenResult::kFailed) {
      if (madeFolder || platform::PathExists(folder_)) break;
      madeFolder = true;
      (void)platform::CreateDir(folder_);
      continue;
    }
    if (f->file.Opened().size > FileLimit()) {
      ++sequence_;  // another process filled it
      continue;
    }
    written_ = f->file.Opened().size;
    stale_ = false;
    nextCheckMs_ = mono + kIdentityCheckMs;
    retryAtMs_ = 0;
    brokenLine_ = false;
    file_ = std::move(f);
    // The one listing per file opened: what the folder's other trace files hold.
    if (totalLimit_ > 0) CountOthers(TraceFiles());
    return true;
  }
  retryAtMs_ = mono + kRetryMs;
  if (retryAtMs_ == 0) retryAtMs_ = 1;
  return false;
}

// Where a process joins the day's files: at the latest number there is, so that a file the
// bound removed (an early number) is not made again and then removed first.
int CTraceLog::LatestSequence(int day) const {
  char head[32];
  std::snprintf(head, sizeof head, "_%08d_", day);
  const std::string prefix = prefix_ + head;
  int latest = 1;
  for (const platform::DirEntry& e : platform::ListDir(folder_, prefix, kPurgeEntryLimit)) {
    if (!e.isRegular || e.name.size() < prefix.size() + 4) continue;
    int n = 0;
    size_t i = prefix.size();
    for (; i < prefix.size() + 4 && e.name[i] >= '0' && e.name[i] <= '9'; ++i) n = n * 10 + (e.name[i] - '0');
    if (i == prefix.size() + 4 && n > latest) latest = n;
  }
  return latest;
}

// With a bound on the folder, a file stops at a quarter of it, so that reaching the bound
// removes an old file rather than the one being written.
int64_t CTraceLog::FileLimit() const {
  if (totalLimit_ <= 0) return sizeLimit_;
  return std::min(sizeLimit_, std::max<int64_t>(totalLimit_ / 4, 1));
}

// This user's trace files in the folder, oldest first (the names sort by day and number).
std::vector<platform::DirEntry> CTraceLog::TraceFiles() const {
  std::vector<platform::DirEntry> files;
  for (platform::DirEntry& e : platform::ListDir(folder_, prefix_, kPurgeEntryLimit)) {
    const bool log = e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".log") == 0;
    if (e.isRegular && e.ours && log) files.push_back(std::move(e));
  }
  std::sort(files.begin(), files.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return files;
}

// Runs under the lock.
void CTraceLog::CountOthers(const std::vector<platform::DirEntry>& files) {
  others_ = 0;
  for (const platform::DirEntry& e : files)
    if (file_ == nullptr || !e.identity.SameFile(file_->file.Opened())) others_ += e.identity.size;
}

// Runs under the lock. Whether `size` more bytes keep the folder within the bound; when they
// would not, the oldest files are removed, and when only the open file is left it is rolled
// over and goes too. A folder that another user could swap files in loses nothing.
bool CTraceLog::MakeRoom(int64_t size, int day, uint64_t mono) {
  if (totalLimit_ <= 0 || others_ + written_ + size <= totalLimit_) return true;
  if (size > totalLimit_ || !platform::FolderSafeForFiles(folder_)) return false;
  for (int round = 0; round < 2; ++round) {
    const std::vector<platform::DirEntry> files = TraceFiles();
    CountOthers(files);  // other processes' lines count too
    for (const platform::DirEntry& e : files) {
      if (others_ + written_ + size <= totalLimit_) return true;
      if (file_ != nullptr && e.identity.SameFile(file_->file.Opened())) continue;
      if (platform::RemoveFile(folder_ + platform::PathSeparator() + e.name)) others_ -= e.identity.size;
    }
    if (others_ + written_ + size <= totalLimit_) return true;
    if (round == 1 || file_ == nullptr || written_ == 0 || !Reopen(day, mono, true)) break;
  }
  return others_ + written_ + size <= totalLimit_;
}

// A write that did not all go (a full disk): only what went is counted, a cut line is ended by
// the next write, nothing is tried until the retry time, and a file made for this write that
// got nothing is removed again.
void CTraceLog::WriteFailed(const std::shared_ptr<OpenFile>& f, size_t size, size_t wrote, uint64_t mono) {
  CAutoLock guard(&lock_);
  if (file_ != f) return;
  written_ -= static_cast<int64_t>(size - wrote);
  if (wrote > 0) brokenLine_ = true;
  retryAtMs_ = mono + kRetryMs;
  if (retryAtMs_ == 0) retryAtMs_ = 1;
  platform::FileIdentity now;
  if (written_ == 0 && f->file.Opened().size == 0 && platform::PathIdentity(f->path, now) &&
      now.SameFile(f->file.Opened()) && now.size == 0) {
    (void)platform::RemoveFile(f->path);
    file_.reset();
  }
}

// At most once a second, by whichever thread comes first: is the open file still the one its
// name gives (not removed, not replaced), and how big has it grown with other processes' lines?
void CTraceLog::CheckIdentity(uint64_t mono) {
  uint64_t due = nextCheckMs_.load(std::memory_order_relaxed);
  // The exchange lets one thread claim the check and move the due time on; threads that lose it
  // return at once.
  if (mono < due || !nextCheckMs_.compare_exchange_strong(due, mono + kIdentityCheckMs)) return;
  std::shared_ptr<OpenFile> f;
  {
    CAutoLock guard(&lock_);
    f = file_;
  }
  if (f == nullptr) return;
  platform::FileIdentity now;
  // The file system is asked outside the lock, so a slow answer does not hold up other writers.
  const bool there = platform::PathIdentity(f->path, now);
  CAutoLock guard(&lock_);
  // The file was switched meanwhile, so the answer concerns one no longer in use.
  if (file_ != f) return;
  if (!there || !now.SameFile(f->file.Opened()))
    stale_ = true;
  else if (now.size > written_)
    written_ = now.size;
}

void CTraceLog::Emit(const std::string& data, int day, uint64_t mono) {
  const uint64_t retryAt = retryAtMs_.load(std::memory_order_relaxed);
  if (retryAt != 0 && mono < retryAt) return;
  if (mono >= nextCheckMs_.load(std::memory_order_relaxed)) CheckIdentity(mono);
  std::shared_ptr<OpenFile> f;
  bool lead = false;
  {
    CAutoLock guard(&lock_);
    if (pending_) {
      if (held_.size() + data.size() <= kHeldCallLimit) {
        held_ += data;
        return;
      }
      // Nobody configured the log in time: the defaults hold from here on.
      pending_ = false;
      held_ += data;
      std::string all;
      all.swap(held_);
      if (Reopen(day, mono)) {
        written_ += static_cast<int64_t>(all.size());
        if (onWrite_ != nullptr) onWrite_(all.size());
        (void)file_->file.Write(all.data(), all.size());
      }
      return;
    }
    if (file_ == nullptr || day != fileDay_ || stale_ || written_ > FileLimit()) {
      if (!Reopen(day, mono)) return;
    }
    lead = brokenLine_;
    const int64_t size = static_cast<int64_t>(data.size()) + (lead ? 1 : 0);
    if (!MakeRoom(size, day, mono) || file_ == nullptr) return;
    f = file_;
    written_ += size;
  }
  if (onWrite_ != nullptr) onWrite_(data.size());
  size_t wrote = 0;
  bool whole = false;
  if (lead) {
    const std::string ended = "\n" + data;
    whole = f->file.Write(ended.data(), ended.size(), &wrote);
    if (!whole) {
      WriteFailed(f, ended.size(), wrote, mono);
    } else {
      CAutoLock guard(&lock_);
      if (file_ == f) brokenLine_ = false;
    }
    return;
  }
  whole = f->file.Write(data.data(), data.size(), &wrote);
  if (!whole) WriteFailed(f, data.size(), wrote, mono);
}

void CTraceLog::EmitCall(std::string& lines) {
  if (lines.empty()) return;
  // The clocks as the latest line read them: a call writes to the day file of its lines.
  const ThreadState& t = t_state;
  if (Enabled()) {
    if (t.lastDay != 0)
      Emit(lines, t.lastDay, t.lastMono);
    else
      Emit(lines, DayOf(Clock()), Monotonic());
  }
  lines.clear();
  // One call with much data keeps no large buffer for the rest of the thread's life.
  if (lines.capacity() > 2 * kCallFlushBytes) std::string().swap(lines);
}

void CTraceLog::WriteLine(int level, const char* tag, size_t tagLength, const char* text, size_t textLength) {
  if (level > threshold_) return;
  const int debug = debug_.load(std::memory_order_relaxed);
  const bool toFile = Enabled();
  if (!toFile && debug == kDebugOff) return;
  try {
    // While an unusable folder waits for its retry time a line costs one clock reading.
    const uint64_t mono = Monotonic();
    const uint64_t retryAt = retryAtMs_.load(std::memory_order_relaxed);
    const bool fileWaits = retryAt != 0 && mono < retryAt && !(t_state.owner == this && t_state.depth > 0);
    if (fileWaits && debug == kDebugOff) return;
    const platform::LocalTime now = Clock();
    const int day = DayOf(now);
    if (toFile && day > lastPurgeDay_.load(std::memory_order_acquire)) PurgeOldFiles(kRetentionDays);

    ThreadState& t = t_state;
    if (t.stampDay != day) {
      std::snprintf(t.date, sizeof t.date, "%04d-%02d-%02d ", now.year, now.month, now.day);
      t.stampDay = day;
    }
    const unsigned long tid = platform::CurrentThreadId();
    if (tid != t.threadId || t.threadLength == 0) {
      const int n = std::snprintf(t.thread, sizeof t.thread, "%lu ", tid);
      t.threadLength = n > 0 ? static_cast<size_t>(n) : 0;
      t.threadId = tid;
    }
    char time[13];  // "hh:mm:ss.mmm "
    Put2(time, now.hour);
    time[2] = ':';
    Put2(time + 3, now.minute);
    time[5] = ':';
    Put2(time + 6, now.second);
    time[8] = '.';
    time[9] = static_cast<char>('0' + (now.millisecond / 100) % 10);
    Put2(time + 10, now.millisecond % 100);
    time[12] = ' ';

    std::string& line = t.line;
    line.clear();
    line.reserve(11 + 13 + t.threadLength + tagLength + 3 + textLength + 1);
    line.append(t.date, 11).append(time, 13).append(t.thread, t.threadLength);
    line.append(tag, tagLength).append(" : ", 3).append(text, textLength).push_back('\n');

    // Standard error gets every line at once, whatever the file keeps back or leaves out.
    if (debug == kDebugOn)
      platform::WriteStderr(line);
    else if (debug == kDebugUnknown)
      KeepEarly(line);
    if (!toFile || fileWaits) return;
    if (t.owner == this && t.depth > 0) {
      if (!t.started) {
        t.started = true;
        t.startMs = mono;
      }
      t.lastDay = day;
      t.lastMono = mono;
      if (!t.keep) {
        if (t.held.size() + line.size() <= kHeldCallLimit) t.held += line;
        return;
      }
      t.held += line;
      // A long call or one with much data writes as it goes, so what it has done so far shows.
      if (t.held.size() >= kCallFlushBytes || mono - t.startMs >= kCallFlushMs) {
        Emit(t.held, day, mono);
        t.held.clear();
      }
      return;
    }
    Emit(line, day, mono);
  } catch (...) {
    // A trace line is never worth failing a call for.
  }
}

void CTraceLog::BeginCall() {
  ThreadState& t = t_state;
  if (t.owner == this && t.depth > 0) {
    ++t.depth;
    return;
  }
  const int mode = mode_.load(std::memory_order_relaxed);
  if (t.depth > 0 || mode == static_cast<int>(TraceMode::kOff)) return;
  t.owner = this;
  t.depth = 1;
  t.keep = mode == static_cast<int>(TraceMode::kCalls);
  t.started = false;
  t.lastDay = 0;
  t.held.clear();
}

void CTraceLog::EndCall(uint32_t result) {
  ThreadState& t = t_state;
  if (t.owner != this || t.depth == 0) return;
  // A failure keeps its call's lines and those of the calls around it, whole.
  if (result != 0) t.keep = true;
  if (--t.depth > 0) return;
  try {
    if (t.keep) EmitCall(t.held);
  } catch (...) {
  }
  t.owner = nullptr;
  t.keep = false;
  t.held.clear();
  if (t.held.capacity() > 2 * kCallFlushBytes) std::string().swap(t.held);
}

void CTraceLog::FlushCall() {
  ThreadState& t = t_state;
  if (t.owner != this || t.depth == 0 || !t.keep) return;
  try {
    EmitCall(t.held);
  } catch (...) {
  }
}

void CTraceLog::TraceText(int level, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  WriteLine(level, tag, std::strlen(tag), text, std::strlen(text));
}

void CTraceLog::TraceHex(int level, const char* tag, const void* bytes, size_t count) {
  if (level > threshold_) return;
  if (debug_.load(std::memory_order_relaxed) == kDebugOff) {
    if (!Enabled()) return;
    const uint64_t retryAt = retryAtMs_.load(std::memory_order_relaxed);
    if (retryAt != 0 && Monotonic() < retryAt && !(t_state.owner == this && t_state.depth > 0)) return;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  try {
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string hex(p != nullptr ? count * 2 : 0, '\0');
    for (size_t i = 0; p != nullptr && i < count; ++i) {
      hex[2 * i] = kDigits[p[i] >> 4];
      hex[2 * i + 1] = kDigits[p[i] & 15];
    }
    if (tag == nullptr) tag = "";
    WriteLine(level, tag, std::strlen(tag), hex.data(), hex.size());
  } catch (...) {
  }
}

void CTraceLog::TraceValue(int level, const char* tag, uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char text[9];
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 15];
  text[8] = 0;
  WriteLine(level, tag != nullptr ? tag : "", tag != nullptr ? std::strlen(tag) : 0, text, 8);
}

void CTraceLog::TraceLength(int level, const char* tag, size_t count) {
  char text[48];
  std::snprintf(text, sizeof text, "%lu bytes, not shown", static_cast<unsigned long>(count));
  TraceText(level, tag, text);
}

CTraceLog& ProcessTraceLog() {
  static CTraceLog& log = *[] {
    static CTraceLog made;
    g_processLog.store(&made, std::memory_order_release);
    return &made;
  }();
  return log;
}

void TraceFlushCall() { ProcessTraceLog().FlushCall(); }

void TraceText(int level, const char* tag, const char* text) { ProcessTraceLog().TraceText(level, tag, text); }

void TraceHex(int level, const char* tag, const void* bytes, size_t count) {
  ProcessTraceLog().TraceHex(level, tag, bytes, count);
}

void TraceValue(int level, const char* tag, uint32_t value) { ProcessTraceLog().TraceValue(level, tag, value); }

void TraceLength(int level, const char* tag, size_t count) { ProcessTraceLog().TraceLength(level, tag, count); }

}  // namespace korvex
