// A program written to the interface's standard, not to this library: the opening sequence
// such clients use (list, state, connect, information, hold the key, authenticate to the device
// with a cryptogram made through the library's own session key), then a PIN, an SM2 key pair,
// a signature checked by OpenSSL and the public key. Nothing may appear on the program's
// standard output or standard error.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "korvex/skf.h"
#include "sm2_oracle.h"

namespace {

using korvex::test::Bytes;
using korvex::test::LabSettings;
using korvex::test::S;
using korvex::test::VKeyLab;

// The names come as strings placed end to end, each with its NUL, closed by an empty one. For A,
// NUL, B, C, NUL, NUL with size 6 the start moves 0, 2, 5 and stops there on the empty name.
std::vector<std::string> Names(const char* list, ULONG size) {
  std::vector<std::string> out;
  for (ULONG i = 0; i < size && list[i] != 0; i += static_cast<ULONG>(std::strlen(list + i)) + 1)
    out.emplace_back(list + i);
  return out;
}

class StandardClient : public korvex::test::FamilyTest {};

// Both families go through the same calls up to the device authentication, then part only in how
// they reach an application and a user PIN. Any output between the start and the end of the
// capture fails the test.
TEST_P(StandardClient, OpensSignsAndExportsUnchanged) {
  const int family = GetParam();
  VKeyLab::Get().RemoveAll();
  const std::string serial = family == 1 ? "SC100000000001" : "SC200000000002";
  VKeyLab::Get().CreateKey(family, serial);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  char list[1024];
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  const std::vector<std::string> names = Names(list, size);
  // Exactly one key is attached. names[0] and the later use of list as a plain name, read up to
  // its first NUL, rely on this.
  ASSERT_EQ(names, std::vector<std::string>{serial});
  // Preset to a value that is neither 0 nor 1, so a call that leaves it alone is noticed.
  ULONG state = 9;
  ASSERT_EQ(SKF_GetDevState(S(const_cast<std::string&>(names[0])), &state), SAR_OK);
  EXPECT_EQ(state, 1u);

  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(list, &dev), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  EXPECT_EQ(serial, info.SerialNumber);
  // The lock is held from before the challenge until after the answer to it, so that no other user
  // of the key comes between them.
  ASSERT_EQ(SKF_LockDev(dev, 10000), SAR_OK);

  // Device authentication: the key's random challenge enciphered under the device key with a
  // session key set on the device handle.
  BYTE random[16] = {};
  ASSERT_EQ(SKF_GenRandom(dev, random, 16), SAR_OK);
  std::string authKey = LabSettings::Get().devAuthKey;
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(dev, reinterpret_cast<BYTE*>(authKey.data()), SGD_SM4_ECB, &key), SAR_OK);
  BLOCKCIPHERPARAM param{};
  param.IVLen = 0;
  // Without padding, one 16-byte SM4 block in gives one block out, which fits cryptogram; a padded
  // result would need 32 bytes.
  param.PaddingType = 0;
  ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK);
  BYTE cryptogram[16] = {};
  ULONG cryptLen = sizeof cryptogram;
  ASSERT_EQ(SKF_Encrypt(key, random, sizeof random, cryptogram, &cryptLen), SAR_OK);
  ASSERT_EQ(cryptLen, 16u);
  ASSERT_EQ(SKF_DevAuth(dev, cryptogram, cryptLen), SAR_OK);
  ASSERT_EQ(SKF_CloseHandle(key), SAR_OK);
  ASSERT_EQ(SKF_UnlockDev(dev), SAR_OK);

  // Applications, PIN, a container with an SM2 signing pair, a signature.
  HAPPLICATION app = nullptr;
  std::string userPin;
  // A family 1 key gets its application and PINs here; a family 2 key arrives with an application,
  // opened by the first name in the list, and with the PIN from the lab settings.
  if (family == 1) {
    std::string appName = "Client-App", admin = "Admin#Pin9";
    userPin = "User#Pin9";
    ASSERT_EQ(SKF_CreateApplication(dev, S(appName), S(admin), 5, S(userPin), 5, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
  } else {
    char apps[256];
    ULONG appsLen = sizeof apps;
    ASSERT_EQ(SKF_EnumApplication(dev, apps, &appsLen), SAR_OK);
    ASSERT_GT(appsLen, 1u);
    ASSERT_EQ(SKF_OpenApplication(dev, apps, &app), SAR_OK);
    userPin = LabSettings::Get().userPin;
  }
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, S(userPin), &retry), SAR_OK);
  HCONTAINER con = nullptr;
  std::string conName = "ClientContainer";
  ASSERT_EQ(SKF_CreateContainer(app, S(conName), &con), SAR_OK);
  ECCPUBLICKEYBLOB made{};
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &made), SAR_OK);
  // Random bytes serve as the digest: SKF_ECCSignData signs the 32 bytes as given, with no hashing
  // and no ID, so the check at the end also works on the digest itself.
  Bytes e(32);
  ASSERT_EQ(SKF_GenRandom(dev, e.data(), 32), SAR_OK);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ECCSignData(con, e.data(), 32, &sig), SAR_OK);
  ECCPUBLICKEYBLOB exported{};
  ULONG pubLen = sizeof exported;
  ASSERT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&exported), &pubLen), SAR_OK);
  ASSERT_EQ(pubLen, sizeof exported);
  EXPECT_EQ(0, std::memcmp(&exported, &made, sizeof made));
  ASSERT_EQ(SKF_CloseContainer(con), SAR_OK);
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(dev), SAR_OK);

  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The blob fields are 64 bytes wide and hold a 256-bit value at their end, so bytes 32 to 63 are
  // the ones to take; r and s are cut the same way.
  const Bytes x(exported.XCoordinate + 32, exported.XCoordinate + 64),
      y(exported.YCoordinate + 32, exported.YCoordinate + 64);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(korvex::test::Sm2PublicKey(x, y), EVP_PKEY_free);
  ASSERT_TRUE(pub);
  Bytes rs(sig.r + 32, sig.r + 64);
  rs.insert(rs.end(), sig.s + 32, sig.s + 64);
  EXPECT_TRUE(korvex::test::Sm2VerifyDigest(pub.get(), e, rs));
}

