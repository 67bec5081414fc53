// Applications and PINs through the exports, against fresh virtual keys of both families:
// application life cycle at the name limits, PIN verification with falling retry counts,
// blocking, unblocking, changing, PIN information, the security state, the re-selection of an
// application after another operation moved the key's selection, and the trace kept free of
// PINs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::vector<std::string> ListOf(const char* p, ULONG size) {
  std::vector<std::string> names;
  for (ULONG i = 0; i < size && p[i] != 0; i += static_cast<ULONG>(std::strlen(p + i)) + 1) names.emplace_back(p + i);
  return names;
}

TEST(ApplicationLifecycle, Family1UsesIndexOneAndNamesUpTo32Characters) {
  const std::string serial = NextSerial('L');
  VKeyLab::Get().CreateKey(1, serial);
  std::string s = serial;
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S(s), &dev), SAR_OK);
  ULONG size = 99;
  ASSERT_EQ(SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);  // a fresh family-1 key has no application

  std::string key = LabSettings::Get().devAuthKey;
  ASSERT_EQ(SKF_DevAuthEx(dev, reinterpret_cast<BYTE*>(key.data()), 16), SAR_OK);
  std::string tooLong = Repeat('N', 33), name = Repeat('N', 32), other = "Other";
  std::string admin = "Admin-123", user = "User-1234";
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(dev, S(tooLong), S(admin), 3, S(user), 3, SECURE_ANYONE_ACCOUNT, &app),
            SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_CreateApplication(dev, S(name), S(admin), 3, S(user), 3, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
  // Index 1 is the one slot; the same name exists, another name finds no room.
  HAPPLICATION again = nullptr;
  EXPECT_EQ(SKF_CreateApplication(dev, S(name), S(admin), 3, S(user), 3, SECURE_ANYONE_ACCOUNT, &again),
            SAR_APPLICATION_EXISTS);
  EXPECT_EQ(SKF_CreateApplication(dev, S(other), S(admin), 3, S(user), 3, SECURE_ANYONE_ACCOUNT, &again), SAR_NO_ROOM);

  char list[256] = {};
  size = sizeof list;
  ASSERT_EQ(SKF_EnumApplication(dev, list, &size), SAR_OK);
  EXPECT_EQ(size, 34u);
  EXPECT_EQ(ListOf(list, size), std::vector<std::string>{name});

  // Names above 14 characters open after a 14-character serial part.
  HAPPLICATION opened = nullptr;
  std::string qualified = serial + name;
  EXPECT_EQ(SKF_OpenApplication(dev, S(name), &opened), SAR_APPLICATION_NOT_EXISTS);
  ASSERT_EQ(SKF_OpenApplication(dev, S(qualified), &opened), SAR_OK);
  EXPECT_NE(opened, app);  // every open is a new handle
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(opened, USER_TYPE, S(user), &retry), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(opened), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(opened), SAR_INVALIDHANDLEERR);

  ASSERT_EQ(SKF_DeleteApplication(dev, S(name)), SAR_OK);
  // The deleted application's objects went with it.
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, S(user), &retry), SAR_INVALIDHANDLEERR);
  size = sizeof list;
  ASSERT_EQ(SKF_EnumApplication(dev, list, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SKF_OpenApplication(dev, S(qualified), &opened), SAR_APPLICATION_NOT_EXISTS);
  // The slot can be used again.
  ASSERT_EQ(SKF_CreateApplication(dev, S(other), S(admin), 3, S(user), 3, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, S(user), &retry), SAR_INVALIDHANDLEERR);
}

