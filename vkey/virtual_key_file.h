// Virtual keys stored in files: creating, reading and removing a virtual key file, and a device
// that runs the interpreter over its file, reloading the state before and storing it after every
// command under the file's lock (a lock on the file itself: see FileLock).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "config/settings.h"
#include "platform/platform.h"
#include "vkey/virtual_key.h"
#include "vkey/state.h"
#include "vkey/store_files.h"

namespace korvex::vkey {

// Writes a new virtual key file (mode 0600); fails when the file exists. Takes no lock: the file
// is linked into place whole, and only when the name is free.
bool CreateKeyFile(const std::string& path, const KeyState& state, std::string& error);

// The two calls below wait for the file's lock at most the key_wait_ms of the settings in
// force (config::CurrentSettings()), then fail.

// Reads and checks a virtual key file under its lock.
bool LoadKeyFile(const std::string& path, KeyState& state, std::string& error);

// Removes a virtual key file (a lock file of earlier versions beside it is left alone).
bool RemoveKeyFile(const std::string& path, std::string& error);

// Reads and checks a virtual key file without its lock, for listings: writes replace the file
// whole, so this sees one whole state and never waits for a process using the key.
bool ReadKeyFile(const std::string& path, KeyState& state, std::string& error);

// The lock of one key file, shared by every device of this process open on it: a lock kept
// from one command to the next by one of them must not keep out the others (two descriptors
// of one process exclude each other like two processes).
struct SharedKeyFile {
  std::mutex mutex;  // one command at a time on the file in this process
  FileLock lock;
  uint64_t lastLook = 0;   // when a kept lock last looked for waiting processes
  uint64_t keptSince = 0;  // when the lock kept over commands was taken
  bool breather = false;   // given back for programs that wait without saying so: pause first
};

class CKeyDevice {
 public:
  CKeyDevice() = default;
  ~CKeyDevice();
  CKeyDevice(const CKeyDevice&) = delete;
  CKeyDevice& operator=(const CKeyDevice&) = delete;

  // Opens the file; this and every command wait for the file's lock at most the settings'
  // keyWaitMs.
  bool Open(const std::string& path, const config::Settings& settings, std::string& error);

  // Runs one command. False (with a reason) when the virtual key file is missing or damaged, or
  // its lock was not free within the wait: nothing ran. Otherwise `sw` is the virtual key's status word; a
  // state that cannot be stored is answered with 6581 and the file keeps its previous content.
  bool Exchange(const uint8_t cdb[16], bool dataIn, const uint8_t* data, size_t len, Bytes& reply, uint16_t& sw,
                std::string& error);

  const KeyState* State() const { return key_ ? &key_->State() : nullptr; }

  // The turn of the caller on the key ended: the file's lock kept over its commands is given
  // back. From the first such call on, this device keeps the lock from one command to the
  // next (until the next call), giving it up after a command when another process waits.
  void EndTurn();

 private:
  bool Reload(const FileLock& lock, std::string& error);
  // Takes the file's lock for a command, or keeps the one held; false with `error`.
  bool TakeLock(const char* gone, std::string& error);
  // After a command: keeps the lock for the next one, or gives it back.
  void AfterCommand();
  // Writes the key's state to its file; false (the file as it was) when it cannot.
  bool Store();

  std::string path_;
  unsigned waitMs_ = 0;
  FileStamp stamp_;
  std::unique_ptr<CVirtualKey> key_;
  std::shared_ptr<SharedKeyFile> file_;  // its file kept open for the next command
  bool keepOverTurn_ = false;
};

}  // namespace korvex::vkey
