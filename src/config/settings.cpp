// Settings parsing, the built-in values and the layering of the settings files.
#include "config/settings.h"

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace korvex::config {

namespace {

// The included file has to consist of string literals, which the compiler joins into this one
// array. It is held to the same syntax as an override file, but must also give every required key.
constexpr const char kBuiltinText[] =
#include "korvex/builtin_settings.inc"
    ;

// Returns a view into the same buffer, so the text must outlive it. A carriage return is dropped
// only at the end, which lets files with CRLF line ends parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// An empty string passes, unlike in AllDigits; the callers rule it out by requiring 16 characters.
// The casts make bytes from 0x80 up compare as large values, so they are refused even where char
// is signed.
bool AllPrintable(std::string_view v) {
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length test comes first and keeps index 2 * i + 1 within 511. A pair such as "3f" gives 3 *
// 16 + 15 = 63. A bad pair leaves the earlier entries already written, which is harmless because
// ParseSettings works on a copy.
bool ParseTable(std::string_view v, std::array<uint8_t, 256>& out) {
  if (v.size() != 512) return false;
  for (size_t i = 0; i < 256; ++i) {
    int hi = HexValue(v[2 * i]), lo = HexValue(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// "0x1F" gives 1 * 16 + 15 = 31 and "255" is the largest decimal; "256" is refused. A bare "0x" is
// too short for the hex branch and fails the digit test instead. The output is written only on
// success.
bool ParseByte(std::string_view v, uint8_t& out) {
  unsigned value = 0;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    v.remove_prefix(2);
    if (v.empty() || v.size() > 2) return false;
    for (char c : v) {
      int h = HexValue(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
  } else {
    if (!AllDigits(v) || v.size() > 3) return false;
    for (char c : v) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  out = static_cast<uint8_t>(value);
  return true;
}

// The rule completes the error message after the key's name, so a refused value itself is never
// quoted. apply returns false when the value breaks the rule.
struct Key {
  const char* name;
  const char* rule;
  bool (*apply)(std::string_view value, Settings& s);
};

const Key kKeys[] = {
    {"default_user_pin", "must be 8 decimal digits",
     [](std::string_view v, Settings& s) {
       if (v.size() != 8 || !AllDigits(v)) return false;
       s.defaultUserPin.assign(v);
       return true;
     }},
    {"default_admin_pin", "must be 8 decimal digits",
     [](std::string_view v, Settings& s) {
       if (v.size() != 8 || !AllDigits(v)) return false;
       s.defaultAdminPin.assign(v);
       return true;
     }},
    {"default_dev_auth_key", "must be 16 printable characters",
     [](std::string_view v, Settings& s) {
       if (v.size() != 16 || !AllPrintable(v)) return false;
       s.defaultDevAuthKey.assign(v);
       return true;
     }},
    {"provisioning_key", "must be 16 printable characters",
     [](std::string_view v, Settings& s) {
       if (v.size() != 16 || !AllPrintable(v)) return false;
       s.provisioningKey.assign(v);
       return true;
     }},
    {"derivation_chain_start", "must be a byte (0-255, decimal or 0x hex)",
     [](std::string_view v, Settings& s) { return ParseByte(v, s.derivationChainStart); }},
    {"derivation_table_a", "must be 512 hexadecimal characters",
     [](std::string_view v, Settings& s) { return ParseTable(v, s.derivationTableA); }},
    {"derivation_table_b", "must be 512 hexadecimal characters",
     [](std::string_view v, Settings& s) { return ParseTable(v, s.derivationTableB); }},
    // The settings above must all be given in the built-in file; the ones below have defaults.
    {"key_wait_ms", "must be a number of milliseconds (0-3600000)",
     [](std::string_view v, Settings& s) {
       if (v.empty() || v.size() > 7 || !AllDigits(v)) return false;
       uint32_t ms = 0;
       for (char c : v) ms = ms * 10 + static_cast<uint32_t>(c - '0');
       if (ms > 3600000) return false;
       s.keyWaitMs = ms;
       return true;
     }},
    {"trace_max_mb", "must be a number of MiB (0-1048576, 0: no bound)",
     [](std::string_view v, Settings& s) {
       if (v.empty() || v.size() > 7 || !AllDigits(v)) return false;
       uint32_t mb = 0;
       for (char c : v) mb = mb * 10 + static_cast<uint32_t>(c - '0');
       if (mb > 1048576) return false;
       s.traceMaxMb = mb;
       return true;
     }},
    {"linux_transport", "must be auto, scsi or usb",
     [](std::string_view v, Settings& s) {
       if (v == "auto")
         s.linuxTransport = Settings::Transport::kAuto;
       else if (v == "scsi")
         s.linuxTransport = Settings::Transport::kScsi;
       else if (v == "usb")
         s.linuxTransport = Settings::Transport::kUsb;
       else
         return false;
       return true;
     }},
    {"trace", "must be calls, errors or off",
     [](std::string_view v, Settings& s) {
       if (v == "calls")
         s.trace = Settings::Trace::kCalls;
       else if (v == "errors")
         s.trace = Settings::Trace::kErrors;
       else if (v == "off")
         s.trace = Settings::Trace::kOff;
       else
         return false;
       return true;
     }},
    {"connect_empty_name", "must be invalid or unbound",
     [](std::string_view v, Settings& s) {
       if (v == "invalid")
         s.unboundConnect = false;
       else if (v == "unbound")
         s.unboundConnect = true;
       else
         return false;
       return true;
     }},
    // A path (empty for the default folder); control characters are no part of one.
    {"trace_dir", "must be a folder path without control characters",
     [](std::string_view v, Settings& s) {
       for (char c : v)
         if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
       s.traceDir.assign(v);
       return true;
     }},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
constexpr size_t kRequiredKeys = 7;

// Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
// about to be released. The overwrite must precede clear(), which sets the size that bounds the
// loop to zero.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  volatile uint8_t* p = a.data();
  for (size_t i = 0; i < N; ++i) p[i] = 0;
}

}  // namespace

// Runs before the members free their storage, and for every copy, including the working copy in
// ParseSettings. A new secret field needs its own line here.
Settings::~Settings() {
  Wipe(defaultUserPin);
  Wipe(defaultAdminPin);
  Wipe(defaultDevAuthKey);
  Wipe(provisioningKey);
  Wipe(derivationTableA);
  Wipe(derivationTableB);
  derivationChainStart = 0;
}

bool ParseSettings(std::string_view text, bool requireAll, Settings& values, std::string& error) {
  // All changes go to this copy and reach the caller only at the end, so a text with one bad line
  // changes nothing.
  Settings parsed = values;
  bool seen[kKeyCount] = {};
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    // Without a final newline nl is npos, and substr then takes the whole rest; the next line
    // empties the text and ends the loop.
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A # counts only at the start of a line. In "trace = off # x" it is part of the value, which
    // is then refused.
    if (line.empty() || line.front() == '#') continue;
    // The first equals sign splits the line, so a value may contain more of them, as in "trace_dir
    // = /a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error = "line " + std::to_string(lineNo) + ": expected 'key = value'";
      return false;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    size_t k = 0;
    while (k < kKeyCount && key != kKeys[k].name) ++k;
    if (k == kKeyCount) {
      error = "line " + std::to_string(lineNo) + ": unknown key '" + std::string(key) + "'";
      return false;
    }
    if (seen[k]) {
      error = "line " + std::to_string(lineNo) + ": key '" + kKeys[k].name + "' given twice";
      return false;
    }
    if (!kKeys[k].apply(value, parsed)) {
      error = "line " + std::to_string(lineNo) + ": key '" + kKeys[k].name + "' " + kKeys[k].rule;
      return false;
    }
    seen[k] = true;
  }
  if (requireAll) {
    for (size_t k = 0; k < kRequiredKeys; ++k) {
      if (!seen[k]) {
        error = std::string("key '") + kKeys[k].name + "' is missing";
        return false;
      }
    }
  }
  values = parsed;
  return true;
}

const Settings& BuiltinSettings() {
  static const Settings builtin = [] {
    Settings s;
    // An installed build is quiet even when its system file is missing or refused: the file's
    // trace = off is not the only thing keeping every call of every program out of a trace.
    if (InstalledTrace()) s.trace = Settings::Trace::kOff;
    std::string error;
    if (!ParseSettings(kBuiltinText, true, s, error))
      platform::ReportDiagnostic("built-in settings are malformed (" + error + ")");
    return s;
  }();
  return builtin;
}

// The environment variable wins over the setting, but one that is set and empty counts as not
// given.
std::string TraceFolder(const Settings& settings) {
  std::string env;
  if (platform::GetEnv("KORVEX_TRACE_DIR", env) && !env.empty()) return env;
  return settings.traceDir;
}

const char* SystemSettingsPath() { return KORVEX_SYSTEM_SETTINGS; }

namespace {

// Applies one settings file over `values`. The file sets PINs, keys and where the trace goes:
// it is read only when nobody but root or this user could have written it, and never without a
// bound. False with `problem` naming the file and why; a file that is not there is only a
// problem when `mustExist`. `used` tells whether the file's values now apply.
bool ApplyFile(const std::string& path, bool mustExist, Settings& values, std::string& problem, bool& used) {
  used = false;
  std::string text, refusal;
  bool absent = false;
  if (!platform::ReadTrustedConfigFile(path, kMaxSettingsFileBytes, text, refusal, &absent)) {
    if (absent && !mustExist) return true;
    problem = path + ": " + refusal;
    return false;
  }
  std::string why;
  const bool ok = ParseSettings(text, false, values, why);
  Wipe(text);
  if (!ok) problem = path + ", " + why;
  used = ok;
  return ok;
}

}  // namespace

Settings LoadSettings(const std::string& systemPath, const std::string& overridePath,
                      std::vector<std::string>& problems) {
  Settings s = BuiltinSettings();
  problems.clear();
  std::string problem;
  bool systemApplied = false, used = false;
  if (!systemPath.empty()) {
    if (!ApplyFile(systemPath, false, s, problem, systemApplied))
      problems.push_back("system settings file refused: " + problem + "; built-in settings kept");
  }
  if (!overridePath.empty() && !ApplyFile(overridePath, true, s, problem, used))
    problems.push_back("settings file refused: " + problem +
                       (systemApplied ? "; system settings kept" : "; built-in settings kept"));
  return s;
}

const Settings& CurrentSettings() {
  static const Settings current = [] {
    std::string path;
    platform::GetEnv("KORVEX_SETTINGS", path);
    std::vector<std::string> problems;
    Settings s = LoadSettings(SystemSettingsPath(), path, problems);
    for (const std::string& p : problems) platform::ReportDiagnostic(p);
    return s;
  }();
  return current;
}

}  // namespace korvex::config
