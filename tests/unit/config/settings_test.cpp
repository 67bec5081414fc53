// Settings: the built-in values, good files, every kind of malformed line, and settings files
// that someone other than root or this user could have put there.
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace korvex::config {
namespace {

// 512 hex digits, which decode to 256 bytes of 0xaa. The table cases below cut one digit to get
// 511, or swap in a final g to keep 512 characters with one that is not hex, so the length and the
// alphabet are tested separately.
const std::string kTable(512, 'a');

// A settings file as its owner would write it: mode 0600 unless told, whatever the umask.
std::string WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
  return path;
}

// One settings file over the built-in values, as KORVEX_SETTINGS gives it where no system file
// is read; its problems in one text.
Settings LoadOverride(const std::string& path, std::string& error) {
  std::vector<std::string> problems;
  Settings s = LoadSettings("", path, problems);
  error.clear();
  for (const std::string& p : problems) error += p + "\n";
  return s;
}

// A file giving one setting, padded with a comment to exactly `size` bytes.
std::string Padded(size_t size) {
  const std::string head = "default_user_pin = 11111111\n";
  return head + "#" + std::string(size - head.size() - 2, 'x') + "\n";
}

TEST(Settings, BuiltinValuesAreCompleteAndWellFormed) {
  const Settings& s = BuiltinSettings();
  EXPECT_EQ(s.defaultUserPin.size(), 8u);
  EXPECT_EQ(s.defaultAdminPin.size(), 8u);
  EXPECT_EQ(s.defaultDevAuthKey.size(), 16u);
  EXPECT_EQ(s.provisioningKey.size(), 16u);
  // The built-in text is the build's settings file: parsing it again with every key
  // required must succeed.
  std::string text, error;
  // The folder comes from the environment of the test run. The assertion has to stop the test
  // here, because building a std::string from a null pointer is undefined.
  const char* src = std::getenv("KORVEX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  text = test::ReadAll(std::string(src) + "/config/dev-settings.conf");
  ASSERT_FALSE(text.empty());
  // Starts from a default-constructed object, not from a copy of the built-in values, so the
  // comparisons below show what the parser took from the text.
  Settings parsed;
  EXPECT_TRUE(ParseSettings(text, true, parsed, error)) << error;
  EXPECT_EQ(parsed.defaultUserPin, s.defaultUserPin);
  EXPECT_EQ(parsed.derivationTableA, s.derivationTableA);
  EXPECT_EQ(parsed.derivationChainStart, s.derivationChainStart);
}

TEST(Settings, GoodFileReplacesOnlyTheKeysItGives) {
  // A copy of the built-in values is the base; keys absent from the text must still hold them
  // afterwards, as the admin pin check shows.
  Settings s = BuiltinSettings();
  std::string error;
  // One text covers the tolerated forms: a comment, a blank line, spaces around the value, a CRLF
  // ending, a 0x number and mixed-case hex digits.
  const std::string text =
      "# comment\n\n  default_user_pin =  12345678  \r\n"
      "derivation_chain_start = 0xff\n"
      "derivation_table_b = " +
      std::string(510, '0') +
      "Fe\n"
      "linux_transport = usb\n";
  // Pins the starting value, so that kUsb after the parse can only come from the text.
  EXPECT_EQ(s.linuxTransport, Settings::Transport::kAuto);
  ASSERT_TRUE(ParseSettings(text, false, s, error)) << error;
  EXPECT_EQ(s.linuxTransport, Settings::Transport::kUsb);
  EXPECT_EQ(s.defaultUserPin, "12345678");
  EXPECT_EQ(s.defaultAdminPin, BuiltinSettings().defaultAdminPin);
  EXPECT_EQ(s.derivationChainStart, 0xFF);
  // Two digits make one byte: the 510 zeros fill bytes 0 to 254, and the final "Fe" becomes byte
  // 255.
  EXPECT_EQ(s.derivationTableB[255], 0xFE);
  EXPECT_EQ(s.derivationTableB[0], 0x00);
}

TEST(Settings, MalformedLinesAreRefusedWithLineAndKey) {
  struct Case {
    std::string text;
    std::string expect;
  } cases[] = {
      {"default_user_pin 12345678\n", "line 1: expected 'key = value'"},
      {"\n# c\nno_such_key = 1\n", "line 3: unknown key 'no_such_key'"},
      {"default_user_pin = 1234567\n", "line 1: key 'default_user_pin' must be 8 decimal digits"},
      {"default_admin_pin = 1234567a\n", "line 1: key 'default_admin_pin' must be 8 decimal digits"},
      {"default_dev_auth_key = short\n", "key 'default_dev_auth_key' must be 16 printable"},
      {"provisioning_key = 0123456789abcde\x01\n", "key 'provisioning_key' must be 16 printable"},
      {"derivation_chain_start = 256\n", "key 'derivation_chain_start' must be a byte"},
      {"derivation_chain_start = 0x100\n", "key 'derivation_chain_start' must be a byte"},
      {"derivation_table_a = " + kTable.substr(1) + "\n", "key 'derivation_table_a' must be 512"},
      {"derivation_table_a = " + kTable.substr(1) + "g\n", "key 'derivation_table_a' must be 512"},
      {"default_user_pin = 12345678\ndefault_user_pin = 12345678\n", "line 2: key 'default_user_pin' given twice"},
      {"linux_transport = sg_io\n", "line 1: key 'linux_transport' must be auto, scsi or usb"},
      {"trace = all\n", "line 1: key 'trace' must be calls, errors or off"},
      {"trace_dir = /var/log/\x1b[2Jx\n", "line 1: key 'trace_dir' must be a folder path"},
  };
  for (const Case& c : cases) {
    Settings s = BuiltinSettings();
    std::string error;
    EXPECT_FALSE(ParseSettings(c.text, false, s, error)) << c.text;
    EXPECT_NE(error.find(c.expect), std::string::npos) << "got: " << error;
    EXPECT_EQ(s.defaultUserPin, BuiltinSettings().defaultUserPin);  // nothing half-applied
    // The pin cases and the provisioning key case contain these digits, so a message that echoed
    // the value would be caught here. Messages may name the line and the key only.
    EXPECT_EQ(error.find("1234567"), std::string::npos) << "a value leaked into: " << error;
  }
}

TEST(Settings, RequireAllNamesTheMissingKey) {
  Settings s;
  std::string error;
  EXPECT_FALSE(ParseSettings("default_user_pin = 12345678\n", true, s, error));
  EXPECT_NE(error.find("key 'default_admin_pin' is missing"), std::string::npos) << error;
}

TEST(Settings, OverrideFileKeepsBuiltinsWhenMalformedOrMissing) {
  test::TempDir dir;
  std::string error;
  Settings s = LoadOverride(dir / "absent.conf", error);
  EXPECT_NE(error.find("cannot read"), std::string::npos);
  EXPECT_EQ(s.defaultUserPin, BuiltinSettings().defaultUserPin);

  s = LoadOverride(WriteFile(dir / "bad.conf", "default_user_pin = 11111111\nbogus\n"), error);
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(s.defaultUserPin, BuiltinSettings().defaultUserPin);

  s = LoadOverride(WriteFile(dir / "good.conf", "default_user_pin = 11111111\n"), error);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(s.defaultUserPin, "11111111");
}

// The file sets PINs, keys and the trace folder: what anybody else could have written or put
// at the name is refused, at once, and the built-in values stay.
TEST(SettingsFile, UntrustedFilesAreRefusedWithTheReason) {
  test::TempDir dir;
  const std::string good = WriteFile(dir / "good.conf", "default_user_pin = 11111111\n");
  ASSERT_NE(BuiltinSettings().defaultUserPin, "11111111");
  const struct {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"a FIFO", dir / "fifo", "fifo: not a regular file"},
      {"a device", "/dev/zero", "/dev/zero: not a regular file"},
      {"a folder", dir / "folder", "folder: not a regular file"},
      {"a symbolic link", dir / "link.conf", "link.conf: a symbolic link"},
      {"one byte too long", WriteFile(dir / "long.conf", Padded(kMaxSettingsFileBytes + 1)), "larger than 64 KiB"},
      {"much too long", WriteFile(dir / "huge.conf", Padded(1 << 20)), "larger than 64 KiB"},
      {"writable by all", WriteFile(dir / "all.conf", "default_user_pin = 11111111\n", 0666),
       "writable by another user (mode 0666)"},
      {"writable by the group", WriteFile(dir / "group.conf", "default_user_pin = 11111111\n", 0620),
       "writable by another user (mode 0620)"},
      {"absent", dir / "absent.conf", "absent.conf: cannot read"},
  };
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(good, dir / "link.conf");
  for (const auto& c : cases) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const Settings s = LoadOverride(c.path, error);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(s.defaultUserPin, BuiltinSettings().defaultUserPin) << c.name;
    EXPECT_LT(ms.count(), 5000) << c.name << " blocked";
  }
}

