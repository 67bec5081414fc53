// What a connection knows of the key's state (selected application and container, the
// container's record and public key) and each event that must make it ask the key again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "device/kx_dev_udk.h"
#include "fake_device.h"

namespace korvex {
namespace {

using test::Answer;
using test::Bytes;

class KeyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.device->handler = [this](const test::Exchange& e) { return Key(e); };
    path_ = "1||keystate-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    uint32_t slot = 0;
    ASSERT_EQ(dev_.Open(path_.c_str(), &slot), 0u);
  }
  Answer Key(const test::Exchange& e) {
    const std::string serial = "KX000000000001";
    switch (e.cdb[2]) {
      case 0x01:
      case 0x02:
        return Answer{0x9000, Bytes(serial.begin(), serial.end())};
      case 0x04:
        return Answer{0x9000, Bytes(e.cdb[3], 7)};
      case 0x0F: {
        Bytes r(kContainerRecordSize, 0);
        std::memcpy(r.data(), "C", 1);
        r[64] = 1;
        return Answer{0x9000, r};
      }
      case 0x1D: {
        Bytes k(kTaggedEccKeySize, 0);
        k[0] = 0x58, k[1] = 0x20, k[34] = 0x59, k[35] = 0x20;
        return Answer{0x9000, k};
      }
      default:
        return Answer{};
    }
  }
  // What an operation on container 1 of application 1 asks of the key.
  size_t UseContainer() {
    const size_t before = backend_.device->log.size();
    uint8_t record[kContainerRecordSize], pk[2048];
    uint32_t n = sizeof pk;
    EXPECT_EQ(dev_.EnsureSelected(1), 0u);
    EXPECT_EQ(dev_.OpenContainerRecord(1, record), 0u);
    EXPECT_EQ(dev_.ExportPublicKey(0, pk, &n), 0u);
    EXPECT_EQ(n, kTaggedEccKeySize);
    return backend_.device->log.size() - before;
  }

  test::FakeBackend backend_;
  CKXDevUdk dev_{config::CurrentSettings(), &backend_};
  std::string path_;
};

TEST_F(KeyStateTest, WhatIsKnownIsNotAskedAgain) {
  // Select, challenge, internal authentication, select the container, its record, the key.
  EXPECT_EQ(UseContainer(), 6u);
  EXPECT_EQ(UseContainer(), 0u);
  EXPECT_EQ(dev_.SelectedApplication(), 1);
  EXPECT_EQ(dev_.SelectedContainer(), 1);
}

TEST_F(KeyStateTest, EachEventDropsWhatItMayHaveChanged) {
  const std::string keyPath = path_.substr(3);
  struct Case {
    const char* what;
    std::function<void()> event;
    size_t exchangesAfter;  // 6: everything again; 3: the container again; 2: its contents
  } cases[] = {
      {"another connection's exchange",
       [&] {
         CKXDevUdk other(config::CurrentSettings(), &backend_);
         uint32_t slot = 0;
         ASSERT_EQ(other.Open(path_.c_str(), &slot), 0u);
       },
       6},
      {"a refused command",
       [&] {
         backend_.device->script.push_back(Answer{0x6F00, {}});
         uint8_t r[8];
         EXPECT_NE(dev_.GenRandom(r, 8), 0u);
       },
       6},
      {"the key unplugged",
       [&] {
         backend_.device->script.push_back(Answer{0x9000, {}, true});
         uint8_t r[8];
         EXPECT_EQ(dev_.GenRandom(r, 8), kHostIoFailed);
       },
       6},
      {"a reconnect",
       [&] {
         dev_.Close();
         uint32_t slot = 0;
         ASSERT_EQ(dev_.Open(path_.c_str(), &slot), 0u);
       },
       6},
      {"another process",
       [&] {
         platform::MachineLock other;
         if (!other.Open(CDeviceLock::MachineName(keyPath))) GTEST_SKIP() << "no machine-wide lock here";
         ASSERT_EQ(other.Acquire(5000), 1);
         other.WriteCounter(other.ReadCounter() + 1);
         other.Release();
       },
       6},
      {"the container deleted", [&] { (void)dev_.DeleteContainer(1); }, 3},
      {"a key pair made", [&] { (void)dev_.GenKeyPair(0, 0x41); }, 2},
      {"a certificate imported",
       [&] {
         const uint8_t cert[4] = {0x30, 2, 5, 0};
         (void)dev_.ImportCertificate(0, cert, sizeof cert);
       },
       2},
  };
  for (const Case& c : cases) {
    // Each round runs under the key's lock, as every operation does, so that another
    // process's turn is seen when the lock is taken.
    {
      CDeviceOperation op(dev_.DeviceLock(), nullptr, 5000);
      ASSERT_EQ(op.Result(), 0u);
      UseContainer();
      ASSERT_EQ(UseContainer(), 0u) << c.what;
    }
    c.event();
    CDeviceOperation op(dev_.DeviceLock(), nullptr, 5000);
    ASSERT_EQ(op.Result(), 0u);
    EXPECT_EQ(UseContainer(), c.exchangesAfter) << c.what;
  }
}

TEST_F(KeyStateTest, APinVerifiedAgainCostsTheChallengeAndTheCommand) {
  backend_.device->handler = [this](const test::Exchange& e) {
    if (e.cdb[2] == 0x0B) return Answer{0x9000, Bytes(36, 0)};
    if (e.cdb[2] == 0x09) return Answer{0x9000, Bytes{6, 15}};
    return Key(e);
  };
  ASSERT_EQ(dev_.EnsureSelected(1), 0u);
  ASSERT_EQ(dev_.VerifyPIN("12345678", true), 0u);
  const size_t before = backend_.device->log.size();
  ASSERT_EQ(dev_.VerifyPIN("12345678", true), 0u);
  ASSERT_EQ(backend_.device->log.size() - before, 2u);
  EXPECT_EQ(backend_.device->log[before].cdb[2], 0x04);
  EXPECT_EQ(backend_.device->log[before + 1].cdb[2], 0x07);
  // A wrong PIN is a failed exchange: the counters and the record are read again after it.
  backend_.device->script.push_back(Answer{0x9000, Bytes(16, 1)});
  backend_.device->script.push_back(Answer{0x63C2, {}});
  EXPECT_EQ(dev_.VerifyPIN("00000000", true), 0x801063C2u);
  EXPECT_EQ(dev_.SelectedApplication(), -1);
}

}  // namespace
}  // namespace korvex
