// skftool keygen, pubkey, sign and verify against fresh virtual keys of both families, with
// OpenSSL as the judge of the public-key files and of the signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

using Bytes = std::vector<uint8_t>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The files sit in the virtual key folder itself, beside the keys, under fixed names: a later step
// that writes the same name replaces the file.
std::string Path(const std::string& name) { return VKeyLab::Get().Dir() + "/" + name; }

// Runs skftool with `input` on its standard input; returns its exit code and keeps its output
// without the token manager's diagnostic lines.
int Tool(const std::string& args, std::string* out = nullptr, const std::string& input = "/dev/null") {
  const std::string file = Path("keys-tool.out");
  // The shell splits args, so callers put single quotes round their own paths. The order of the
  // redirections matters: 2>&1 after > sends standard error to the file as well.
  const std::string cmd = std::string(KORVEX_SKFTOOL) + " " + args + " >'" + file + "' 2>&1 <'" + input + "'";
  const int rc = std::system(cmd.c_str());
  if (out != nullptr) {
    out->clear();
    // Each kept line gets its newline back, which lets the test compare the pubkey output with the
    // PEM file as a whole.
    for (const std::string& line : Lines(ReadAll(file)))
      if (line.rfind("enter __", 0) != 0 && line.rfind("leave __", 0) != 0) *out += line + "\n";
  }
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void Write(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // High half first: 0xA7 gives kDigits[10] and kDigits[7], so "a7". The braces make a string of
  // these two characters; parentheses would read the first as a repeat count.
  for (unsigned i = 0; i < n; ++i) s += std::string{kDigits[md[i] >> 4], kDigits[md[i] & 15]};
  return s;
}

PKey FromDer(const std::string& der) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, hence a local one. Bytes that
  // are no public key yield an empty PKey, which the caller must check.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

PKey FromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

// r||s as the DER SEQUENCE OpenSSL verifies.
std::string RawToDer(const std::string& rs) {
  // DER wants the shortest form of a non-negative INTEGER: leading zero bytes go, but the last
  // byte stays even if it is zero. A first byte of 0x80 or more would read as negative and gets a
  // zero byte in front. So 00 00 9C becomes 02 02 00 9C.
  auto integer = [](const std::string& v) {
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    std::string t = v.substr(i);
    if (static_cast<uint8_t>(t[0]) & 0x80) t.insert(t.begin(), '\0');
    return std::string{'\x02', static_cast<char>(t.size())} + t;
  };
  const std::string body = integer(rs.substr(0, 32)) + integer(rs.substr(32, 32));
  // One length byte is enough: each integer takes at most 2 + 33 bytes, so the body is at most 70,
  // below the 128 where DER needs a longer length.
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

// OpenSSL's verdict: SM2 with SM3 and Z under `id`, or RSA PKCS#1 v1.5 with `md`.
bool OpensslVerifies(EVP_PKEY* key, const EVP_MD* md, const std::string& id, const std::string& data,
                     const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  // The ID goes in before EVP_DigestVerifyInit, since Z, which is made from it, is hashed ahead of
  // the data. For RSA the id is ignored, so callers may pass an empty one.
  if (EVP_PKEY_is_a(key, "SM2")) EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

struct Case {
  int family;
  const char* alg;
};
void PrintTo(const Case& c, std::ostream* os) { *os << "family " << c.family << ", " << c.alg; }

// Prepares one key with an application for each test, and the option strings that name it: app for
// commands on the application, box for those on the container Box, which each test creates itself.
class SkftoolKeys : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    AppKey key;
    key.Open(GetParam().family);
    // The handle is released before skftool, a separate process, works on the same key.
    key.Close();
    // skftool gets the name of a variable through --pin-env and inherits its value from this
    // process, so no PIN stands in a command line.
    setenv("KEYS_USER", key.userPin.c_str(), 1);
    setenv("KEYS_WRONG", "Not-The-Pin-9", 1);
    app = " --serial " + key.serial + " --app " + key.appName;
    box = app + " --container Box";
    sm2 = std::string(GetParam().alg) == "sm2";
  }
  std::string app, box;
  bool sm2 = false;
};

// Each step feeds the next: keygen makes the pair, pubkey writes the files OpenSSL reads, sign
// makes two signatures, and verify checks both of them on the key and offline.
TEST_P(SkftoolKeys, KeygenPubkeySignAndVerify) {
  std::string out;
  const std::string alg = GetParam().alg;
  // No container yet: a message saying so, not a bare code.
  EXPECT_EQ(Tool("keygen" + box + " --alg " + alg + " --pin-env KEYS_USER", &out), 1);
  EXPECT_NE(out.find("no container 'Box'"), std::string::npos) << out;
  ASSERT_EQ(Tool("container create" + app + " --name Box --pin-env KEYS_USER", &out), 0) << out;
  // Tried while Box is still empty, so that the refusal comes from the PIN and not from an
  // existing pair.
  EXPECT_EQ(Tool("keygen" + box + " --alg " + alg + " --pin-env KEYS_WRONG", &out), 1);
  EXPECT_NE(out.find("tries left"), std::string::npos) << out;
  ASSERT_EQ(Tool("keygen" + box + " --alg " + alg + " --pin-env KEYS_USER", &out), 0) << out;
  const size_t at = out.find("SHA256:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string fingerprint = out.substr(at + 7, 64);
  // A second pair would destroy the first: refused without --force.
  EXPECT_EQ(Tool("keygen" + box + " --alg " + alg + " --pin-env KEYS_USER", &out), 1);
  EXPECT_NE(out.find("--force"), std::string::npos) << out;

  // The public key, DER and PEM, read by OpenSSL: the same key, the fingerprint of its DER.
  ASSERT_EQ(Tool("pubkey" + box + " --der --out '" + Path("pub.der") + "'", &out), 0) << out;
  ASSERT_EQ(Tool("pubkey" + box + " --out '" + Path("pub.pem") + "'", &out), 0) << out;
  const std::string der = ReadAll(Path("pub.der")), pem = ReadAll(Path("pub.pem"));
  // The refused second keygen lies between the two values, so equality also shows that the first
  // pair is still there.
  EXPECT_EQ(Sha256Hex(der), fingerprint);
  PKey pub = FromDer(der), pubPem = FromPem(pem);
  ASSERT_TRUE(pub && pubPem);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), pubPem.get()), 1);
  if (sm2) {
    EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), "SM2"));
    char group[32] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub.get(), group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "SM2");
  } else {
    EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), alg == "rsa1024" ? 1024 : 2048);
  }
  ASSERT_EQ(Tool("pubkey" + box, &out), 0);
  EXPECT_EQ(out, pem);

  // Signatures made on the key, judged by OpenSSL.
  std::string msg;
  // Bytes step by 31 modulo 256: 7, 38, and so on to 255 at i = 8, then 30. All byte values occur,
  // zero and newline included, and the length exceeds 64 KiB.
  for (int i = 0; i < 70000; ++i) msg.push_back(static_cast<char>(i * 31 + 7));
  Write(Path("msg.bin"), msg);
  const std::string in = " --in '" + Path("msg.bin") + "'", sig = Path("msg.sig");
  ASSERT_EQ(Tool("sign" + box + in + " --out '" + sig + "' --pin-env KEYS_USER", &out), 0) << out;
  const EVP_MD* md = sm2 ? EVP_sm3() : EVP_sha256();
  EXPECT_TRUE(OpensslVerifies(pub.get(), md, "1234567812345678", msg, ReadAll(sig)));
  EXPECT_FALSE(OpensslVerifies(pub.get(), md, "1234567812345678", msg + "x", ReadAll(sig)));

  // Standard input, the other ID or hash, r||s.
  const std::string other = Path("other.sig");
  const std::string variant = sm2 ? " --id alice@example.org --raw" : " --hash sha1";
  ASSERT_EQ(Tool("sign" + box + " --in - --out '" + other + "' --pin-env KEYS_USER" + variant, &out, Path("msg.bin")),
            0)
      << out;
  if (sm2) {
    const std::string rs = ReadAll(other);
    // RawToDer cuts two halves of 32 bytes, so the length must be right before it is called.
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_TRUE(OpensslVerifies(pub.get(), md, "alice@example.org", msg, RawToDer(rs)));
    EXPECT_FALSE(OpensslVerifies(pub.get(), md, "1234567812345678", msg, RawToDer(rs)));
  } else {
    EXPECT_TRUE(OpensslVerifies(pub.get(), EVP_sha1(), "", msg, ReadAll(other)));
  }

  // verify on the key and offline (PEM and DER): good, then a changed message.
  Write(Path("bad.bin"), msg.substr(1));
  // For SM2 other.sig is a bare r||s, yet verify is not told so: it has to tell this form from DER
  // itself.
  const std::string verifyVariant = " --sig '" + other + "'" + (sm2 ? " --id alice@example.org" : " --hash sha1");
  struct {
    std::string how, sigArgs;
  } checks[] = {
      {box, " --sig '" + sig + "'"},
      {box, verifyVariant},
      {" --pubkey '" + Path("pub.pem") + "'", " --sig '" + sig + "'"},
      {" --pubkey '" + Path("pub.der") + "'", verifyVariant},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(Tool("verify" + c.how + in + c.sigArgs, &out), 0) << c.how << c.sigArgs << "\n" << out;
    EXPECT_NE(out.find("signature good"), std::string::npos) << out;
    // bad.bin lacks the first byte of the message. Status 1 also stands for other failures, so the
    // text BAD is checked to show that the signature itself was judged.
    EXPECT_EQ(Tool("verify" + c.how + " --in '" + Path("bad.bin") + "'" + c.sigArgs, &out), 1) << c.how << c.sigArgs;
    EXPECT_NE(out.find("BAD"), std::string::npos) << out;
  }
  // The default ID does not check a signature made under another.
  if (sm2) {
    EXPECT_EQ(Tool("verify --pubkey '" + Path("pub.pem") + "'" + in + " --sig '" + other + "'", &out), 1);
  }
}

