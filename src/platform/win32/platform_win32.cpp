// Windows backend of the platform seam: Win32 time, threads, files, console and Winsock.
#include "platform/platform.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace korvex::platform {

// Local wall-clock time, which can jump when the clock or daylight saving changes. Measure
// intervals with MonotonicMs instead.
LocalTime Now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

unsigned long CurrentThreadId() { return GetCurrentThreadId(); }

void OnForkChild(void (*)()) {}

// The section is built by placement new inside storage_, so it must fit there.
static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage too small");

// The section must stay at the address where it was initialised, so a lock cannot be moved as
// bytes. Its owner may enter again, and each Lock needs its own Unlock.
RecursiveLock::RecursiveLock() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

RecursiveLock::~RecursiveLock() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void RecursiveLock::Lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void RecursiveLock::Unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

namespace {
// The section and the condition variable that Wait releases and sleeps on together; both live in
// the monitor's storage_.
struct MonitorParts {
  CRITICAL_SECTION section;
  CONDITION_VARIABLE cond;
};
}  // namespace
static_assert(sizeof(MonitorParts) <= 160, "monitor storage too small");

Monitor::Monitor() {
  auto* m = new (storage_) MonitorParts;
  InitializeCriticalSection(&m->section);
  InitializeConditionVariable(&m->cond);
}

Monitor::~Monitor() { DeleteCriticalSection(&reinterpret_cast<MonitorParts*>(storage_)->section); }

void Monitor::Lock() { EnterCriticalSection(&reinterpret_cast<MonitorParts*>(storage_)->section); }

void Monitor::Unlock() { LeaveCriticalSection(&reinterpret_cast<MonitorParts*>(storage_)->section); }

// The caller must hold the lock, and hold it once: the sleep gives up a single level, so a nested
// Lock would keep other threads out. The lock is held again on return, also after a timeout, which
// gives false. A true return can be spurious, so callers must test their condition again in a
// loop.
bool Monitor::Wait(unsigned milliseconds) {
  auto* m = reinterpret_cast<MonitorParts*>(storage_);
  return SleepConditionVariableCS(&m->cond, &m->section, milliseconds == kForever ? INFINITE : milliseconds) != 0;
}

void Monitor::NotifyAll() { WakeAllConditionVariable(&reinterpret_cast<MonitorParts*>(storage_)->cond); }

static_assert(sizeof(CONDITION_VARIABLE) <= 64, "condition storage too small");

Condition::Condition() { InitializeConditionVariable(new (storage_) CONDITION_VARIABLE); }

Condition::~Condition() = default;  // a Windows condition variable needs no clean-up

bool Condition::Wait(Monitor& monitor, unsigned milliseconds) {
  auto* m = reinterpret_cast<MonitorParts*>(monitor.storage_);
  return SleepConditionVariableCS(reinterpret_cast<CONDITION_VARIABLE*>(storage_), &m->section,
                                  milliseconds == Monitor::kForever ? INFINITE : milliseconds) != 0;
}

void Condition::Notify() { WakeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(storage_)); }

namespace {
// Shared by the Thread object and the running thread. Start allocates it and Join frees it, once
// the thread no longer uses it.
struct ThreadState {
  HANDLE thread = nullptr;
  HANDLE done = nullptr;
  void (*entry)(void*) = nullptr;
  void* context = nullptr;
};

DWORD WINAPI RunThread(LPVOID p) {
  auto* s = static_cast<ThreadState*>(p);
  s->entry(s->context);
  // Must be the thread's last use of `s`: Join may go on to free it after this signal.
  SetEvent(s->done);
  return 0;
}

// Time a thread that has finished its work gets to leave this library's code. A join during
// unload runs under the loader lock, which a thread's own exit needs, so the thread handle may
// only be signalled after the join returns.
constexpr DWORD kLeaveMs = 2000;
}  // namespace

Thread::~Thread() { Join(); }