TEST(SettingsFile, FileOfAnotherOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  test::TempDir dir;
  const std::string path = WriteFile(dir / "theirs.conf", "default_user_pin = 11111111\n", 0644);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  std::string error;
  const Settings s = LoadOverride(path, error);
  EXPECT_NE(error.find("theirs.conf: owned by uid 65534"), std::string::npos) << error;
  EXPECT_EQ(s.defaultUserPin, BuiltinSettings().defaultUserPin);
}

// Others may read the file (it is the deployment's, not a secret of this user), and the bound
// is inclusive.
TEST(SettingsFile, OwnFilesWritableByNoOneElseApply) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"mode 0600", WriteFile(dir / "a.conf", "default_user_pin = 11111111\n", 0600)},
      {"mode 0644", WriteFile(dir / "b.conf", "default_user_pin = 11111111\n", 0644)},
      {"mode 0440", WriteFile(dir / "c.conf", "default_user_pin = 11111111\n", 0440)},
      {"exactly 64 KiB", WriteFile(dir / "d.conf", Padded(kMaxSettingsFileBytes))},
  };
  for (const auto& c : cases) {
    std::string error;
    const Settings s = LoadOverride(c.path, error);
    EXPECT_TRUE(error.empty()) << c.name << ": " << error;
    EXPECT_EQ(s.defaultUserPin, "11111111") << c.name;
  }
}

