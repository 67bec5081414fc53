// Machine-wide device locks on Windows: a byte-range lock (LockFileEx) on one small file per
// device. A file lock belongs to the open handle, not to a thread, so a device taken by one thread
// can be given back by another (a named mutex could not), and Windows drops it when the process
// ends. The files live under %ProgramData% so that every user's processes meet there; the user's
// own folders are the fallback.
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

constexpr DWORD kLockOffset = 0x10000;  // the locked byte lies past the counter, which stays readable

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

int MachineLock::TryAcquire() {
  OVERLAPPED ov{};
  ov.Offset = kLockOffset;
  if (LockFileEx(H(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return 1;
  const DWORD error = GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? 0 : -1;
}

void MachineLock::Release() {
  if (handle_ == -1) return;
  OVERLAPPED ov{};
  ov.Offset = kLockOffset;
  UnlockFileEx(H(handle_), 0, 1, 0, &ov);
}

bool MachineLock::ReadCounterBytes(uint8_t bytes[8]) {
  OVERLAPPED ov{};
  DWORD got = 0;
  return ReadFile(H(handle_), bytes, 8, &got, &ov) && got == 8;
}

void MachineLock::WriteCounterBytes(const uint8_t bytes[8]) {
  OVERLAPPED ov{};
  DWORD put = 0;
  WriteFile(H(handle_), bytes, 8, &put, &ov);
}

}  // namespace korvex::platform