// Runs in stages: an empty container, then failing commands against one with a key pair, then a
// look at the disk for anything they wrote.
TEST_P(SkftoolKeys, BadInputsFailClearlyAndLeaveNothing) {
  std::string out;
  ASSERT_EQ(Tool("container create" + app + " --name Box --pin-env KEYS_USER", &out), 0) << out;
  Write(Path("m.bin"), "message");
  // A container without a key pair has nothing to sign with or to export.
  EXPECT_EQ(Tool("sign" + box + " --in '" + Path("m.bin") + "' --out '" + Path("s3") + "' --pin-env KEYS_USER", &out),
            1);
  EXPECT_NE(out.find("holds no key pair"), std::string::npos) << out;
  EXPECT_EQ(Tool("pubkey" + box + " --out '" + Path("p1") + "'", &out), 1);
  EXPECT_NE(out.find("holds no key pair"), std::string::npos) << out;
  ASSERT_EQ(Tool(std::string("keygen") + box + " --alg " + GetParam().alg + " --pin-env KEYS_USER", &out), 0) << out;
  const std::string missingDir = Path("no-such-dir") + "/x.sig";
  const std::string readOnly = Path("ro");
  std::filesystem::create_directories(readOnly);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool root = geteuid() == 0;  // root writes into a read-only folder anyway

  // Status 2 is expected where the command line itself is at fault, such as an unknown option or
  // both --container and --pubkey; status 1 where a well-formed command fails while running.
  struct {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"keygen" + box + " --alg rsa4096 --pin-env KEYS_USER", 2, "--alg"},
      {"keygen" + box + " --alg sm2 --pin Secret-1", 2, "unknown option '--pin'"},
      {"keygen" + box + " --alg sm2 --pin-env KEYS_UNSET_VARIABLE", 1, "not set"},
      {"sign" + box + " --in '" + Path("absent.bin") + "' --out '" + Path("s1") + "' --pin-env KEYS_USER", 1,
       "cannot read"},
      {"sign" + box + " --in '" + Path("m.bin") + "' --out '" + Path("s2") + "' --pin-env KEYS_WRONG", 1, "tries left"},
      {"sign" + box + " --in '" + Path("m.bin") + "' --out '" + missingDir + "' --pin-env KEYS_USER", 1,
       "cannot write"},
      {"sign" + app + " --container Nope --in '" + Path("m.bin") + "' --out '" + Path("s4") + "' --pin-env KEYS_USER",
       1, "no container 'Nope'"},
      {"sign" + box + " --in '" + Path("m.bin") + "' --hash md5 --pin-env KEYS_USER", 2, "--hash"},
      {"pubkey" + box + " --der", 2, "--out"},
      {"verify" + box + " --pubkey '" + Path("m.bin") + "' --in '" + Path("m.bin") + "' --sig '" + Path("m.bin") + "'",
       2, "either"},
      {"verify --pubkey '" + Path("m.bin") + "' --in '" + Path("m.bin") + "' --sig '" + Path("m.bin") + "'", 1,
       "no public key"},
      {"verify" + box + " --in '" + Path("m.bin") + "' --sig '" + Path("m.bin") + "'", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tool(c.args, &out), c.status) << c.args << "\n" << out;
    // An empty says is found at position 0 in any output, so for the last case the status alone
    // decides.
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
  if (!root) {
    EXPECT_EQ(Tool("pubkey" + box + " --out '" + readOnly + "/p.pem'", &out), 1) << out;
    EXPECT_NE(out.find("cannot write"), std::string::npos) << out;
  }
  // Nothing partial left behind, and no temporary file beside the targets.
  for (const char* name : {"s1", "s2", "s3", "s4", "p1"}) EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(Path("no-such-dir")));
  for (const auto& e : std::filesystem::directory_iterator(readOnly)) ADD_FAILURE() << e.path();
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);

  for (const char* cmd : {"keygen", "pubkey", "sign", "verify"}) {
    EXPECT_EQ(Tool(std::string(cmd) + " --help", &out), 0) << cmd;
    EXPECT_NE(out.find(std::string("usage: skftool ") + cmd), std::string::npos) << out;
  }
  // The text must stay the same as the value SetUp puts in KEYS_WRONG; otherwise this search would
  // find nothing whatever the traces hold.
  EXPECT_TRUE(TraceFilesHolding("Not-The-Pin-9").empty());
}

// Both families run SM2, but each RSA size runs on one family only. Test names come out as
// Family1_rsa1024, built from letters, digits and an underscore, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Families, SkftoolKeys,
                         ::testing::Values(Case{1, "sm2"}, Case{2, "sm2"}, Case{1, "rsa1024"}, Case{2, "rsa2048"}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return "Family" + std::to_string(i.param.family) + "_" + i.param.alg;
                         });

}  // namespace
}  // namespace korvex::test
