// skftool encrypt, decrypt and digest against fresh virtual keys of both families, with OpenSSL
// as the judge: it decrypts the tool's SM2 ciphertexts and wrapped session keys with private
// keys it made itself, encrypts for the tool to decrypt, and computes SM4, SM3 (with Z), SHA-1
// and SHA-256 over the same bytes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "abi/apps_lab.h"
#include "abi/envelope.h"
#include "fake_device.h"
#include "sm2_oracle.h"

namespace korvex::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string Path(const std::string& name) { return VKeyLab::Get().Dir() + "/" + name; }
std::string Q(const std::string& path) { return "'" + path + "'"; }

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

Bytes Pad(Bytes b) {
  const uint8_t p = static_cast<uint8_t>(16 - b.size() % 16);
  b.insert(b.end(), p, p);
  return b;
}

void Write(const std::string& path, const Bytes& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

Bytes Read(const std::string& path) {
  const std::string s = ReadAll(path);
  return Bytes(s.begin(), s.end());
}

std::string HexOf(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += std::string{kDigits[v >> 4], kDigits[v & 15]};
  return s;
}

// Runs skftool; its standard output goes to `stdoutPath` (kept byte for byte), its standard
// error to `err`. Returns the exit status.
int Tool(const std::string& args, std::string* err = nullptr, const std::string& input = "/dev/null",
         const std::string& stdoutPath = "") {
  const std::string out = stdoutPath.empty() ? Path("tool.stdout") : stdoutPath, errFile = Path("tool.stderr");
  const std::string cmd =
      std::string(KORVEX_SKFTOOL) + " " + args + " >" + Q(out) + " 2>" + Q(errFile) + " <" + Q(input);
  const int rc = std::system(cmd.c_str());
  if (err != nullptr) *err = ReadAll(errFile) + (std::filesystem::is_regular_file(out) ? ReadAll(out) : "");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// OpenSSL's SM2 decryption and encryption of the DER ciphertext form.
Bytes OpensslDecrypt(EVP_PKEY* priv, const Bytes& der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  size_t n = 0;
  Bytes out;
  if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size()) == 1) {
    out.resize(n);
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1)
      out.resize(n);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes OpensslEncrypt(EVP_PKEY* pub, const Bytes& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  size_t n = 0;
  Bytes out;
  if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &n, msg.data(), msg.size()) == 1) {
    out.resize(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, msg.data(), msg.size());
    out.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// DER of one element, for turning the record of --raw into what OpenSSL reads.
Bytes Element(uint8_t tag, Bytes v) {
  if (tag == 0x02) {
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
  }
  Bytes out{tag};
  if (v.size() >= 256)
    out.insert(out.end(), {0x82, static_cast<uint8_t>(v.size() >> 8)});
  else if (v.size() >= 128)
    out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// The cipher record of --raw (X, Y right-aligned in 64 bytes, hash, CipherLen little-endian,
// C2) as the DER ciphertext; empty when the record's own length does not match.
Bytes RecordToDer(const Bytes& r) {
  if (r.size() <= 164) return {};
  const uint32_t len = r[160] | r[161] << 8 | r[162] << 16 | static_cast<uint32_t>(r[163]) << 24;
  if (len != r.size() - 164 || r[0] != 0 || r[64] != 0) return {};
  Bytes body = Element(0x02, Bytes(r.begin() + 32, r.begin() + 64));
  for (const Bytes& e :
       {Element(0x02, Bytes(r.begin() + 96, r.begin() + 128)), Element(0x04, Bytes(r.begin() + 128, r.begin() + 160)),
        Element(0x04, Bytes(r.begin() + 164, r.end()))})
    body.insert(body.end(), e.begin(), e.end());
  return Element(0x30, body);
}

Bytes Md(const EVP_MD* md, const Bytes& prefix, const Bytes& data) {
  Bytes all = prefix;
  all.insert(all.end(), data.begin(), data.end());
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(all.data(), all.size(), out.data(), &n, md, nullptr);
  return out;
}

class SkftoolCrypt : public FamilyTest {
 protected:
  void SetUp() override {
    AppKey key;
    ASSERT_NO_FATAL_FAILURE(key.Open(GetParam()));
    ASSERT_NO_FATAL_FAILURE(key.LogIn());
    serial = key.serial;
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(key.app, S(box), &con), SAR_OK);
    ECCPUBLICKEYBLOB sign{};
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &sign), SAR_OK);
    signX.assign(sign.XCoordinate + 32, sign.XCoordinate + 64);
    signY.assign(sign.YCoordinate + 32, sign.YCoordinate + 64);
    ASSERT_NO_FATAL_FAILURE(ImportEncryptionPair(con));
    key.Close();

    // An outside SM2 key, its public half as PEM and DER files.
    Bytes x, y;
    outside.reset(Sm2Generate(x, y));
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(outside.get(), &der);
    ASSERT_GT(n, 0);
    Write(Path("outside.der"), Bytes(der, der + n));
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, outside.get()), 1);
    char* pem = nullptr;
    const long len = BIO_get_mem_data(bio, &pem);
    Write(Path("outside.pem"), Bytes(pem, pem + len));
    BIO_free(bio);

    // The tools' trace goes where the test can read it.
    std::filesystem::create_directories(Path("trace"));
    setenv("KORVEX_TRACE_DIR", Path("trace").c_str(), 1);
    setenv("CRYPT_USER", key.userPin.c_str(), 1);
    setenv("CRYPT_WRONG", "Not-The-Pin-9", 1);
    setenv("CRYPT_KEY", HexOf(sm4Key).c_str(), 1);
    setenv("CRYPT_IV", HexOf(iv).c_str(), 1);
    setenv("CRYPT_OTHER_KEY", "0f0e0d0c0b0a09080706050403020100", 1);
    setenv("CRYPT_BAD_HEX", "00112233445566778899aabbccddeeXX", 1);
    setenv("CRYPT_SHORT_HEX", "0011223344", 1);
    dev = " --serial " + serial;
    app = dev + " --app " + key.appName;
    boxArgs = app + " --container Box --pin-env CRYPT_USER";
  }

  // The container's encryption pair: made by OpenSSL and imported in an envelope to the
  // signing key the key generated, so that the test holds the private key.
  void ImportEncryptionPair(HCONTAINER con) {
    PKey signPub(Sm2PublicKey(signX, signY), EVP_PKEY_free);
    Bytes x, y;
    encPriv.reset(Sm2Generate(x, y));
    Sm2Envelope env = MakeSm2Envelope(signPub.get(), encPriv.get(), x, y);
    ASSERT_FALSE(env.blob.empty());
    ASSERT_EQ(SKF_ImportECCKeyPair(con, env.get()), SAR_OK);
  }

  std::string serial, dev, app, boxArgs, box = "Box";
  Bytes signX, signY;
  PKey encPriv{nullptr, EVP_PKEY_free}, outside{nullptr, EVP_PKEY_free};
  const Bytes sm4Key = FromHex("9F3A71C2E04B5D86A1F0C37E2B945D18");
  const Bytes iv = Pattern(16, 0x90);
};

