// POSIX side of the virtual key store files: advisory locks, stamps and crash-safe replacement.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace korvex::platform {

FileLock::~FileLock() { Release(); }

bool FileLock::Acquire(const std::string& lockPath) {
  // An earlier lock is dropped first. flock treats each open separately, so locking the same path
  // again would otherwise wait forever on this object's own handle.
  Release();
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Waits until the lock is free. A signal only interrupts the wait, so EINTR tries again.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return false;
    }
  }
  handle_ = fd;
  return true;
}

void FileLock::Release() {
  if (handle_ >= 0) {
    flock(static_cast<int>(handle_), LOCK_UN);
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused. On failure the stamp keeps its
  // old contents.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                   static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& content) {
  content.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // The type is checked on the open descriptor, so the file checked is the file read, even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      // Bytes already read are dropped, so a failed read never hands back part of a file.
      content.clear();
      return false;
    }
    if (n == 0) break;
    content.insert(content.end(), buf, buf + n);
  }
  close(fd);
  return true;
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, which keeps the loop from spinning without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// "/keys/a.vkey" gives "/keys", "/a.vkey" gives "/", and a bare "a.vkey" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the new directory entry itself durable. It is best effort: a failure here does not undo a
// file already published.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

constexpr char kTempSuffix[] = ".tmp";  // followed by the writer's process id

bool PublishFile(const std::string& path, const std::vector<uint8_t>& data, bool replace) {
  // A unique temporary name per process keeps two writers from sharing a half-written file.
  std::string temp = path + kTempSuffix + std::to_string(static_cast<long>(getpid()));
  // A leftover from an earlier process with the same id would make the O_EXCL open fail.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The data must reach the disk before the name does, or a crash could leave the final name on an
  // incomplete file.
  bool ok = WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) {
    if (replace)
      ok = rename(temp.c_str(), path.c_str()) == 0;
    else
      ok = link(temp.c_str(), path.c_str()) == 0;
  }
  // rename has already consumed the temporary name. link fails when the target exists, so nothing
  // is overwritten, and on success it leaves a second name to remove.
  if (!ok || !replace) unlink(temp.c_str());
  if (ok) SyncFolder(FolderOf(path));
  return ok;
}

void RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = FolderOf(path);
  const size_t slash = path.rfind('/');
  const std::string stem = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempSuffix;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // For "a.vkey" the stem is "a.vkey.tmp": "a.vkey.tmp4711" matches, while the bare stem or a
    // tail of more than 10 characters is passed over.
    if (name.size() <= stem.size() || name.size() > stem.size() + 10 || name.compare(0, stem.size(), stem) != 0)
      continue;
    if (name.find_first_not_of("0123456789", stem.size()) != std::string::npos) continue;
    const std::string full = folder + "/" + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(full.c_str());
  }
  closedir(dir);
}

}  // namespace korvex::platform
