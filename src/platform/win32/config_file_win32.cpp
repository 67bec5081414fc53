// Reading a file that decides what the process trusts (the settings file) on Windows: only a
// plain disk file, not a link or device, and never more than the bound. The owner and the
// rights of others are not checked here: that would need the file's security descriptor and
// its access list (Wine has neither in a form worth checking), so the folder's own rights must
// keep others out.
#include <windows.h>

#include "platform/config_file.h"
#include "platform/platform.h"

namespace korvex::platform {

namespace {

std::string CannotRead(DWORD error) { return "cannot read (system error " + std::to_string(error) + ")"; }

std::string Refusal(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a symbolic link";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "not a regular file";
  return "";
}

}  // namespace

bool ReadTrustedConfigFile(const std::string& path, size_t maxBytes, std::string& content, std::string& why,
                           bool* absent) {
  WipeText(content);
  why.clear();
  if (absent != nullptr) *absent = false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (absent != nullptr) *absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    why = CannotRead(error);
    return false;
  }
  if (why = Refusal(attributes); !why.empty()) return false;
  // The link itself is opened, never what it names; the checks below are on what was opened.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = CannotRead(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    why = "not a regular file";
  } else if (GetFileInformationByHandle(h, &info) == 0) {
    why = CannotRead(GetLastError());
  } else if (why = Refusal(info.dwFileAttributes); why.empty()) {
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) why = TooLargeText(maxBytes);
  }
  if (!why.empty()) {
    CloseHandle(h);
    return false;
  }
  // One byte more than allowed tells a file that grew since; sized once, so no copy is left.
  content.assign(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const size_t left = content.size() - got;
    DWORD n = 0;
    if (::ReadFile(h, content.data() + got, left > 0x10000 ? 0x10000 : static_cast<DWORD>(left), &n, nullptr) == 0) {
      why = CannotRead(GetLastError());
      break;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  return KeepBoundedRead(content, got, maxBytes, why);
}

}  // namespace korvex::platform