TEST_P(SkftoolCrypt, Sm2CiphertextsOpenSslReadsAndWrites) {
  std::string err;
  for (size_t size : {size_t{1}, size_t{300}, size_t{1952}}) {
    SCOPED_TRACE(size);
    const Bytes msg = Pattern(size, static_cast<uint8_t>(size));
    Write(Path("m.bin"), msg);
    // To the container's encryption key: OpenSSL decrypts the DER, the key decrypts both forms.
    ASSERT_EQ(Tool("encrypt" + boxArgs + " --in " + Q(Path("m.bin")) + " --out " + Q(Path("m.der")), &err), 0) << err;
    EXPECT_EQ(OpensslDecrypt(encPriv.get(), Read(Path("m.der"))), msg);
    ASSERT_EQ(Tool("encrypt" + boxArgs + " --raw --in " + Q(Path("m.bin")) + " --out " + Q(Path("m.rec")), &err), 0)
        << err;
    EXPECT_EQ(Read(Path("m.rec")).size(), 164 + size);
    EXPECT_EQ(OpensslDecrypt(encPriv.get(), RecordToDer(Read(Path("m.rec")))), msg);
    for (const char* form : {"m.der", "m.rec"}) {
      ASSERT_EQ(Tool("decrypt" + boxArgs + " --in " + Q(Path(form)) + " --out " + Q(Path("m.out")), &err), 0) << err;
      EXPECT_EQ(Read(Path("m.out")), msg) << form;
    }
    // OpenSSL's ciphertext to the container's key, decrypted on the key (standard input and output).
    Write(Path("ossl.der"), OpensslEncrypt(encPriv.get(), msg));
    ASSERT_EQ(Tool("decrypt" + boxArgs, &err, Path("ossl.der"), Path("ossl.out")), 0) << err;
    EXPECT_EQ(Read(Path("ossl.out")), msg);
  }

  // To an outside key from a PEM or a DER file, standard input to standard output, up to the
  // key's limit for one command.
  const Bytes msg = Pattern(1952, 3);
  Write(Path("big.bin"), msg);
  for (const char* file : {"outside.pem", "outside.der"}) {
    ASSERT_EQ(Tool("encrypt" + app + " --pubkey " + Q(Path(file)) + " --in - --pin-env CRYPT_USER", &err,
                   Path("big.bin"), Path("big.der")),
              0)
        << err;
    EXPECT_EQ(OpensslDecrypt(outside.get(), Read(Path("big.der"))), msg) << file;
  }
  // A ciphertext made for another key is refused by the key, and nothing is written.
  EXPECT_EQ(Tool("decrypt" + boxArgs + " --in " + Q(Path("big.der")) + " --out " + Q(Path("none.out")), &err), 1);
  EXPECT_NE(err.find("another key"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(Path("none.out")));
}

TEST_P(SkftoolCrypt, Sm4MatchesOpenSslWithHostAndWrappedKeys) {
  std::string err;
  struct {
    std::string options;
    size_t size;
    bool cbc, pad, ivInFront;
  } cases[] = {
      {" --mode ecb", 1000, false, true, false},
      {" --mode ecb --no-pad", 4096, false, false, false},
      {" --iv-env CRYPT_IV", 70000, true, true, false},  // across the tool's 64 KiB pieces
      {"", 70001, true, true, true},                     // random IV in front
      {" --mode cbc", 0, true, true, true},              // one padding block after the IV
      {" --no-pad --iv-env CRYPT_IV", 32, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " " + std::to_string(c.size));
    const Bytes plain = Pattern(c.size, 9);
    Write(Path("p.bin"), plain);
    const std::string sm4 = " --sm4" + dev + " --key-env CRYPT_KEY" + c.options;
    ASSERT_EQ(Tool("encrypt" + sm4 + " --in " + Q(Path("p.bin")) + " --out " + Q(Path("p.enc")), &err), 0) << err;
    const Bytes out = Read(Path("p.enc"));
    const Bytes usedIv = c.ivInFront ? Bytes(out.begin(), out.begin() + std::min<size_t>(16, out.size())) : iv;
    const Bytes body = c.ivInFront ? Bytes(out.begin() + std::min<size_t>(16, out.size()), out.end()) : out;
    EXPECT_EQ(body,
              Sm4(true, c.cbc ? "SM4-CBC" : "SM4-ECB", sm4Key, c.cbc ? usedIv : Bytes{}, c.pad ? Pad(plain) : plain));
    ASSERT_EQ(Tool("decrypt" + sm4 + " --in " + Q(Path("p.enc")) + " --out " + Q(Path("p.dec")), &err), 0) << err;
    EXPECT_EQ(Read(Path("p.dec")), plain);
  }
  // Two random IVs differ.
  Write(Path("p.bin"), Pattern(40));
  ASSERT_EQ(
      Tool("encrypt --sm4" + dev + " --key-env CRYPT_KEY --in " + Q(Path("p.bin")) + " --out " + Q(Path("a.enc"))), 0);
  ASSERT_EQ(
      Tool("encrypt --sm4" + dev + " --key-env CRYPT_KEY --in " + Q(Path("p.bin")) + " --out " + Q(Path("b.enc"))), 0);
  EXPECT_NE(Read(Path("a.enc")), Read(Path("b.enc")));

  // A session key made on the key and wrapped to the container's encryption key: OpenSSL
  // unwraps it with the private key and deciphers the data; the key imports it and decrypts.
  const Bytes plain = Pattern(70000, 5);
  Write(Path("w.bin"), plain);
  struct {
    std::string options;
    bool cbc, raw;
  } wrapped[] = {{"", true, false}, {" --mode ecb --raw", false, true}};
  for (const auto& w : wrapped) {
    SCOPED_TRACE(w.options);
    ASSERT_EQ(Tool("encrypt --sm4" + boxArgs + w.options + " --wrap-out " + Q(Path("w.key")) + " --in " +
                       Q(Path("w.bin")) + " --out " + Q(Path("w.enc")),
                   &err),
              0)
        << err;
    const Bytes wrappedKey = Read(Path("w.key"));
    const Bytes key = OpensslDecrypt(encPriv.get(), w.raw ? RecordToDer(wrappedKey) : wrappedKey);
    ASSERT_EQ(key.size(), 16u);
    const Bytes out = Read(Path("w.enc"));
    if (w.cbc) {
      ASSERT_GT(out.size(), 16u);
      EXPECT_EQ(Bytes(out.begin() + 16, out.end()),
                Sm4(true, "SM4-CBC", key, Bytes(out.begin(), out.begin() + 16), Pad(plain)));
    } else {
      EXPECT_EQ(out, Sm4(true, "SM4-ECB", key, {}, Pad(plain)));
    }
    ASSERT_EQ(Tool("decrypt --sm4" + boxArgs + (w.cbc ? "" : " --mode ecb") + " --wrapped " + Q(Path("w.key")) +
                       " --in " + Q(Path("w.enc")) + " --out " + Q(Path("w.dec")),
                   &err),
              0)
        << err;
    EXPECT_EQ(Read(Path("w.dec")), plain);
  }
  // The SM4 key never reaches the trace of the tool's library.
  const std::string upper = [&] {
    std::string h = HexOf(sm4Key);
    for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return h;
  }();
  size_t traces = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Path("trace"))) {
    if (!e.is_regular_file()) continue;
    ++traces;
    const std::string text = ReadAll(e.path().string());
    EXPECT_EQ(text.find(upper), std::string::npos) << e.path();
    EXPECT_EQ(text.find(HexOf(sm4Key)), std::string::npos) << e.path();
  }
  EXPECT_GT(traces, 0u);  // the calls were traced, without the key
}

