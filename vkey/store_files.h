// What a virtual key file needs of the file system: the lock that every process using the file
// holds (on the file itself), reads and replacements through that lock, a stamp that tells when
// the file changed under us, and the removal of copies a killed writer left behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvex::vkey {

// Identity of a file's present content: changes whenever the file is replaced or rewritten.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0, modified = 0;
  bool operator==(const FileStamp&) const = default;
};

// Exclusive advisory lock on a virtual key file itself, held until Release or destruction.
// The file is the caller's own (or root's) with mode 0600, so no other user can open it, let
// alone hold its lock. Writers replace the file by rename, so the lock is taken on the file
// the name gives at that moment and the name is checked again once locked.
class FileLock {
 public:
  enum class Result {
    kLocked,
    kGone,     // nothing at the name: the key was removed
    kRefused,  // the name is not a regular file of ours with one name, or cannot be opened
    kBusy,     // still held by another process when the wait ran out, or flock failed
  };

  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock of the file at `path`, waiting at most `waitMs` in all while another
  // process holds it; the reason for anything but kLocked is in `why`.
  Result Acquire(const std::string& path, unsigned waitMs, std::string& why);
  // Gives the lock back and closes the file.
  void Release();
  // Gives the lock back but keeps the file open: the next Acquire of the same path locks it
  // again without opening it, as long as the name still gives it. `yield` when it is given up
  // because another process waits: the next Acquire then lets that one go first (for a while).
  void Unlock(bool yield = false);
  bool Locked() const { return locked_; }
  // For a lock kept from one command to the next: whether `path` still gives the locked file
  // (one look at the name, which also tells whether the file was rewritten in place: the stamp
  // is refreshed from it). False when it does not; the caller then takes the lock anew.
  bool StillHeld(const std::string& path);
  // Whether another process waits for this file's lock (waiters say so on the file).
  bool OthersWaiting() const;
  // In a forked child: the file and its lock are the parent's; closed without giving it back.
  void Forget();

  // The locked file's stamp, read content (the whole file, at most kMaxImageSize bytes;
  // wiped on failure), and its replacement: `image` is written to a new file beside it which is
  // locked before it is renamed over the name, so the lock passes to it with no gap in which
  // another process could take the new file. Replace is false (and the file as it was) when the
  // new file could not be written or moved into place.
  bool Stamp(FileStamp& stamp) const;
  bool Read(std::vector<uint8_t>& image, std::string& why) const;
  bool Replace(const std::vector<uint8_t>& image);
  // Unlinks the locked file's name (it is still the name of the locked file: every writer
  // holds the lock).
  bool Remove();

 private:
  int fd_ = -1;
  bool locked_ = false;
  bool yielded_ = false;  // given up for a waiting process, which goes first
  std::string path_;
  FileStamp stamp_;  // of the locked file, as fstat told it when the lock was taken
};

// Reads a whole virtual key file without its lock, under the checks that Acquire makes. Every
// writer replaces the file by rename, so a plain read sees one whole file (before or after).
// `gone` tells a missing file from one refused or unreadable (the reason in `why`).
bool ReadKeyImage(const std::string& path, std::vector<uint8_t>& image, std::string& why, bool& gone);

// Stamp of a regular file (symbolic links are not followed and count as missing).
bool GetFileStamp(const std::string& path, FileStamp& stamp);

// Removes the temporary files that writers of `path` killed mid-write left beside it (the
// regular files of ours named like `path` plus platform::PublishFile's temporary suffix and
// digits), and nothing else. Call it only while holding the lock that every writer of `path`
// holds, so no live write is hit.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace korvex::vkey
