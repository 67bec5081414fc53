// Machine-wide device locks on Windows: a byte-range lock (LockFileEx) on one small file per
// device. A file lock belongs to the open handle, not to a thread, so a device taken by one thread
// can be given back by another (a named mutex could not), and Windows drops it when the process
// ends.
//
// The files live in %ProgramData%\KorvexSKF\locks so that every user's processes meet there. That
// folder gets an explicit, protected access list rather than ProgramData's inherited one (which
// lets any user make folders there and own what they make): the system and administrators have
// full control, signed-in users may list the folder, add files and read and write them, but not
// delete or rename anybody's. A folder that somebody else owns is not trusted; a process then
// falls back to a folder in its user's own profile and says so once (its locks then cover that
// user's processes only). Lock files are used only when they are plain files with one link.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

constexpr DWORD kLockOffset = 0x10000;  // the locked byte lies past the counter, which stays readable

// SY, BA: full control. AU on the folder: list, traverse, add files and folders, read attributes;
// AU on files made in it (inherit only): generic read and write, no delete.
constexpr char kFolderSddl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1000A7;;;AU)(A;OIIO;0x12019F;;;AU)";

std::atomic<bool> g_saidFallback{false};

HANDLE H(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

// True when `sid` is the system, the administrators or this process's user.
bool TrustedOwner(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool mine = false;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size > 0 && size < 4096) {
    alignas(8) unsigned char buffer[4096];
    if (GetTokenInformation(token, TokenUser, buffer, size, &size))
      mine = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != FALSE;
  }
  CloseHandle(token);
  return mine;
}

// Makes `dir` with the shared folder's access list when `shared` (inherited rights otherwise),
// then checks what is there: a real folder (no link or junction) whose owner is trusted.
// Returns the reason it may not be used, or empty.
std::string EnsureDir(const std::string& dir, bool shared) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (shared && ConvertStringSecurityDescriptorToSecurityDescriptorA(kFolderSddl, SDDL_REVISION_1, &sd, nullptr))
    sa.lpSecurityDescriptor = sd;
  const bool made = CreateDirectoryA(dir.c_str(), sa.lpSecurityDescriptor != nullptr ? &sa : nullptr) != 0;
  const DWORD madeError = made ? 0 : GetLastError();
  if (sd != nullptr) LocalFree(sd);
  if (!made && madeError != ERROR_ALREADY_EXISTS) return "cannot make " + dir;
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return dir + " is not a plain folder";
  HANDLE h = CreateFileA(dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot examine " + dir;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR info = nullptr;
  const DWORD rc =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &info);
  CloseHandle(h);
  const bool trusted = rc == ERROR_SUCCESS && TrustedOwner(owner);
  if (info != nullptr) LocalFree(info);
  return trusted ? std::string() : dir + " belongs to another user";
}

// Why the lock file open as `h` may not be used (empty: it may).
std::string JudgeFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return "cannot be examined";
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return "it is not a plain file";
  if (info.nNumberOfLinks != 1) return "it has " + std::to_string(info.nNumberOfLinks) + " links";
  return std::string();
}

}  // namespace

MachineLock::~MachineLock() { Close(); }

bool MachineLock::Open(const std::string& name) {
  Close();
  if (!ValidName(name)) return false;
  static const char* const kRoots[] = {"ProgramData", "LOCALAPPDATA", "TEMP"};
  std::string sharedWhy, lastWhy;  // why the machine-wide folder, and the last one tried, failed
  for (const char* root : kRoots) {
    const bool shared = root == kRoots[0];
    std::string base;
    if (!GetEnv(root, base) || base.empty()) {
      if (shared) sharedWhy = "%ProgramData% is not set";
      continue;
    }
    const std::string top = base + "\\KorvexSKF";
    const std::string dir = top + "\\locks";
    std::string why = EnsureDir(top, shared);
    if (why.empty()) why = EnsureDir(dir, shared);
    if (!why.empty()) {
      if (shared) sharedWhy = why;
      lastWhy = why;
      continue;
    }
    const std::string path = dir + "\\" + name + ".lock";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      lastWhy = "cannot open " + path;
      if (shared) sharedWhy = lastWhy;
      continue;
    }
    why = JudgeFile(h);
    if (!why.empty()) {
      // A planted file in a folder we trust: refused, not worked around.
      CloseHandle(h);
      lastWhy = path + " refused: " + why;
      ReportDiagnostic("device locks: " + lastWhy + "; operations on this device are refused");
      return false;
    }
    if (!shared && !g_saidFallback.exchange(true))
      ReportDiagnostic("device locks: the machine-wide folder is not used (" + sharedWhy + "); locks in " + dir +
                       " cover this user's processes only");
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
    path_ = path;
    shared_ = shared;
    return true;
  }
  ReportDiagnostic("device locks: no usable lock folder (" + lastWhy + "); operations on devices are refused");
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

// No waiting room here: waiters poll, and holders give the lock back after each operation.
bool MachineLock::CanTellWaiters() const { return false; }
bool MachineLock::EnterRoom() { return false; }
void MachineLock::LeaveRoom() { seat_ = 0; }
bool MachineLock::OlderWaiter() { return false; }
bool MachineLock::OthersWaiting() { return false; }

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
