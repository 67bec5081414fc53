// Virtual key files: every read is checked as a whole and every write replaces the file atomically,
// so a damaged file is refused (never reset) and a crash leaves the previous state in place.
#include "vkey/virtual_key_file.h"

namespace korvex::vkey {

std::string LockPathOf(const std::string& path) { return path + ".lock"; }

namespace {
// Every use of a virtual key file waits for its lock as a call waits for a token another
// caller holds: at most key_wait_ms, then it fails.
bool Lock(FileLock& lock, const std::string& path, unsigned waitMs, std::string& error) {
  std::string why;
  if (lock.Acquire(LockPathOf(path), waitMs, why)) return true;
  error = path + ": cannot lock (" + why + ")";
  return false;
}

unsigned CurrentWaitMs() { return config::CurrentSettings().keyWaitMs; }

bool ReadAndParse(const std::string& path, KeyState& state, std::string& error) {
  Bytes image;
  if (!platform::ReadRegularFile(path, image)) {
    error = path + ": cannot be read";
    return false;
  }
  std::string why;
  bool ok = ParseState(image.data(), image.size(), state, why);
  Wipe(image);
  if (!ok) error = path + ": " + why;
  return ok;
}
}  // namespace

bool CreateKeyFile(const std::string& path, const KeyState& state, std::string& error) {
  FileLock lock;
  if (!Lock(lock, path, CurrentWaitMs(), error)) return false;
  if (platform::PathExists(path)) {
    error = path + ": already exists";
    return false;
  }
  RemoveStaleTemporaries(path);
  Bytes image = SerializeState(state);
  bool ok = platform::PublishFile(path, image, false);
  Wipe(image);
  if (!ok) error = path + ": cannot be written";
  return ok;
}

bool LoadKeyFile(const std::string& path, KeyState& state, std::string& error) {
  FileLock lock;
  if (!Lock(lock, path, CurrentWaitMs(), error)) return false;
  return ReadAndParse(path, state, error);
}

bool RemoveKeyFile(const std::string& path, std::string& error) {
  {
    FileLock lock;
    if (!Lock(lock, path, CurrentWaitMs(), error)) return false;
    if (!platform::RemoveFile(path)) {
      error = path + ": cannot be removed";
      return false;
    }
  }
  platform::RemoveFile(LockPathOf(path));
  return true;
}

bool CKeyDevice::Open(const std::string& path, const config::Settings& settings, std::string& error) {
  KeyState state;
  FileLock lock;
  if (!Lock(lock, path, settings.keyWaitMs, error)) return false;
  if (!GetFileStamp(path, stamp_) || !ReadAndParse(path, state, error)) {
    if (error.empty()) error = path + ": not a regular file";
    return false;
  }
  path_ = path;
  waitMs_ = settings.keyWaitMs;
  key_ = std::make_unique<CVirtualKey>(std::move(state), settings);
  return true;
}

bool CKeyDevice::Reload(std::string& error) {
  FileStamp now;
  if (!GetFileStamp(path_, now)) {
    error = path_ + ": key file is gone";
    return false;
  }
  if (now == stamp_) return true;
  KeyState state;
  if (!ReadAndParse(path_, state, error)) return false;
  key_->ReplaceState(std::move(state));
  stamp_ = now;
  return true;
}

bool CKeyDevice::Exchange(const uint8_t cdb[16], bool dataIn, const uint8_t* data, size_t len, Bytes& reply,
                          uint16_t& sw, std::string& error) {
  reply.clear();
  if (!key_) {
    error = "key is not open";
    return false;
  }
  FileLock lock;
  if (!Lock(lock, path_, waitMs_, error)) return false;
  if (!Reload(error)) return false;
  sw = key_->Execute(cdb, dataIn, data, len, reply);
  if (!key_->Dirty()) return true;
  // A writer killed mid-write left its temporary copy; under the lock none of them is live.
  RemoveStaleTemporaries(path_);
  Bytes image = SerializeState(key_->State());
  bool stored = platform::PublishFile(path_, image, true);
  Wipe(image);
  if (stored && GetFileStamp(path_, stamp_)) {
    key_->ClearDirty();
    return true;
  }
  // Not stored: go back to what the file holds, as a device whose write failed would.
  Wipe(reply);
  sw = kSwMemoryFailure;
  stamp_ = FileStamp{};
  if (!Reload(error)) return false;
  return true;
}

}  // namespace korvex::vkey
