// Whole files read without following a link and replaced crash-safely (the virtual key's files,
// skftool's outputs).
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace korvex::platform {

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& content) {
  content.clear();
  // Without blocking: a FIFO put at the name answers at once (and is then refused below).
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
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
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Gives a folder that can be opened: "a.bin" yields ".", "/a.bin" yields "/".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the new name itself durable; a failure here is not reported.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

std::string PublishTempName(const std::string& path) {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return std::string();
  return path + kPublishTempSuffix + std::to_string(1000000000u + r % 3000000000u);
}

bool PublishFile(const std::string& path, const std::vector<uint8_t>& data, bool replace) {
  // A fresh random name for each write keeps two writers from sharing a half-written file, and
  // nothing already at a name is touched: in a folder shared with other users, a name someone
  // else took is theirs (it is neither removed nor written), we only take another.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = PublishTempName(path);
    if (temp.empty()) return false;
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  bool moved = false;  // the temporary name is gone with the move
  if (ok) {
    if (replace) {
      ok = moved = rename(temp.c_str(), path.c_str()) == 0;
    } else {
      // Never two names at once: a reader that refuses a file with a second name (a hard link
      // someone planted) must not see the new file that way between a link and an unlink.
      ok = moved = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
      if (!ok && (errno == EINVAL || errno == ENOSYS)) ok = link(temp.c_str(), path.c_str()) == 0;
    }
  }
  if (!moved) unlink(temp.c_str());
  if (ok) SyncFolder(FolderOf(path));
  return ok;
}

}  // namespace korvex::platform
