// Virtual key files: every read is checked as a whole and every write replaces the file atomically,
// so a damaged file is refused (never reset) and a crash leaves the previous state in place.
#include "vkey/virtual_key_file.h"

#include <iterator>
#include <map>
#include <new>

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
// The key files this process has open, by path; each entry lives while a device uses it, so
// that nothing is left once the devices are closed. Never destroyed (and so safe to reach from
// a fork handler or a late teardown); kept in static storage, so that an unloaded plug-in
// leaves no memory behind.
struct OpenFiles {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SharedKeyFile>> files;
};
OpenFiles& Files() {
  alignas(OpenFiles) static unsigned char storage[sizeof(OpenFiles)];
  static OpenFiles* files = new (storage) OpenFiles;
  return *files;
}

void ForgetClosed(OpenFiles& all) {
  for (auto it = all.files.begin(); it != all.files.end();)
    it = it->second.expired() ? all.files.erase(it) : std::next(it);
}

// A forked child shares its parent's descriptors and so its locks: it forgets them and opens
// its files anew.
void ForgetAfterFork() {
  for (auto& entry : Files().files)
    if (std::shared_ptr<SharedKeyFile> f = entry.second.lock()) f->lock.Forget();
}

std::shared_ptr<SharedKeyFile> SharedFileFor(const std::string& path) {
  static const bool forkHook = (platform::OnForkChild(&ForgetAfterFork), true);
  (void)forkHook;
  OpenFiles& all = Files();
  std::lock_guard<std::mutex> guard(all.mutex);
  std::shared_ptr<SharedKeyFile> f = all.files[path].lock();
  if (!f) {
    f = std::make_shared<SharedKeyFile>();
    all.files[path] = f;
  }
  ForgetClosed(all);
  return f;
}

// Another process that waits for a kept lock is looked for at most once a millisecond.
constexpr uint64_t kLookEveryMs = 1;
// Programs that take the file's lock without joining the waiting room (the key tools, the key
// server, an older library) cannot be seen waiting: a lock kept over commands is given back at
// least this often, and taken again only after a moment, so that they wait a bounded time.
constexpr uint64_t kKeepAtMostMs = 50;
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

CKeyDevice::~CKeyDevice() {
  if (!file_) return;
  OpenFiles& all = Files();
  std::lock_guard<std::mutex> guard(all.mutex);
  file_.reset();
  ForgetClosed(all);
}

bool CKeyDevice::Open(const std::string& path, const config::Settings& settings, std::string& error) {
  KeyState state;
  file_ = SharedFileFor(path);
  path_ = path;
  waitMs_ = settings.keyWaitMs;
  std::lock_guard<std::mutex> guard(file_->mutex);
  if (!TakeLock(kMissing, error)) return false;
  FileLock& lock = file_->lock;
  const bool ok = lock.Stamp(stamp_) && ReadAndParse(lock, path, state, error);
  AfterCommand();
  if (!ok) {
    if (error.empty()) error = path + ": cannot be read";
    return false;
  }
  key_ = std::make_unique<CVirtualKey>(std::move(state), settings);
  key_->SetStore([this] { return Store(); });
  return true;
}

// Runs under the lock, inside a command or after it.
bool CKeyDevice::Store() {
  // A writer killed mid-write left its temporary copy; under the lock none of them is live.
  RemoveStaleTemporaries(path_);
  FileLock& lock = file_->lock;
  Bytes image = SerializeState(key_->State());
  const bool stored = lock.Replace(image);
  Wipe(image);
  // The lock now holds the new file, so its stamp is ours whatever other processes do next.
  if (!stored || !lock.Stamp(stamp_)) return false;
  key_->ClearDirty();
  return true;
}

bool CKeyDevice::TakeLock(const char* gone, std::string& error) {
  FileLock& lock = file_->lock;
  // A lock kept from the last command still guards the key while the name gives its file.
  if (lock.Locked() && lock.StillHeld(path_)) return true;
  if (lock.Locked()) lock.Unlock();
  if (file_->breather) {
    file_->breather = false;
    platform::SleepMs(1);
  }
  if (!Lock(lock, path_, waitMs_, gone, error)) return false;
  file_->keptSince = platform::MonotonicMs();
  return true;
}

void CKeyDevice::AfterCommand() {
  FileLock& lock = file_->lock;
  if (!lock.Locked()) return;
  if (!keepOverTurn_) {
    lock.Unlock();
    return;
  }
  const uint64_t now = platform::MonotonicMs();
  if (now - file_->lastLook < kLookEveryMs) return;
  file_->lastLook = now;
  if (lock.OthersWaiting()) {
    lock.Unlock(/*yield=*/true);
  } else if (now - file_->keptSince >= kKeepAtMostMs) {
    lock.Unlock();
    file_->breather = true;
  }
}

void CKeyDevice::EndTurn() {
  if (!file_) return;
  std::lock_guard<std::mutex> guard(file_->mutex);
  keepOverTurn_ = true;
  if (file_->lock.Locked()) file_->lock.Unlock();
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
  if (!key_ || !file_) {
    error = "key is not open";
    return false;
  }
  std::lock_guard<std::mutex> guard(file_->mutex);
  FileLock& lock = file_->lock;
  // Kept for the next command or given back, whichever way this one ends.
  struct AfterOnExit {
    CKeyDevice& device;
    ~AfterOnExit() { device.AfterCommand(); }
  } after{*this};
  if (!TakeLock("key file is gone", error)) return false;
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