TEST_P(SkftoolCrypt, DigestsMatchOpenSsl) {
  std::string err;
  const Bytes data = Pattern(200000, 11);  // several of the tool's pieces
  Write(Path("d.bin"), data);
  struct {
    const char* alg;
    const EVP_MD* md;
  } algs[] = {{"sm3", EVP_sm3()}, {"sha1", EVP_sha1()}, {"sha256", EVP_sha256()}};
  for (const auto& a : algs) {
    ASSERT_EQ(Tool(std::string("digest --alg ") + a.alg + dev + " --in " + Q(Path("d.bin")), &err), 0) << err;
    EXPECT_EQ(ReadAll(Path("tool.stdout")), HexOf(Md(a.md, {}, data)) + "\n") << a.alg;
  }
  // SM3 over Z of the container's signing key, under the default and another ID; standard input.
  ASSERT_EQ(Tool("digest --alg sm3" + app + " --container Box --in -", &err, Path("d.bin")), 0) << err;
  EXPECT_EQ(ReadAll(Path("tool.stdout")), HexOf(Md(EVP_sm3(), Sm2Z(signX, signY, "1234567812345678"), data)) + "\n");
  ASSERT_EQ(Tool("digest --alg sm3" + app + " --container Box --id alice@example.org --in " + Q(Path("d.bin")), &err),
            0)
      << err;
  EXPECT_EQ(ReadAll(Path("tool.stdout")), HexOf(Md(EVP_sm3(), Sm2Z(signX, signY, "alice@example.org"), data)) + "\n");

  // Without --serial: the only attached key, and a clear refusal when there are several.
  TempDir other;
  const std::string env = "KORVEX_VKEY_DIR=" + Q(other.path()) + " ";
  auto create = [&](const std::string& s) {
    return std::system((env + KORVEX_SKFTOOL + " vkey create --family " + std::to_string(GetParam()) +
                        (GetParam() == 2 ? " --model RMX-01" : "") + " --serial " + s + " " + Q(other / (s + ".vkey")) +
                        " >/dev/null")
                           .c_str());
  };
  ASSERT_EQ(create(NextSerial('D')), 0);
  const std::string cmd =
      env + KORVEX_SKFTOOL + " digest --alg sha256 --in " + Q(Path("d.bin")) + " >" + Q(Path("only.out")) + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadAll(Path("only.out"));
  EXPECT_EQ(ReadAll(Path("only.out")), HexOf(Md(EVP_sha256(), {}, data)) + "\n");
  ASSERT_EQ(create(NextSerial('D')), 0);
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_NE(ReadAll(Path("only.out")).find("several keys"), std::string::npos) << ReadAll(Path("only.out"));
}

