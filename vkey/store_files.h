// What a virtual key file needs of the file system beyond reading and publishing it: the lock that
// every process using the file holds, a stamp that tells when the file changed under us, and
// the removal of copies a killed writer left behind.
#pragma once

#include <cstdint>
#include <string>

namespace korvex::vkey {

// Exclusive advisory lock on a lock file (created with mode 0600 when missing), held until
// Release or destruction.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Takes the lock, waiting at most `waitMs` while another process holds it. False with the
  // reason in `why` when the time ran out, or when the name is a symbolic link or anything
  // but a regular file with one name (never opened then, so nothing there can block us).
  bool Acquire(const std::string& lockPath, unsigned waitMs, std::string& why);
  void Release();

 private:
  long handle_ = -1;
};

// Identity of a file's present content: changes whenever the file is replaced or rewritten.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0, modified = 0;
  bool operator==(const FileStamp&) const = default;
};

// Stamp of a regular file (symbolic links are not followed and count as missing).
bool GetFileStamp(const std::string& path, FileStamp& stamp);

// Removes the temporary files that writers of `path` killed mid-write left beside it (the
// regular files named like `path` plus platform::PublishFile's temporary suffix), and nothing
// else. Call it only while holding the lock that every writer of `path` holds, so no live write
// is hit.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace korvex::vkey