TEST(Settings, TraceModeAndFolder) {
  // The cases below that give no trace mode expect kCalls, and those that give no folder expect an
  // empty one, so these two built-in values are checked first.
  const Settings& builtin = BuiltinSettings();
  EXPECT_EQ(builtin.trace, Settings::Trace::kCalls);
  EXPECT_TRUE(builtin.traceDir.empty());
  // The second case keeps the space inside the folder name, the third has no spaces around the
  // equals sign, and the last gives an empty folder, which is accepted.
  struct {
    const char* text;
    Settings::Trace mode;
    const char* dir;
  } cases[] = {
      {"trace = calls\n", Settings::Trace::kCalls, ""},
      {"trace = errors\ntrace_dir = /var/log/app trace\n", Settings::Trace::kErrors, "/var/log/app trace"},
      {"trace=off\n", Settings::Trace::kOff, ""},
      {"trace_dir =\n", Settings::Trace::kCalls, ""},
  };
  for (const auto& c : cases) {
    Settings s = builtin;
    std::string error;
    ASSERT_TRUE(ParseSettings(c.text, false, s, error)) << c.text << error;
    EXPECT_EQ(s.trace, c.mode) << c.text;
    EXPECT_EQ(s.traceDir, c.dir) << c.text;
  }
}

// KORVEX_TRACE_DIR, when set and not empty, wins over the file's trace_dir.
TEST(Settings, TraceBoundInMiB) {
  EXPECT_EQ(BuiltinSettings().traceMaxMb, 1024u);
  struct {
    const char* text;
    bool ok;
    uint32_t mb;
  } cases[] = {
      {"trace_max_mb = 0\n", true, 0},
      {"trace_max_mb = 64\n", true, 64},
      {"trace_max_mb = 1048576\n", true, 1048576},
      {"trace_max_mb = 1048577\n", false, 0},
      {"trace_max_mb = -1\n", false, 0},
      {"trace_max_mb = 1.5\n", false, 0},
      {"trace_max_mb =\n", false, 0},
  };
  for (const auto& c : cases) {
    Settings s = BuiltinSettings();
    std::string error;
    EXPECT_EQ(ParseSettings(c.text, false, s, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s.traceMaxMb, c.mb) << c.text;
    } else {
      EXPECT_NE(error.find("trace_max_mb"), std::string::npos) << error;
    }
  }
}

// KORVEX_TRACE_DIR, when set and not empty, wins over the file's trace_dir.
TEST(Settings, TraceFolderEnvironmentOverridesTheFile) {
  Settings s = BuiltinSettings();
  s.traceDir = "/from/file";
  // The variable may be inherited from the shell that started the tests, so it is removed before
  // the file's value is expected.
  unsetenv("KORVEX_TRACE_DIR");
  EXPECT_EQ(TraceFolder(s), "/from/file");
  setenv("KORVEX_TRACE_DIR", "", 1);
  EXPECT_EQ(TraceFolder(s), "/from/file");
  setenv("KORVEX_TRACE_DIR", "/from/env", 1);
  EXPECT_EQ(TraceFolder(s), "/from/env");
  s.traceDir.clear();
  EXPECT_EQ(TraceFolder(s), "/from/env");
  // The environment is shared by the whole process; removing the variable also keeps it from
  // reaching tests that run later. With the file's folder cleared too, the result is empty.
  unsetenv("KORVEX_TRACE_DIR");
  EXPECT_EQ(TraceFolder(s), "");
}

}  // namespace
}  // namespace korvex::config

