// What the trace of a session through the exports holds, against fresh virtual keys of both
// families: random numbers, file contents, plaintexts, session keys and an imported private key
// appear by their length only, while the command blocks, the results and the public replies
// (the serial number) stay as they were.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "abi/envelope.h"
#include "ossl_oracle.h"
#include "sm2_oracle.h"

namespace korvex::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// This process's lines of the trace (its thread id after the stamp), the stamp left off.
std::vector<std::string> MyLines() {
  std::vector<std::string> out;
  const std::string tid = " " + std::to_string(gettid()) + " ";
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(TraceDir())) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    for (const std::string& l : Lines(ReadAll(f)))
      if (l.size() > 23 && l.compare(23, tid.size(), tid) == 0) out.push_back(l.substr(23 + tid.size()));
  return out;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

class TraceMaskTest : public FamilyTest {};

TEST_P(TraceMaskTest, SecretsAndPrivateDataShowTheirLengthOnly) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  std::vector<std::pair<std::string, Bytes>> secrets;

  Bytes random(32, 0);
  ASSERT_EQ(SKF_GenRandom(k.dev, random.data(), 32), SAR_OK);
  secrets.emplace_back("random", random);

  // A pattern salted for this run: the day's trace files are shared with earlier runs (and
  // other builds), whose lines must not count here.
  uint8_t salt[4];
  RAND_bytes(salt, sizeof salt);
  Bytes pattern(64);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>((i * 29 + 7) ^ salt[i % 4]);
  secrets.emplace_back("file contents", pattern);
  std::string file = "trace-mask";
  ASSERT_EQ(SKF_CreateFile(k.app, S(file), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_WriteFile(k.app, S(file), 0, pattern.data(), 64), SAR_OK);
  Bytes back(64, 0);
  ULONG n = 64;
  ASSERT_EQ(SKF_ReadFile(k.app, S(file), 0, 64, back.data(), &n), SAR_OK);
  ASSERT_EQ(back, pattern);

  // An SM2 key pair of OpenSSL's imported as the encryption pair, then a decryption of what
  // OpenSSL encrypted to it.
  std::string conName = "trace-mask";
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k.app, S(conName), &con), SAR_OK);
  ECCPUBLICKEYBLOB signBlob{};
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &signBlob), SAR_OK);
  PKey signPub(Sm2PublicKey(Bytes(signBlob.XCoordinate + 32, signBlob.XCoordinate + 64),
                            Bytes(signBlob.YCoordinate + 32, signBlob.YCoordinate + 64)),
               EVP_PKEY_free);
  Bytes x, y;
  PKey priv(Sm2Generate(x, y), EVP_PKEY_free);
  Sm2Envelope env = MakeSm2Envelope(signPub.get(), priv.get(), x, y);
  ASSERT_FALSE(env.blob.empty());
  const Bytes& field = env.privateField;
  const Bytes& encPriv = env.encryptedField;
  secrets.emplace_back("private key", Bytes(field.begin() + 32, field.end()));
  secrets.emplace_back("envelope key", env.symKey);
  secrets.emplace_back("encrypted private key", Bytes(encPriv.begin() + 32, encPriv.end()));
  ASSERT_EQ(SKF_ImportECCKeyPair(con, env.get()), SAR_OK);

  Bytes sealed = {'p', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't', ' ', 'o', 'f', ' ', 'r', 'u', 'n', ' '};
  sealed.insert(sealed.end(), salt, salt + sizeof salt);
  secrets.emplace_back("SM2 plaintext", sealed);
  std::vector<uint8_t> ct = CipherBlob(Sm2EncryptRaw(priv.get(), sealed));
  Bytes plain(64, 0);
  n = static_cast<ULONG>(plain.size());
  ASSERT_EQ(SKF_ECCDecrypt(con, reinterpret_cast<ECCCIPHERBLOB*>(ct.data()), plain.data(), &n), SAR_OK);
  ASSERT_EQ(Bytes(plain.begin(), plain.begin() + n), sealed);

  // A session key of the caller's, and a block encrypted and decrypted under it on the key.
  Bytes sessionKey(16), block(32);
  RAND_bytes(sessionKey.data(), 16);
  RAND_bytes(block.data(), 32);
  secrets.emplace_back("session key", sessionKey);
  secrets.emplace_back("SM4 plaintext", block);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(con, sessionKey.data(), SGD_SM4_ECB, &h), SAR_OK);
  BLOCKCIPHERPARAM p{};
  ASSERT_EQ(SKF_EncryptInit(h, p), SAR_OK);
  Bytes sm4(64, 0);
  n = static_cast<ULONG>(sm4.size());
  ASSERT_EQ(SKF_Encrypt(h, block.data(), 32, sm4.data(), &n), SAR_OK);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(Bytes(sm4.begin(), sm4.begin() + 32), Sm4EcbEncrypt(sessionKey.data(), block));
  ASSERT_EQ(SKF_DecryptInit(h, p), SAR_OK);
  Bytes again(64, 0);
  n = static_cast<ULONG>(again.size());
  ASSERT_EQ(SKF_Decrypt(h, sm4.data(), 32, again.data(), &n), SAR_OK);
  ASSERT_EQ(Bytes(again.begin(), again.begin() + n), block);
  SKF_CloseHandle(h);
  SKF_CloseContainer(con);

  for (const auto& [what, bytes] : secrets) {
    const std::vector<std::string> hits = TraceFilesHolding(Text(bytes));
    EXPECT_TRUE(hits.empty()) << what << " in " << hits[0];
  }

  // The exchanges are still there: each command block and result, the data by its length.
  const std::vector<std::string> lines = MyLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(HasLine(lines, "SendSCSI CMD : FE6F0420")) << "GenRandom of 32 bytes";
  EXPECT_TRUE(HasLine(lines, "SendSCSI RESP DATA : 32 bytes, not shown"));
  EXPECT_TRUE(HasLine(lines, "SendSCSI CMD : FE6F2B")) << "WriteFile";
  EXPECT_TRUE(HasLine(lines, "SendSCSI CMD DATA : " + std::to_string(2 + file.size() + 64) + " bytes, not shown"));
  EXPECT_TRUE(HasLine(lines, "SendSCSI CMD : FE6F2A")) << "ReadFile";
  EXPECT_TRUE(HasLine(lines, "SendSCSI RESP DATA : 64 bytes, not shown"));
  EXPECT_TRUE(HasLine(lines, "SendSCSI CMD : FE6F15")) << "ECCDecrypt";
  EXPECT_TRUE(HasLine(lines, "SendSCSI RV : 00000000"));
  EXPECT_TRUE(HasLine(lines, "SKF_ECCDecrypt Leave : RV = 00000000"));
  // A public reply still shows: the application's selection answers with the serial number.
  const std::string serialHex = HexOf(k.serial);
  bool serialShown = false;
  for (const std::string& l : lines)
    serialShown |= l.rfind("SendSCSI RESP DATA : ", 0) == 0 && l.find(serialHex) != std::string::npos;
  EXPECT_TRUE(serialShown);
}

