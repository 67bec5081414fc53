// The application object over a stub command set: which commands each operation issues
// (re-selection only when the key's selection is another application, nothing for bad
// arguments) and how device failures become results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/kx_dev.h"
#include "objects/application.h"

namespace korvex {
namespace {

// Answers the operations the application uses from fields; records what was called.
class StubDev : public CKXDev {
 public:
  StubDev() : CKXDev(config::CurrentSettings()) {}
  // Every raw exchange fails, so an operation that reaches a command not overridden here gets an
  // I/O error instead of a made-up success.
  uint32_t SendSCSI(const uint8_t*, const uint32_t*, const uint32_t*, uint8_t*, uint32_t*) override {
    return kHostIoFailed;
  }
  uint32_t SelectAndAuthenticate(uint16_t index, char*, size_t) override {
    calls.push_back("select " + std::to_string(index));
    // The selection moves only on success, as the application compares it with its own index to
    // decide whether to select again.
    if (selectResult == 0) selectedApp_ = index;
    return selectResult;
  }
  uint32_t VerifyPIN(const char*, bool userPin) override {
    calls.push_back(userPin ? "verify user" : "verify admin");
    return pinResult;
  }
  uint32_t ChangePIN(const char*, const char*, bool) override {
    calls.push_back("change");
    return pinResult;
  }
  uint32_t ClearSecureState() override {
    calls.push_back("clear");
    return clearResult;
  }
  uint32_t GetTokenInfo(uint8_t* record, const uint32_t* kind) override {
    calls.push_back("info " + std::to_string(*kind));
    // Only the token information record is filled in, and only its flags carry meaning. For
    // another kind the call is recorded and succeeds, but the caller's buffer is left untouched.
    if (*kind == kTokenInfoKind) {
      TokenInfo info{};
      info.SetFlags(flags);
      std::memcpy(record, info.bytes, TokenInfo::kSize);
    }
    return 0;
  }
  uint32_t SetTokenInfo(const uint8_t* record, const uint32_t*) override {
    TokenInfo info{};
    std::memcpy(info.bytes, record, TokenInfo::kSize);
    // The flags written here are the ones GetTokenInfo returns next, so a changed bit stored by
    // one operation is seen by the following one.
    flags = info.Flags();
    calls.push_back("set info");
    return 0;
  }
  uint32_t GetPinRetryCount(bool, uint32_t* tries, uint32_t* maxTries) override {
    *tries = triesLeft;
    if (maxTries != nullptr) *maxTries = triesMax;
    return 0;
  }
  // Writes a size of 1234 even when it is set to fail. A caller that then sees 0 proves that the
  // application cleared the size itself.
  uint32_t EnumFiles(uint8_t*, uint32_t* capacity) override {
    calls.push_back("enum files");
    *capacity = 1234;
    return enumResult;
  }
  void MoveSelection(int index) { selectedApp_ = index; }

  std::vector<std::string> calls;
  uint32_t selectResult = 0, pinResult = 0, clearResult = 0, enumResult = 0, flags = 0;
  uint32_t triesLeft = 3, triesMax = 0;  // 0: the key does not tell its maximum
};

class StubToken : public ITokenLink {
 public:
  explicit StubToken(CKXDev* dev) : dev_(dev) {}
  CKXDev* Device() override { return dev_; }
  uint32_t CloseApplication(HandleRecord*) override { return 0; }
  uint32_t CloseDigest(HandleRecord*) override { return 0; }