namespace korvex::config {
namespace {

// The machine's file first, then KORVEX_SETTINGS on top of it, setting by setting: what the
// override gives replaces that one setting, the rest keep the system file's or built-in value.
TEST(SettingsLayers, OverrideReplacesOnlyTheSettingsItGives) {
  test::TempDir dir;
  const std::string system = WriteFile(dir / "system.conf",
                                       "default_user_pin = 11111111\nkey_wait_ms = 1000\ntrace = errors\n"
                                       "trace_dir = /from/system\n",
                                       0644);
  const std::string mine = WriteFile(dir / "mine.conf", "key_wait_ms = 2000\nlinux_transport = usb\ntrace_dir =\n");
  std::vector<std::string> problems;
  const Settings s = LoadSettings(system, mine, problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(s.defaultUserPin, "11111111");                          // system file
  EXPECT_EQ(s.keyWaitMs, 2000u);                                    // both: the override's
  EXPECT_EQ(s.trace, Settings::Trace::kErrors);                     // system file
  EXPECT_EQ(s.linuxTransport, Settings::Transport::kUsb);           // override
  EXPECT_EQ(s.traceDir, "");                                        // an empty value replaces too
  EXPECT_EQ(s.defaultAdminPin, BuiltinSettings().defaultAdminPin);  // neither: built in
  EXPECT_EQ(s.derivationTableA, BuiltinSettings().derivationTableA);
}

// A system file that is not there is normal and silent; one that is there but refused or
// malformed is reported with its path and why (never a value), none of it applies, and an
// override still goes on top of the built-in values.
TEST(SettingsLayers, BadSystemFileIsReportedAndTheBuiltinValuesStay) {
  test::TempDir dir;
  const std::string mine = WriteFile(dir / "mine.conf", "key_wait_ms = 1234\n");
  std::filesystem::create_symlink(dir / "nowhere.conf", dir / "dangling.conf");
  const struct {
    const char* name;
    std::string path;
    const char* says;  // empty: no report at all
  } cases[] = {
      {"absent", dir / "absent.conf", ""},
      {"malformed", WriteFile(dir / "bad.conf", "default_user_pin = 11111111\nkey_wait_ms = 7654321x\n", 0644),
       "bad.conf, line 2: key 'key_wait_ms' must be a number"},
      {"writable by the group", WriteFile(dir / "group.conf", "default_user_pin = 11111111\n", 0664),
       "group.conf: writable by another user (mode 0664)"},
      {"a dangling link", dir / "dangling.conf", "dangling.conf: a symbolic link"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    const Settings s = LoadSettings(c.path, mine, problems);
    EXPECT_EQ(s.defaultUserPin, BuiltinSettings().defaultUserPin) << c.name;
    EXPECT_EQ(s.keyWaitMs, 1234u) << c.name;
    if (*c.says == 0) {
      EXPECT_TRUE(problems.empty()) << c.name << ": " << problems.front();
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0].rfind("system settings file refused: " + c.path, 0), 0u) << problems[0];
    EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("; built-in settings kept"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].find("7654321"), std::string::npos) << "a value leaked: " << problems[0];
  }
}

TEST(SettingsLayers, RefusedOverrideKeepsTheSystemValues) {
  test::TempDir dir;
  const std::string system = WriteFile(dir / "system.conf", "default_user_pin = 11111111\n", 0644);
  const std::string mine = WriteFile(dir / "mine.conf", "default_user_pin = 22222222\n", 0666);
  std::vector<std::string> problems;
  Settings s = LoadSettings(system, mine, problems);
  EXPECT_EQ(s.defaultUserPin, "11111111");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "settings file refused: " + mine + ": writable by another user (mode 0666); system settings kept");
  // Named but not there: somebody meant a file, so that is said.
  s = LoadSettings(system, dir / "absent.conf", problems);
  EXPECT_EQ(s.defaultUserPin, "11111111");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("absent.conf: cannot read"), std::string::npos) << problems[0];
}

TEST(SettingsLayers, TheSystemFileIsTheInstalledOne) {
  const std::string path = SystemSettingsPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.substr(path.size() - std::string("/etc/korvex/korvex.conf").size()), "/etc/korvex/korvex.conf");
}

