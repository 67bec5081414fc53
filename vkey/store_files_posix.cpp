// POSIX side of the virtual key files: locks on the files themselves, reads and replacements
// through them, stamps, clean-up of stale temporaries.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "vkey/state.h"
#include "vkey/store_files.h"

namespace korvex::vkey {

namespace {

enum class Opened { kOk, kGone, kRefused, kReplaced };

// Opens the key file for reading without following a link or blocking on a FIFO, and accepts
// only a regular file with one name that is ours (or root's): a file another user made there
// (or linked to) in a shared folder is never read, locked or replaced.
Opened OpenKeyFile(const std::string& path, int& fd, struct stat& st, std::string& why, bool keepReplaced = false) {
  fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      why = "no such file";
      return Opened::kGone;
    }
    why = errno == ELOOP ? "a symbolic link" : std::string(std::strerror(errno));
    return Opened::kRefused;
  }
  static const uid_t me = geteuid();
  const bool looked = fstat(fd, &st) == 0;
  const bool ours = looked && S_ISREG(st.st_mode) && (st.st_uid == me || st.st_uid == 0);
  if (ours && st.st_nlink == 0) {
    // A writer's replacement took the name between our open and our look.
    if (keepReplaced) return Opened::kOk;
    close(fd);
    fd = -1;
    return Opened::kReplaced;
  }
  if (!looked || !S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_nlink != 1)
    why = "a file with more than one name";
  else if (!ours)
    why = "owned by another user";
  else
    return Opened::kOk;
  close(fd);
  fd = -1;
  return Opened::kRefused;
}

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return stamp;
}

// Whether `path` still names the file `held` describes (false also when the name is gone).
bool StillNamed(const std::string& path, const struct stat& held) {
  struct stat atName {};
  return lstat(path.c_str(), &atName) == 0 && atName.st_dev == held.st_dev && atName.st_ino == held.st_ino;
}

