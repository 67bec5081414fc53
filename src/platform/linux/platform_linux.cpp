// Linux backend of the platform seam: POSIX time, threads, files and console.
#include "platform/platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace korvex::platform {

// Gives the library its clock, locks, threads, paths, trace file and folder listing on POSIX
// calls. The lock and monitor objects are built by placement new inside raw storage that their
// class holds, so the size checks, constructor and destructor belong together. A thread's state
// lives on the heap from Start to Join. Files are judged by what the open descriptor shows, and
// the identity recorded at opening uses the same fields as the lookup by path.
LocalTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The local-time conversion takes the runtime's time-zone lock; zone offsets change only on
  // whole minutes, so each thread converts once a minute and counts seconds from there.
  thread_local time_t minuteStart = -1;
  thread_local struct tm minuteTm {};
  const time_t secs = ts.tv_sec;
  // The cached conversion serves until its minute ends. Converted at second 45, it holds for 14
  // more seconds; at 15 the difference reaches 60 - 45 and the time is converted anew. A clock set
  // back before the cached second also forces a conversion.
  if (minuteStart < 0 || secs < minuteStart || secs - minuteStart >= 60 - minuteTm.tm_sec) {
    localtime_r(&secs, &minuteTm);
    minuteStart = secs;
  }
  struct tm tm = minuteTm;
  // Stays below 60, because the test above has already replaced a conversion that would run past
  // its minute.
  tm.tm_sec += static_cast<int>(secs - minuteStart);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

namespace {
// The id is asked of the system once per thread; a forked child's thread is a new one.
thread_local unsigned long t_threadId = 0;
// Runs in the child after a fork. The child's thread inherits a copy of the parent's thread-local
// value, and without this reset it would report the parent's id.
void ForgetThreadId() { t_threadId = 0; }
const int g_forkHook = pthread_atfork(nullptr, nullptr, &ForgetThreadId);
}  // namespace

void OnForkChild(void (*handler)()) { (void)pthread_atfork(nullptr, nullptr, handler); }

unsigned long CurrentThreadId() {
  (void)g_forkHook;
  // Zero can mean "not asked yet" because the kernel gives no thread the id 0.
  if (t_threadId == 0) t_threadId = static_cast<unsigned long>(syscall(SYS_gettid));
  return t_threadId;
}

// The constructor builds the mutex inside storage_, so a larger pthread_mutex_t must stop the
// build rather than overwrite what follows.
static_assert(sizeof(pthread_mutex_t) <= 64, "lock storage too small");

RecursiveLock::RecursiveLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The owning thread may lock again without deadlock, and must unlock as many times as it locked.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage_) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void RecursiveLock::Lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void RecursiveLock::Unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

namespace {
struct MonitorParts {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
}  // namespace
static_assert(sizeof(MonitorParts) <= 160, "monitor storage too small");

Monitor::Monitor() {
  auto* m = new (storage_) MonitorParts;
  // Held briefly, so a thread that finds it taken spins a little before it sleeps: a woken
  // waiter that would sleep again at once on the lock costs a second wake-up.
  pthread_mutexattr_t mattr;
  pthread_mutexattr_init(&mattr);
  pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m->mutex, &mattr);
  pthread_mutexattr_destroy(&mattr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m->cond, &attr);
  pthread_condattr_destroy(&attr);
}

Monitor::~Monitor() {
  auto* m = reinterpret_cast<MonitorParts*>(storage_);
  pthread_cond_destroy(&m->cond);
  pthread_mutex_destroy(&m->mutex);
}

void Monitor::Lock() { pthread_mutex_lock(&reinterpret_cast<MonitorParts*>(storage_)->mutex); }

void Monitor::Unlock() { pthread_mutex_unlock(&reinterpret_cast<MonitorParts*>(storage_)->mutex); }

// The caller must hold the lock; it is given up while waiting and held again on return. False
// means the time ran out or the wait failed. True can also come from a spurious wake-up, so
// callers have to test their condition again.
bool Monitor::Wait(unsigned milliseconds) {
  auto* m = reinterpret_cast<MonitorParts*>(storage_);
  if (milliseconds == kForever) return pthread_cond_wait(&m->cond, &m->mutex) == 0;
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += milliseconds / 1000;
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // The nanoseconds must stay below one second or the timed wait rejects the deadline. Waiting
  // 1500 ms from 10 s and 700000000 ns gives 11 s and 1200000000 ns, carried to 12 s and 200000000
  // ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(&m->cond, &m->mutex, &ts) == 0;
}

void Monitor::NotifyAll() { pthread_cond_broadcast(&reinterpret_cast<MonitorParts*>(storage_)->cond); }

