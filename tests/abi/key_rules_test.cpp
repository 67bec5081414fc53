// The keys' own rules, as README "What the keys require" states them, on fresh virtual keys of
// both families: which calls need device authentication, which a verified PIN; what family 2
// does when asked to delete APP0.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "sm2_oracle.h"

namespace korvex::test {
namespace {

// What the connection has proved before the call.
enum Proof { kNone, kDevice, kAdmin, kUser };
const char* ProofName(Proof p) {
  return p == kNone ? "nothing" : p == kDevice ? "device authentication" : p == kAdmin ? "admin PIN" : "user PIN";
}

class KeyRulesTest : public FamilyTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(key_.Open(GetParam()));
    ASSERT_NO_FATAL_FAILURE(key_.LogIn());
    std::string name = "kept";
    HCONTAINER c = nullptr;
    ASSERT_EQ(SKF_CreateContainer(key_.app, S(name), &c), SAR_OK);
  }
  // A new connection that has proved exactly `proof` (device authentication ends with the
  // connection; a PIN with the application's secure state).
  void Reconnect(Proof proof) {
    key_.Close();
    ASSERT_EQ(SKF_ConnectDev(S(key_.serial), &key_.dev), SAR_OK);
    std::string name = key_.appName;
    ASSERT_EQ(SKF_OpenApplication(key_.dev, S(name), &key_.app), SAR_OK);
    std::string kept = "kept";
    if (SKF_OpenContainer(key_.app, S(kept), &kept_) != SAR_OK) kept_ = nullptr;  // deleted by the test
    ULONG retry = 0;
    if (proof == kDevice) {
      std::string k = LabSettings::Get().devAuthKey;
      ASSERT_EQ(SKF_DevAuthEx(key_.dev, reinterpret_cast<BYTE*>(k.data()), 16), SAR_OK);
    } else if (proof == kAdmin) {
      ASSERT_EQ(SKF_VerifyPIN(key_.app, ADMIN_TYPE, S(key_.adminPin), &retry), SAR_OK);
    } else if (proof == kUser) {
      ASSERT_EQ(SKF_VerifyPIN(key_.app, USER_TYPE, S(key_.userPin), &retry), SAR_OK);
    }
  }
  AppKey key_;
  HCONTAINER kept_ = nullptr;  // an empty container, open on the current connection
};

ECCPUBLICKEYBLOB OutsideKey() {
  Bytes x, y;
  EVP_PKEY_free(Sm2Generate(x, y));
  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  std::memcpy(pub.XCoordinate + 32, x.data(), 32);
  std::memcpy(pub.YCoordinate + 32, y.data(), 32);
  return pub;
}

// Each call undoes what it made, so that the next row finds the key as before.
using Call = std::function<ULONG(AppKey&, HCONTAINER)>;

ULONG SetLabel(AppKey& k, HCONTAINER) {
  std::string label = "rules";
  return SKF_SetLabel(k.dev, S(label));
}

ULONG ExtEncrypt(AppKey& k, HCONTAINER) {
  ECCPUBLICKEYBLOB pub = OutsideKey();
  BYTE msg[16] = {1, 2, 3};
  std::vector<BYTE> buf(sizeof(ECCCIPHERBLOB) + sizeof msg);
  return SKF_ExtECCEncrypt(k.dev, &pub, msg, sizeof msg, reinterpret_cast<PECCCIPHERBLOB>(buf.data()));
}

ULONG MakeContainer(AppKey& k, HCONTAINER) {
  std::string name = "rules";
  HCONTAINER c = nullptr;
  const ULONG rv = SKF_CreateContainer(k.app, S(name), &c);
  if (rv == SAR_OK) {
    EXPECT_EQ(SKF_DeleteContainer(k.app, S(name)), SAR_OK);
  }
  return rv;
}

