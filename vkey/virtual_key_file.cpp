// Virtual key files: every read is checked as a whole and every write replaces the file atomically,
// so a damaged file is refused (never reset) and a crash leaves the previous state in place.
#include "vkey/virtual_key_file.h"

namespace korvex::vkey {

namespace {
// Every use of a virtual key file waits for its lock as a call waits for a token another
// caller holds: at most key_wait_ms, then it fails. `gone` is what the caller says of a key
// whose file is no longer there.
constexpr char kMissing[] = "cannot be read (no such file)";

bool Lock(FileLock& lock, const std::string& path, unsigned waitMs, const char* gone, std::string& error) {
  std::string why;
  switch (lock.Acquire(path, waitMs, why)) {
    case FileLock::Result::kLocked:
      return true;
    case FileLock::Result::kGone:
      error = path + ": " + gone;
      return false;
    case FileLock::Result::kRefused:
      error = path + ": cannot be read (" + why + ")";
      return false;
    case FileLock::Result::kBusy:
      break;
  }
  error = path + ": cannot lock (" + why + ")";
  return false;
}

unsigned CurrentWaitMs() { return config::CurrentSettings().keyWaitMs; }

bool Parse(const std::string& path, Bytes& image, KeyState& state, std::string& error) {
  std::string why;
  const bool ok = ParseState(image.data(), image.size(), state, why);
  Wipe(image);
  if (!ok) error = path + ": " + why;
  return ok;
}

// Through the lock's descriptor: the file read is the one locked, whatever the name gives now.
bool ReadAndParse(const FileLock& lock, const std::string& path, KeyState& state, std::string& error) {
  Bytes image;
  std::string why;
  if (!lock.Read(image, why)) {
    error = path + ": cannot be read (" + why + ")";
    return false;
  }
  return Parse(path, image, state, error);
}
// Gives a device's lock back when a step is done, whichever way it ends; the file stays open.
struct UnlockOnExit {
  FileLock& lock;
  ~UnlockOnExit() { lock.Unlock(); }
};
}  // namespace

bool CreateKeyFile(const std::string& path, const KeyState& state, std::string& error) {
  // No lock: the new file is linked into place in one step that fails when the name exists, so
  // nobody sees a partial key and an existing one is never replaced.
  if (platform::PathExists(path)) {
    error = path + ": already exists";
    return false;
  }
  Bytes image = SerializeState(state);
  const bool ok = platform::PublishFile(path, image, false);
  Wipe(image);
  if (!ok) error = path + (platform::PathExists(path) ? ": already exists" : ": cannot be written");
  return ok;
}

bool LoadKeyFile(const std::string& path, KeyState& state, std::string& error) {
  FileLock lock;
  if (!Lock(lock, path, CurrentWaitMs(), kMissing, error)) return false;
  return ReadAndParse(lock, path, state, error);
}

bool ReadKeyFile(const std::string& path, KeyState& state, std::string& error) {
  Bytes image;
  std::string why;
  bool gone = false;
  if (!ReadKeyImage(path, image, why, gone)) {
    error = path + ": cannot be read (" + why + ")";
    return false;
  }
  return Parse(path, image, state, error);
}

bool RemoveKeyFile(const std::string& path, std::string& error) {
  FileLock lock;
  if (!Lock(lock, path, CurrentWaitMs(), "cannot be removed (no such file)", error)) return false;
  if (!lock.Remove()) {
    error = path + ": cannot be removed";
    return false;
  }
  return true;
}

bool CKeyDevice::Open(const std::string& path, const config::Settings& settings, std::string& error) {
  KeyState state;
  UnlockOnExit unlocking{lock_};  // the device's one lock: its file stays open for the commands
  FileLock& lock = lock_;
  if (!Lock(lock, path, settings.keyWaitMs, kMissing, error)) return false;
  if (!lock.Stamp(stamp_) || !ReadAndParse(lock, path, state, error)) {
    if (error.empty()) error = path + ": cannot be read";
    return false;
  }
  path_ = path;
  waitMs_ = settings.keyWaitMs;
  key_ = std::make_unique<CVirtualKey>(std::move(state), settings);
  key_->SetStore([this] { return Store(); });
  return true;
}

// Runs under the lock, inside a command or after it.
bool CKeyDevice::Store() {
  // A writer killed mid-write left its temporary copy; under the lock none of them is live.
  RemoveStaleTemporaries(path_);
  Bytes image = SerializeState(key_->State());
  const bool stored = lock_.Replace(image);
  Wipe(image);
  // The lock now holds the new file, so its stamp is ours whatever other processes do next.
  if (!stored || !lock_.Stamp(stamp_)) return false;
  key_->ClearDirty();
  return true;
}

bool CKeyDevice::Reload(const FileLock& lock, std::string& error) {
  FileStamp now;
  if (!lock.Stamp(now)) {
    error = path_ + ": key file is gone";
    return false;
  }
  if (now == stamp_) return true;
  KeyState state;
  if (!ReadAndParse(lock, path_, state, error)) return false;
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
  UnlockOnExit unlocking{lock_};
  FileLock& lock = lock_;
  if (!Lock(lock, path_, waitMs_, "key file is gone", error)) return false;
  if (!Reload(lock, error)) return false;
  sw = key_->Execute(cdb, dataIn, data, len, reply);
  if (!key_->Dirty() && !key_->StoreFailed()) return true;
  if (!key_->StoreFailed() && Store()) return true;
  // Not stored: go back to what the file holds, as a device whose write failed would.
  Wipe(reply);
  sw = kSwMemoryFailure;
  stamp_ = FileStamp{};
  if (!Reload(lock, error)) return false;
  return true;
}

}  // namespace korvex::vkey