// "# key = value" or "# key =": a setting shown commented out, not a line of prose.
bool ShownSetting(const std::string& line) {
  if (line.rfind("# ", 0) != 0) return false;
  const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 2);
  if (end == 2 || end == std::string::npos || line.compare(end, 2, " =") != 0) return false;
  return line.size() == end + 2 || line[end + 2] == ' ';
}

// The file installed as /etc/korvex/korvex.conf: trace off and nothing else changed, and every
// value it shows commented out is the built-in one (shown defaults that lie would mislead the
// administrator who uncomments them). The key material is named without its values.
TEST(ShippedSettings, TraceIsOffAndTheShownDefaultsAreTheBuiltinOnes) {
  const char* src = std::getenv("KORVEX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string text = test::ReadAll(std::string(src) + "/config/korvex.conf");
  ASSERT_FALSE(text.empty());
  const Settings& builtin = BuiltinSettings();
  Settings s = builtin;
  std::string error;
  ASSERT_TRUE(ParseSettings(text, false, s, error)) << error;
  EXPECT_EQ(s.trace, Settings::Trace::kOff);

  // Uncommented, the shown defaults parse and change nothing.
  std::string shown;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (ShownSetting(line)) shown += line.substr(2) + "\n";
  for (const char* key : {"trace_dir", "trace_max_mb", "key_wait_ms", "linux_transport", "connect_empty_name"})
    EXPECT_NE(shown.find(std::string(key) + " ="), std::string::npos) << key << " is not shown";
  Settings defaults = builtin;
  ASSERT_TRUE(ParseSettings(shown, false, defaults, error)) << error << "\n" << shown;
  EXPECT_EQ(defaults.keyWaitMs, builtin.keyWaitMs);
  EXPECT_EQ(defaults.linuxTransport, builtin.linuxTransport);
  EXPECT_EQ(defaults.unboundConnect, builtin.unboundConnect);
  EXPECT_EQ(defaults.traceDir, builtin.traceDir);
  EXPECT_EQ(defaults.traceMaxMb, builtin.traceMaxMb);
  EXPECT_EQ(defaults.trace, builtin.trace);

  for (const char* key : {"default_user_pin", "default_admin_pin", "default_dev_auth_key", "provisioning_key",
                          "derivation_chain_start", "derivation_table_a", "derivation_table_b"}) {
    EXPECT_NE(text.find(std::string("#   ") + key), std::string::npos) << key << " is not listed";
    EXPECT_EQ(text.find(std::string(key) + " ="), std::string::npos) << key << " has a value line";
  }
  for (const std::string& secret :
       {builtin.defaultUserPin, builtin.defaultAdminPin, builtin.defaultDevAuthKey, builtin.provisioningKey})
    EXPECT_EQ(text.find(secret), std::string::npos);
}

// Where an installed build's trace goes when nothing places it.
TEST(UserTraceFolderRule, RootOrTheUsersStateFolder) {
  const char* kNone = nullptr;
  const struct {
    uint32_t uid;
    std::string home;
    const char* xdg;
    const char* homeEnv;
    std::string expect;
  } cases[] = {
      {0, "/root", "/tmp/state", "/root", "/var/log/korvex"},  // root: always the system's log folder
      {1000, "/home/u", "/run/state", "/elsewhere", "/run/state/korvex/log"},
      {1000, "/home/u", "relative/state", "/elsewhere", "/home/u/.local/state/korvex/log"},  // ignored
      {1000, "/home/u", "", "/elsewhere", "/home/u/.local/state/korvex/log"},
      {1000, "/home/u", kNone, "/elsewhere", "/home/u/.local/state/korvex/log"},  // the database, not $HOME
      {1000, "", kNone, "/from/env", "/from/env/.local/state/korvex/log"},        // no entry: $HOME
      {1000, "", kNone, "relative", ""},
      {1000, "", kNone, kNone, ""},
  };
  for (const auto& c : cases) {
    const UserTraceFolder f = ChooseUserTraceFolder(c.uid, c.home, c.xdg, c.homeEnv);
    EXPECT_EQ(f.Path(), c.expect) << c.uid << " " << c.home << " " << (c.xdg ? c.xdg : "(unset)");
  }
}

// A development build keeps the folder beside the program: nothing placed, nothing made.
TEST(UserTraceFolderRule, DevelopmentBuildsTraceBesideTheProgram) {
  if (InstalledTrace()) GTEST_SKIP() << "this build is made for installing";
  unsetenv("KORVEX_TRACE_DIR");
  Settings s = BuiltinSettings();
  std::string folder = "x", problem;
  EXPECT_TRUE(TraceFolderInForce(s, folder, problem));
  EXPECT_EQ(folder, "");
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace korvex::config