static_assert(sizeof(pthread_cond_t) <= 64, "condition storage too small");

Condition::Condition() {
  auto* c = new (storage_) pthread_cond_t;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
}

Condition::~Condition() { pthread_cond_destroy(reinterpret_cast<pthread_cond_t*>(storage_)); }

bool Condition::Wait(Monitor& monitor, unsigned milliseconds) {
  auto* c = reinterpret_cast<pthread_cond_t*>(storage_);
  auto* m = reinterpret_cast<MonitorParts*>(monitor.storage_);
  if (milliseconds == Monitor::kForever) return pthread_cond_wait(c, &m->mutex) == 0;
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += milliseconds / 1000;
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(c, &m->mutex, &ts) == 0;
}

void Condition::Notify() { pthread_cond_signal(reinterpret_cast<pthread_cond_t*>(storage_)); }

uint64_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t MonotonicNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t CoarseMonotonicMs() {
  struct timespec ts {};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return MonotonicMs();
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(unsigned milliseconds) {
  struct timespec ts {};
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // On a signal nanosleep writes the time left back into ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {
struct ThreadState {
  pthread_t id{};
  void (*entry)(void*) = nullptr;
  void* context = nullptr;
};

void* RunThread(void* p) {
  auto* s = static_cast<ThreadState*>(p);
  s->entry(s->context);
  return nullptr;
}
}  // namespace

// Blocks until the entry function returns, so whatever the thread uses must stay valid until then.
Thread::~Thread() { Join(); }

// One object runs one thread at a time: a second Start fails until Join has cleared state_. The
// context is passed on as a bare pointer and stays the caller's.
bool Thread::Start(void (*entry)(void*), void* context) {
  if (state_ != nullptr || entry == nullptr) return false;
  auto* s = new (std::nothrow) ThreadState;
  if (s == nullptr) return false;
  s->entry = entry;
  s->context = context;
  // The host's signals stay with the host's threads: this one starts with all of them blocked.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the signals are blocked before pthread_create and
  // the caller's own mask is put back right after, whether or not creation succeeded.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // The new thread may run before its id is stored; RunThread reads just the entry and context,
  // which are already set.
  const int rc = pthread_create(&s->id, nullptr, RunThread, s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    delete s;
    return false;
  }
  state_ = s;
  return true;
}

// Frees the state only after the thread has ended, since RunThread reads from it. Calling it again
// does nothing, and Start may be used afterwards.
void Thread::Join() {
  if (state_ == nullptr) return;
  auto* s = static_cast<ThreadState*>(state_);
  pthread_join(s->id, nullptr);
  delete s;
  state_ = nullptr;
}

// Keeps the trailing slash so that a file name can be appended directly: "/opt/a/lib.so" gives
// "/opt/a/", and a bare name gives an empty string.
static std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string HostExecutableDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  // readlink does not end its result with a zero; the buffer's extra byte leaves room for it.
  buf[n] = 0;
  return DirOf(buf);
}

std::string LibraryDir() {
  Dl_info info{};
  // Looking up the address of a function in this module finds the binary it was linked into, be
  // that a shared library or the program itself.
  if (dladdr(reinterpret_cast<void*>(&LibraryDir), &info) == 0 || info.dli_fname == nullptr) return {};
  char real[PATH_MAX + 1];
  // Resolving links gives the folder of the real file; if that fails, the name the loader recorded
  // is used.
  if (realpath(info.dli_fname, real) == nullptr) return DirOf(info.dli_fname);
  return DirOf(real);
}

// A variable set to nothing gives true and an empty value; an unset one gives false and leaves
// value as it was.
bool GetEnv(const char* name, std::string& value) {
  const char* v = getenv(name);
  if (v == nullptr) return false;
  value = v;
  return true;
}

bool SetEnv(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

void NetStartup() {}
void NetCleanup() {}

char PathSeparator() { return '/'; }

bool PathExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent.
  return stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folders and files this library creates (the trace) are the owner's alone: a trace shows
// what the calls did, which is nobody else's business.
bool CreateDir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool PathIdentity(const std::string& path, FileIdentity& id) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  // Device and inode together identify the file itself, whatever name leads to it.
  id.device = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  return true;
}

AppendFile::~AppendFile() { Close(); }

