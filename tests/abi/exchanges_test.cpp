// How many exchanges each export costs once the key's state is known to the connection,
// counted by the virtual key itself, and that another program's use of the key makes the
// library ask again instead of trusting what it knew.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

uint64_t Exchanges() {
  static auto count = [] {
    void* plugin = dlopen("libKorvexVKey.so", RTLD_NOW | RTLD_NOLOAD);
    return plugin != nullptr ? reinterpret_cast<uint64_t (*)()>(dlsym(plugin, "korvex_vkey_exchange_count")) : nullptr;
  }();
  return count != nullptr ? count() : 0;
}

class ExchangeTest : public FamilyTest {
 protected:
  void SetUp() override {
    key.Open(GetParam());
    key.LogIn();
    ASSERT_EQ(SKF_CreateContainer(key.app, S(conName), &con), SAR_OK);
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(key.app, S(fileName), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_NE(Exchanges(), 0u) << "the virtual key's counter is not reachable";
  }
  // The exchanges of the call's second run (the first one learns what it needs).
  uint64_t Cost(const std::function<ULONG()>& call) {
    EXPECT_EQ(call(), SAR_OK);
    const uint64_t before = Exchanges();
    EXPECT_EQ(call(), SAR_OK);
    return Exchanges() - before;
  }
  ULONG Sign() {
    BYTE digest[32] = {1, 2, 3};
    ECCSIGNATUREBLOB sig{};
    return SKF_ECCSignData(con, digest, 32, &sig);
  }

  AppKey key;
  std::string conName = "Counted", fileName = "counted";
  HCONTAINER con = nullptr;
};

TEST_P(ExchangeTest, EachExportCostsTheProtocolsMinimum) {
  struct Case {
    const char* what;
    std::function<ULONG()> call;
    uint64_t exchanges;
  } cases[] = {
      {"signature", [&] { return Sign(); }, 2},  // sign, get response
      {"PIN verification",
       [&] {
         ULONG retry = 0;
         return SKF_VerifyPIN(key.app, USER_TYPE, S(key.userPin), &retry);
       },
       2},  // challenge, verify
      {"file write",
       [&] {
         BYTE data[16] = {7};
         return SKF_WriteFile(key.app, S(fileName), 0, data, sizeof data);
       },
       1},
      {"file read",
       [&] {
         BYTE data[16];
         ULONG len = sizeof data;
         return SKF_ReadFile(key.app, S(fileName), 0, sizeof data, data, &len);
       },
       2},  // read, get response
      {"public-key export",
       [&] {
         ECCPUBLICKEYBLOB blob{};
         ULONG len = sizeof blob;
         return SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&blob), &len);
       },
       0},  // known since the key pair was made
      {"container type",
       [&] {
         ULONG type = 0;
         return SKF_GetContainerType(con, &type);
       },
       0},
      {"device information",
       [&] {
         DEVINFO info{};
         return SKF_GetDevInfo(key.dev, &info);
       },
       1},  // the free space, which files change
  };
  for (const Case& c : cases) EXPECT_EQ(Cost(c.call), c.exchanges) << c.what;
  // A signature after the others still needs only its own two exchanges on family 2, whose
  // one application is also the device's; family 1 selects its application again.
  const uint64_t before = Exchanges();
  EXPECT_EQ(Sign(), SAR_OK);
  EXPECT_EQ(Exchanges() - before, GetParam() == 2 ? 2u : 7u);
}

TEST_P(ExchangeTest, AnotherProgramsUseMakesTheLibraryAskAgain) {
  EXPECT_EQ(Cost([&] { return Sign(); }), 2u);
  const std::string cmd = std::string(KORVEX_SKFTOOL) + " info --serial " + key.serial + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Select and authenticate the application, select the container, read its record, sign.
  uint64_t before = Exchanges();
  EXPECT_EQ(Sign(), SAR_OK);
  EXPECT_EQ(Exchanges() - before, 7u);
  before = Exchanges();
  EXPECT_EQ(Sign(), SAR_OK);
  EXPECT_EQ(Exchanges() - before, 2u);
}

TEST_P(ExchangeTest, ADeletedContainerIsNotSignedWithFromWhatWasKnown) {
  EXPECT_EQ(Cost([&] { return Sign(); }), 2u);
  ASSERT_EQ(SKF_DeleteContainer(key.app, S(conName)), SAR_OK);
  HCONTAINER again = nullptr;
  ASSERT_EQ(SKF_CreateContainer(key.app, S(conName), &again), SAR_OK);
  BYTE digest[32] = {1};
  ECCSIGNATUREBLOB sig{};
  // The new container of the same name holds no key pair: the key says so.
  EXPECT_NE(SKF_ECCSignData(again, digest, 32, &sig), SAR_OK);
  ECCPUBLICKEYBLOB blob{};
  ULONG len = sizeof blob;
  EXPECT_NE(SKF_ExportPublicKey(again, TRUE, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Families, ExchangeTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
