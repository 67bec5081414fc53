// Machine-wide device locks on Linux: an advisory flock on one small file per device, and a
// waiting room of byte-range locks on the same file.
//
// The files live in /run/lock/korvex, laid out by the package (root, the keys' group, 3770:
// setgid so every lock file takes the group, sticky so no member removes another's file), or made
// so by the first root process. Only those who may use the keys can open a lock file there, so
// nobody else can hold one to block them. A process outside the group falls back to a folder of
// its user's own and says so once: its locks then cover that user's processes only.
//
// Everything another user could have made is checked before it is used: the folder (a real
// directory, owned by root or this user, not writable by all) and each lock file (regular, one
// link, a trusted owner, never re-moded unless this process just made it), so that no other user
// can make this process change a file it did not create. A folder or file that fails the checks
// is refused with a reason; the caller then refuses the operation instead of running unlocked.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

constexpr char kSharedFolder[] = "/run/lock/korvex";
constexpr char kKeysGroup[] = "plugdev";
constexpr mode_t kSharedMode = S_ISGID | S_ISVTX | 0770;

std::string Num(unsigned long v) { return std::to_string(v); }

// Reports once per process and reason, so a scan over many keys leaves one line.
void ReportOnce(std::atomic<bool>& said, const std::string& text) {
  if (!said.exchange(true)) ReportDiagnostic(text);
}
std::atomic<bool> g_saidFallback{false};
std::atomic<bool> g_saidRefused{false};

// The folder root makes when the package has not: the package's layout.
void MakeSharedFolder() {
  if (mkdir(kSharedFolder, 0700) != 0) return;  // there already, or no room: judged below
  const int fd = open(kSharedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const struct group* g = getgrnam(kKeysGroup);
  if (g != nullptr && fchown(fd, 0, g->gr_gid) == 0) (void)fchmod(fd, kSharedMode);
  close(fd);
}

// Why `st`, found at a lock folder's name, may not be used by this process (empty: it may).
std::string JudgeFolder(const struct stat& st, bool shared) {
  const uid_t me = geteuid();
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != 0 && st.st_uid != me) return "it belongs to uid " + Num(st.st_uid);
  // Anybody who may write a folder without the sticky bit could swap a lock file away; a folder
  // open to all lets anybody plant names, so neither is trusted.
  if ((st.st_mode & S_IWOTH) != 0) return "it is writable by every user";
  if (!shared && (st.st_uid != me || (st.st_mode & 077) != 0)) return "it is not this user's alone";
  if (shared && (st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "its group may write it but it is not sticky";
  return std::string();
}

struct Folder {
  std::string dir;
  bool shared = false;
  gid_t group = 0;  // the shared folder's group, whose members' lock files are trusted
  bool groupShared = false;
};

// The private folder of this user: /run/korvex-locks for root (only root writes /run), else one
// in /tmp named after the user. The same for every process of the user whatever its environment,
// so that they all meet there.
bool PrivateFolder(Folder& out, std::string& why) {
  const uid_t me = geteuid();
  out.dir = me == 0 ? "/run/korvex-locks" : "/tmp/korvex-locks-" + Num(me);
  out.shared = false;
  if (mkdir(out.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + out.dir + ": " + std::string(strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(out.dir.c_str(), &st) != 0) {
    why = "cannot reach " + out.dir;
    return false;
  }
  const std::string bad = JudgeFolder(st, false);
  if (!bad.empty()) {
    why = out.dir + " refused: " + bad;
    return false;
  }
  return true;
}

// Chooses the folder for this process's lock files; false (with the reason) when none may be used.
bool ChooseFolder(Folder& out, std::string& why) {
  if (geteuid() == 0) MakeSharedFolder();
  struct stat st {};
  std::string sharedWhy;
  if (lstat(kSharedFolder, &st) != 0) {
    sharedWhy = "it does not exist";
  } else {
    sharedWhy = JudgeFolder(st, true);
    if (sharedWhy.empty() && st.st_uid != geteuid() && geteuid() != 0 && access(kSharedFolder, W_OK | X_OK) != 0)
      sharedWhy = (st.st_mode & S_IWGRP) != 0 ? "this user is not in its group" : "only root may lock there";
  }
  if (sharedWhy.empty()) {
    out.dir = kSharedFolder;
    out.shared = true;
    out.group = st.st_gid;
    out.groupShared = (st.st_mode & S_IWGRP) != 0;
    return true;
  }
  if (!PrivateFolder(out, why)) {
    why = "no usable lock folder: " + std::string(kSharedFolder) + " (" + sharedWhy + ") and " + why;
    return false;
  }
  ReportOnce(g_saidFallback, "device locks: " + std::string(kSharedFolder) + " not used (" + sharedWhy +
                                 "); locks in " + out.dir + " cover this user's processes only");
  return true;
}

// Why the lock file that fstat describes as `st` may not be used (empty: it may).
std::string JudgeFile(const struct stat& st, const Folder& folder) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_nlink != 1) return "it has " + Num(st.st_nlink) + " links";
  if ((st.st_mode & S_IWOTH) != 0) return "it is writable by every user";
  const bool trustedOwner =
      st.st_uid == 0 || st.st_uid == geteuid() || (folder.shared && folder.groupShared && st.st_gid == folder.group);
  if (!trustedOwner) return "it belongs to uid " + Num(st.st_uid);
  return std::string();
}

// Opens the lock file at `path`, creating it when absent, with what fstat tells of it in `st`;
// -1 with the reason on failure.
int OpenLockFile(const std::string& path, const Folder& folder, struct stat& st, std::string& why) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool created = false;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(path.c_str(), flags | O_CREAT | O_EXCL, folder.shared ? 0660 : 0600);
      if (fd < 0 && errno == EEXIST) continue;  // another process made it just now
      created = fd >= 0;
    }
    if (fd < 0) {
      why = path + ": " + std::string(strerror(errno));
      return -1;
    }
    if (fstat(fd, &st) != 0) {
      close(fd);
      why = path + ": cannot be examined";
      return -1;
    }
    if (st.st_nlink == 0) {
      close(fd);  // removed between our open and our look: open the name again
      continue;
    }
    const std::string bad = JudgeFile(st, folder);
    if (!bad.empty()) {
      close(fd);
      why = path + " refused: " + bad;
      return -1;
    }
    // Only a file this process made gets its mode (the umask may have narrowed it).
    if (created) (void)fchmod(fd, folder.shared ? 0660 : 0600);
    return fd;
  }
  why = path + ": keeps appearing and vanishing";
  return -1;
}

}  // namespace

