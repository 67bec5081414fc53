// skftool: entry point and command dispatch.
#include <algorithm>
#include <cstdio>

#include "config/settings.h"
#include "platform/platform.h"
#include "tools/skftool/commands.h"

namespace korvex::skftool {

namespace {

// While a usage error is answered, the family's help is collected here instead of printed.
std::string* g_capture = nullptr;

}  // namespace

// The help functions print through here, so UsageLines can redirect them by setting g_capture;
// lines sent to Err are not captured.
void Out(const std::string& line) {
  if (g_capture != nullptr)
    *g_capture += line + "\n";
  else
    platform::WriteStdout(line + "\n");
}
void Err(const std::string& line) { platform::WriteStderr(line + "\n"); }

namespace {

// Families whose code needs OpenSSL or the virtual key; a build without them (Windows) lists
// them and answers each with one line.
#ifdef KORVEX_SKFTOOL_NO_OPENSSL
#define KX_FULL_BUILD(run, help) nullptr, nullptr
#else
#define KX_FULL_BUILD(run, help) run, help
#endif

const CommandFamily kFamilies[] = {
    {"list", "list the attached keys", RunList, HelpList},
    {"info", "show the device information of a key", RunInfo, HelpInfo},
    {"random", "random bytes from a key's generator", RunRandom, HelpRandom},
    {"init", "set up a key in one call: application, PINs, container, label", RunInit, HelpInit},
    {"label", "set the label of a key", RunLabel, HelpLabel},
    {"selftest", "exercise keys from many threads and report what failed", KX_FULL_BUILD(RunSelftest, HelpSelftest)},
    {"watch", "print keys as they are plugged in and removed", RunWatch, HelpWatch},
    {"vkey", "create and manage virtual keys (development devices)", KX_FULL_BUILD(RunVkey, HelpVkey)},
    {"app", "list, create and delete applications", RunApp, HelpApp},
    {"pin", "verify, change and unblock PINs, show their state", RunPin, HelpPin},
    {"file", "list, create, delete, read and write files", RunFile, HelpFile},
    {"container", "manage containers and their certificates", RunContainer, HelpContainer},
    {"keygen", "generate a container's signing key pair", KX_FULL_BUILD(RunKeygen, HelpKeygen)},
    {"import-enc", "import an SM2 encryption key pair into a container", KX_FULL_BUILD(RunImportEnc, HelpImportEnc)},
    {"pubkey", "export the signing public key (PEM or DER)", KX_FULL_BUILD(RunPubkey, HelpPubkey)},
    {"sign", "sign data with a container's signing key", KX_FULL_BUILD(RunSign, HelpSign)},
    {"verify", "verify a signature on the key or with a public key file", KX_FULL_BUILD(RunVerify, HelpVerify)},
    {"encrypt", "encrypt with SM2 or SM4 through the key", KX_FULL_BUILD(RunEncrypt, HelpEncrypt)},
    {"decrypt", "decrypt with a container's key or an SM4 key", KX_FULL_BUILD(RunDecrypt, HelpDecrypt)},
    {"digest", "SM3, SHA-1 or SHA-256 digest of a file through the key", KX_FULL_BUILD(RunDigest, HelpDigest)},
    {"req", "make a PKCS#10 certificate request signed on the key", KX_FULL_BUILD(RunReq, HelpReq)},
    {"cert", "import and export a container's certificates (PEM or DER)", KX_FULL_BUILD(RunCert, HelpCert)},
};

// The list of commands; on standard error when it answers a usage error.
void Usage(bool error = false) {
  void (*line)(const std::string&) = error ? Err : Out;
  line("usage: skftool [--verbose] <command> [arguments]");
  line("");
  line("commands:");
  for (const CommandFamily& f : kFamilies) line(std::string("  ") + f.name + "  " + f.summary);
  line("  help <command>  describe a command (or: skftool <command> --help)");
  line("  --version  the version of skftool");
  line("");
  line("--verbose (before or after the command): the library's trace lines on standard error");
}

// Looks at every word, an option's value included, so a value of -h also asks for help.
bool WantsHelp(const Args& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// A usage error: the command has said what was wrong; the usage lines of its help (up to the
// first empty line) follow on standard error.
void UsageLines(const CommandFamily& f) {
  std::string help;
  // g_capture points at a local string and is cleared right after the call; left set, later Out
  // lines would go into a dead object.
  g_capture = &help;
  f.help();
  g_capture = nullptr;
  const size_t end = help.find("\n\n");
  // end + 1 keeps the newline that closes the last usage line and drops the empty line; a help
  // text with no empty line is printed whole.
  platform::WriteStderr(end == std::string::npos ? help : help.substr(0, end + 1));
}

// The tool's own reading of the settings (the virtual key commands and init use them): a
// refused settings file is said on standard error, where the library can only trace it.
void SettingsDiagnostic(const std::string& text) { Err("skftool: " + text); }

void LoadSettingsOnce() {
  platform::SetDiagnosticSink(&SettingsDiagnostic);
  (void)config::CurrentSettings();
  platform::SetDiagnosticSink(nullptr);
}

// A family this build lacks: one line on standard error and a failure.
int Unavailable(const CommandFamily& f) {
  Err(std::string("skftool: ") + f.name + " is not available in this build");
  return 1;
}

// --verbose, anywhere among the arguments, is the tool's own: it asks the library for its trace
// lines on standard error (KORVEX_DEBUG=1), which the library reads at the first call into it.
bool TakeVerbose(Args& args) {
  const size_t before = args.size();
  args.erase(std::remove(args.begin(), args.end(), std::string("--verbose")), args.end());
  return args.size() != before;
}

}  // namespace
}  // namespace korvex::skftool

int main(int argc, char** argv) {
  using namespace korvex::skftool;
  Args args(argv + 1, argv + argc);
  if (TakeVerbose(args)) (void)korvex::platform::SetEnv("KORVEX_DEBUG", "1");
  if (!args.empty() && args[0] == "--version") {
    Out("skftool " KORVEX_VERSION);
    return 0;
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    Usage(args.empty());
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "help") {
    for (const CommandFamily& f : kFamilies)
      if (args.size() > 1 && args[1] == f.name) {
        if (f.help == nullptr) return Unavailable(f);
        f.help();
        return 0;
      }
    if (args.size() > 1) {
      Err("skftool help: unknown command '" + args[1] + "'");
      Usage(true);
      return 2;
    }
    Usage();
    return 0;
  }
  for (const CommandFamily& f : kFamilies) {
    if (args[0] != f.name) continue;
    if (f.run == nullptr) return Unavailable(f);
    const Args rest(args.begin() + 1, args.end());
    if (WantsHelp(rest)) {
      f.help();
      return 0;
    }
    LoadSettingsOnce();
    const int rc = f.run(rest);
    if (rc == 2) UsageLines(f);
    return rc;
  }
  Err("skftool: unknown command '" + args[0] + "'");
  Usage(true);
  return 2;
}
