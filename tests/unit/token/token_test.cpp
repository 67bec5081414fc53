// A connected key's list and information calls over a scripted key: a key that fails or is
// gone reports its failure, a key that holds nothing is an empty list, and the free space a
// key refuses to tell is 0 while the rest of its information still comes back.
#include "token/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/kx_dev_udk.h"
#include "fake_device.h"

namespace korvex {
namespace {

using test::Answer;
using test::Bytes;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.device->handler = [this](const test::Exchange& e) { return Answer_(e); };
    auto* dev = new CKXDevUdk(config::CurrentSettings(), &backend_);
    uint32_t slot = 0;
    ASSERT_EQ(dev->Open("1||p", &slot), 0u);
    dev_ = dev;
    token_ = std::make_unique<CToken>(dev, pool_);
  }
  // The key's answers change below as they would after another program used it; the
  // connection then knows nothing of its state.
  void SomebodyElseUsedTheKey() { dev_->ForgetDeviceState(); }

  // The key by instruction; each answer can be replaced by a test.
  Answer Answer_(const test::Exchange& e) {
    switch (e.cdb[2]) {
      case 0x01:
        return select;
      case 0x02:
        return Answer{0x9000, Bytes(serial.begin(), serial.end())};
      case 0x04:
        return Answer{0x9000, Bytes(e.cdb[3], 7)};
      case 0x0B:
        return e.cdb[4] == 0x2E ? appRecord : Answer{0x9000, Bytes(36, 0)};
      case 0x09:
        return Answer{0x9000, Bytes{6, 15}};
      case 0x25:
        return freeSpace;
      default:
        return Answer{};
    }
  }
  static Bytes Record(const std::string& name) {
    Bytes r(44, 0);
    if (name.empty()) r.assign(44, 0xFF);
    std::memcpy(r.data(), name.data(), name.size());
    return r;
  }

  std::string serial = "KX000000000001";
  Answer select{0x9000, Bytes(serial.begin(), serial.end())};
  Answer appRecord{0x9000, Record("")};
  Answer freeSpace{0x9000, test::FromHex("00012345")};
  test::FakeBackend backend_;
  CHandlePool pool_{0};
  std::unique_ptr<CToken> token_;
  CKXDev* dev_ = nullptr;
};

TEST_F(TokenTest, AnEmptyKeyListsNothingAndAFailingKeyFails) {
  char list[64];
  ULONG size = sizeof list;
  ASSERT_EQ(token_->EnumApplication(list, &size), SAR_OK);  // the slot is free
  EXPECT_EQ(size, 0u);

  appRecord = Answer{0x9000, Record("App1")};
  size = sizeof list;
  ASSERT_EQ(token_->EnumApplication(list, &size), SAR_OK);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(list, 6), std::string("App1\0\0", 6));

  select = Answer{0x6A82, {}};  // a key without that slot holds no application there
  SomebodyElseUsedTheKey();
  size = sizeof list;
  ASSERT_EQ(token_->EnumApplication(list, &size), SAR_OK);
  EXPECT_EQ(size, 0u);

  struct Case {
    const char* what;
    Answer select, record;
    uint32_t result;
  } cases[] = {
      {"select refused", Answer{0x6F00, {}}, Answer{0x9000, Record("App1")}, 0x80106F00u},
      {"gone at the select", Answer{0x9000, {}, true}, Answer{0x9000, Record("App1")}, kHostIoFailed},
      {"gone at the record", Answer{0x9000, Bytes(serial.begin(), serial.end())}, Answer{0x9000, {}, true},
       kHostIoFailed},
      {"record refused", Answer{0x9000, Bytes(serial.begin(), serial.end())}, Answer{0x6982, {}}, 0x80106982u},
      {"record cut short", Answer{0x9000, Bytes(serial.begin(), serial.end())}, Answer{0x9000, Bytes(43, 0xFF)},
       kHostBadReply},
  };
  for (const Case& c : cases) {
    select = c.select;
    appRecord = c.record;
    SomebodyElseUsedTheKey();
    size = sizeof list;
    EXPECT_EQ(token_->EnumApplication(list, &size), c.result) << c.what;
    SomebodyElseUsedTheKey();
    size = 0;
    EXPECT_EQ(token_->EnumApplication(nullptr, &size), c.result) << c.what;
  }
}

TEST_F(TokenTest, FreeSpaceTheKeyRefusesIsZeroButAGoneKeyFails) {
  DEVINFO info;
  ASSERT_EQ(token_->GetDevInfo(&info), SAR_OK);
  EXPECT_EQ(ULONG{info.FreeSpace}, 0x00012345u);
  EXPECT_STREQ(info.SerialNumber, "KX000000000001");

  freeSpace = Answer{0x6D00, {}};  // the key does not offer the query
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(token_->GetDevInfo(&info), SAR_OK);
  EXPECT_EQ(ULONG{info.FreeSpace}, 0u);
  EXPECT_STREQ(info.SerialNumber, "KX000000000001");
  EXPECT_EQ(ULONG{info.TotalSpace}, 0x00100001u);

  struct Case {
    const char* what;
    Answer answer;
    uint32_t result;
  } cases[] = {{"gone", Answer{0x9000, {}, true}, kHostIoFailed},
               {"3 bytes", Answer{0x9000, Bytes(3, 1)}, kHostBadReply},
               {"5 bytes", Answer{0x9000, Bytes(5, 1)}, kHostBadReply}};
  for (const Case& c : cases) {
    freeSpace = c.answer;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(token_->GetDevInfo(&info), c.result) << c.what;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&info)[0], 0xAB) << c.what;  // nothing half-filled
  }
  freeSpace = Answer{0x9000, test::FromHex("00012345")};
  select = Answer{0x9000, {}, true};
  SomebodyElseUsedTheKey();
  EXPECT_EQ(token_->GetDevInfo(&info), kHostIoFailed);
}

}  // namespace
}  // namespace korvex