TEST_P(SkftoolCrypt, BadInputsFailClearlyAndLeaveNothing) {
  std::string err;
  const Bytes msg = Pattern(100);
  Write(Path("m.bin"), msg);
  Write(Path("big.bin"), Pattern(1953));
  ASSERT_EQ(Tool("encrypt" + boxArgs + " --in " + Q(Path("m.bin")) + " --out " + Q(Path("m.der")), &err), 0) << err;
  Bytes der = Read(Path("m.der"));
  Write(Path("cut.der"), Bytes(der.begin(), der.end() - 1));
  der[der.size() - 5] ^= 1;  // inside C2
  Write(Path("flip.der"), der);
  const std::string sm4 = " --sm4" + dev + " --key-env CRYPT_KEY";
  ASSERT_EQ(Tool("encrypt" + sm4 + " --in " + Q(Path("m.bin")) + " --out " + Q(Path("m.enc")), &err), 0) << err;
  // ECB under a fixed key: what another key makes of it is the same on every run.
  ASSERT_EQ(Tool("encrypt" + sm4 + " --mode ecb --in " + Q(Path("m.bin")) + " --out " + Q(Path("m.ecb")), &err), 0)
      << err;
  const Bytes enc = Read(Path("m.enc"));
  Write(Path("cut.enc"), Bytes(enc.begin(), enc.end() - 1));
  Write(Path("short.enc"), Bytes(enc.begin(), enc.begin() + 10));
  const std::string missingDir = Path("no-such-dir") + "/x";
  const std::string readOnly = Path("ro");
  std::filesystem::create_directories(readOnly);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool root = geteuid() == 0;       // root writes into a read-only folder anyway
  std::filesystem::remove(Path("fifo"));  // the lab folder is shared by both families in one run
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // An application whose one container holds no key pair, on a second key.
  AppKey other;
  ASSERT_NO_FATAL_FAILURE(other.Open(GetParam()));
  ASSERT_NO_FATAL_FAILURE(other.LogIn());
  HCONTAINER bareContainer = nullptr;
  ASSERT_EQ(SKF_CreateContainer(other.app, const_cast<LPSTR>("Bare"), &bareContainer), SAR_OK);
  other.Close();
  const std::string bare = " --serial " + other.serial + " --app " + other.appName + " --container Bare";
  auto in = [&](const std::string& name) { return " --in " + Q(Path(name)); };
  auto out = [&](const std::string& name) { return " --out " + Q(Path(name)); };

  struct {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"decrypt" + app + " --container Box --pin-env CRYPT_WRONG" + in("m.der") + out("o1"), 1, "tries left"},
      {"encrypt" + app + " --container Nope --pin-env CRYPT_USER" + in("m.bin") + out("o2"), 1, "no container 'Nope'"},
      {"encrypt" + bare + " --pin-env CRYPT_USER" + in("m.bin") + out("o3"), 1, "encryption key pair"},
      {"encrypt" + boxArgs + in("absent.bin") + out("o4"), 1, "cannot read"},
      {"encrypt" + boxArgs + in("m.bin") + " --out " + Q(missingDir), 1, "cannot write"},
      {"encrypt" + boxArgs + in("big.bin") + out("o5"), 1, "at most 1952"},
      {"encrypt" + sm4 + in("m.bin") + out("fifo"), 1, "not a regular file"},
      {"encrypt" + app + " --pubkey " + Q(Path("m.bin")) + " --pin-env CRYPT_USER" + in("m.bin") + out("o6"), 1,
       "holds no public key"},
      {"decrypt" + boxArgs + in("cut.der") + out("o7"), 1, "truncated or damaged"},
      {"decrypt" + boxArgs + in("flip.der") + out("o8"), 1, "SKF_ECCDecrypt failed"},
      {"encrypt --sm4" + dev + " --key-env CRYPT_BAD_HEX" + in("m.bin") + out("o9"), 1, "32 hex digits"},
      {"encrypt --sm4" + dev + " --key-env CRYPT_SHORT_HEX" + in("m.bin") + out("o10"), 1, "32 hex digits"},
      {"encrypt --sm4" + dev + " --key-env CRYPT_UNSET_VARIABLE" + in("m.bin") + out("o11"), 1, "not set"},
      {"decrypt" + sm4 + in("cut.enc") + out("o12"), 1, "truncated"},
      {"decrypt" + sm4 + in("short.enc") + out("o13"), 1, "too short to hold the 16-byte IV"},
      {"decrypt --sm4" + dev + " --key-env CRYPT_OTHER_KEY --mode ecb" + in("m.ecb") + out("o14"), 1, "bad padding"},
      {"encrypt" + sm4 + " --no-pad" + in("m.bin") + out("o15"), 1, "whole number of 16-byte blocks"},
      {"decrypt --sm4" + boxArgs + " --wrapped " + Q(Path("m.bin")) + in("m.enc") + out("o16"), 1,
       "not an SM2 ciphertext"},
      {"decrypt --sm4" + boxArgs + " --wrapped " + Q(Path("absent.key")) + in("m.enc") + out("o17"), 1, "cannot read"},
      {"encrypt --sm4" + dev + in("m.bin") + out("o18"), 2, "either --key-env"},
      {"encrypt --sm4" + dev + " --key-env CRYPT_KEY --mode xts" + in("m.bin") + out("o19"), 2, "--mode"},
      {"encrypt --sm4" + dev + " --key-env CRYPT_KEY --mode ecb --iv-env CRYPT_IV" + in("m.bin") + out("o20"), 2,
       "--iv-env"},
      {"encrypt --sm4" + dev + " --key 00112233445566778899aabbccddeeff" + in("m.bin") + out("o21"), 2,
       "unknown option '--key'"},
      {"encrypt" + boxArgs + " --mode ecb" + in("m.bin") + out("o22"), 2, "goes with --sm4"},
      {"encrypt" + app + " --container Box --pubkey " + Q(Path("outside.pem")) + in("m.bin") + out("o23"), 2,
       "or --pubkey"},
      {"encrypt --sm4" + boxArgs + " --wrap-out " + Q(Path("o24")) + in("m.bin") + out("o24"), 2, "apart from --out"},
      {"digest --alg md5" + dev + in("m.bin"), 2, "--alg"},
      {"digest --alg sha1" + app + " --container Box" + in("m.bin"), 2, "--alg sm3"},
      {"digest --alg sm3" + app + " --container Nope" + in("m.bin"), 1, "no container 'Nope'"},
      {"digest --alg sm3" + bare + in("m.bin"), 1, "holds no key pair"},
      {"digest --alg sm3" + dev + in("absent.bin"), 1, "cannot read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tool(c.args, &err), c.status) << c.args << "\n" << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.args << "\n" << err;
  }
  // A wrapped key whose ciphertext cannot be written is taken away again.
  EXPECT_EQ(
      Tool("encrypt --sm4" + boxArgs + " --wrap-out " + Q(Path("w.key")) + in("m.bin") + " --out " + Q(missingDir),
           &err),
      1);
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(Path("w.key")));
  // A failed write to standard output is a failure too.
  EXPECT_EQ(Tool("encrypt" + sm4 + in("m.bin"), &err, "/dev/null", "/dev/full"), 1);
  EXPECT_NE(err.find("cannot write standard output"), std::string::npos) << err;
  if (!root) {
    EXPECT_EQ(Tool("decrypt" + boxArgs + in("m.der") + " --out " + Q(readOnly + "/m.out"), &err), 1) << err;
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  }
  // Nothing partial left behind, and no temporary file beside the targets.
  for (int i = 1; i <= 24; ++i) EXPECT_FALSE(std::filesystem::exists(Path("o" + std::to_string(i)))) << i;
  EXPECT_FALSE(std::filesystem::exists(Path("no-such-dir")));
  EXPECT_TRUE(std::filesystem::is_fifo(Path("fifo")));  // not swapped for a regular file
  for (const auto& e : std::filesystem::directory_iterator(readOnly)) ADD_FAILURE() << e.path();
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
  for (const auto& e : std::filesystem::directory_iterator(VKeyLab::Get().Dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  for (const char* cmd : {"encrypt", "decrypt", "digest"}) {
    EXPECT_EQ(Tool(std::string(cmd) + " --help", &err), 0) << cmd;
    EXPECT_NE(err.find(std::string("usage: skftool ") + cmd), std::string::npos) << err;
  }
}

// import-enc with the key files OpenSSL's command line writes (PKCS#8 PEM and DER, the EC form
// of ecparam): OpenSSL decrypts what the container's encryption key encrypted and the container
// decrypts what OpenSSL encrypted to the file's public key; the fingerprint is OpenSSL's.
TEST_P(SkftoolCrypt, ImportEncTakesOpenSslKeyFiles) {
  std::string err;
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  const std::string pem = Path("k.pem"), der = Path("k.der"), ec = Path("k-ec.pem");
  ASSERT_EQ(sh("openssl genpkey -algorithm SM2 -out " + Q(pem)), 0);
  ASSERT_EQ(sh("openssl pkey -in " + Q(pem) + " -outform DER -out " + Q(der)), 0);
  ASSERT_EQ(sh("openssl ecparam -name SM2 -genkey -out " + Q(ec)), 0);
  const Bytes msg = Pattern(200, 9);
  Write(Path("msg"), msg);
  // The fixture's container holds an encryption pair already: kept without --force.
  EXPECT_EQ(Tool("import-enc" + boxArgs + " --in " + Q(pem), &err), 1);
  EXPECT_NE(err.find("already holds an encryption key pair; --force"), std::string::npos) << err;
  EXPECT_EQ(OpensslDecrypt(
                encPriv.get(),
                [&] {
                  EXPECT_EQ(Tool("encrypt" + boxArgs + " --in " + Q(Path("msg")) + " --out " + Q(Path("c0")), &err), 0);
                  return Read(Path("c0"));
                }()),
            msg);
  for (const std::string& file : {pem, der, ec}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(Tool("import-enc" + boxArgs + " --force --in " + Q(file), &err), 0) << err;
    ASSERT_EQ(sh("openssl pkey -in " + Q(file) + " -pubout -outform DER -out " + Q(Path("pub.der"))), 0);
    EXPECT_NE(err.find("public key SHA256:" + HexOf(Md(EVP_sha256(), {}, Read(Path("pub.der"))))), std::string::npos)
        << err;
    ASSERT_EQ(Tool("encrypt" + boxArgs + " --in " + Q(Path("msg")) + " --out " + Q(Path("c.der")), &err), 0) << err;
    ASSERT_EQ(sh("openssl pkeyutl -decrypt -inkey " + Q(file) + " -in " + Q(Path("c.der")) + " -out " + Q(Path("p"))),
              0);
    EXPECT_EQ(Read(Path("p")), msg);
    ASSERT_EQ(sh("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + Q(Path("pub.der")) + " -in " +
                 Q(Path("msg")) + " -out " + Q(Path("o.der"))),
              0);
    ASSERT_EQ(Tool("decrypt" + boxArgs + " --in " + Q(Path("o.der")) + " --out " + Q(Path("o.out")), &err), 0) << err;
    EXPECT_EQ(Read(Path("o.out")), msg);
  }

  // Files that hold no usable SM2 key are refused before the key is asked anything.
  ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Q(Path("rsa.pem"))), 0);
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Q(Path("p256.pem"))), 0);
  ASSERT_EQ(sh("openssl pkey -in " + Q(pem) + " -aes128 -passout pass:secret -out " + Q(Path("locked.pem"))), 0);
  Write(Path("junk"), Pattern(300));
  const struct {
    const char* file;
    const char* says;
  } refused[] = {
      {"rsa.pem", "holds no SM2 private key"},
      {"p256.pem", "holds no SM2 private key"},
      {"locked.pem", "holds no private key that can be read"},
      {"junk", "holds no private key that can be read"},
      {"missing.pem", "cannot read"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Tool("import-enc" + app + " --container Box --pin-env CRYPT_WRONG --force --in " + Q(Path(r.file)), &err),
              1)
        << r.file;
    EXPECT_NE(err.find(r.says), std::string::npos) << r.file << "\n" << err;
  }
  // A wrong PIN imports nothing; a container without a signing key has nothing to seal to.
  EXPECT_EQ(Tool("import-enc" + app + " --container Box --pin-env CRYPT_WRONG --force --in " + Q(pem), &err), 1);
  EXPECT_NE(err.find("wrong user PIN"), std::string::npos) << err;
  ASSERT_EQ(Tool("container delete" + boxArgs, &err), 0) << err;
  ASSERT_EQ(Tool("container create" + boxArgs, &err), 0) << err;
  EXPECT_EQ(Tool("import-enc" + boxArgs + " --in " + Q(pem), &err), 1);
  EXPECT_NE(err.find("holds no key pair; make one with 'skftool keygen'"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Families, SkftoolCrypt, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
