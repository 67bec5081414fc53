// Machine-wide key locks on Windows: a byte-range lock (LockFileEx) on one small file per key.
// A file lock belongs to the open handle, not to a thread, so a key taken by one thread can be
// given back by another (a named mutex could not), and Windows drops it when the process ends.
// The files live under %ProgramData% so that every user's processes meet there; the user's
// own folders are the fallback.
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

constexpr DWORD kLockOffset = 0x10000;  // the locked byte lies past the counter, which stays readable

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool EnsureDir(const std::string& dir) {
  if (CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesA(dir.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  }
  return false;
}

HANDLE H(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

}  // namespace

MachineLock::~MachineLock() { Close(); }

bool MachineLock::Open(const std::string& name) {
  Close();
  if (!ValidName(name)) return false;
  static const char* const kRoots[] = {"ProgramData", "LOCALAPPDATA", "TEMP"};
  for (const char* root : kRoots) {
    std::string base;
    if (!GetEnv(root, base) || base.empty()) continue;
    const std::string top = base + "\\KorvexSKF";
    const std::string dir = top + "\\locks";
    if (!EnsureDir(top) || !EnsureDir(dir)) continue;
    const std::string path = dir + "\\" + name + ".lock";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
    path_ = path;
    return true;
  }
  return false;
}

void MachineLock::Close() {
  if (handle_ != -1) CloseHandle(H(handle_));
  handle_ = -1;
  path_.clear();
}

int MachineLock::Acquire(unsigned timeoutMs) {
  if (handle_ == -1) return -1;
  // LockFileEx waits without a bound or not at all: try, then wait in short growing steps.
  const uint64_t start = MonotonicMs();
  unsigned step = 1;
  for (;;) {
    OVERLAPPED ov{};
    ov.Offset = kLockOffset;
    if (LockFileEx(H(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return 1;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return -1;
    const uint64_t waited = MonotonicMs() - start;
    if (timeoutMs != Monitor::kForever && waited >= timeoutMs) return 0;
    unsigned pause = step;
    if (timeoutMs != Monitor::kForever && waited + pause > timeoutMs) pause = static_cast<unsigned>(timeoutMs - waited);
    SleepMs(pause == 0 ? 1 : pause);
    if (step < 8) step *= 2;
  }
}

void MachineLock::Release() {
  if (handle_ == -1) return;
  OVERLAPPED ov{};
  ov.Offset = kLockOffset;
  UnlockFileEx(H(handle_), 0, 1, 0, &ov);
}

uint64_t MachineLock::ReadCounter() {
  uint8_t b[8] = {};
  OVERLAPPED ov{};
  DWORD got = 0;
  if (handle_ == -1 || !ReadFile(H(handle_), b, sizeof b, &got, &ov) || got != sizeof b) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

void MachineLock::WriteCounter(uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  OVERLAPPED ov{};
  DWORD put = 0;
  if (handle_ != -1) WriteFile(H(handle_), b, sizeof b, &put, &ov);
}

}  // namespace korvex::platform
