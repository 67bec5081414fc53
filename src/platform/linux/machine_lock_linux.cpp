// Machine-wide device locks on Linux: an advisory flock on one small file per device. The files
// live in /run/lock/korvex, which every user's processes reach; when that folder cannot be used the
// lock falls back to a folder of the user's own (then it covers only that user's processes).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

// A folder we may keep lock files in: a real directory (no link), created with `mode` when
// missing. `shared` folders are sticky and open to all; private ones must be ours alone.
bool UsableFolder(const std::string& dir, mode_t mode, bool shared) {
  if (mkdir(dir.c_str(), mode) == 0) {
    if (shared) (void)chmod(dir.c_str(), mode);  // mkdir applies the umask
  } else if (errno != EEXIST) {
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!shared && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) return false;
  // A folder open to all without the sticky bit would let anybody swap a lock file away.
  if (shared && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

int OpenLockFile(const std::string& path, bool shared) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, shared ? 0666 : 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // Every user's processes must be able to take a shared lock: undo the umask on the file we
  // made (a file another user made keeps its mode; if it is closed to us the open failed).
  if (shared && st.st_uid == geteuid()) (void)fchmod(fd, 0666);
  return fd;
}

}  // namespace

MachineLock::~MachineLock() { Close(); }

bool MachineLock::Open(const std::string& name) {
  Close();
  if (!ValidName(name)) return false;
  std::vector<std::pair<std::string, bool>> folders;
  folders.emplace_back("/run/lock/korvex", true);
  std::string runtime;
  if (GetEnv("XDG_RUNTIME_DIR", runtime) && !runtime.empty() && runtime[0] == '/')
    folders.emplace_back(runtime + "/korvex-locks", false);
  folders.emplace_back("/tmp/korvex-locks-" + std::to_string(static_cast<unsigned long>(geteuid())), false);
  for (const auto& [dir, shared] : folders) {
    if (!UsableFolder(dir, shared ? 01777 : 0700, shared)) continue;
    const std::string path = dir + "/" + name + ".lock";
    const int fd = OpenLockFile(path, shared);
    if (fd < 0) continue;
    handle_ = fd;
    path_ = path;
    return true;
  }
  return false;
}

void MachineLock::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
  path_.clear();
}

int MachineLock::TryAcquire() {
  for (;;) {
    if (flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 0 : -1;
  }
}

void MachineLock::Release() {
  if (handle_ >= 0) (void)flock(static_cast<int>(handle_), LOCK_UN);
}

bool MachineLock::ReadCounterBytes(uint8_t bytes[8]) { return pread(static_cast<int>(handle_), bytes, 8, 0) == 8; }

void MachineLock::WriteCounterBytes(const uint8_t bytes[8]) { (void)!pwrite(static_cast<int>(handle_), bytes, 8, 0); }

}  // namespace korvex::platform