// A key unplugged mid-session: its failed exchanges show their result and the length that
// came (none), never the reply buffer, and a failed signature shows nothing of the caller's
// record; every reply shown in hex belongs to an exchange that succeeded.
TEST_P(TraceMaskTest, FailedExchangesTraceNoReplyData) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  std::string conName = "unplugged";
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k.app, S(conName), &con), SAR_OK);
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
  BYTE random[64] = {};
  ASSERT_EQ(SKF_GenRandom(k.dev, random, sizeof random), SAR_OK);

  const std::string file = k.serial + ".vkey", parked = "traced-" + k.serial;
  VKeyLab::Get().Unplug(VKeyLab::Get().Dir() + "/" + file, parked);
  EXPECT_EQ(SKF_GenRandom(k.dev, random, sizeof random), SAR_DEVICE_REMOVED);
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(k.dev, &info), SAR_DEVICE_REMOVED);
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0xC5, sizeof sig);  // what the caller's record held before
  BYTE digest[32] = {1};
  EXPECT_EQ(SKF_ECCSignData(con, digest, sizeof digest, &sig), SAR_DEVICE_REMOVED);
  VKeyLab::Get().Replug(parked, VKeyLab::Get().Dir() + "/" + file);
  SKF_CloseContainer(con);

  const std::vector<std::string> lines = MyLines();
  bool goneShown = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("SendSCSI RESP DATA : ", 0) != 0) continue;
    if (lines[i].find("not shown") == std::string::npos) {
      EXPECT_EQ(lines[i + 1], "SendSCSI RV : 00000000") << lines[i];
    }
    goneShown |= lines[i] == "SendSCSI RESP DATA : 0 bytes, not shown" && lines[i + 1] == "SendSCSI RV : 00000031";
  }
  EXPECT_TRUE(goneShown);
  for (const std::string& l : lines) EXPECT_EQ(l.find("C5C5C5C5C5C5C5C5"), std::string::npos) << l;
  EXPECT_TRUE(HasLine(lines, "SKF_GetDevInfo Leave : RV = 00000031"));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, TraceMaskTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