INSTANTIATE_TEST_SUITE_P(Families, StandardClient, ::testing::Values(1, 2), korvex::test::FamilyName);

TEST(StandardClientState, SerialNamesAndReaderNames) {
  VKeyLab::Get().RemoveAll();
  VKeyLab::Get().CreateKey(1, "SC300000000003");
  ULONG state = 9;
  EXPECT_EQ(SKF_GetDevState(const_cast<LPSTR>("SC300000000003"), &state), SAR_OK);
  EXPECT_EQ(state, 1u);
  state = 9;
  EXPECT_EQ(SKF_GetDevState(const_cast<LPSTR>("SC399999999999"), &state), SAR_OK);  // unknown serial
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(SKF_GetDevState(const_cast<LPSTR>(""), &state), SAR_INVALIDPARAMERR);
  // The temporary string lives until the whole statement ends, so its c_str() is valid during the
  // call.
  EXPECT_EQ(SKF_GetDevState(const_cast<LPSTR>(std::string(33, 'S').c_str()), &state), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
  // The reader-style name of the table's slots keeps its meaning.
  state = 9;
  EXPECT_EQ(SKF_GetDevState(const_cast<LPSTR>("SKF_SMARTKEY_READER01"), &state), SAR_OK);
  EXPECT_EQ(state, 1u);
  // Unplugged: absent, without a connect in between.
  VKeyLab::Get().RemoveAll();
  EXPECT_EQ(SKF_GetDevState(const_cast<LPSTR>("SC300000000003"), &state), SAR_OK);
  EXPECT_EQ(state, 0u);
}

TEST(StandardClientState, EnumDevFollowsPlugging) {
  VKeyLab::Get().RemoveAll();
  VKeyLab::Get().CreateKey(1, "SC400000000004");
  char list[1024];
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  EXPECT_EQ(Names(list, size), std::vector<std::string>{"SC400000000004"});
  VKeyLab::Get().CreateKey(2, "SC500000000005");
  // SKF_EnumDev replaced size with the length of the list; it must hold the buffer's capacity
  // again before each call.
  size = sizeof list;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  EXPECT_EQ(Names(list, size), (std::vector<std::string>{"SC400000000004", "SC500000000005"}));
  // Removing the key's file is what unplugging means for a virtual key; the next listing must drop
  // it.
  std::filesystem::remove(VKeyLab::Get().Dir() + "/SC400000000004.vkey");
  size = sizeof list;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  EXPECT_EQ(Names(list, size), std::vector<std::string>{"SC500000000005"});
}

}  // namespace
