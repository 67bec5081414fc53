// POSIX side of the virtual key files: advisory locks, stamps, clean-up of stale temporaries.
#include "vkey/store_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace korvex::vkey {

FileLock::~FileLock() { Release(); }

bool FileLock::Acquire(const std::string& lockPath, unsigned waitMs, std::string& why) {
  Release();
  why.clear();
  // The folder may be shared with other users, so whatever is at the name is looked at before
  // it is opened, and again once open. Its owner does not matter: it holds no data, and every
  // user of the folder shares it.
  struct stat st {};
  if (lstat(lockPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = S_ISLNK(st.st_mode) ? "the lock file is a symbolic link" : "the lock file is not a regular file";
    return false;
  }
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    why = errno == ELOOP ? "the lock file is a symbolic link"
                         : std::string("cannot open the lock file (") + std::strerror(errno) + ")";
    return false;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    why = "the lock file is not a regular file with one name";
    close(fd);
    return false;
  }
  // flock has no time bound of its own: try, then wait in short growing steps up to the bound.
  const uint64_t start = platform::MonotonicMs();
  unsigned step = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      handle_ = fd;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      why = std::string("cannot lock (") + std::strerror(errno) + ")";
      close(fd);
      return false;
    }
    const uint64_t waited = platform::MonotonicMs() - start;
    if (waited >= waitMs) {
      why = "held by another process for " + std::to_string(waitMs) + " ms";
      close(fd);
      return false;
    }
    const uint64_t left = waitMs - waited;
    platform::SleepMs(static_cast<unsigned>(left < step ? left : step));
    if (step < 16) step *= 2;
  }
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
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string stem = (slash == std::string::npos ? path : path.substr(slash + 1)) + platform::kPublishTempSuffix;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= stem.size() || name.size() > stem.size() + 10 || name.compare(0, stem.size(), stem) != 0)
      continue;
    // Only the writer's process id follows the suffix.
    if (name.find_first_not_of("0123456789", stem.size()) != std::string::npos) continue;
    const std::string full = folder + "/" + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(full.c_str());
  }
  closedir(dir);
}

}  // namespace korvex::vkey
