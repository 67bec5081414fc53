// Whole files read without following a link and replaced crash-safely, on Windows (skftool's
// outputs). A new file takes the access rules of its folder, as every file made there does.
#include <windows.h>
// RtlGenRandom (advapi32) after windows.h, which it needs.
#include <ntsecapi.h>

#include <string>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

// Opens `path` for reading as a disk file that is no link, folder or device; null otherwise.
HANDLE OpenRegular(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || GetFileInformationByHandle(h, &info) == 0 ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

bool WriteAll(HANDLE h, const uint8_t* p, size_t n) {
  while (n > 0) {
    const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD done = 0;
    if (WriteFile(h, p, chunk, &done, nullptr) == 0 || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

}  // namespace

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& content) {
  content.clear();
  HANDLE h = OpenRegular(path);
  if (h == nullptr) return false;
  uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(h, buf, sizeof buf, &n, nullptr) == 0) {
      CloseHandle(h);
      content.clear();
      return false;
    }
    if (n == 0) break;
    content.insert(content.end(), buf, buf + n);
  }
  CloseHandle(h);
  return true;
}

std::string PublishTempName(const std::string& path) {
  ULONG r = 0;
  if (!RtlGenRandom(&r, sizeof r)) return std::string();
  return path + kPublishTempSuffix + std::to_string(1000000000u + r % 3000000000u);
}

bool PublishFile(const std::string& path, const std::vector<uint8_t>& data, bool replace) {
  // A fresh random name for each write, never one already taken (CREATE_NEW), as on Linux.
  std::string temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = PublishTempName(path);
    if (temp.empty()) return false;
    h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(h, data.data(), data.size()) && FlushFileBuffers(h) != 0;
  ok = CloseHandle(h) != 0 && ok;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `path` exists; either way the name
  // shows the old content or the new, never a part.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  const bool moved = ok && MoveFileExA(temp.c_str(), path.c_str(), flags) != 0;
  if (!moved) DeleteFileA(temp.c_str());
  return moved;
}

}  // namespace korvex::platform
