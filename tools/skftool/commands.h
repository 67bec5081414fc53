// The command families of skftool. A family takes the words after its name and returns the
// process exit code (0 success, 1 failure, 2 usage error).
#pragma once

#include <string>
#include <vector>

namespace korvex::skftool {

using Args = std::vector<std::string>;

struct CommandFamily {
  const char* name;
  const char* summary;
  int (*run)(const Args& args);
  void (*help)();
};

// Family "vkey": create, list, show and remove virtual keys.
// Families "list" and "info": the attached keys and their device information.
int RunList(const Args& args);
void HelpList();
int RunInfo(const Args& args);
void HelpInfo();
// Family "random": bytes from the key's random number generator.
int RunRandom(const Args& args);
void HelpRandom();
// Families "init" and "label": a key set up in one call, and its label.
int RunInit(const Args& args);
void HelpInit();
int RunLabel(const Args& args);
void HelpLabel();
// Family "selftest": many threads through the exports on one key and on several.
int RunSelftest(const Args& args);
void HelpSelftest();
// Family "watch": keys plugged in and removed, as they happen.
int RunWatch(const Args& args);
void HelpWatch();

int RunVkey(const Args& args);
void HelpVkey();

// Families that work through the library: applications, PINs, files and containers.
int RunApp(const Args& args);
void HelpApp();
int RunPin(const Args& args);
void HelpPin();
int RunFile(const Args& args);
void HelpFile();
int RunContainer(const Args& args);
void HelpContainer();
// Families of the signing key pair: generate it, export its public key, sign and verify.
int RunKeygen(const Args& args);
void HelpKeygen();
// Family "import-enc": an SM2 encryption key pair from a private key file, into a container.
int RunImportEnc(const Args& args);
void HelpImportEnc();
int RunPubkey(const Args& args);
void HelpPubkey();
int RunSign(const Args& args);
void HelpSign();
int RunVerify(const Args& args);
void HelpVerify();
// Families of encryption and digests: SM2 and SM4 encryption and decryption, digests.
int RunEncrypt(const Args& args);
void HelpEncrypt();
int RunDecrypt(const Args& args);
void HelpDecrypt();
int RunDigest(const Args& args);
void HelpDigest();
// Families of certificates: a request signed on the key, and certificates in and out.
int RunReq(const Args& args);
void HelpReq();
int RunCert(const Args& args);
void HelpCert();

void Out(const std::string& line);
void Err(const std::string& line);

}  // namespace korvex::skftool
