// skftool: entry point and command dispatch.
#include <cstdio>

#include "platform/platform.h"
#include "tools/skftool/commands.h"

namespace korvex::skftool {

void Out(const std::string& line) { platform::WriteStdout(line + "\n"); }
void Err(const std::string& line) { platform::WriteStderr(line + "\n"); }

namespace {

const CommandFamily kFamilies[] = {
    {"list", "list the attached keys", RunList, HelpList},
    {"info", "show the device information of a key", RunInfo, HelpInfo},
    {"watch", "print keys as they are plugged in and removed", RunWatch, HelpWatch},
    {"vkey", "create and manage virtual keys (development devices)", RunVkey, HelpVkey},
    {"app", "list, create and delete applications", RunApp, HelpApp},
    {"pin", "verify, change and unblock PINs, show their state", RunPin, HelpPin},
    {"file", "list, create, delete, read and write files", RunFile, HelpFile},
    {"container", "manage containers and their certificates", RunContainer, HelpContainer},
    {"keygen", "generate a container's signing key pair", RunKeygen, HelpKeygen},
    {"pubkey", "export the signing public key (PEM or DER)", RunPubkey, HelpPubkey},
    {"sign", "sign data with a container's signing key", RunSign, HelpSign},
    {"verify", "verify a signature on the key or with a public key file", RunVerify, HelpVerify},
    {"encrypt", "encrypt with SM2 or SM4 through the key", RunEncrypt, HelpEncrypt},
    {"decrypt", "decrypt with a container's key or an SM4 key", RunDecrypt, HelpDecrypt},
    {"digest", "SM3, SHA-1 or SHA-256 digest of a file through the key", RunDigest, HelpDigest},
    {"req", "make a PKCS#10 certificate request signed on the key", RunReq, HelpReq},
    {"cert", "import and export a container's certificates (PEM or DER)", RunCert, HelpCert},
};

void Usage() {
  Out("usage: skftool <command> [arguments]");
  Out("");
  Out("commands:");
  for (const CommandFamily& f : kFamilies) Out(std::string("  ") + f.name + "  " + f.summary);
  Out("  help <command>  describe a command");
}

}  // namespace
}  // namespace korvex::skftool

int main(int argc, char** argv) {
  using namespace korvex::skftool;
  Args args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    Usage();
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "help") {
    for (const CommandFamily& f : kFamilies)
      if (args.size() > 1 && args[1] == f.name) {
        f.help();
        return 0;
      }
    Usage();
    return 0;
  }
  for (const CommandFamily& f : kFamilies)
    if (args[0] == f.name) return f.run(Args(args.begin() + 1, args.end()));
  Err("skftool: unknown command '" + args[0] + "'");
  Usage();
  return 2;
}