TEST(ApplicationLifecycle, Family2HasOnlyApp0AtIndexZero) {
  const std::string serial = NextSerial('M');
  VKeyLab::Get().CreateKey(2, serial);
  std::string s = serial;
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S(s), &dev), SAR_OK);
  char list[64] = {};
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumApplication(dev, list, &size), SAR_OK);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(list, 6), std::string("APP0\0\0", 6));
  std::string app0 = "APP0", lower = "app0", name = "New";
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_OpenApplication(dev, S(lower), &app), SAR_APPLICATION_NOT_EXISTS);
  ASSERT_EQ(SKF_OpenApplication(dev, S(app0), &app), SAR_OK);
  std::string key = LabSettings::Get().devAuthKey;
  ASSERT_EQ(SKF_DevAuthEx(dev, reinterpret_cast<BYTE*>(key.data()), 16), SAR_OK);
  std::string pin = "123456";
  HAPPLICATION created = nullptr;
  EXPECT_EQ(SKF_CreateApplication(dev, S(name), S(pin), 3, S(pin), 3, SECURE_ANYONE_ACCOUNT, &created), SAR_NO_ROOM);
  ULONG retry = 0;
  std::string user = LabSettings::Get().userPin;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, S(user), &retry), SAR_OK);
  EXPECT_EQ(retry, 8u);
  EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
}

class PinTest : public FamilyTest {};

TEST_P(PinTest, WrongPinsCountDownToBlockedThenAdminUnblocks) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  std::string wrong = "Wrong-PIN", newUser = "Fresh-User-7";
  ULONG retry = 77, maxRetry = 0, remain = 0;
  BOOL isDefault = 0;
  ASSERT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry), SAR_OK);
  EXPECT_EQ(retry, 8u);
  for (ULONG left = k.userTries - 1; left > 0; --left) {
    EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(wrong), &retry), SAR_PIN_INCORRECT) << left;
    EXPECT_EQ(retry, left);
    ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(maxRetry, k.userTries);  // the key's own maximum
    EXPECT_EQ(remain, left);
  }
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(wrong), &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  // Blocked: the right PIN no longer opens it.
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, 0u);
  EXPECT_EQ(maxRetry, k.userTries);

  // A wrong administrator PIN costs an administrator try.
  EXPECT_EQ(SKF_UnblockPIN(k.app, S(wrong), S(newUser), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, k.adminTries - 1);
  ASSERT_EQ(SKF_UnblockPIN(k.app, S(k.adminPin), S(newUser), &retry), SAR_OK);
  EXPECT_EQ(retry, 0u);
  ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, k.userTries);
  EXPECT_EQ(isDefault, 0);
  ASSERT_EQ(SKF_GetPINInfo(k.app, ADMIN_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, k.adminTries);    // the right administrator PIN restored its tries
  EXPECT_EQ(maxRetry, k.adminTries);  // never below what is left (15 of 15 on family 2)
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(newUser), &retry), SAR_OK);
}

TEST_P(PinTest, ChangeReplacesThePinAndClearsTheDefaultFlag) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  ULONG retry = 5, maxRetry = 0, remain = 0;
  BOOL isDefault = 0;
  if (k.family == 2) {
    // APP0 still carries the factory PINs.
    ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(isDefault, 1);
    ASSERT_EQ(SKF_GetPINInfo(k.app, ADMIN_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(isDefault, 1);
  }
  std::string newUser = "Changed-U1", newAdmin = "Changed-A1";
  ASSERT_EQ(SKF_ChangePIN(k.app, USER_TYPE, S(k.userPin), S(newUser), &retry), SAR_OK);
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(newUser), &retry), SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 0);
  ASSERT_EQ(SKF_ChangePIN(k.app, ADMIN_TYPE, S(k.adminPin), S(newAdmin), &retry), SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(k.app, ADMIN_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 0);
  EXPECT_EQ(SKF_VerifyPIN(k.app, ADMIN_TYPE, S(newAdmin), &retry), SAR_OK);
  // A wrong old PIN changes nothing and costs a try.
  std::string wrong = "Not-The-Pin";
  EXPECT_EQ(SKF_ChangePIN(k.app, USER_TYPE, S(wrong), S(k.userPin), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, k.userTries - 1);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(newUser), &retry), SAR_OK);
  // Back to the factory value: the PIN is the default one again.
  std::string factory = LabSettings::Get().userPin;
  ASSERT_EQ(SKF_ChangePIN(k.app, USER_TYPE, S(newUser), S(factory), &retry), SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 1);
}

