// Virtual keys whose folder is a full file system: every change fails whole (the key file byte
// for byte as it was, no temporary file left), a PIN is neither compared nor counted while its
// try cannot be stored (right and wrong answer alike, and nobody is logged in by it), and all
// works again once there is room. Runs as root in a private mount namespace with a small tmpfs
// over the key folder; skipped otherwise.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

std::vector<BYTE> SelfSignedCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 31);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("full disk"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::vector<BYTE> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The key folder on a 2 MiB tmpfs of this process's own mount namespace: nothing outside the
// process sees it, and it goes with the process.
std::string MountSmallFolder() {
  if (geteuid() != 0) return "needs root (a private mount namespace and a tmpfs)";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  if (mount("tmpfs", VKeyLab::Get().Dir().c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return "";
}

std::string Filler() { return VKeyLab::Get().Dir() + "/filler"; }

// Fills the file system to its last byte.
void FillUp() {
  std::ofstream out(Filler(), std::ios::binary);
  std::vector<char> block(65536, 'f');
  for (size_t n = block.size(); n > 0; n /= 2) {
    for (;;) {
      out.write(block.data(), static_cast<std::streamsize>(n));
      out.flush();
      if (!out) break;
    }
    out.clear();
  }
}

std::vector<std::string> Temporaries() {
  std::vector<std::string> found;
  for (auto& e : std::filesystem::directory_iterator(VKeyLab::Get().Dir()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) found.push_back(e.path().string());
  return found;
}

class FullDiskTest : public FamilyTest {
 protected:
  static void SetUpTestSuite() { problem_ = MountSmallFolder(); }
  static void TearDownTestSuite() {
    if (problem_.empty()) umount2(VKeyLab::Get().Dir().c_str(), MNT_DETACH);
  }
  void SetUp() override {
    if (!problem_.empty()) GTEST_SKIP() << "skipped: " << problem_;
  }
  static std::string problem_;
};
std::string FullDiskTest::problem_;

TEST_P(FullDiskTest, ChangesFailWholeAndPinsAreNotComparedUntilThereIsRoom) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  std::string c = "C", f = "f", g = "g";
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k.app, S(c), &con), SAR_OK);
  ECCPUBLICKEYBLOB pub = {};
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k.app, S(f), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  const std::vector<BYTE> cert = SelfSignedCertificate();
  ASSERT_FALSE(cert.empty());
  BYTE digest[32] = {7};
  ECCSIGNATUREBLOB sig = {};
  ASSERT_EQ(SKF_ECCSignData(con, digest, sizeof digest, &sig), SAR_OK);

  const std::string keyFile = VKeyLab::Get().Dir() + "/" + k.serial + ".vkey";
  FillUp();
  const std::string before = ReadAll(keyFile);
  ASSERT_FALSE(before.empty());

  std::string pin = k.userPin, wrong = "Wrong#Pin9", newPin = "New#Pin#77";
  BYTE data[16] = {1, 2, 3};
  ULONG retry = 0;
  ECCPUBLICKEYBLOB pub2 = {};
  struct Step {
    const char* what;
    std::function<ULONG()> call;
  } steps[] = {
      {"CreateFile", [&] { return SKF_CreateFile(k.app, S(g), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT); }},
      {"WriteFile", [&] { return SKF_WriteFile(k.app, S(f), 0, data, sizeof data); }},
      {"GenECCKeyPair", [&] { return SKF_GenECCKeyPair(con, SGD_SM2_1, &pub2); }},
      {"ImportCertificate",
       [&] {
         return SKF_ImportCertificate(con, TRUE, const_cast<BYTE*>(cert.data()), static_cast<ULONG>(cert.size()));
       }},
      {"ChangePIN (user)", [&] { return SKF_ChangePIN(k.app, USER_TYPE, S(pin), S(newPin), &retry); }},
      {"VerifyPIN wrong 1", [&] { return SKF_VerifyPIN(k.app, USER_TYPE, S(wrong), &retry); }},
      {"VerifyPIN wrong 2", [&] { return SKF_VerifyPIN(k.app, USER_TYPE, S(wrong), &retry); }},
      {"VerifyPIN wrong 3", [&] { return SKF_VerifyPIN(k.app, USER_TYPE, S(wrong), &retry); }},
      {"VerifyPIN right", [&] { return SKF_VerifyPIN(k.app, USER_TYPE, S(pin), &retry); }},
      {"ECCSignData after it", [&] { return SKF_ECCSignData(con, digest, sizeof digest, &sig); }},
  };
  ULONG firstPinAnswer = 0;
  for (const Step& s : steps) {
    const ULONG rv = s.call();
    std::printf("full disk, family %d: %-22s -> 0x%08lX\n", GetParam(), s.what, static_cast<unsigned long>(rv));
    EXPECT_NE(rv, static_cast<ULONG>(SAR_OK)) << s.what;
    EXPECT_TRUE(ReadAll(keyFile) == before) << s.what << ": the key file changed";
    EXPECT_TRUE(Temporaries().empty()) << s.what;
    if (std::strncmp(s.what, "VerifyPIN", 9) == 0) {
      // Right and wrong alike: the key compared nothing, and says why.
      EXPECT_EQ(rv, static_cast<ULONG>(SAR_WRITEFILEERR)) << s.what;
      if (firstPinAnswer == 0) firstPinAnswer = rv;
      EXPECT_EQ(rv, firstPinAnswer) << s.what;
    }
    // A PIN whose verification failed logs nobody in, on the key or in the library.
    if (std::strncmp(s.what, "ECCSignData", 11) == 0) {
      EXPECT_EQ(rv, static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    }
  }

  // Room again: nothing was counted, the old PIN holds, and everything works.
  std::filesystem::remove(Filler());
  ULONG maxRetry = 0, remain = 0;
  BOOL isDefault = 0;
  ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, k.userTries);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(pin), &retry), SAR_OK);
  EXPECT_EQ(SKF_ECCSignData(con, digest, sizeof digest, &sig), SAR_OK);
  ECCPUBLICKEYBLOB still = {};
  ULONG len = sizeof still;
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&still), &len), SAR_OK);
  EXPECT_EQ(std::memcmp(&still, &pub, sizeof pub), 0);  // the pair made before the disk filled
  EXPECT_EQ(SKF_CreateFile(k.app, S(g), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(k.app, S(f), 0, data, sizeof data), SAR_OK);
  EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub2), SAR_OK);
  EXPECT_EQ(SKF_ImportCertificate(con, TRUE, const_cast<BYTE*>(cert.data()), static_cast<ULONG>(cert.size())), SAR_OK);
  EXPECT_EQ(SKF_ChangePIN(k.app, USER_TYPE, S(pin), S(newPin), &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(newPin), &retry), SAR_OK);
  EXPECT_TRUE(Temporaries().empty());
  SKF_CloseContainer(con);
  k.Close();
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, FullDiskTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
