// Settings: the PINs, keys and derivation tables that a deployment's tokens were made with, and
// how the library traces and reaches devices. The built-in values are compiled from the build's
// settings file; the machine's settings file (KORVEX_SYSTEM_SETTINGS in the build) and then
// KORVEX_SETTINGS=FILE replace them at run time, key by key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::config {

struct Settings {
  std::string defaultUserPin;     // 8 decimal digits: user PIN of a fresh application
  std::string defaultAdminPin;    // 8 decimal digits: administrator PIN of a fresh application
  std::string defaultDevAuthKey;  // 16 printable characters: factory device-authentication key
  std::string provisioningKey;    // 16 characters: authorises a new internal-authentication key
  uint8_t derivationChainStart = 0;
  std::array<uint8_t, 256> derivationTableA{};
  std::array<uint8_t, 256> derivationTableB{};
  // How long an operation waits for a device that another caller holds (milliseconds).
  uint32_t keyWaitMs = 30000;
  // How real devices are reached on Linux: through their SCSI disk (SG_IO, which needs
  // CAP_SYS_RAWIO for vendor commands), through the USB device itself, or the first when the
  // process may send vendor commands and the second otherwise.
  enum class Transport : uint8_t { kAuto, kScsi, kUsb };
  Transport linuxTransport = Transport::kAuto;
  // What the trace keeps: every call, only failed calls, or nothing (by default every call in a
  // development build, nothing in an installed one).
  enum class Trace : uint8_t { kCalls, kErrors, kOff };
  Trace trace = Trace::kCalls;
  // What SKF_ConnectDev does with an empty name: refuse it (false), or, for programs written
  // for the older library, give an unbound device handle that SKF_OpenApplication binds to the
  // token its serial-prefixed application name gives, as a connection of its own.
  bool unboundConnect = false;
  // Where the trace files go; empty: the "_Log" folder beside the host program.
  std::string traceDir;
  // The most the library's trace files in that folder may total, in MiB; 0: no bound.
  uint32_t traceMaxMb = 1024;

  Settings() = default;
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  ~Settings();  // wipes the secrets
};

// Parses settings text over `values`: each setting given replaces its value. With `requireAll`,
// every setting must be present. On failure `values` is left as it was and `error` names the
// line and setting (never the value).
bool ParseSettings(std::string_view text, bool requireAll, Settings& values, std::string& error);

// The values compiled into the build.
const Settings& BuiltinSettings();

// The machine's settings file compiled into the build; empty when the build has none (Windows).
const char* SystemSettingsPath();

// The settings in force: the built-in values, then the system settings file, then the file
// named in KORVEX_SETTINGS, each setting a file gives replacing that one setting (see
// LoadSettings). A bad file is reported once as a diagnostic (the trace; skftool also says it on
// standard error) and the values below it stay. Loaded once per process.
const Settings& CurrentSettings();

// The trace folder in force: KORVEX_TRACE_DIR when it is set and not empty, else the
// settings' trace_dir (empty: the default folder).
std::string TraceFolder(const Settings& settings);

// The largest settings file read (one with every setting and its comments is about 2 KiB).
constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

// Loads the settings in force from the given files (empty path: none); for tests and tools.
// The system file is read first and the override on top of it, per key: each setting the
// override gives replaces that setting, the others keep the system file's or the built-in value.
// A file is used only when it is a regular file (not a symbolic link) of at most
// kMaxSettingsFileBytes, owned by root or this process's user and writable by no one else, and
// well formed; otherwise `problems` gets one line naming the file and why (never a value) and
// the values below it stay. A system file that is not there is normal and says nothing; an
// override that is not there is reported, since somebody named it.
Settings LoadSettings(const std::string& systemPath, const std::string& overridePath,
                      std::vector<std::string>& problems);

// Where a trace goes that no setting places, in a build made for installing: a folder of the
// user's own, given as an existing base folder and the folders to make below it.
struct UserTraceFolder {
  std::string base;   // empty: no folder could be found (then nothing is traced to a file)
  std::string below;  // "korvex/log", ".local/state/korvex/log" or "korvex"
  std::string Path() const { return base.empty() ? std::string() : base + "/" + below; }
};
// root: /var/log/korvex. Another user: $XDG_STATE_HOME/korvex/log when that is an absolute path,
// else <home>/.local/state/korvex/log with the home of the user database (`home`, empty when the
// user has none there), else that of $HOME when it is absolute. The environment values come as
// given (null: not set), so tests can try every case.
UserTraceFolder ChooseUserTraceFolder(uint32_t uid, const std::string& home, const char* xdgStateHome,
                                      const char* homeEnv);

// Whether this build places a trace without a folder in the user's own folder (an installed
// build: KORVEX_INSTALLED_TRACE) rather than beside the host program.
bool InstalledTrace();

// The folder a trace that is on writes to: TraceFolder(settings) when that is not empty; else,
// in an installed build, the user's folder, made when missing (see
// platform::CreatePrivateFolders); else empty, for the folder beside the host program. False
// when the installed build's user folder cannot be found or made safely: `problem` says why,
// and no trace file is written.
bool TraceFolderInForce(const Settings& settings, std::string& folder, std::string& problem);

}  // namespace korvex::config