TEST_P(PinTest, ArgumentsAreCheckedBeforeThePinType) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  std::string five = "12345", seventeen = Repeat('7', 17), sixteen = Repeat('6', 16);
  ULONG retry = 9, maxRetry = 9, remain = 9;
  BOOL isDefault = 9;
  EXPECT_EQ(SKF_VerifyPIN(k.app, 7, S(five), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(seventeen), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(k.app, 2, S(sixteen), &retry), SAR_USER_TYPE_INVALID);
  EXPECT_EQ(retry, 0u);
  retry = 9;
  EXPECT_EQ(SKF_ChangePIN(k.app, 2, S(sixteen), S(sixteen), &retry), SAR_USER_TYPE_INVALID);
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(SKF_ChangePIN(k.app, USER_TYPE, S(k.userPin), S(five), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnblockPIN(k.app, S(k.adminPin), S(seventeen), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(maxRetry, 9u);  // untouched
  EXPECT_EQ(remain, 9u);
  EXPECT_EQ(SKF_GetPINInfo(k.app, 3, &maxRetry, &remain, &isDefault), SAR_USER_TYPE_INVALID);
  EXPECT_EQ(maxRetry, 0u);
  EXPECT_EQ(isDefault, 1);
  // None of these reached the key: every try is still there.
  ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, k.userTries);
  // A device or foreign handle is refused.
  EXPECT_EQ(SKF_VerifyPIN(k.dev, USER_TYPE, S(k.userPin), &retry), SAR_INVALIDHANDLEERR);
  int forged = 0;
  EXPECT_EQ(SKF_VerifyPIN(&forged, USER_TYPE, S(k.userPin), &retry), SAR_INVALIDHANDLEERR);
}

TEST_P(PinTest, ClearSecureStateEndsTheLogin) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  std::string a = "a", b = "b";
  EXPECT_EQ(SKF_CreateFile(k.app, S(a), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  EXPECT_EQ(SKF_ClearSecureState(k.app), SAR_OK);
  EXPECT_EQ(SKF_CreateFile(k.app, S(b), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_USER_NOT_LOGGED_IN);
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  EXPECT_EQ(SKF_CreateFile(k.app, S(b), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
}

// Another operation leaves a different index selected on the key (device information selects
// index 0, which is not the family-1 application): the application selects itself again, so
// neither its PIN nor its login is judged under the other selection.
TEST_P(PinTest, OperationsReselectTheirApplication) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  HAPPLICATION second = nullptr;
  ASSERT_EQ(SKF_OpenApplication(k.dev, S(k.appName), &second), SAR_OK);
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(k.dev, &info), SAR_OK);
  std::string name = "after-devinfo";
  // The login made through the first handle holds for the application on the key.
  EXPECT_EQ(SKF_CreateFile(second, S(name), 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(k.dev, &info), SAR_OK);
  ULONG retry = 0, maxRetry = 0, remain = 0;
  BOOL isDefault = 0;
  EXPECT_EQ(SKF_VerifyPIN(second, USER_TYPE, S(k.userPin), &retry), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(k.dev, &info), SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, k.userTries);
  ASSERT_EQ(SKF_GetDevInfo(k.dev, &info), SAR_OK);
  char list[128] = {};
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumFiles(k.app, list, &size), SAR_OK);
  EXPECT_EQ(ListOf(list, size), std::vector<std::string>{name});
  EXPECT_EQ(SKF_CloseApplication(second), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, PinTest, ::testing::Values(1, 2), FamilyName);

class UnpluggedTest : public FamilyTest {};

// A key unplugged after it was connected is never reported as an empty key: every list and
// information call fails, and no list length is claimed.
TEST_P(UnpluggedTest, ListsAndInformationOfAGoneKeyFail) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  std::string c = "C", f = "f";
  HCONTAINER h = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k.app, S(c), &h), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k.app, S(f), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  char list[256];
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumApplication(k.dev, list, &size), SAR_OK);
  EXPECT_EQ(ListOf(list, size), std::vector<std::string>{k.appName});

  const std::string file = k.serial + ".vkey", parked = "gone-" + k.serial;
  VKeyLab::Get().Unplug(VKeyLab::Get().Dir() + "/" + file, parked);
  size = sizeof list;
  EXPECT_NE(SKF_EnumApplication(k.dev, list, &size), SAR_OK);
  size = 0;
  EXPECT_NE(SKF_EnumApplication(k.dev, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  size = sizeof list;
  EXPECT_NE(SKF_EnumFiles(k.app, list, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  size = 0;
  EXPECT_NE(SKF_EnumContainer(k.app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  DEVINFO info;
  EXPECT_NE(SKF_GetDevInfo(k.dev, &info), SAR_OK);
  ULONG maxRetry = 0, remain = 0, type = 0;
  BOOL isDefault = 0;
  EXPECT_NE(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_NE(SKF_GetContainerType(h, &type), SAR_OK);
  FILEATTRIBUTE attr;
  EXPECT_NE(SKF_GetFileInfo(k.app, S(f), &attr), SAR_OK);

  VKeyLab::Get().Replug(parked, VKeyLab::Get().Dir() + "/" + file);
  k.Close();
}

// Every call on a handle of a key that has gone (device, application, container, session key)
// answers SAR_DEVICE_REMOVED, not a general failure, so that a program can tell the unplug;
// the key comes back under the same handles once it is plugged in again.
TEST_P(UnpluggedTest, CallsOnEveryHandleOfAGoneKeyAnswerDeviceRemoved) {
  AppKey k;
  ASSERT_NO_FATAL_FAILURE(k.Open(GetParam()));
  ASSERT_NO_FATAL_FAILURE(k.LogIn());
  std::string c = "C", f = "f";
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k.app, S(c), &con), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k.app, S(f), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  BYTE keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HANDLE session = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(con, keyBytes, SGD_SM4_ECB, &session), SAR_OK);
  BLOCKCIPHERPARAM param = {};
  ASSERT_EQ(SKF_EncryptInit(session, param), SAR_OK);

  const std::string file = k.serial + ".vkey", parked = "removed-" + k.serial;
  for (int cycle = 0; cycle < 2; ++cycle) {
    VKeyLab::Get().Unplug(VKeyLab::Get().Dir() + "/" + file, parked);
    BYTE random[16] = {}, block[16] = {}, out[32] = {};
    ULONG outLen = sizeof out, size = 0, retry = 0, type = 0, maxRetry = 0, remain = 0;
    BOOL isDefault = 0;
    DEVINFO info;
    FILEATTRIBUTE attr;
    std::string pin = k.userPin;
    struct Case {
      const char* call;
      ULONG rv;
    } cases[] = {
        {"GenRandom", SKF_GenRandom(k.dev, random, sizeof random)},
        {"GetDevInfo", SKF_GetDevInfo(k.dev, &info)},
        {"EnumApplication", SKF_EnumApplication(k.dev, nullptr, &size)},
        {"GetPINInfo", SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault)},
        {"VerifyPIN", SKF_VerifyPIN(k.app, USER_TYPE, S(pin), &retry)},
        {"GetFileInfo", SKF_GetFileInfo(k.app, S(f), &attr)},
        {"GetContainerType", SKF_GetContainerType(con, &type)},
        {"Encrypt", SKF_Encrypt(session, block, sizeof block, out, &outLen)},
    };
    for (const Case& t : cases) EXPECT_EQ(t.rv, static_cast<ULONG>(SAR_DEVICE_REMOVED)) << t.call << " cycle " << cycle;
    VKeyLab::Get().Replug(parked, VKeyLab::Get().Dir() + "/" + file);
    EXPECT_EQ(SKF_GenRandom(k.dev, random, sizeof random), SAR_OK) << "cycle " << cycle;
    EXPECT_EQ(SKF_GetFileInfo(k.app, S(f), &attr), SAR_OK) << "cycle " << cycle;
    EXPECT_EQ(SKF_EncryptInit(session, param), SAR_OK) << "cycle " << cycle;  // the failure ended the operation
  }
  // A listing that finds the key gone drops it: the handles stay refused with the same code
  // until the device handle is disconnected (once).
  VKeyLab::Get().Unplug(VKeyLab::Get().Dir() + "/" + file, parked);
  std::string absent = "KX999999999997";
  DEVHANDLE none = nullptr;
  EXPECT_EQ(SKF_ConnectDev(S(absent), &none), SAR_FAIL);  // a rescan
  BYTE random[16], block[16] = {}, out[32];
  ULONG outLen = sizeof out, type = 0;
  FILEATTRIBUTE attr;
  EXPECT_EQ(SKF_GenRandom(k.dev, random, sizeof random), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_GetFileInfo(k.app, S(f), &attr), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_GetContainerType(con, &type), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_Encrypt(session, block, sizeof block, out, &outLen), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_CloseContainer(con), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_DisConnectDev(k.dev), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(k.dev), SAR_INVALIDHANDLEERR);
  k.dev = nullptr;
  VKeyLab::Get().Replug(parked, VKeyLab::Get().Dir() + "/" + file);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, UnpluggedTest, ::testing::Values(1, 2), FamilyName);

// The PINs of these calls, and of skftool's PIN commands, reach no trace file: neither as
// text nor as bytes.
TEST(PinTrace, NoPinValueIsTraced) {
  AppKey k;
  const std::string user = "Trace-User-91", admin = "Trace-Admin-92", changed = "Trace-Chg-93",
                    unblocked = "Trace-Unb-94";
  ASSERT_NO_FATAL_FAILURE(k.Open(1, user, admin));
  ULONG retry = 0, maxRetry = 0, remain = 0;
  BOOL isDefault = 0;
  std::string u = user, a = admin, c = changed, ub = unblocked, w = "Trace-Wrong-95";
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(u), &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(k.app, USER_TYPE, S(w), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_ChangePIN(k.app, USER_TYPE, S(u), S(c), &retry), SAR_OK);
  EXPECT_EQ(SKF_UnblockPIN(k.app, S(a), S(ub), &retry), SAR_OK);
  EXPECT_EQ(SKF_GetPINInfo(k.app, ADMIN_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  k.Close();

  // skftool reads the PIN from the variable it is told to read.
  std::string tool = KORVEX_SKFTOOL;
  const std::string toolPin = "Trace-Tool-96", toolSerial = k.serial;
  std::string cmd = "TRACE_PIN_A='" + unblocked + "' TRACE_PIN_B='" + toolPin + "' " + tool + " pin change --serial " +
                    toolSerial + " --app " + k.appName + " --pin-env TRACE_PIN_A --new-pin-env TRACE_PIN_B >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  cmd = "TRACE_PIN_B='" + toolPin + "' " + tool + " pin verify --serial " + toolSerial + " --app " + k.appName +
        " --pin-env TRACE_PIN_B >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

  ASSERT_TRUE(std::filesystem::exists(TraceDir())) << TraceDir();
  // The search works: the serial number, which is traced, is found.
  ASSERT_FALSE(TraceFilesHolding(k.serial).empty());
  for (const std::string& pin : {user, admin, changed, unblocked, std::string("Trace-Wrong-95"), toolPin,
                                 LabSettings::Get().userPin, LabSettings::Get().adminPin})
    EXPECT_TRUE(TraceFilesHolding(pin).empty()) << pin << " in " << TraceFilesHolding(pin)[0];
}

}  // namespace
}  // namespace korvex::test

namespace korvex::test {
namespace {

TEST(ApplicationLifecycle, CreatedApplicationReportsWhichPinsAreFactoryValues) {
  struct Case {
    std::string user, admin;
    BOOL userDefault, adminDefault;
  } cases[] = {
      {"User#Pin1", "Admin#Pin1", FALSE, FALSE},
      {LabSettings::Get().userPin, "Admin#Pin1", TRUE, FALSE},
      {"User#Pin1", LabSettings::Get().adminPin, FALSE, TRUE},
  };
  for (const Case& c : cases) {
    AppKey k;
    k.Open(1, c.user, c.admin);
    ULONG maxRetry = 0, remain = 0;
    BOOL isDefault = 2;
    ASSERT_EQ(SKF_GetPINInfo(k.app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(isDefault, c.userDefault) << c.user << " / " << c.admin;
    ASSERT_EQ(SKF_GetPINInfo(k.app, ADMIN_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(isDefault, c.adminDefault) << c.user << " / " << c.admin;
  }
}

}  // namespace
}  // namespace korvex::test