// False when a thread was started and not yet joined, when `entry` is null, or when a resource
// cannot be had; nothing is left behind then. `context` is passed on as it is and must outlive its
// use by `entry`.
bool Thread::Start(void (*entry)(void*), void* context) {
  if (state_ != nullptr || entry == nullptr) return false;
  auto* s = new (std::nothrow) ThreadState;
  if (s == nullptr) return false;
  s->entry = entry;
  s->context = context;
  // Manual reset, so the event stays signalled however late Join comes to wait on it.
  s->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // All fields the thread reads are set before this, as it may run at once. If the event failed,
  // `thread` stays null and the cleanup below serves both failures.
  if (s->done != nullptr) s->thread = CreateThread(nullptr, 0, RunThread, s, 0, nullptr);
  if (s->thread == nullptr) {
    if (s->done != nullptr) CloseHandle(s->done);
    delete s;
    return false;
  }
  state_ = s;
  return true;
}

// Does nothing when no thread was started or it was already joined; afterwards Start may be used
// again. It must not be called from the thread itself, which would wait for its own end forever.
void Thread::Join() {
  if (state_ == nullptr) return;
  auto* s = static_cast<ThreadState*>(state_);
  // Either the work is done or the thread is gone (at process exit it was ended before us).
  HANDLE both[2] = {s->done, s->thread};
  // FALSE waits for either handle. Waiting for `done` alone would hang if the thread was ended
  // before it could set the event.
  WaitForMultipleObjects(2, both, FALSE, INFINITE);
  // A timeout here is accepted, so the result is not looked at: the work is over, and only the
  // thread's exit may be pending.
  WaitForSingleObject(s->thread, kLeaveMs);
  CloseHandle(s->thread);
  CloseHandle(s->done);
  delete s;
  state_ = nullptr;
}

// Milliseconds since system start, unaffected by clock changes. It advances in steps of roughly 10
// to 16 ms, so short intervals are coarse.
uint64_t MonotonicMs() { return static_cast<uint64_t>(GetTickCount64()); }

uint64_t CoarseMonotonicMs() { return MonotonicMs(); }

