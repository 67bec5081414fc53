// A user's own folders: the home folder from the user database, and a chain of folders made
// inside a base folder (the trace's ~/.local/state/korvex/log) on a machine shared with other
// users: each step is opened without following a link and judged on what was opened.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

int OpenFolderAt(int at, const char* name, int extra, int access = O_PATH) {
  int fd;
  do {
    fd = openat(at, name, access | O_DIRECTORY | O_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool OwnerTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// A folder in the chain: nobody but its owner (this user or root) may add, remove or rename
// names in it, unless it is sticky.
bool StepSafe(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !OwnerTrusted(st)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool UserHomeDir(uint32_t uid, std::string& home) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return false;
  home = found->pw_dir;
  return true;
}

bool CreatePrivateFolders(const std::string& base, const std::string& below) {
  if (base.empty() || base[0] != '/') return false;
  // The base is taken as the system or the user names it (links in it are theirs); it must be
  // this user's or root's. A group that may write in it (a distribution's /var/log) cannot
  // swap what is below unnoticed: every step below is opened without following and checked.
  int fd = OpenFolderAt(AT_FDCWD, base.c_str(), 0);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !OwnerTrusted(st)) {
    close(fd);
    return false;
  }
  size_t at = 0;
  while (at < below.size()) {
    size_t slash = below.find('/', at);
    if (slash == std::string::npos) slash = below.size();
    const std::string name = below.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == "." || name == "..") {
      close(fd);
      return false;
    }
    bool made = false;
    if (mkdirat(fd, name.c_str(), 0700) == 0)
      made = true;
    else if (errno != EEXIST) {
      close(fd);
      return false;
    }
    // Read-only rather than a path-only open, so that the mode of a folder made here can be set
    // on the folder itself.
    const int next = OpenFolderAt(fd, name.c_str(), O_NOFOLLOW, O_RDONLY);
    close(fd);
    if (next < 0) return false;  // a link, a file or anything else that is not a folder
    fd = next;
    if (fstat(fd, &st) != 0 || !StepSafe(st)) {
      close(fd);
      return false;
    }
    // The umask may have taken more than it should: a folder made here is the owner's alone.
    if (made && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace korvex::platform