namespace {

// The folder rule of FolderSafeForFiles, on what fstat or lstat tells of it.
bool FolderStatSafe(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The folder part of a path and its last name ("." for a bare name).
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

int OpenRetrying(int dirFd, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dirFd, name, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool FolderSafeForFiles(const std::string& folder) {
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && FolderStatSafe(st);
}

AppendFile::OpenResult AppendFile::Open(const std::string& path) {
  Close();
  std::string folderPath, name;
  SplitPath(path, folderPath, name);
  if (name.empty()) return OpenResult::kFailed;
  // The folder is held open while the file is opened in it, so the folder checked is the folder
  // used even if its name is swapped meanwhile.
  int dirFd;
  do {
    dirFd = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (dirFd < 0 && errno == EINTR);
  if (dirFd < 0) {
    // A link or a file where the folder should be is refused; a folder not there yet may be made.
    struct stat st {};
    return lstat(folderPath.c_str(), &st) == 0 ? OpenResult::kFolderRefused : OpenResult::kFailed;
  }
  struct stat dirSt {};
  const bool folderOk = fstat(dirFd, &dirSt) == 0 && FolderStatSafe(dirSt);
  if (!folderOk) {
    close(dirFd);
    return OpenResult::kFolderRefused;
  }
  // Never blocks: a FIFO without a reader fails the open at once, a device is refused below.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = OpenRetrying(dirFd, name.c_str(), flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) break;
    fd = OpenRetrying(dirFd, name.c_str(), flags);
    if (fd < 0 && errno != ENOENT) break;  // gone between the two opens: create it again
  }
  if (fd < 0) {
    // Something is at the name that cannot be ours (another user's file, a link someone
    // planted, a FIFO, a file we may not write): our lines go to a name of our own.
    const int err = errno;
    struct stat st {};
    const bool there = fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dirFd);
    return there && err != ENOSPC && err != EDQUOT && err != EROFS && err != EMFILE && err != ENFILE
               ? OpenResult::kNotOurs
               : OpenResult::kFailed;
  }
  close(dirFd);
  // The umask must not leave a file of ours that the check below refuses.
  if (created) (void)fchmod(fd, 0600);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return OpenResult::kFailed;
  }
  // Checked on the open file, not on the name: another user's file that happens to be writable
  // is still theirs to read; a second name (a hard link someone made to a file of theirs, or
  // root's) would carry our lines elsewhere; a file others may read is no trace of ours.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 07777) != 0600) {
    close(fd);
    return OpenResult::kNotOurs;
  }
  handle_ = fd;
  opened_.device = static_cast<uint64_t>(st.st_dev);
  opened_.index = static_cast<uint64_t>(st.st_ino);
  opened_.size = static_cast<int64_t>(st.st_size);
  return OpenResult::kOpened;
}

bool AppendFile::Write(const char* data, size_t length, size_t* written) {
  size_t done = 0;
  if (written != nullptr) *written = 0;
  if (handle_ == -1) return false;
  const int fd = static_cast<int>(handle_);
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return done == length;
}

void AppendFile::Close() {
  if (handle_ == -1) return;
  close(static_cast<int>(handle_));
  handle_ = -1;
  opened_ = FileIdentity{};
}

std::string UserFileTag() { return std::to_string(static_cast<unsigned long>(geteuid())); }

// The creation time where the file system records one; a file whose modification time was
// set earlier than that (restored or back-dated files) counts from the earlier of the two.
static time_t CreationTime(const struct statx& sx) {
  time_t t = static_cast<time_t>(sx.stx_mtime.tv_sec);
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec < t) t = static_cast<time_t>(sx.stx_btime.tv_sec);
  return t;
}

static int64_t Nanoseconds(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

std::vector<DirEntry> ListDir(const std::string& folder, const std::string& prefix, size_t maxEntries) {
  std::vector<DirEntry> out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  const uid_t me = geteuid();
  while (out.size() < maxEntries) {
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    // One look at each entry, relative to the open folder, never through a link.
    struct statx sx {};
    if (statx(dirfd(dir), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
    DirEntry d;
    d.name = e->d_name;
    d.isDirectory = S_ISDIR(sx.stx_mode);
    d.isRegular = S_ISREG(sx.stx_mode);
    d.ours = sx.stx_uid == me;
    const time_t ct = CreationTime(sx);
    struct tm tm {};
    gmtime_r(&ct, &tm);
    d.created = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    d.identity.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    d.identity.index = sx.stx_ino;
    d.identity.size = static_cast<int64_t>(sx.stx_size);
    // The later of the two: a write moves both, a rename or chmod only the status change.
    const int64_t modified = Nanoseconds(sx.stx_mtime), changed = Nanoseconds(sx.stx_ctime);
    d.changed = changed > modified ? changed : modified;
    out.push_back(std::move(d));
  }
  closedir(dir);
  return out;
}

}  // namespace korvex::platform