MachineLock::~MachineLock() { Close(); }

bool MachineLock::Open(const std::string& name) {
  Close();
  if (!ValidName(name)) return false;
  Folder folder;
  std::string why;
  if (!ChooseFolder(folder, why)) {
    ReportOnce(g_saidRefused, "device locks: " + why + "; operations on devices are refused");
    return false;
  }
  const std::string path = folder.dir + "/" + name + ".lock";
  struct stat st {};
  const int fd = OpenLockFile(path, folder, st, why);
  if (fd < 0) {
    ReportDiagnostic("device locks: " + why + "; operations on this device are refused");
    return false;
  }
  handle_ = fd;
  path_ = path;
  fileDevice_ = static_cast<uint64_t>(st.st_dev);
  fileIndex_ = static_cast<uint64_t>(st.st_ino);
  shared_ = folder.shared;
  group_ = folder.group;
  groupShared_ = folder.groupShared;
  return true;
}

void MachineLock::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
  seat_ = 0;
  path_.clear();
}

int MachineLock::TryAcquire() {
  for (;;) {
    if (flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 0 : -1;
  }
  // Held; but a lock on a file that no longer carries the name excludes nobody who opens the
  // name now. Open the name afresh and try again.
  struct stat named {};
  if (lstat(path_.c_str(), &named) == 0 && static_cast<uint64_t>(named.st_dev) == fileDevice_ &&
      static_cast<uint64_t>(named.st_ino) == fileIndex_)
    return 1;
  (void)flock(static_cast<int>(handle_), LOCK_UN);
  Folder folder;
  folder.shared = shared_;
  folder.group = static_cast<gid_t>(group_);
  folder.groupShared = groupShared_;
  std::string why;
  struct stat st {};
  const int fd = OpenLockFile(path_, folder, st, why);
  if (fd < 0) {
    ReportDiagnostic("device locks: " + why + "; operations on this device are refused");
    return -1;
  }
  (void)dup2(fd, static_cast<int>(handle_));
  close(fd);
  seat_ = 0;  // a seat was held through the file just closed
  (void)fcntl(static_cast<int>(handle_), F_SETFD, FD_CLOEXEC);
  fileDevice_ = static_cast<uint64_t>(st.st_dev);
  fileIndex_ = static_cast<uint64_t>(st.st_ino);
  return 0;
}

void MachineLock::Release() {
  if (handle_ >= 0) (void)flock(static_cast<int>(handle_), LOCK_UN);
}

// The waiting room: each waiting process holds a write lock of its own (an open-file-description
// lock, which the kernel drops when the process ends, however it ends) on one byte far past the
// counter, at an offset that grows with the time it came, so that the locks held tell who waits
// and who came first. The lock itself stays the flock above; the room only orders the waiters.
namespace {
constexpr uint64_t kRoomBase = 1ull << 40;
constexpr uint64_t kRoomEnd = 1ull << 62;

int RoomLock(long long handle, short type, uint64_t at, uint64_t length, bool test) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = static_cast<off_t>(length);
  for (;;) {
    if (fcntl(static_cast<int>(handle), test ? F_OFD_GETLK : F_OFD_SETLK, &fl) == 0)
      return test ? (fl.l_type != F_UNLCK ? 1 : 0) : 1;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? 0 : -1;
  }
}
}  // namespace

bool MachineLock::CanTellWaiters() const { return true; }

bool MachineLock::EnterRoom() {
  if (handle_ < 0) return false;
  // Two processes coming in the same nanosecond: the second takes the next byte.
  uint64_t seat = kRoomBase + (MonotonicNs() & (kRoomEnd - kRoomBase - 1));
  for (int attempt = 0; attempt < 16; ++attempt, ++seat) {
    const int got = RoomLock(handle_, F_WRLCK, seat, 1, false);
    if (got < 0) return false;
    if (got > 0) {
      seat_ = seat;
      return true;
    }
  }
  return false;
}

void MachineLock::LeaveRoom() {
  if (handle_ >= 0 && seat_ != 0) (void)RoomLock(handle_, F_UNLCK, seat_, 1, false);
  seat_ = 0;
}

bool MachineLock::OlderWaiter() {
  if (handle_ < 0 || seat_ <= kRoomBase) return false;
  return RoomLock(handle_, F_WRLCK, kRoomBase, seat_ - kRoomBase, true) > 0;
}

bool MachineLock::OthersWaiting() {
  // Our own seat (the same open file) never conflicts with our own test.
  return handle_ >= 0 && RoomLock(handle_, F_WRLCK, kRoomBase, kRoomEnd - kRoomBase, true) > 0;
}

bool MachineLock::ReadCounterBytes(uint8_t bytes[8]) { return pread(static_cast<int>(handle_), bytes, 8, 0) == 8; }

void MachineLock::WriteCounterBytes(const uint8_t bytes[8]) { (void)!pwrite(static_cast<int>(handle_), bytes, 8, 0); }

}  // namespace korvex::platform
