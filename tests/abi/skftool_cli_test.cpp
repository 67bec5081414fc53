// skftool's command line as scripts meet it: --json output judged by Python's json module (one
// strict document, names holding a quote, a backslash, control bytes and bytes that are not
// UTF-8), and the usage rules of every command (--help, unknown and missing options).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "abi/apps_lab.h"

// Runs the built skftool binary as a separate process and judges it by exit status and captured
// text alone. Tool runs one command through the shell with its streams redirected to files in a
// temporary folder, then reads them back; PythonReads sends JSON text through json_check.py so
// that tests can compare a normalized form with literals. Those capture files have fixed names and
// are overwritten by the next run, so calls must not overlap. Tests that depend on which keys are
// attached first empty the shared VKeyLab. Exit status 0 means success, 1 a command that failed,
// and 2 a command line that was refused.
extern char** environ;

namespace korvex::test {
namespace {

// Outputs live beside the keys' folder, in one of this process's own (tests run side by side).
std::string Path(const std::string& name) {
  // Built on the first call and then shared by later ones, so the same name gives the same path
  // for the life of the process.
  static TempDir outputs;
  return outputs / name;
}

// Runs skftool; its exit code, its standard output in `out` and its standard error in `err`.
int Tool(const std::string& args, std::string* out = nullptr, std::string* err = nullptr) {
  const std::string o = Path("cli.out"), e = Path("cli.err");
  // The arguments reach the shell unquoted, so callers quote values that hold special characters.
  // Standard input is empty, so a command that reads it meets the end at once instead of hanging
  // the test.
  const std::string cmd = std::string(KORVEX_SKFTOOL) + " " + args + " >'" + o + "' 2>'" + e + "' </dev/null";
  const int rc = std::system(cmd.c_str());
  if (out != nullptr) *out = ReadAll(o);
  if (err != nullptr) *err = ReadAll(e);
  // std::system returns a wait status, not an exit code, so it has to be unpacked first. The -1
  // for an abnormal end matches no status a test expects.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Python's reading of `text`, written back with sorted keys and ASCII escapes; "" when Python
// refuses it as JSON.
std::string PythonReads(const std::string& text, bool lines = false) {
  // The text travels through a file opened in binary mode, not through the command line, so
  // quotes, control bytes and invalid UTF-8 reach Python unchanged.
  const std::string in = Path("json.in"), out = Path("json.out");
  FILE* f = std::fopen(in.c_str(), "wb");
  if (f == nullptr) return "";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const char* src = std::getenv("KORVEX_SOURCE_DIR");
  const std::string cmd = std::string("python3 '") + (src != nullptr ? src : ".") + "/tests/abi/json_check.py'" +
                          (lines ? " --lines" : "") + " <'" + in + "' >'" + out + "'";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? ReadAll(out) : "";
}

// Names a key accepts that JSON must escape: a quote, a backslash and a control byte; and
// bytes that are no UTF-8 (0xFF) beside a valid two-byte character (é).
const std::string kOdd =
    "q\"b\\c\x01"
    "d";
const std::string kOddJson = R"("q\"b\\c\u0001d")";
const std::string kBadUtf8 = "f\xff\xc3\xa9";
// 0xFF cannot occur in UTF-8 and becomes the replacement character U+FFFD, while 0xC3 0xA9 decodes
// to U+00E9 and survives.
const std::string kBadUtf8Json = R"("f\ufffd\u00e9")";
// Sequences that only look like UTF-8 (an overlong form, a surrogate, a code point past U+10FFFF,
// a cut sequence) lose every byte; a valid four-byte character stays.
const std::string kFakeUtf8 = "\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xf0\x9f\x98\x80\xe2\x82";
// One U+FFFD stands for each rejected byte, not for each bad sequence: 2 + 3 + 4 bytes give the
// first nine, and the cut sequence gives the last two. Between them F0 9F 98 80 is U+1F600, which
// ASCII escapes write as the surrogate pair D83D DE00.
const std::string kFakeUtf8Json = R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ud83d\ude00\ufffd\ufffd")";
const std::string kOddLabel = "L\"\\\x02\x1f";
// 0x1F is the highest control byte JSON requires to be escaped, so the label covers the upper edge
// of that range.
const std::string kOddLabelJson = R"("L\"\\\u0002\u001f")";

TEST(SkftoolJson, EveryListingIsOneStrictDocumentWithNamesEscaped) {
  // The list case expects an array with exactly one key, so keys left by earlier tests must go
  // first.
  VKeyLab::Get().RemoveAll();
  AppKey key;
  key.Open(1);
  key.LogIn();
  // The SKF functions take names through non-const pointers, hence local copies of the constants.
  std::string odd = kOdd, bad = kBadUtf8, fake = kFakeUtf8, label = kOddLabel;
  HCONTAINER c = nullptr;
  // These rights come back as numbers in the file info case: reading by anyone is 255 and writing
  // by the user is 16. The size there is also 16, but it comes from the third argument.
  ASSERT_EQ(SKF_CreateFile(key.app, S(odd), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(key.app, S(bad), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(key.app, S(fake), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(key.app, S(odd), &c), SAR_OK);
  ASSERT_EQ(SKF_SetLabel(key.dev, S(label)), SAR_OK);
  // From here on the key is read by other processes, so the listings show what the key stores and
  // not what this process holds open.
  key.Close();
  const std::string serial = key.serial, k = " --serial " + serial, app = k + " --app " + key.appName;
  // Inside single quotes the shell leaves the double quote, the backslash and the control byte
  // alone; kOdd itself must therefore contain no single quote.
  const std::string quotedOdd = "'" + kOdd + "'";

  // The expected pieces are substrings of Python's output, not of the tool's: member names are
  // sorted and separators are a comma or colon plus one space. In the file info case read_rights
  // therefore stands before size, whatever order the tool prints.
  struct {
    std::string args;
    std::vector<std::string> holds;  // in Python's writing
  } cases[] = {
      {"list --json", {R"({"keys": [{"serial": ")" + serial + R"("}]})"}},
      {"info --json" + k,
       {R"("label": )" + kOddLabelJson, R"("serial": ")" + serial + "\"", R"("applications": ["Lab-App"])",
        R"("manufacturer": "Ostrevan")", R"("free_space": )"}},
      {"app list --json" + k, {R"({"applications": [{"name": "Lab-App"}], "serial": ")" + serial + "\"}"}},
      {"pin info --json" + app,
       {R"("type": "user")", R"("tries_left": 5)", R"("max_tries": 5)", R"("locked": false)",
        R"("factory_value": false)"}},
      {"pin state --admin --json" + app, {R"("type": "admin")", R"("tries_left": 4)"}},
      {"file list --json" + app,
       {R"({"name": )" + kOddJson + "}", R"({"name": )" + kBadUtf8Json + "}", R"({"name": )" + kFakeUtf8Json + "}"}},
      {"file info --json" + app + " --file " + quotedOdd,
       {R"({"name": )" + kOddJson + R"(, "read_rights": 255, "size": 16, "write_rights": 16})"}},
      {"container list --json" + app, {R"("containers": [{"name": )" + kOddJson + "}]"}},
      {"container info --json" + app + " --container " + quotedOdd,
       {R"("certificates": {"ca": false, "enc": false, "sign": false}, "name": )" + kOddJson + R"(, "type": "empty")"}},
      {"vkey list --json", {R"("family": 1)", R"("file": ")" + serial + R"(.vkey")", R"("vendor": "VELDRANA")"}},
      {"label --json" + k, {R"("label": )" + kOddLabelJson}},
  };
  for (const auto& c : cases) {
    std::string out, err;
    ASSERT_EQ(Tool(c.args, &out, &err), 0) << c.args << "\n" << err;
    const std::string doc = PythonReads(out);
    ASSERT_FALSE(doc.empty()) << c.args << ": not one JSON document:\n" << out;
    // Newlines inside strings come out escaped, so a single newline means a single document.
    EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 1) << c.args;
    for (const std::string& h : c.holds)
      EXPECT_NE(doc.find(h), std::string::npos) << c.args << ": " << h << "\n" << doc;
  }
  // The judge itself refuses what is not strict JSON.
  EXPECT_EQ(PythonReads("{\"a\":1}{\"b\":2}"), "");
  // A raw control byte and a byte that is not UTF-8 must both be refused; otherwise the listings
  // could pass without the tool escaping anything.
  EXPECT_EQ(PythonReads("{\"a\":\"\x01\"}"), "");
  EXPECT_EQ(PythonReads("{\"a\":\"\xff\"}"), "");
}

// watch --json: one object a line, the note on standard error.
TEST(SkftoolJson, WatchPrintsOneObjectPerEvent) {
  // The watch has to run while the test adds and removes a key, so it is spawned with a known pid;
  // std::system would block until it ended.
  VKeyLab::Get().RemoveAll();
  const std::string out = Path("watch-json.out"), err = Path("watch-json.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(KORVEX_SKFTOOL), const_cast<char*>("watch"), const_cast<char*>("--json"), nullptr};
  pid_t pid = 0;
  // Passing environ gives the child this process's settings, so it looks for keys where the lab
  // puts them.
  ASSERT_EQ(posix_spawn(&pid, KORVEX_SKFTOOL, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Polls the file every 20 ms for up to 30 seconds and returns as soon as the text appears. As
  // the watch is still running, this also requires it to flush each event rather than hold it in a
  // buffer until exit.
  auto waitFor = [](const std::string& file, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (ReadAll(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // Each step waits for the tool's answer to the one before. The key is created only once the
  // watch has announced itself, and its file is deleted, which counts as unplugging, only after
  // the plug was reported.
  EXPECT_TRUE(waitFor(err, "watching for keys"));
  const std::string file = VKeyLab::Get().CreateKey(2, "TL000000000551");
  EXPECT_TRUE(waitFor(out, "TL000000000551"));
  std::filesystem::remove(file);
  EXPECT_TRUE(waitFor(out, "removed"));
  kill(pid, SIGINT);
  int status = -1;
  waitpid(pid, &status, 0);
  // The default action of SIGINT would end the process by signal and fail WIFEXITED, so the tool
  // must catch it and leave with 0. Having waited for the exit, the test then reads finished
  // output.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Comparing the whole text also rules out repeated or extra events.
  EXPECT_EQ(PythonReads(ReadAll(out), true),
            "{\"code\": 1, \"event\": \"plugged\", \"serial\": \"TL000000000551\"}\n"
            "{\"code\": 2, \"event\": \"removed\", \"serial\": \"TL000000000551\"}\n")
      << ReadAll(out);
}

// --help on every command and subcommand, and the answers to usage errors.
TEST(SkftoolUsage, HelpUnknownAndMissingOptions) {
  // Each of the 34 names is run with both spellings of the flag, 68 runs in total, and none needs
  // a key or its otherwise required options.
  const char* helps[] = {"list",
                         "info",
                         "init",
                         "label",
                         "selftest",
                         "watch",
                         "vkey create",
                         "vkey list",
                         "vkey show",
                         "vkey remove",
                         "vkey serve",
                         "app list",
                         "app create",
                         "app delete",
                         "pin verify",
                         "pin change",
                         "pin unblock",
                         "pin info",
                         "pin state",
                         "file list",
                         "file info",
                         "file create",
                         "file delete",
                         "file read",
                         "file write",
                         "container list",
                         "container info",
                         "container create",
                         "container delete",
                         "container type",
                         "keygen",
                         "pubkey",
                         "sign",
                         "verify"};
  for (const char* h : helps)
    for (const char* flag : {" --help", " -h"}) {
      std::string out, err;
      EXPECT_EQ(Tool(std::string(h) + flag, &out, &err), 0) << h << flag << "\n" << err;
      // rfind with position 0 can match only at the start, so this is a prefix test: help goes to
      // standard output with nothing before it.
      EXPECT_EQ(out.rfind("usage: skftool ", 0), 0u) << h << flag << "\n" << out;
    }
  for (const char* family : {"list", "init", "selftest", "vkey", "pin", "container", "sign"}) {
    std::string out;
    EXPECT_EQ(Tool(std::string("help ") + family, &out), 0) << family;
    EXPECT_EQ(out.rfind("usage: skftool " + std::string(family), 0), 0u) << out;
  }

  // Several cases sit one step outside a limit: the label has 33 bytes against 32, --threads is 0,
  // and --bytes is 0 or 1048577 around the range 1 to 1048576.
  struct {
    const char* args;
    const char* says;  // on standard error, before the usage lines
  } errors[] = {
      {"list --bogus", "unknown option '--bogus'"},
      {"info --serial KX000000000001 --bogus", "unknown option '--bogus'"},
      {"info --serial", "--serial needs a value"},
      {"init --serial KX000000000001 --label 123456789012345678901234567890123", "at most 32 bytes"},
      {"init --serial KX000000000001 --keep-factory-pins --user-pin-env U", "takes no new PINs"},
      {"label --serial KX000000000001 --pin-env P", "--app is required"},
      {"selftest --serial KX000000000001", "--app is required"},
      {"selftest --app A --threads 0", "--threads takes 1 to 64"},
      {"selftest --app A --container C --create-container", "not both"},
      {"watch --bogus", "unknown option '--bogus'"},
      {"vkey", "give a subcommand"},
      {"vkey list --bogus", "unknown option '--bogus'"},
      {"vkey serve --port 0", "--dir is required"},
      {"vkey serve --dir /tmp --port 0 --socket /tmp/x.sock", "not both"},
      {"vkey serve --dir /tmp --port 0 --group root", "not both"},
      {"vkey serve --dir /tmp --socket relative.sock", "absolute path"},
      {"vkey serve --dir /tmp --group no-such-group-kx", "no group 'no-such-group-kx'"},
      {"app", "give a subcommand"},
      {"app frobnicate", "unknown subcommand 'frobnicate'"},
      {"app create --serial KX000000000001", "--app is required"},
      {"pin verify --serial KX000000000001", "--app is required"},
      {"pin verify --serial KX000000000001 --app A --pin 12345678", "unknown option '--pin'"},
      {"pin verify --serial KX000000000001 --app A --admin --type user", "disagree"},
      {"pin verify --serial KX000000000001 --app A --json", "--json is for pin info"},
      {"file info --serial KX000000000001 --app A", "--file is required"},
      {"file list --serial KX000000000001 --app A stray", "unexpected argument 'stray'"},
      {"container info --serial KX000000000001 --app A", "--container is required"},
      {"keygen --serial KX000000000001 --app A --container C", "--alg is required"},
      {"verify --in x", "--sig is required"},
      {"random", "--bytes is required"},
      {"random --bytes 0", "--bytes is 1 to 1048576"},
      {"random --bytes 1048577", "--bytes is 1 to 1048576"},
      {"random --bytes lots", "--bytes takes a number"},
      {"import-enc --app A --container C", "--in is required"},
      {"frobnicate", "unknown command 'frobnicate'"},
      {"help frobnicate", "unknown command 'frobnicate'"},
  };
  for (const auto& e : errors) {
    std::string out, err;
    // Status 2 rather than 1 shows that the command line was judged before the named key was
    // looked for, since an absent key gives 1.
    EXPECT_EQ(Tool(e.args, &out, &err), 2) << e.args << "\n" << err;
    EXPECT_NE(err.find(e.says), std::string::npos) << e.args << "\n" << err;
    // The usage text may arrive on either stream, while the message above must be on standard
    // error.
    EXPECT_NE((err + out).find("usage: skftool"), std::string::npos) << e.args << "\n" << err;
  }
}

// --version names the project's version, as CMake has it.
TEST(SkftoolUsage, VersionIsTheProjects) {
  const char* src = std::getenv("KORVEX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string lists = ReadAll(std::string(src) + "/CMakeLists.txt");
  // The search starts at project( so that a version named earlier in the file is not taken. If
  // either text is absent the result is npos and the next check stops the test.
  const size_t at = lists.find(" VERSION ", lists.find("project("));
  ASSERT_NE(at, std::string::npos);
  // The 9 is the length of " VERSION " with both spaces. From "project(x VERSION 1.2.3 LANGUAGES
  // C)" the cut runs up to the next space or parenthesis and yields "1.2.3".
  const std::string version = lists.substr(at + 9, lists.find_first_of(" )", at + 9) - at - 9);
  std::string out, err;
  ASSERT_EQ(Tool("--version", &out, &err), 0) << err;
  EXPECT_EQ(out, "skftool " + version + "\n");
}

// Failures say what to do: the attached keys for a serial that is not there, the way to list
// applications for a name that is not there.
TEST(SkftoolUsage, FailuresNameTheWayOut) {
  VKeyLab::Get().RemoveAll();
  std::string out, err;
  EXPECT_EQ(Tool("info --serial KX000000000599", &out, &err), 1);
  EXPECT_NE(err.find("no key is attached at all (see 'skftool list')"), std::string::npos) << err;
  // The attached serial differs from the requested one in its last digit only, so the message must
  // name the key that is there and not echo the request.
  VKeyLab::Get().CreateKey(1, "KX000000000598");
  EXPECT_EQ(Tool("info --serial KX000000000599", &out, &err), 1);
  EXPECT_NE(err.find("attached: KX000000000598"), std::string::npos) << err;
  EXPECT_EQ(Tool("pin info --serial KX000000000598 --app Nope", &out, &err), 1);
  EXPECT_NE(err.find("no application 'Nope' on KX000000000598; 'skftool app list --serial KX000000000598'"),
            std::string::npos)
      << err;
}

// The library can only trace a refused settings file; the tool says it where its user looks,
// and goes on with the built-in values.
TEST(SkftoolUsage, RefusedSettingsFileIsSaidOnStandardError) {
  TempDir dir;
  const std::string conf = dir / "settings.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(conf) << "key_wait_ms = 1000\n";
  const char* was = std::getenv("KORVEX_SETTINGS");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer serves only to tell unset from set.
  const std::string before = was != nullptr ? was : "";
  setenv("KORVEX_SETTINGS", conf.c_str(), 1);
  namespace fs = std::filesystem;
  std::string out, err;
  // Mode 0666 is set explicitly, since the umask usually strips the write bits of group and others
  // when a file is created.
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  // A refused settings file is a warning and not a failure, so the status stays 0 and the listing
  // still appears.
  EXPECT_EQ(Tool("vkey list --dir '" + dir.path() + "'", &out, &err), 0) << err;
  EXPECT_NE(err.find("skftool: settings file refused: " + conf +
                     ": writable by another user (mode 0666); built-in settings kept\n"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("no virtual keys"), std::string::npos) << out;
  // With the same content but mode 0600 standard error must be empty, which ties the refusal to
  // the permissions alone.
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Tool("vkey list --dir '" + dir.path() + "'", &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  // Later tests in this process inherit the environment, so it is put back exactly, with an unset
  // variable unset again rather than left empty. The checks above are EXPECT and not ASSERT, so a
  // failed one still reaches this point.
  if (was != nullptr)
    setenv("KORVEX_SETTINGS", before.c_str(), 1);
  else
    unsetenv("KORVEX_SETTINGS");
}

}  // namespace
}  // namespace korvex::test
