// Reading a file that decides what the process trusts (the settings file) on a machine shared
// with other users: it is read only when nobody but root or this user could have written it, and
// nothing at its path can make the read block or grow without a bound.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/config_file.h"
#include "platform/platform.h"

namespace korvex::platform {

namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The reason `st` is refused, empty when it may be read.
std::string Refusal(const struct stat& st, size_t maxBytes) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != getuid() && st.st_uid != geteuid())
    return "owned by uid " + std::to_string(static_cast<unsigned long>(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by another user (mode " + ModeText(st.st_mode) + ")";
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) return TooLargeText(maxBytes);
  return "";
}

std::string CannotRead(int error) { return std::string("cannot read (") + std::strerror(error) + ")"; }

}  // namespace

bool ReadTrustedConfigFile(const std::string& path, size_t maxBytes, std::string& content, std::string& why,
                           bool* absent) {
  WipeText(content);
  why.clear();
  if (absent != nullptr) *absent = false;
  // A look at the name first, so that no device node is ever opened (opening one can act).
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (absent != nullptr) *absent = errno == ENOENT;
    why = CannotRead(errno);
    return false;
  }
  if (why = Refusal(st, maxBytes); !why.empty()) return false;
  // What counts is the file opened: the name may have been replaced since.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = errno == ELOOP ? "a symbolic link" : CannotRead(errno);
    return false;
  }
  if (fstat(fd, &st) != 0) {
    why = CannotRead(errno);
    close(fd);
    return false;
  }
  if (why = Refusal(st, maxBytes); !why.empty()) {
    close(fd);
    return false;
  }
  // One byte more than allowed tells a file that grew since fstat; the buffer is sized once so
  // that no copy of the text is left behind by a reallocation.
  content.assign(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = CannotRead(errno);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return KeepBoundedRead(content, got, maxBytes, why);
}

}  // namespace korvex::platform
