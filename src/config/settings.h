// Settings: the PINs, keys and derivation tables that a deployment's tokens were made with.
// The built-in values are compiled from the build's settings file; KORVEX_SETTINGS=FILE
// replaces them at run time for development and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  // What the trace keeps: every call, only failed calls, or nothing.
  enum class Trace : uint8_t { kCalls, kErrors, kOff };
  Trace trace = Trace::kCalls;
  // What SKF_ConnectDev does with an empty name: refuse it (false), or, for programs written
  // for the older library, give an unbound device handle that SKF_OpenApplication binds to the
  // token its serial-prefixed application name gives, as a connection of its own.
  bool unboundConnect = false;
  // Where the trace files go; empty: the "_Log" folder beside the host program.
  std::string traceDir;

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

// The settings in force: the built-in values, replaced by the file named in KORVEX_SETTINGS
// when that file may be trusted (see LoadSettings) and is well formed. A bad file is reported
// once as a diagnostic (the trace) and the built-in values stay. Loaded once per process.
const Settings& CurrentSettings();

// The trace folder in force: KORVEX_TRACE_DIR when it is set and not empty, else the
// settings' trace_dir (empty: the default folder).
std::string TraceFolder(const Settings& settings);

// The largest settings file read (one with every setting and its comments is about 2 KiB).
constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

// Loads the settings in force from a given override path (empty: none); for tests and tools.
// The file is used only when it is a regular file (not a symbolic link) of at most
// kMaxSettingsFileBytes, owned by root or this process's user and writable by no one else;
// otherwise `error` says why and the built-in values are returned.
Settings LoadSettings(const std::string& overridePath, std::string& error);

}  // namespace korvex::config