ULONG MakeFile(AppKey& k, HCONTAINER) {
  std::string name = "rules";
  const ULONG rv = SKF_CreateFile(k.app, S(name), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
  if (rv == SAR_OK) {
    EXPECT_EQ(SKF_DeleteFile(k.app, S(name)), SAR_OK);
  }
  return rv;
}

ULONG Random(AppKey& k, HCONTAINER) {
  BYTE r[16];
  return SKF_GenRandom(k.dev, r, sizeof r);
}

ULONG MakeSecondApplication(AppKey& k, HCONTAINER) {
  std::string name = "Second", pin = "Pin#12345";
  HAPPLICATION a = nullptr;
  return SKF_CreateApplication(k.dev, S(name), S(pin), 3, S(pin), 3, SECURE_ANYONE_ACCOUNT, &a);
}

ULONG ContainerType(AppKey&, HCONTAINER c) {
  ULONG type = 99;
  const ULONG rv = SKF_GetContainerType(c, &type);
  return rv == SAR_OK && type != 0 ? SAR_FAIL : rv;
}

ULONG ExportSignCert(AppKey&, HCONTAINER c) {
  BYTE buf[8192];
  ULONG len = sizeof buf;
  return SKF_ExportCertificate(c, TRUE, buf, &len);
}

// Any bytes: the key stores what it is given.
ULONG ImportCaCert(AppKey&, HCONTAINER c) {
  BYTE cert[64] = {0x30, 62};
  return SKF_ImportCACertificate(c, cert, sizeof cert);
}

ULONG ContainerSessionKey(AppKey&, HCONTAINER c) {
  BYTE key[16] = {5};
  HANDLE h = nullptr;
  const ULONG rv = SKF_SetSymmKey(c, key, SGD_SM4_ECB, &h);
  if (h != nullptr) SKF_CloseHandle(h);
  return rv;
}

TEST_P(KeyRulesTest, WhatEachCallNeeds) {
  const ULONG kPin = SAR_USER_NOT_LOGGED_IN;
  // Family 1's application here was made with SECURE_ANYONE_ACCOUNT create-file rights;
  // family 2's APP0 has its factory SECURE_USER_ACCOUNT ones.
  const ULONG adminFile = GetParam() == 1 ? SAR_OK : kPin;
  const struct {
    const char* call;
    Call run;
    ULONG want[4];  // after nothing, device authentication, the admin PIN, the user PIN
  } rows[] = {
      {"SKF_GenRandom", Random, {SAR_OK, SAR_OK, SAR_OK, SAR_OK}},
      {"SKF_GetContainerType", ContainerType, {SAR_OK, SAR_OK, SAR_OK, SAR_OK}},
      {"SKF_ExportCertificate (empty slot)",
       ExportSignCert,
       {SAR_CERTNOTFOUNTERR, SAR_CERTNOTFOUNTERR, SAR_CERTNOTFOUNTERR, SAR_CERTNOTFOUNTERR}},
      {"SKF_SetSymmKey (container)", ContainerSessionKey, {kPin, kPin, SAR_OK, SAR_OK}},
      // Only the user PIN: the last row, as it leaves a certificate behind.
      {"SKF_ImportCACertificate", ImportCaCert, {kPin, kPin, kPin, SAR_OK}},
      // A verified PIN, not device authentication: either PIN serves.
      {"SKF_SetLabel", SetLabel, {kPin, kPin, SAR_OK, SAR_OK}},
      {"SKF_ExtECCEncrypt", ExtEncrypt, {kPin, kPin, SAR_OK, SAR_OK}},
      {"SKF_CreateFile", MakeFile, {kPin, kPin, adminFile, SAR_OK}},
      // There is no room for a second application whatever was proved.
      {"SKF_CreateApplication (a second)", MakeSecondApplication, {SAR_NO_ROOM, SAR_NO_ROOM, SAR_NO_ROOM, SAR_NO_ROOM}},
  };
  for (const Proof proof : {kNone, kDevice, kAdmin, kUser}) {
    ASSERT_NO_FATAL_FAILURE(Reconnect(proof));
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.call) + " after " + ProofName(proof));
      EXPECT_EQ(r.run(key_, kept_), r.want[proof]);
    }
  }
}