uint64_t MonotonicNs() {
  LARGE_INTEGER count, frequency;
  if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
    return MonotonicMs() * 1000000u;
  const uint64_t c = static_cast<uint64_t>(count.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
  return c / f * 1000000000u + c % f * 1000000000u / f;
}

void SleepMs(unsigned milliseconds) { Sleep(milliseconds); }

static std::string DirOfModule(HMODULE module) {
  char buf[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(module, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string path(buf, n);
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string HostExecutableDir() { return DirOfModule(nullptr); }

std::string LibraryDir() {
  HMODULE self = nullptr;
  // Finds the module by the address of this very function, so it works whatever the library file
  // is called. The reference count is left alone, so there is no handle to free.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&LibraryDir), &self))
    return {};
  return DirOfModule(self);
}

bool GetEnv(const char* name, std::string& value) {
  char small[512];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) return GetLastError() != ERROR_ENVVAR_NOT_FOUND ? (value.clear(), true) : false;
  if (n < sizeof small) {
    value.assign(small, n);
    return true;
  }
  // When the buffer is too small, the returned size includes the terminator: a 600-character value
  // gives n = 601, and the second call then returns 600. If the value grew in between, m >= n
  // gives false and `value` is left unchanged.
  std::string big(n, '\0');
  DWORD m = GetEnvironmentVariableA(name, big.data(), n);
  if (m == 0 || m >= n) return false;
  big.resize(m);
  value = big;
  return true;
}

bool SetEnv(const char* name, const std::string& value) { return SetEnvironmentVariableA(name, value.c_str()) != 0; }

namespace {
WSADATA g_wsaData;
}

// Must run before any socket call. Winsock counts startups, so each successful one is to be
// matched by a NetCleanup. A failure is not reported here; it shows when a socket is created.
void NetStartup() {
  std::memset(&g_wsaData, 0, sizeof g_wsaData);
  (void)WSAStartup(MAKEWORD(2, 2), &g_wsaData);
}

void NetCleanup() { WSACleanup(); }

char PathSeparator() { return '\\'; }

// True for folders as well as files; false also when the attributes cannot be read.
bool PathExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsRegularFile(const std::string& path) {
  // Opened without following a link, and judged on the handle: a device name such as NUL or
  // CON opens too, but not as a disk file.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) != 0 &&
                  (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(h);
  return ok;
}

// False when the folder already exists; missing parent folders are not created.
bool CreateDir(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

static void IdentityOf(const BY_HANDLE_FILE_INFORMATION& info, FileIdentity& id) {
  id.device = info.dwVolumeSerialNumber;
  // Volume serial and file index together name the file, whatever its path. The high half is
  // widened before the shift: high 1 and low 2 give 0x100000002.
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

bool PathIdentity(const std::string& path, FileIdentity& id) {
  // Access 0 asks for metadata only and sharing is complete, so the query does not get in the way
  // of writers, renames or deletes. Links are followed here, unlike in AppendFile::Open. A folder
  // cannot be opened with these flags and gives false.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (ok) IdentityOf(info, id);
  return ok;
}

AppendFile::~AppendFile() { Close(); }

// Links and junctions are refused: the folder used must be the folder named. Who owns it is not
// judged here (that takes the security descriptor, and Wine cannot tell it); a folder shared with
// other users relies on its access rules.
bool FolderSafeForFiles(const std::string& folder) {
  const DWORD a = GetFileAttributesA(folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

AppendFile::OpenResult AppendFile::Open(const std::string& path) {
  Close();
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash != 0) {
    std::string folder = path.substr(0, slash);
    if (folder.back() == ':') folder += '\\';  // a drive's root folder
    const DWORD a = GetFileAttributesA(folder.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return OpenResult::kFailed;
    if (!FolderSafeForFiles(folder)) return OpenResult::kFolderRefused;
  }
  // Append access alone: the system puts every write at the end of the file, for other
  // processes' writes too. Others may read, append, rename or delete the file meanwhile.
  HANDLE h =
      CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OpenResult::kFailed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) == 0) {
    CloseHandle(h);
    return OpenResult::kFailed;
  }
  // A second name (a hard link) would carry our lines into a file someone else chose; a device
  // or pipe at the name is no log file.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return OpenResult::kNotOurs;
  }
  handle_ = reinterpret_cast<long long>(h);
  IdentityOf(info, opened_);
  return OpenResult::kOpened;
}

bool AppendFile::Write(const char* data, size_t length, size_t* written) {
  if (written != nullptr) *written = 0;
  if (handle_ == -1) return false;
  const size_t given = length;
  // Text mode, as the runtime's streams write it: every line ends in CR LF.
  size_t newlines = 0;
  for (size_t i = 0; i < length; ++i) newlines += data[i] == '\n';
  std::string crlf;
  if (newlines > 0) {
    crlf.reserve(length + newlines);
    for (size_t i = 0; i < length; ++i) {
      if (data[i] == '\n') crlf += '\r';
      crlf += data[i];
    }
    data = crlf.data();
    length = crlf.size();
  }
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  const size_t total = length;
  while (length > 0) {
    DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length), done = 0;
    if (WriteFile(h, data, chunk, &done, nullptr) == 0 || done == 0) {
      // Counted in the bytes given (the CR added before each LF is not theirs): only whether
      // none, part or all went is told exactly.
      const size_t went = total - length;
      if (written != nullptr && went > 0) *written = went < given ? went : given - 1;
      return false;
    }
    data += done;
    length -= done;
  }
  if (written != nullptr) *written = given;
  return true;
}

void AppendFile::Close() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  opened_ = FileIdentity{};
}

// Files in a shared folder take the folder's access rules on Windows; one name serves all.
std::string UserFileTag() { return {}; }

std::vector<DirEntry> ListDir(const std::string& folder, const std::string& prefix, size_t maxEntries) {
  std::vector<DirEntry> out;
  std::string pattern = folder + "\\" + prefix + "*.*";
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    DirEntry d;
    d.name = fd.cFileName;
    d.isDirectory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    d.isRegular =
        (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    d.ours = true;
    SYSTEMTIME st{};
    FileTimeToSystemTime(&fd.ftCreationTime, &st);
    d.created = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
    d.identity.size = static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    d.changed = static_cast<int64_t>((static_cast<uint64_t>(fd.ftLastWriteTime.dwHighDateTime) << 32) |
                                     fd.ftLastWriteTime.dwLowDateTime);
    out.push_back(std::move(d));
  } while (out.size() < maxEntries && FindNextFileA(h, &fd));
  FindClose(h);
  return out;
}

}  // namespace korvex::platform
