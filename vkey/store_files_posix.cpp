// POSIX side of the virtual key files: advisory locks, stamps, clean-up of stale temporaries.
#include "vkey/store_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace korvex::vkey {

FileLock::~FileLock() { Release(); }

bool FileLock::Acquire(const std::string& lockPath) {
  Release();
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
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