// Making a container needs a PIN, either PIN; the one slot taken, there is no room for a second.
TEST_P(KeyRulesTest, ContainersNeedAPin) {
  ASSERT_NO_FATAL_FAILURE(Reconnect(kUser));
  EXPECT_EQ(MakeContainer(key_, nullptr), SAR_REACH_MAX_CONTAINER_COUNT);
  std::string kept = "kept";
  ASSERT_EQ(SKF_DeleteContainer(key_.app, S(kept)), SAR_OK);
  for (const Proof proof : {kNone, kDevice, kAdmin, kUser}) {
    SCOPED_TRACE(ProofName(proof));
    ASSERT_NO_FATAL_FAILURE(Reconnect(proof));
    EXPECT_EQ(MakeContainer(key_, nullptr), proof == kNone || proof == kDevice ? SAR_USER_NOT_LOGGED_IN : SAR_OK);
  }
}

// Keys are made and used only under the user PIN: the administrator PIN is not enough.
TEST_P(KeyRulesTest, KeyPairsNeedTheUserPin) {
  ASSERT_NO_FATAL_FAILURE(Reconnect(kAdmin));
  HCONTAINER c = kept_;
  ECCPUBLICKEYBLOB pub{};
  EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(key_.app, USER_TYPE, S(key_.userPin), &retry), SAR_OK);
  ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(key_.app), SAR_OK);
  BYTE digest[32] = {9};
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ECCSignData(c, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
  // Deleting a container needs a PIN; the administrator's serves.
  std::string name = "kept";
  EXPECT_EQ(SKF_DeleteContainer(key_.app, S(name)), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(SKF_VerifyPIN(key_.app, ADMIN_TYPE, S(key_.adminPin), &retry), SAR_OK);
  EXPECT_EQ(SKF_DeleteContainer(key_.app, S(name)), SAR_OK);
}

// Creating and deleting applications needs device authentication.
TEST_P(KeyRulesTest, ApplicationsNeedDeviceAuthentication) {
  ASSERT_NO_FATAL_FAILURE(Reconnect(kUser));
  std::string name = key_.appName;
  EXPECT_EQ(SKF_DeleteApplication(key_.dev, S(name)), SAR_USER_NOT_LOGGED_IN);
  std::string same = LabSettings::Get().devAuthKey;
  EXPECT_EQ(SKF_ChangeDevAuthKey(key_.dev, reinterpret_cast<BYTE*>(same.data()), 16), SAR_USER_NOT_LOGGED_IN);
  ASSERT_NO_FATAL_FAILURE(Reconnect(kDevice));
  EXPECT_EQ(SKF_ChangeDevAuthKey(key_.dev, reinterpret_cast<BYTE*>(same.data()), 16), SAR_OK);
  EXPECT_EQ(SKF_DeleteApplication(key_.dev, S(name)), SAR_OK);
}

// Family 2 always holds APP0: deleting it empties it and gives it back its factory PINs.
TEST(KeyRules, Family2DeleteOfApp0EmptiesItAndRestoresItsFactoryPins) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(2));
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry), SAR_OK);
  std::string changed = "Changed#User1", container = "kept?", file = "kept";
  ASSERT_EQ(SKF_ChangePIN(k.app, USER_TYPE, S(k.userPin), S(changed), &retry), SAR_OK);
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k.app, S(container), &c), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k.app, S(file), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  std::string key = LabSettings::Get().devAuthKey;
  ASSERT_EQ(SKF_DevAuthEx(k.dev, reinterpret_cast<BYTE*>(key.data()), 16), SAR_OK);
  ASSERT_EQ(SKF_DeleteApplication(k.dev, S(k.appName)), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry), SAR_INVALIDHANDLEERR);  // its handles end

  char list[64] = {};
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumApplication(k.dev, list, &size), SAR_OK);
  EXPECT_EQ(std::string(list, size), std::string("APP0\0\0", 6));
  ASSERT_EQ(SKF_OpenApplication(k.dev, S(k.appName), &k.app), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(changed), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(k.app, ADMIN_TYPE, S(k.adminPin), &retry), SAR_OK);
  size = 99;
  ASSERT_EQ(SKF_EnumContainer(k.app, nullptr, &size), SAR_OK);
  EXPECT_LE(size, 1u);  // no container left
  FILEATTRIBUTE info{};
  EXPECT_EQ(SKF_GetFileInfo(k.app, S(file), &info), SAR_FILE_NOT_EXIST);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, KeyRulesTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