 private:
  CKXDev* dev_;
};

// The members depend on each other in declaration order: the token points to the device, and the
// application to the token and the pool. The application has index 1, so selection 1 means it is
// already selected.
class ApplicationTest : public ::testing::Test {
 protected:
  StubDev dev_;
  StubToken token_{&dev_};
  CHandlePool pool_{0};
  CApplication app_{&token_, 1, pool_};
  std::string pin_ = "123456";
};

TEST(PinStatus, MapsTheKeysRefusals) {
  const struct {
    uint32_t status, result;
    ULONG retry;
  } cases[] = {
      {0x801063C3, SAR_PIN_INCORRECT, 3}, {0x801063CF, SAR_PIN_INCORRECT, 15}, {0x801063C0, SAR_PIN_LOCKED, 0},
      {0x80106983, SAR_PIN_LOCKED, 0},    {0x80106982, SAR_FAIL, 0},           {kHostBadArgument, SAR_FAIL, 0},
  };
  for (const auto& c : cases) {
    // The starting value of 99 matches no expected count, so each case also shows that the counter
    // is written, including the zero for statuses that say nothing about tries. For 0x801063C3 the
    // low digit gives 3.
    ULONG retry = 99;
    EXPECT_EQ(CApplication::PinStatusToResult(c.status, &retry), c.result) << std::hex << c.status;
    EXPECT_EQ(retry, c.retry) << std::hex << c.status;
  }
}

TEST_F(ApplicationTest, SelectsItselfOnlyWhenTheSelectionIsAnother) {
  dev_.MoveSelection(0);
  ULONG retry = 0;
  ASSERT_EQ(app_.VerifyPIN(USER_TYPE, pin_.data(), &retry), SAR_OK);
  ASSERT_EQ(app_.VerifyPIN(ADMIN_TYPE, pin_.data(), &retry), SAR_OK);
  // Two operations, but one selection: the first finds application 0 selected and moves to 1, and
  // the second finds its own index there and goes straight to the PIN command.
  EXPECT_EQ(dev_.calls, (std::vector<std::string>{"select 1", "verify user", "verify admin"}));
  dev_.calls.clear();
  dev_.MoveSelection(-1);  // unknown, as after a failed selection
  ASSERT_EQ(app_.ClearSecureState(), SAR_OK);
  EXPECT_EQ(dev_.calls, (std::vector<std::string>{"select 1", "clear"}));
}

TEST_F(ApplicationTest, AFailedSelectionStopsTheOperation) {
  dev_.MoveSelection(0);
  dev_.selectResult = 0x80106A82;
  ULONG retry = 5;
  // The two kinds of operation report the same selection failure differently: the PIN call hands
  // the device's word through unchanged, while the calls below turn it into SAR_FAIL. In both
  // cases the output counter or size is set to 0.
  EXPECT_EQ(app_.VerifyPIN(USER_TYPE, pin_.data(), &retry), 0x80106A82u);
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(app_.ClearSecureState(), SAR_FAIL);
  ULONG size = 7;
  EXPECT_EQ(app_.EnumFiles(nullptr, &size), SAR_FAIL);
  EXPECT_EQ(size, 0u);
  // rfind with position 0 tests for a prefix, so every recorded call must be a selection. A PIN,
  // clear or enumeration command sent after the failure would be caught here.
  for (const std::string& c : dev_.calls) EXPECT_EQ(c.rfind("select", 0), 0u) << c;
}

TEST_F(ApplicationTest, BadArgumentsIssueNoCommand) {
  // Another application is selected on purpose: if an operation selected before checking its
  // arguments, that selection would be recorded and the final check would fail.
  dev_.MoveSelection(0);
  std::string shortPin = "12345";
  ULONG retry = 0, maxRetry = 0;
  BOOL isDefault = 0;
  BYTE out[4];
  ULONG len = 3;
  std::string f = "f";
  EXPECT_EQ(app_.VerifyPIN(USER_TYPE, shortPin.data(), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.VerifyPIN(2, pin_.data(), &retry), SAR_USER_TYPE_INVALID);
  EXPECT_EQ(app_.ChangePIN(USER_TYPE, pin_.data(), shortPin.data(), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.UnblockPIN(pin_.data(), nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.GetPINInfo(USER_TYPE, &maxRetry, nullptr, &isDefault), SAR_INVALIDPARAMERR);
  // The buffer length of 3 is smaller than the 4 bytes asked for, and this is refused before
  // anything is read.
  EXPECT_EQ(app_.ReadFile(f.data(), 0, 4, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.WriteFile(f.data(), 0, out, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.CreateFile(nullptr, 4, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.GetFileInfo(f.data(), nullptr), SAR_INVALIDPARAMERR);
  std::string longName(65, 'c');
  HCONTAINER h = nullptr;
  EXPECT_EQ(app_.CreateContainer(longName.data(), &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.OpenContainer(f.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(app_.EnumContainer(nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(dev_.calls.empty());
}

TEST_F(ApplicationTest, DeviceFailuresOfInformationCallsAreReportedAsFail) {
  dev_.clearResult = 0x80106985;
  EXPECT_EQ(app_.ClearSecureState(), SAR_FAIL);
  dev_.enumResult = 0x80106982;
  ULONG size = 99;
  EXPECT_EQ(app_.EnumFiles(nullptr, &size), SAR_FAIL);
  EXPECT_EQ(size, 0u);
}

TEST_F(ApplicationTest, EachPinTypeIsJudgedByItsOwnChangedBit) {
  ULONG maxRetry = 0, remain = 0;
  BOOL isDefault = 0;
  // The admin bit alone is set, so the user PIN must still count as default and the admin PIN must
  // not. The flags are then swapped to catch an implementation that looks at one bit for both
  // types.
  dev_.flags = kAdminPinChanged;
  ASSERT_EQ(app_.GetPINInfo(USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 1);
  EXPECT_EQ(maxRetry, 15u);  // the key did not tell its maximum: the counter's limit
  EXPECT_EQ(remain, 3u);
  ASSERT_EQ(app_.GetPINInfo(ADMIN_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 0);
  dev_.flags = kUserPinChanged;
  ASSERT_EQ(app_.GetPINInfo(USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 0);
  ASSERT_EQ(app_.GetPINInfo(ADMIN_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 1);
}

// The maximum comes from the key when it tells it, else it is the counter's limit of 15; it is
// never below the tries left.
TEST_F(ApplicationTest, PinMaximumIsTheKeysOrTheCounterLimit) {
  struct Case {
    uint32_t left, keyMax;
    // Example: 3 tries left and a maximum of 6 from the key give 6, while 3 left and no maximum
    // (0) give 15. The case of 0 left with a maximum of 4 shows that a locked PIN still reports
    // its maximum.
    ULONG max;
  } cases[] = {{3, 0, 15}, {3, 6, 6}, {6, 6, 6}, {15, 0, 15}, {0, 4, 4}, {15, 15, 15}};
  for (const Case& c : cases) {
    dev_.triesLeft = c.left;
    dev_.triesMax = c.keyMax;
    for (ULONG type : {ADMIN_TYPE, USER_TYPE}) {
      ULONG maxRetry = 0, remain = 99;
      BOOL isDefault = 0;
      ASSERT_EQ(app_.GetPINInfo(type, &maxRetry, &remain, &isDefault), SAR_OK);
      EXPECT_EQ(remain, c.left);
      EXPECT_EQ(maxRetry, c.max) << c.left << "/" << c.keyMax;
      EXPECT_GE(maxRetry, remain);
    }
  }
}

TEST_F(ApplicationTest, AChangeStoresTheChangedBitTheCommandSetLeftOut) {
  dev_.MoveSelection(1);
  ULONG retry = 0;
  std::string newPin = "new-pin-1";
  // The stub's ChangePIN does not touch the flags, so the user bit checked next can have come only
  // from the application's own write of the token information.
  ASSERT_EQ(app_.ChangePIN(USER_TYPE, pin_.data(), newPin.data(), &retry), SAR_OK);
  EXPECT_EQ(dev_.flags & kUserPinChanged, kUserPinChanged);
  EXPECT_EQ(dev_.flags & kAdminPinChanged, 0u);
  // Already stored: nothing more is written.
  dev_.calls.clear();
  ASSERT_EQ(app_.ChangePIN(USER_TYPE, newPin.data(), pin_.data(), &retry), SAR_OK);
  EXPECT_EQ(std::count(dev_.calls.begin(), dev_.calls.end(), "set info"), 0);
  // A failed change writes nothing of its own.
  dev_.pinResult = 0x801063C2;
  dev_.calls.clear();
  EXPECT_EQ(app_.ChangePIN(ADMIN_TYPE, pin_.data(), newPin.data(), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  // The call list must hold the change and nothing else: after a refusal the token information is
  // neither read nor written. This exact match works because application 1 is already selected.
  EXPECT_EQ(dev_.calls, (std::vector<std::string>{"change"}));
}

}  // namespace
}  // namespace korvex