// The whole file from its start. Files are replaced, never rewritten, so the size fstat gives
// is the content; a file that grows while read is refused rather than read in part.
bool ReadWhole(int fd, std::vector<uint8_t>& image, std::string& why) {
  image.clear();
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    why = std::strerror(errno);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxImageSize) {
    why = "too large for a key image";
    return false;
  }
  // One allocation of the right size, so that no copy of the key material is left behind.
  image.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < image.size()) {
    const ssize_t n = pread(fd, image.data() + have, image.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      Wipe(image);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  uint8_t more = 0;
  ssize_t extra;
  do {
    extra = pread(fd, &more, 1, static_cast<off_t>(have));
  } while (extra < 0 && errno == EINTR);
  if (extra != 0) {
    why = "changed while it was read";
    Wipe(image);
    return false;
  }
  image.resize(have);
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Waiters for a key file's lock say so with a read lock (an open-file-description lock, which
// goes with the process however it ends) on one byte past any content, so that a process that
// keeps the lock over several commands gives it up for them. Read locks: the file is open for
// reading only, and any number of waiters may hold one.
constexpr off_t kWaitByte = off_t{1} << 40;

bool SetWaiting(int fd, bool waiting) {
  struct flock fl {};
  fl.l_type = waiting ? F_RDLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kWaitByte;
  fl.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool Waiting(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kWaitByte;
  fl.l_len = 1;
  while (fcntl(fd, F_OFD_GETLK, &fl) != 0)
    if (errno != EINTR) return false;
  return fl.l_type != F_UNLCK;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileLock::~FileLock() { Release(); }

FileLock::Result FileLock::Acquire(const std::string& path, unsigned waitMs, std::string& why) {
  if (locked_ || (fd_ >= 0 && path != path_)) Release();
  why.clear();
  // flock has no time bound of its own: try, then wait in short growing steps up to the bound.
  const uint64_t start = platform::MonotonicMs();
  unsigned step = 1, reopens = 0;
  if (yielded_ && fd_ >= 0) {
    // Given up for a waiting process: it goes first, while it still waits (and for a while
    // only, should it never come).
    const uint64_t patience = waitMs < 1000 ? waitMs : 1000;
    while (Waiting(fd_) && platform::MonotonicMs() - start < patience) platform::SleepMs(1);
  }
  yielded_ = false;
  for (;;) {
    int fd = -1;
    struct stat st {};
    // The file kept open since the last lock: its checks were made when it was opened.
    Opened opened = Opened::kGone;
    const bool kept = fd_ >= 0;
    if (kept) {
      fd = fd_;
      fd_ = -1;
      st.st_dev = static_cast<dev_t>(stamp_.device);
      st.st_ino = static_cast<ino_t>(stamp_.inode);
      opened = Opened::kOk;
    } else {
      opened = OpenKeyFile(path, fd, st, why);
    }
    switch (opened) {
      case Opened::kGone:
        return Result::kGone;
      case Opened::kRefused:
        return Result::kRefused;
      case Opened::kReplaced:
        if (platform::MonotonicMs() - start >= waitMs && ++reopens > 3) {
          why = "replaced by other processes throughout " + std::to_string(waitMs) + " ms";
          return Result::kBusy;
        }
        continue;
      case Opened::kOk:
        break;
    }
    bool reopen = false;
    bool seated = false;  // this descriptor says that we wait
    while (!reopen) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (seated) SetWaiting(fd, false);
        // A writer may have replaced the file while we opened or waited: the lock of a file
        // that is no longer the key guards nothing.
        if (StillNamed(path, st)) {
          // A kept file is looked at again: the library replaces files, but someone may have
          // rewritten this one in place (a damaged key must show as damaged).
          if (kept && fstat(fd, &st) != 0) {
            why = std::strerror(errno);
            flock(fd, LOCK_UN);
            close(fd);
            return Result::kBusy;
          }
          stamp_ = StampOf(st);
          fd_ = fd;
          locked_ = true;
          path_ = path;
          return Result::kLocked;
        }
        flock(fd, LOCK_UN);
        reopen = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        why = std::strerror(errno);
        close(fd);
        return Result::kBusy;
      }
      const uint64_t waited = platform::MonotonicMs() - start;
      if (waited >= waitMs) {
        why = "held by another process for " + std::to_string(waitMs) + " ms";
        close(fd);
        return Result::kBusy;
      }
      if (!seated) seated = SetWaiting(fd, true);
      const uint64_t left = waitMs - waited;
      // A waiter that has said so is handed the lock: it looks often, so the lock is not idle.
      const unsigned pause = seated ? 1 : step;
      platform::SleepMs(static_cast<unsigned>(left < pause ? left : pause));
      if (step < 16) step *= 2;
      // Waiting for a file that has been replaced would only delay us: take the new one.
      reopen = !StillNamed(path, st);
    }
    close(fd);
    // A few reopens even with no wait left: a replacement is no sign of a holder.
    if (++reopens > 3 && platform::MonotonicMs() - start >= waitMs) {
      why = "replaced by other processes throughout " + std::to_string(waitMs) + " ms";
      return Result::kBusy;
    }
  }
}

void FileLock::Release() {
  if (fd_ >= 0) {
    if (locked_) flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
  locked_ = false;
  path_.clear();
}

void FileLock::Unlock(bool yield) {
  if (fd_ >= 0 && locked_) flock(fd_, LOCK_UN);
  locked_ = false;
  yielded_ = yield;
}

bool FileLock::StillHeld(const std::string& path) {
  if (!locked_ || fd_ < 0 || path != path_) return false;
  struct stat atName {};
  if (lstat(path.c_str(), &atName) != 0 || !S_ISREG(atName.st_mode)) return false;
  const FileStamp now = StampOf(atName);
  if (now.device != stamp_.device || now.inode != stamp_.inode) return false;
  stamp_ = now;
  return true;
}

bool FileLock::OthersWaiting() const { return fd_ >= 0 && Waiting(fd_); }

void FileLock::Forget() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  locked_ = false;
  yielded_ = false;
  path_.clear();
}

bool FileLock::Stamp(FileStamp& stamp) const {
  if (!locked_) return false;
  stamp = stamp_;
  return true;
}

bool FileLock::Read(std::vector<uint8_t>& image, std::string& why) const {
  if (!locked_) {
    why = "not locked";
    return false;
  }
  return ReadWhole(fd_, image, why);
}

bool FileLock::Replace(const std::vector<uint8_t>& image) {
  if (!locked_) return false;
  // The temporary file is named as platform::PublishFile names its own (so that the clean-up
  // finds one a killed writer left): random, so that no other writer's name can be the same and
  // another user cannot stop the write by taking the name in a shared folder. Nothing at a
  // taken name is touched.
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = platform::PublishTempName(path_);
    if (temp.empty()) return false;
    fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  }
  if (fd < 0) return false;
  // Locked before it carries the name: a process that opens the new file waits for us.
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && WriteAll(fd, image.data(), image.size()) && fsync(fd) == 0 &&
            rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    close(fd);
    return false;
  }
  const int folder = open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  struct stat st {};
  if (fstat(fd, &st) == 0) stamp_ = StampOf(st);
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = fd;
  return true;
}

bool FileLock::Remove() {
  if (!locked_) return false;
  return unlink(path_.c_str()) == 0;
}

bool ReadKeyImage(const std::string& path, std::vector<uint8_t>& image, std::string& why, bool& gone) {
  image.clear();
  int fd = -1;
  struct stat st {};
  // A file replaced between our open and our look is still a whole image, only a moment old:
  // good for a listing, which never waits for writers.
  const Opened opened = OpenKeyFile(path, fd, st, why, /*keepReplaced=*/true);
  gone = opened == Opened::kGone;
  if (opened != Opened::kOk) return false;
  const bool ok = ReadWhole(fd, image, why);
  close(fd);
  return ok;
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp = StampOf(st);
  return true;
}

void RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = FolderOf(path);
  const size_t slash = path.rfind('/');
  const std::string stem = (slash == std::string::npos ? path : path.substr(slash + 1)) + platform::kPublishTempSuffix;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= stem.size() || name.size() > stem.size() + 10 || name.compare(0, stem.size(), stem) != 0)
      continue;
    // Only a writer's number (at most ten digits) follows the suffix.
    if (name.find_first_not_of("0123456789", stem.size()) != std::string::npos) continue;
    const std::string full = folder + "/" + name;
    // A file of another user at such a name in a shared folder is theirs: left alone.
    struct stat st {};
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(full.c_str());
  }
  closedir(dir);
}

}  // namespace korvex::vkey
