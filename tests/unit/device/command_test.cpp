// The command layer against a scripted key: the pass-through request, framing, protection
// checked with OpenSSL, exchange sequences, PIN state and every reply length refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "config/settings.h"
#include "device/kx_dev_udk.h"
#include "fake_device.h"

namespace korvex {
namespace {

using test::Answer;
using test::Bytes;
using test::FromHex;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The key's side of protected exchanges: hands out challenges and checks and opens commands.
struct KeySide {
  std::string pin = "12345678";
  std::string serial = "KX000000000001";
  bool sm3 = true;  // family 1
  // Commands of family 1 use a 16-byte challenge, those of family 2 an 8-byte one. Open takes this
  // many bytes of the stored challenge for the message key, so set it before opening a command of
  // the other family.
  size_t challengeLen = 16;
  Bytes challenge;
  Bytes lastPlain;  // the opened data of the last protected command
  bool macOk = false;

  // Answers with as many bytes as the command asks for in CDB byte 3, counting up from A0, and
  // keeps them for Open. The bytes depend only on the length, so a command logged before a later
  // challenge of the same length still opens.
  Answer Challenge(const test::Exchange& e) {
    challenge.assign(e.cdb[3], 0);
    for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(0xA0 + i);
    return Answer{0x9000, challenge};
  }
  // Checks the MAC of a protected command and opens it.
  bool Open(const test::Exchange& e) {
    Bytes key = test::MessageKey(sm3, pin, serial, Bytes(challenge.begin(), challenge.begin() + challengeLen));
    Bytes cdb = e.cdb;
    // The four MAC bytes travel inside the CDB, at 11 to 14. The MAC was made while they were
    // zero, so they are saved and cleared before it is computed again over the 16 CDB bytes
    // followed by the ciphertext.
    Bytes mac(cdb.begin() + 11, cdb.begin() + 15);
    std::fill(cdb.begin() + 11, cdb.begin() + 15, 0);
    Bytes input = cdb;
    input.insert(input.end(), e.sent.begin(), e.sent.end());
    // The IV of the MAC is a full SM4 block: an 8-byte challenge is extended with zeros to 16,
    // while the message key above is made from the challenge without that extension.
    Bytes iv = challenge;
    iv.resize(16, 0);
    macOk = test::Mac4(key, iv, input) == mac;
    Bytes plain = test::Sm4(false, "SM4-ECB", key, {}, e.sent);
    // The opened record starts with the data length, high byte first, then come the data and the
    // padding. A record 00 0E followed by 14 bytes gives n = 14, and what lies behind those 14
    // bytes is left out of lastPlain.
    size_t n = static_cast<size_t>(plain[0] << 8 | plain[1]);
    lastPlain.assign(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(n));
    return macOk;
  }
};

class CommandTest : public ::testing::Test {
 protected:
  // Opens the device as a key of the family; the open reads the serial number.
  void OpenAs(uint32_t family, const std::string& serial = "KX000000000001") {
    // The answer must be queued before Open, which reads the serial number at once. The log is
    // cleared afterwards, so a test can count its own exchanges from index 0.
    backend_.device->script.push_back(Answer{0x9000, Text(serial)});
    const std::string id = std::to_string(family) + "||\\\\?\\usbstor#disk&ven_x#1";
    uint32_t slot = 3;
    ASSERT_EQ(dev_.Open(id.c_str(), &slot), 0u);
    backend_.device->log.clear();
  }
  std::vector<test::Exchange>& Log() { return backend_.device->log; }
  std::deque<Answer>& Script() { return backend_.device->script; }
  // The key's answers to an internal authentication that finds no key installed yet: a
  // challenge, 63C5, a challenge for the reset, the reset, a challenge, the authentication.
  void ScriptReprovisioning(const Bytes& challenge) {
    // The fake key hands out answers in the order they were queued. They are appended rather than
    // replacing the script, so a test can queue the answer to a selection first.
    for (const Answer& a : {Answer{0x9000, challenge}, Answer{0x63C5, {}}, Answer{0x9000, challenge}, Answer{},
                            Answer{0x9000, challenge}, Answer{0x9000, {}}})
      Script().push_back(a);
  }

  // Declared before dev_, which holds a pointer to it: members are built in order and destroyed in
  // reverse, so the backend outlives the device.
  test::FakeBackend backend_;
  CKXDevUdk dev_{config::CurrentSettings(), &backend_};
};

// ---- Transport ----

TEST_F(CommandTest, OpenParsesFamilyAndReadsTheSerial) {
  // The number before the two bars chooses the family, and the family chooses the command that
  // reads the serial number: FE 6E 06 for family 2, FE 7F 02 05 for family 1.
  Script().push_back(Answer{0x9000, Text("SN-TWO-0000001")});
  uint32_t slot = 7;
  ASSERT_EQ(dev_.Open("2||some/path", &slot), 0u);
  EXPECT_EQ(dev_.Family(), 2u);
  EXPECT_STREQ(dev_.Serial(), "SN-TWO-0000001");
  EXPECT_EQ(dev_.GetSlotIndex(), 7u);
  EXPECT_EQ(Log()[0].cdb, FromHex("fe6e0600000000000000000000000000"));  // family 2 serial read

  Script().push_back(Answer{0x9000, Text("SN-ONE-0000001")});
  ASSERT_EQ(dev_.Open("bare-path", &slot), 0u);  // a bare path keeps the family
  EXPECT_EQ(dev_.Family(), 2u);
  Script().push_back(Answer{0x9000, Text("SN-ONE-0000001")});
  ASSERT_EQ(dev_.Open("1|||path", &slot), 0u);
  EXPECT_EQ(dev_.Family(), 1u);
  EXPECT_EQ(Log().back().cdb, FromHex("fe7f0205000000000000000000000000"));
}

TEST_F(CommandTest, OpenRefusals) {
  // The first six calls must fail before any exchange. Only the last one reaches the key, which is
  // why the log holds exactly one entry at the end.
  uint32_t slot = 1, bigSlot = 513;
  EXPECT_EQ(dev_.Open(nullptr, &slot), kHostBadArgument);
  EXPECT_EQ(dev_.Open("1||a||b", &slot), kHostBadArgument);
  EXPECT_EQ(dev_.Open("|||", &slot), kHostBadArgument);
  EXPECT_EQ(dev_.Open(std::string(260, 'p').c_str(), &slot), kHostBadArgument);
  EXPECT_EQ(dev_.Open("1||path", &bigSlot), kHostBadArgument);
  EXPECT_EQ(dev_.Open("1||missing", &slot), kHostCannotOpen);
  Script().push_back(Answer{0x6A82, {}});
  // A status word from the key comes back in the low 16 bits under 0x80100000, so 6A82 becomes
  // 0x80106A82. Open must also let go of the device it had already opened when the serial read
  // fails.
  EXPECT_EQ(dev_.Open("1||path", &slot), 0x80106A82u);
  EXPECT_FALSE(dev_.IsOpen());
  EXPECT_TRUE(Log().size() == 1);
}

TEST_F(CommandTest, RequestLayoutAndLengths) {
  OpenAs(1);
  struct Spy final : platform::IDevice {
    // Holds the latest request only, copied before the spy changes the sense length and the
    // transfer length, so the checks see what the command layer filled in.
    platform::PassThroughRequest seen;
    bool Exchange(platform::PassThroughRequest& r) override {
      seen = r;
      r.senseInfoLength = 0;
      // Open reads a serial number and fails without a valid one, so the spy has to supply it.
      if (r.dataIn) {  // every read is answered with a serial number
        std::memcpy(r.dataBuffer, "KX000000000001", 14);
        r.dataTransferLength = 14;
      }
      return true;
    }
  };
  uint8_t cdb[16] = {0xFE, 0x6F, 0x2C};
  const uint32_t cdbLen = 16, out = 0, in = 1;
  uint8_t data[4] = {1, 2, 3, 4};
  uint32_t len = 0;
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &out, data, &len), 0u);  // a write of 0 bytes is still sent
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_TRUE(Log()[0].sent.empty());

  Script().push_back(Answer{0x9000, Bytes(20, 0x5A)});
  uint8_t small[16] = {};
  // The length is the capacity on the way in and the count on the way out. A 20-byte reply to a
  // 16-byte buffer fails but still fills the buffer and reports 16, the bytes copied; the
  // higher-level commands below report the size they would need instead.
  len = 16;
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &in, small, &len), kHostReplyTooLong);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(small[15], 0x5A);

  Script().push_back(Answer{0x9000, Bytes(3, 1)});
  uint8_t big[64];
  len = 64;
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &in, big, &len), 0u);
  EXPECT_EQ(len, 3u);

  Script().push_back(Answer{0x6982, {}});
  len = 4;
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &out, data, &len), 0x80106982u);
  // Here the exchange itself fails, so no status word can be believed, and the result is the
  // host's own error even though the answer carries 9000.
  Script().push_back(Answer{0x9000, {}, true});
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &out, data, &len), kHostIoFailed);
  // A device that claims more than the bounce buffer holds is held to the buffer.
  Script().push_back(Answer{0x9000, Bytes(8, 7), false, 1 << 20});
  len = 64;
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &in, big, &len), kHostReplyTooLong);
  EXPECT_EQ(len, 64u);
  // A write the device says it took only part of, or more of than was sent, is refused: its
  // success cannot be believed. A refusal stays the device's refusal, whatever count comes.
  for (int64_t reported : {0, 3, 5, 1 << 20}) {
    Script().push_back(Answer{0x9000, {}, false, reported});
    len = 4;
    EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &out, data, &len), kHostBadReply) << reported;
  }
  Script().push_back(Answer{0x6982, {}, false, 0});
  len = 4;
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &out, data, &len), 0x80106982u);
  EXPECT_EQ(dev_.SendSCSI(cdb, &cdbLen, &in, nullptr, &len), kHostBadArgument);
  const uint32_t longCdb = 17;
  EXPECT_EQ(dev_.SendSCSI(cdb, &longCdb, &in, big, &len), kHostBadArgument);

  // The request itself.
  auto spyOwner = std::make_unique<Spy>();
  // Ownership passes to the backend and from there to the device, so this raw pointer is the only
  // way to look at the spy afterwards. It is good as long as dev is alive.
  Spy* spy = spyOwner.get();
  struct OneDevice final : platform::IDeviceBackend {
    std::unique_ptr<platform::IDevice> d;
    bool EnumerateDiskInterfaces(std::vector<std::string>&) override { return true; }
    // Gives its device away, so only the first open gets one.
    std::unique_ptr<platform::IDevice> OpenDevice(const std::string&) override { return std::move(d); }
  } one;
  one.d = std::move(spyOwner);
  CKXDevUdk dev(config::CurrentSettings(), &one);
  uint32_t slot = 0;
  ASSERT_EQ(dev.Open("1||p", &slot), 0u);  // the serial read goes to the spy
  // The sense data starts at offset 44, directly behind the 44-byte header. A read announces a
  // 65536-byte buffer whatever the caller asked for, whereas the write further down announces
  // exactly its 4 bytes.
  EXPECT_EQ(spy->seen.length, 44);
  EXPECT_EQ(spy->seen.targetId, 1);
  EXPECT_EQ(spy->seen.cdbLength, 16);
  EXPECT_EQ(spy->seen.senseInfoLength, 96);
  EXPECT_EQ(spy->seen.dataIn, 1);
  EXPECT_EQ(spy->seen.dataTransferLength, 65536u);
  EXPECT_EQ(spy->seen.timeOutValue, 600u);
  EXPECT_EQ(spy->seen.senseInfoOffset, 44u);
  len = 4;
  dev.SendSCSI(cdb, &cdbLen, &out, data, &len);
  EXPECT_EQ(spy->seen.dataIn, 0);
  EXPECT_EQ(spy->seen.dataTransferLength, 4u);
  EXPECT_EQ(0, std::memcmp(spy->seen.cdb, cdb, 16));
}

// ---- Protection ----

struct ProtectCase {
  uint32_t family;
  uint32_t dataLen;
  // Two length bytes, the data and at least the 0x80 padding byte, rounded up to 16. With 13 data
  // bytes that is 2 + 13 + 1 = 16; with 14 it is 17, which takes a second block and makes 32. The
  // MAC is not counted, since it travels in the CDB.
  size_t wire;  // bytes on the wire
};

class ProtectTest : public CommandTest, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(ProtectTest, ProtectedWriteOpensOnTheKeySide) {
  const ProtectCase c = GetParam();
  OpenAs(c.family);
  KeySide key;
  // Family 2 makes its command keys with the other digest and from 8 challenge bytes, so both
  // settings have to follow the family or Open cannot match the MAC.
  key.sm3 = c.family == 1;
  key.challengeLen = c.family == 1 ? 16 : 8;
  // Queued answers are used up first, and the handler serves what comes after them. The three
  // replies queued below therefore meet the three reads, while the challenge and the verify come
  // here.
  backend_.device->handler = [&](const test::Exchange& e) {
    if (e.cdb[2] == 0x04) return key.Challenge(e);
    return Answer{};
  };
  // DoVerifyPIN: the token record read, the verify, then the flags write; only the verify is
  // checked here through a file creation with a PIN cached.
  Script().push_back(Answer{0x9000, Bytes(36, 0)});  // label record
  Script().push_back(Answer{0x9000, Bytes{8}});      // admin tries
  Script().push_back(Answer{0x9000, Bytes{8}});      // user tries
  ASSERT_EQ(dev_.VerifyPIN(key.pin.c_str(), true), 0u);
  ASSERT_TRUE(key.Open(Log()[4]));  // [3] challenge, [4] the verify
  // The verify carries no data. The PIN shows itself only through the message key, which is made
  // from the PIN, the serial number and the challenge, so the key can judge it by the MAC.
  EXPECT_TRUE(key.lastPlain.empty());
  EXPECT_EQ(Log()[4].sent.size(), 16u);  // 0 data bytes: one block 00 00 80 ...
  EXPECT_EQ(Log()[3].cdb[3], key.challengeLen);

  Log().clear();
  Bytes data(c.dataLen);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint16_t keyId = 0;
  // The challenge has to be queued, not left to the handler, because the answers to the write and
  // the get-response are queued behind it. Making it through key.Challenge with a made-up exchange
  // also stores it for the Open below.
  Script().push_back(Answer{
      0x9000, key.Challenge(test::Exchange{{0, 0, 0x04, static_cast<uint8_t>(key.challengeLen)}, true, {}}).data});
  Script().push_back(Answer{});                           // the protected write
  Script().push_back(Answer{0x9000, Bytes{0x12, 0x34}});  // get-response: key number
  // The data pointer of an empty vector may be null, so the case with 0 bytes passes a real
  // address along with its length of 0.
  uint8_t none = 0;
  ASSERT_EQ(dev_.ImportSessionKey(1, false, data.empty() ? &none : data.data(), c.dataLen, &keyId), 0u);
  EXPECT_EQ(keyId, 0x1234);
  EXPECT_EQ(Log()[1].sent.size(), c.wire);
  ASSERT_TRUE(key.Open(Log()[1]));
  EXPECT_EQ(key.lastPlain, data);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ProtectTest,
                         ::testing::Values(ProtectCase{1, 0, 16}, ProtectCase{1, 14, 32}, ProtectCase{1, 13, 16},
                                           ProtectCase{1, 30, 48}, ProtectCase{2, 14, 32}, ProtectCase{2, 100, 112}));

TEST_F(CommandTest, ProtectedCommandWithoutPinSendsNothing) {
  // No PIN has been verified on this connection, so there is nothing to make a message key from.
  // The refusal has to come before the challenge is asked for, hence the empty log.
  OpenAs(1);
  EXPECT_EQ(dev_.CreateFile("f", 10, 0xFF, 0xFF), kSwNotLoggedIn);
  EXPECT_EQ(dev_.DeleteContainer(1), kSwNotLoggedIn);
  uint16_t id = 0;
  EXPECT_EQ(dev_.ImportSessionKey(1, true, Bytes(16).data(), 16, &id), kSwNotLoggedIn);  // plain form too
  EXPECT_TRUE(Log().empty());
}

TEST_F(CommandTest, ProtectedReplyIsCheckedAndOpened) {
  for (uint32_t family : {1u, 2u}) {
    SCOPED_TRACE(family);
    // Each family gets a connection of its own, so no PIN or serial number cached for the first
    // can help the second.
    CKXDevUdk dev(config::CurrentSettings(), &backend_);
    backend_.device->script.push_back(Answer{0x9000, Text("KX000000000001")});
    uint32_t slot = 0;
    ASSERT_EQ(dev.Open((std::to_string(family) + "||p").c_str(), &slot), 0u);
    KeySide key;
    key.challengeLen = family == 1 ? 16 : 8;
    // Verify a PIN so that one is cached.
    Script().push_back(Answer{0x9000, Bytes(36, 0)});
    Script().push_back(Answer{0x9000, Bytes{8}});
    Script().push_back(Answer{0x9000, Bytes{8}});
    Script().push_back(Answer{0x9000, Bytes(key.challengeLen, 1)});
    Script().push_back(Answer{});
    ASSERT_EQ(dev.DoVerifyPIN(key.pin.c_str(), true), 0u);
    // Drops whatever the verification left in the queue. A leftover answer would be taken for the
    // challenge of the first run below and shift all that follow.
    Script().clear();

    const Bytes plain = Text("twenty bytes of text");
    Bytes challenge(key.challengeLen, 0x33);
    // Replies are protected with the SM3 key and the zero-extended challenge for both families,
    // unlike the commands, where family 2 uses the other digest. The 20 data bytes make a 32-byte
    // record, so with the 4 MAC bytes the reply is 36 long.
    const Bytes good = test::ProtectReply(key.pin, key.serial, challenge, plain);  // SM3, zero-extended
    // One protected command is three exchanges: the challenge, the command and the fetch of its
    // reply. Each run hands out the same challenge, so the reply made once above stays valid for
    // all of them.
    auto run = [&](const Bytes& reply, uint8_t* out, uint32_t* len) {
      Script().push_back(Answer{0x9000, challenge});
      Script().push_back(Answer{});
      Script().push_back(Answer{0x9000, reply});
      return dev.ECCDecrypt(1, Bytes(96).data(), 96, out, len);
    };
    uint8_t out[64];
    uint32_t len = sizeof out;
    ASSERT_EQ(run(good, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), plain);

    // The buffer is too small for the 20 bytes, and the length comes back as the size needed, so a
    // caller can try again with enough room.
    uint32_t small = 16;
    EXPECT_EQ(run(good, out, &small), kHostReplyTooLong);
    EXPECT_EQ(small, 20u);

    // The offsets are bits: byte 0 in the first cipher block, byte 17 in the second, and byte 35,
    // the last of the MAC. The lowest bit of that byte is flipped, and the 0xEE pattern shows that
    // no opened data is handed out before the MAC matches.
    for (size_t bit : {0ul, 8ul * 17, 8ul * (good.size() - 1)}) {  // data, data, MAC
      Bytes bad = good;
      bad[bit / 8] ^= 1;
      std::memset(out, 0xEE, sizeof out);
      len = sizeof out;
      EXPECT_EQ(run(bad, out, &len), kHostBadReply);
      EXPECT_EQ(out[0], 0xEE);
    }
    len = sizeof out;
    EXPECT_EQ(run(Bytes(good.begin(), good.end() - 1), out, &len), kHostBadReply);  // not 16n + 4
    len = sizeof out;
    // Four bytes fit the form 16n + 4 with n = 0: a MAC without any record. It must be refused, as
    // there is no length field to read.
    EXPECT_EQ(run(Bytes(4), out, &len), kHostBadReply);
    // A length field larger than the record is refused, not copied past.
    Bytes lie = test::ProtectReply(key.pin, key.serial, challenge, Bytes(12, 1));
    {
      Bytes k = test::MessageKey(true, key.pin, key.serial, [&] {
        Bytes c = challenge;
        c.resize(16);
        return c;
      }());
      // The record is encrypted and given a correct MAC under the right key, so the MAC check
      // passes and only the check of the length field can refuse it. At most 14 bytes can follow
      // the two length bytes in a 16-byte record.
      Bytes rec(16, 0);
      rec[0] = 0x00;
      rec[1] = 0x40;  // 64 bytes claimed in a 16-byte record
      Bytes c = test::Sm4(true, "SM4-ECB", k, {}, rec);
      Bytes ch = challenge;
      ch.resize(16);
      Bytes mac = test::Mac4(k, ch, c);
      lie = c;
      lie.insert(lie.end(), mac.begin(), mac.end());
    }
    len = sizeof out;
    EXPECT_EQ(run(lie, out, &len), kHostBadReply);
  }
}

// ---- Internal authentication ----

TEST_F(CommandTest, ReprovisioningIsSixExchangesAndUsesTheProvisioningKey) {
  Script().push_back(Answer{0x9000, Text("KX000000000001")});
  uint32_t slot = 0;
  ASSERT_EQ(dev_.Open("1||p", &slot), 0u);
  Log().clear();
  const Bytes challenge(16, 0x42);
  Script().push_back(Answer{0x9000, Text("KX000000000001")});  // select
  ScriptReprovisioning(challenge);
  ASSERT_EQ(dev_.SelectAndAuthenticate(1), 0u);
  ASSERT_EQ(Log().size(), 7u);
  // CDB byte 2 of each exchange: the selection 01, challenge 04 and authentication 05, which fails
  // with 63C5, then challenge 04 and reset 06, and finally challenge 04 and authentication 05
  // again.
  const uint8_t ins[] = {0x01, 0x04, 0x05, 0x04, 0x06, 0x04, 0x05};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(Log()[i].cdb[2], ins[i]) << i;

  // The new key travels as [00 10 key 80 0...] under the provisioning key, MAC'd from the challenge.
  const Bytes& reset = Log()[4].sent;
  // 2 length bytes, 16 key bytes and the 80 make 19, padded to 32, and the MAC adds 4. Here the
  // MAC follows the ciphertext in the data, whereas protected commands carry it in the CDB.
  ASSERT_EQ(reset.size(), 36u);
  const std::string& p = config::CurrentSettings().provisioningKey;
  Bytes pk(p.begin(), p.end());
  Bytes block = test::Sm4(false, "SM4-ECB", pk, {}, Bytes(reset.begin(), reset.begin() + 32));
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x10);
  EXPECT_EQ(block[18], 0x80);
  EXPECT_EQ(test::Mac4(pk, challenge, Bytes(reset.begin(), reset.begin() + 32)),
            Bytes(reset.begin() + 32, reset.end()));
  // Both authentications answer the challenge under that new key.
  Bytes newKey(block.begin() + 2, block.begin() + 18);
  EXPECT_EQ(test::Sm4(true, "SM4-ECB", newKey, {}, challenge), Log()[6].sent);
  // All challenges are the same 16 bytes, so equal answers mean equal keys: the reset installs the
  // very key that the first authentication had already tried.
  EXPECT_EQ(Log()[2].sent, Log()[6].sent);
}

// Settings come with the device, not from the process: another provisioning key, chain start
// and tables change what re-provisioning sends, and the device given them sends exactly that.
TEST_F(CommandTest, ReprovisioningFollowsTheSettingsTheDeviceWasGiven) {
  // A copy, so the settings the other tests share stay as they are. The values are changed before
  // the device is built from it.
  config::Settings mine = config::CurrentSettings();
  mine.provisioningKey = "0123456789abcdef";
  mine.derivationChainStart = static_cast<uint8_t>(mine.derivationChainStart + 1);
  for (uint8_t& b : mine.derivationTableA) b = static_cast<uint8_t>(b + 7);
  ASSERT_NE(mine.provisioningKey, config::CurrentSettings().provisioningKey);
  CKXDevUdk dev(mine, &backend_);
  Script().push_back(Answer{0x9000, Text("KX000000000001")});
  uint32_t slot = 0;
  ASSERT_EQ(dev.Open("1||p", &slot), 0u);
  Log().clear();
  const Bytes challenge(16, 0x42);
  ScriptReprovisioning(challenge);
  ASSERT_EQ(dev.AutoInternalAuth(), 0u);
  ASSERT_EQ(Log().size(), 6u);

  // No selection comes first here, so the reset is at index 3, not 4 as in the test above.
  const Bytes& reset = Log()[3].sent;
  ASSERT_EQ(reset.size(), 36u);
  const Bytes pk(mine.provisioningKey.begin(), mine.provisioningKey.end());
  EXPECT_EQ(test::Mac4(pk, challenge, Bytes(reset.begin(), reset.begin() + 32)),
            Bytes(reset.begin() + 32, reset.end()));
  const Bytes block = test::Sm4(false, "SM4-ECB", pk, {}, Bytes(reset.begin(), reset.begin() + 32));
  const std::string serial = "KX000000000001";
  uint8_t derived[32];
  // The length is the size wanted on the way in and the size delivered on the way out. It is set
  // to 16 again before the second derivation for the same reason.
  uint32_t len = 16, textLen = static_cast<uint32_t>(serial.size());
  ASSERT_EQ(DeriveKey(mine, reinterpret_cast<const uint8_t*>(serial.data()), &textLen, &mine.derivationChainStart,
                      derived, &len),
            0u);
  EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 18), Bytes(derived, derived + 16));
  // The same serial number under the process settings must give another key. Otherwise the match
  // above would also hold for a device that ignored the settings it was given.
  uint8_t processKey[32];
  len = 16;
  const config::Settings& process = config::CurrentSettings();
  ASSERT_EQ(DeriveKey(process, reinterpret_cast<const uint8_t*>(serial.data()), &textLen, &process.derivationChainStart,
                      processKey, &len),
            0u);
  EXPECT_NE(Bytes(derived, derived + 16), Bytes(processKey, processKey + 16));
}

TEST_F(CommandTest, InternalAuthOnlyReprovisionsOn63Cx) {
  OpenAs(1);
  Script().push_back(Answer{0x9000, Bytes(16, 1)});
  Script().push_back(Answer{});
  EXPECT_EQ(dev_.AutoInternalAuth(), 0u);
  EXPECT_EQ(Log().size(), 2u);
  Log().clear();
  // 6983 is a refusal too, but it must not start a reset: the challenge and the authentication
  // remain the only exchanges, and the status goes back to the caller.
  Script().push_back(Answer{0x9000, Bytes(16, 1)});
  Script().push_back(Answer{0x6983, {}});
  EXPECT_EQ(dev_.AutoInternalAuth(), kSwBlocked);
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(CommandTest, DerivedKeyMatchesAnIndependentComputation) {
  const config::Settings& s = config::CurrentSettings();
  const std::string serial = "KX000000000001";
  // The text that is hashed: each serial character put through S, then 32 chain bytes put through
  // S. For the 14 characters here that makes 46 bytes.
  Bytes m;
  auto S = [&](uint8_t v) { return static_cast<uint8_t>(s.derivationTableA[v] ^ s.derivationTableB[255 - v]); };
  for (char ch : serial) m.push_back(S(static_cast<uint8_t>(ch)));
  uint8_t c = s.derivationTableA[s.derivationChainStart];
  for (int k = 0; k < 32; ++k) {
    // The first chain byte is the table entry at the chain start itself, so the step is skipped
    // for k = 0. From then on each byte is the table entry at the one before, and S is applied
    // only to the copy appended, not to the chain.
    if (k) c = s.derivationTableA[c];
    m.push_back(S(c));
  }
  uint8_t out[32];
  uint32_t len = 16, textLen = static_cast<uint32_t>(serial.size());
  ASSERT_EQ(DeriveKey(s, reinterpret_cast<const uint8_t*>(serial.data()), &textLen, &s.derivationChainStart, out, &len),
            0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Bytes(out, out + 16), test::Digest(EVP_md5(), m));
  // A request for 16 bytes is served by MD5. One byte more no longer fits in it, so SHA-256 is
  // used and all 32 bytes are delivered, with the length raised from 17 to 32. The output buffer
  // must have room for that.
  len = 17;
  ASSERT_EQ(DeriveKey(s, reinterpret_cast<const uint8_t*>(serial.data()), &textLen, &s.derivationChainStart, out, &len),
            0u);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Bytes(out, out + 32), test::Digest(EVP_sha256(), m));
  uint32_t zero = 0;
  EXPECT_EQ(DeriveKey(s, reinterpret_cast<const uint8_t*>("x"), &zero, &s.derivationChainStart, out, &len), 4u);
}

// ---- Commands and their replies ----

TEST_F(CommandTest, GenRandomLongSplitsAt255) {
  OpenAs(1);
  // The count travels in one CDB byte, so one command can ask for 255 bytes at most, and 600 is
  // split into 255 + 255 + 90. The handler answers with exactly the count asked.
  backend_.device->handler = [](const test::Exchange& e) { return Answer{0x9000, Bytes(e.cdb[3], 9)}; };
  std::vector<uint8_t> buf(600);
  const uint32_t n = 600;
  ASSERT_EQ(dev_.GenRandomLong(buf.data(), &n), 0u);
  ASSERT_EQ(Log().size(), 3u);
  EXPECT_EQ(Log()[0].cdb[3], 255);
  EXPECT_EQ(Log()[1].cdb[3], 255);
  EXPECT_EQ(Log()[2].cdb[3], 90);
  // A key that answers with fewer random bytes than asked is refused.
  backend_.device->handler = [](const test::Exchange&) { return Answer{0x9000, Bytes(3, 9)}; };
  EXPECT_EQ(dev_.GenRandom(buf.data(), 16), kHostBadReply);
}

TEST_F(CommandTest, TokenInfoIsAssembledWithPinStateFlags) {
  OpenAs(1);
  // The record is 32 label bytes and 4 flag bytes, low byte first. The PIN state bits stored in it
  // are not believed: they are dropped and worked out again from the two retry counts, so 8
  // administrator tries leave no bit and 3 user tries leave only CountLow.
  Bytes label(36, 0);
  std::memcpy(label.data(), "my label", 8);
  label[32] = 0x00;
  label[33] = 0x00;
  label[34] = 0x77;  // stale CountLow/FinalTry/Locked bits of both PINs and UserPinChanged
  label[35] = 0x00;
  Script().push_back(Answer{0x9000, label});
  Script().push_back(Answer{0x9000, Bytes{8}});  // admin
  Script().push_back(Answer{0x9000, Bytes{3}});  // user
  TokenInfo info{};
  const uint32_t kind0 = 0, kind1 = 1;
  ASSERT_EQ(dev_.GetTokenInfo(info.bytes, &kind0), 0u);
  EXPECT_EQ(Log()[0].cdb, FromHex("fe6f0b00000024000000000000000000"));
  EXPECT_EQ(info.Flags(), kTokenInitialized | kUserPinCountLow);
  EXPECT_EQ(0, std::memcmp(info.bytes, "my label", 8));
  EXPECT_EQ(0, std::memcmp(info.bytes + 32, "Ostrevan                        ", 32));
  // The 14 characters of the serial number are filled up with two spaces to the 16 of the field,
  // with no closing zero.
  EXPECT_EQ(0, std::memcmp(info.bytes + 80, "KX000000000001  ", 16));
  EXPECT_EQ(info.bytes[116], 16);
  EXPECT_EQ(info.bytes[120], 6);
  EXPECT_EQ(dev_.GetTokenInfo(info.bytes, &kind1), kHostUnsupportedKind);

  struct TriesCase {
    // From 8 tries upwards no flag is set, and 2, 3 or 7 set CountLow. One try left sets CountLow
    // and FinalTry together, and none left sets Locked alone, without the other two.
    uint8_t admin, user;
    uint32_t flags;
  } cases[] = {{8, 8, 0},
               {1, 9, kAdminPinCountLow | kAdminPinFinalTry},
               {0, 2, kAdminPinLocked | kUserPinCountLow},
               {7, 0, kAdminPinCountLow | kUserPinLocked}};
  for (auto c : cases) {
    dev_.ForgetDeviceState();  // as after another connection's use: everything is read again
    Script().push_back(Answer{0x9000, Bytes(36, 0)});
    Script().push_back(Answer{0x9000, Bytes{c.admin}});
    Script().push_back(Answer{0x9000, Bytes{c.user}});
    ASSERT_EQ(dev_.GetTokenInfo(info.bytes, &kind0), 0u);
    EXPECT_EQ(info.Flags(), kTokenInitialized | c.flags) << int(c.admin) << "/" << int(c.user);
  }
  dev_.ForgetDeviceState();
  Script().push_back(Answer{0x9000, Bytes(35, 0)});  // a short record is refused
  EXPECT_EQ(dev_.GetTokenInfo(info.bytes, &kind0), kHostBadReply);
}

// Verifies the user PIN once against a key that accepts everything, so a PIN is cached.
void CachePin(CommandTest* t, std::deque<Answer>& script, CKXDevUdk& dev) {
  (void)t;
  // The answers follow the order of the exchanges: label record, administrator tries, user tries,
  // a challenge and the verify. The 16-byte challenge suits a connection of family 1 only.
  script.push_back(Answer{0x9000, Bytes(36, 0)});
  script.push_back(Answer{0x9000, Bytes{8}});
  script.push_back(Answer{0x9000, Bytes{8}});
  script.push_back(Answer{0x9000, Bytes(16, 1)});
  script.push_back(Answer{});
  // A failed assertion leaves only this helper. The calling test is marked as failed but goes on,
  // without a cached PIN.
  ASSERT_EQ(dev.VerifyPIN("12345678", true), 0u);
  script.clear();
}

TEST_F(CommandTest, WrongPinWritesFinalTryThenClearsTheCache) {
  OpenAs(1);
  CachePin(this, Script(), dev_);
  Log().clear();
  // Keeps the default PIN 12345678, the one cached before, not the wrong one tried here. The write
  // opens below only if it was protected under the earlier PIN, so the cache may be cleared only
  // after the write.
  KeySide key;
  // Serves the exchanges by CDB byte 2, whatever their order: 0B reads the label record, 09 a
  // retry count, 04 asks for a challenge and 07 verifies. 63C1 means one try is left, which is
  // what sets FinalTry.
  backend_.device->handler = [&](const test::Exchange& e) {
    switch (e.cdb[2]) {
      case 0x0B:
        return Answer{0x9000, Bytes(36, 0)};
      case 0x09:
        return Answer{0x9000, Bytes{8}};
      case 0x04:
        return key.Challenge(e);
      case 0x07:
        return Answer{0x63C1, {}};
      default:
        return Answer{};
    }
  };
  EXPECT_EQ(dev_.VerifyPIN("87654321", true), 0x801063C1u);
  EXPECT_FALSE(dev_.HasCachedPin());
  // The label record was written, protected under the PIN cached before, with FinalTry set.
  const test::Exchange* write = nullptr;
  // Keeps the last label write if there are several. The pointer goes into the log, so no further
  // command may be sent while it is in use.
  for (auto& e : Log())
    if (e.cdb[2] == 0x0C) write = &e;
  ASSERT_NE(write, nullptr);
  ASSERT_TRUE(key.Open(*write));
  ASSERT_EQ(key.lastPlain.size(), 36u);
  // The flags are stored low byte first. The top byte is widened to unsigned before the shift,
  // because as a promoted int its highest bit would be shifted into the sign.
  const uint32_t flags = key.lastPlain[32] | key.lastPlain[33] << 8 | key.lastPlain[34] << 16 |
                         static_cast<uint32_t>(key.lastPlain[35]) << 24;
  EXPECT_TRUE(flags & kUserPinFinalTry);
}

TEST_F(CommandTest, BlockedPinReportsNoTriesAndSetsLocked) {
  OpenAs(1);
  backend_.device->handler = [](const test::Exchange& e) {
    switch (e.cdb[2]) {
      case 0x0B:
        return Answer{0x9000, Bytes(36, 0)};
      case 0x09:
        return Answer{0x9000, Bytes{0}};
      case 0x04:
        return Answer{0x9000, Bytes(16, 2)};
      case 0x07:
        return Answer{0x6983, {}};
      default:
        return Answer{};
    }
  };
  // The key answers the verify with 6983, and the caller is told that no tries are left. An
  // internal authentication that gets the same status reports kSwBlocked instead.
  EXPECT_EQ(dev_.VerifyPIN("12345678", true), kSwWrongPinNoTries);
  EXPECT_FALSE(dev_.HasCachedPin());
  EXPECT_EQ(dev_.VerifyPIN("12345678", false), kSwWrongPinNoTries);  // administrator PIN too
}

TEST_F(CommandTest, ReplyFormsAndLimits) {
  OpenAs(1);
  // Enumerating files on a key without any: 6A93 is an empty list.
  Script().push_back(Answer{0x6A93, {}});
  uint32_t cap = 100;
  uint8_t list[100];
  EXPECT_EQ(dev_.EnumFiles(list, &cap), 0u);
  EXPECT_EQ(cap, 0u);
  // The length is given explicitly because the text contains zeros: the names a and bb, each with
  // its zero, and the closing zero make 6 bytes. With room for 5, the call fails and reports the 6
  // needed.
  Script().push_back(Answer{0x9000, Text(std::string("a\0bb\0\0", 6))});
  cap = 5;
  EXPECT_EQ(dev_.EnumFiles(list, &cap), kHostReplyTooLong);
  EXPECT_EQ(cap, 6u);

  // Session-key export: the first two reply bytes are the key number.
  Script().push_back(Answer{});
  Script().push_back(Answer{0x9000, Bytes{0x00, 0x07, 0xAB}});
  uint8_t blob[512];
  uint32_t blobLen = sizeof blob;
  uint16_t keyId = 0;
  // The first argument, 0x41, ends up in CDB byte 4 and the second in byte 3. The reply is fetched
  // by a second command, FE 6F 03; its first two bytes are the key number, so of the three only AB
  // remains for the blob.
  EXPECT_EQ(dev_.ExportSessionKey(0x41, 1, Bytes(68).data(), 68, blob, &blobLen, &keyId), 0u);
  EXPECT_EQ(keyId, 7);
  EXPECT_EQ(blobLen, 1u);
  EXPECT_EQ(blob[0], 0xAB);
  EXPECT_EQ(Log().back().cdb, FromHex("fe6f0300000000000000000000000000"));
  EXPECT_EQ(Log()[Log().size() - 2].cdb, FromHex("fe6f2001410000000000000000000000"));

  // Streaming 4097 bytes without output: 2048, 2048, 1; only the last piece is marked.
  Log().clear();
  // One byte more than two full pieces, so the last piece holds a single byte. With no output
  // buffer, no get-response follows the pieces, which is why three exchanges are all there are.
  Bytes big(4097, 3);
  EXPECT_EQ(dev_.StreamData(5, big.data(), 4097, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(Log().size(), 3u);
  EXPECT_EQ(Log()[0].sent.size(), 2048u);
  EXPECT_EQ(Log()[2].sent.size(), 1u);
  EXPECT_EQ(Log()[0].cdb[3], 0);
  EXPECT_EQ(Log()[1].cdb[3], 0);
  EXPECT_EQ(Log()[2].cdb[3], 1);
  EXPECT_EQ(Log()[2].cdb[4], 5);

  // Replies too short for their form.
  Script().push_back(Answer{0x9000, Bytes(264, 0)});
  uint8_t rec[kContainerRecordSize];
  EXPECT_EQ(dev_.ReadContainerTable(rec), kHostBadReply);
  Script().push_back(Answer{});
  Script().push_back(Answer{0x9000, Bytes(11, 0)});
  uint32_t a, b, c;
  EXPECT_EQ(dev_.GetFileInfo("f", &a, &b, &c), kHostBadReply);
  Script().push_back(Answer{0x9000, {}});
  EXPECT_EQ(dev_.GetPinRetryCount(true, &a), kHostBadReply);

  // Limits refused before anything is sent.
  Log().clear();
  // The lengths themselves are refused, so no challenge or command goes out and the log stays
  // empty. The temporary buffers passed here live until the end of their statement, which is long
  // enough for the call.
  EXPECT_EQ(dev_.CreateFile(std::string(33, 'f').c_str(), 1, 0, 0), kHostBadArgument);
  EXPECT_EQ(dev_.CreateFile("f", 0, 0, 0), kHostBadArgument);
  EXPECT_EQ(dev_.WriteFile("f", 0, Bytes(65503).data(), 65503), kHostBadArgument);
  EXPECT_EQ(dev_.Sign(0, 0, Bytes(2049).data(), 2049, blob, &blobLen), kHostBadArgument);
  EXPECT_EQ(dev_.Sign(0, 0, nullptr, 0, blob, &blobLen), kHostBadArgument);
  EXPECT_EQ(dev_.ImportCertificate(0, Bytes(8193).data(), 8193), kHostBadArgument);
  EXPECT_EQ(dev_.ExportSessionKey(0, 0, Bytes(513).data(), 513, blob, &blobLen, &keyId), kHostBadArgument);
  EXPECT_EQ(dev_.PrepareSm2Digest(Bytes(132).data(), Bytes(1983).data(), 1983, blob, &blobLen), kHostBadArgument);
  EXPECT_EQ(dev_.GenRandom(blob, 256), kHostBadArgument);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(dev_.LockDev(), kHostBadArgument);
}

TEST_F(CommandTest, FileOffsetsBetweenStepsReadAndWriteTheRightBytes) {
  OpenAs(1);
  Bytes file(1024);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  // A read takes two exchanges: 2A names the range and 03 collects the bytes. These two carry the
  // range from one to the other.
  uint32_t pendingSize = 0, pendingOffset = 0;
  backend_.device->handler = [&](const test::Exchange& e) {
    // The offset reaches the key in steps of 256 bytes, since only its high byte is sent, while
    // the size is a 16-bit number. Reading 10 bytes at 300 therefore has to start at 256, take at
    // least 44 + 10 = 54 bytes and drop the first 44.
    const uint32_t offset = static_cast<uint32_t>(e.cdb[3]) << 8, size = e.cdb[5] << 8 | e.cdb[6];
    if (e.cdb[2] == 0x2A) {
      EXPECT_EQ(e.cdb[4], 0);
      pendingOffset = offset;
      pendingSize = size;
      return Answer{};
    }
    if (e.cdb[2] == 0x03)
      return Answer{0x9000, Bytes(file.begin() + pendingOffset, file.begin() + pendingOffset + pendingSize)};
    if (e.cdb[2] == 0x2B) {
      // The data of a write is preceded by the file name and its two-byte length, which have to be
      // skipped to find the bytes that belong in the file.
      const size_t nameLen = e.sent[0] << 8 | e.sent[1];
      std::copy(e.sent.begin() + 2 + static_cast<long>(nameLen), e.sent.end(), file.begin() + offset);
      return Answer{};
    }
    return Answer{};
  };
  uint8_t out[64];
  uint32_t len = sizeof out;
  ASSERT_EQ(dev_.ReadFile("f", 300, 10, out, &len), 0u);
  ASSERT_EQ(len, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(300 + i));
  const Bytes patch(5, 0xEE);
  // A write can only start at 256, so bytes 256 and 257 must be read first and sent back in front
  // of the patch. Bytes 257 and 263, the neighbours of the five patched ones, show that nothing
  // else changed.
  ASSERT_EQ(dev_.WriteFile("f", 258, patch.data(), 5), 0u);
  EXPECT_EQ(file[257], static_cast<uint8_t>(257));
  EXPECT_EQ(file[258], 0xEE);
  EXPECT_EQ(file[262], 0xEE);
  EXPECT_EQ(file[263], static_cast<uint8_t>(263));
  // Offset 0x10000 would need a high byte of 256, which does not fit in its CDB byte. Sent anyway,
  // it would wrap round to the start of the file.
  EXPECT_EQ(dev_.ReadFile("f", 0x10000, 1, out, &len), kHostBadArgument);
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// ---- Every plain reply against its form ----

// A tagged SM2 key as the key sends it: 58 20 X 59 20 Y (or Y first).
Bytes TaggedKey(bool yFirst = false) {
  // Two tag bytes and 32 coordinate bytes, twice, make 68, so the second tag is at 34. The filler
  // is the same for X and Y, as the tests look only at the form.
  Bytes k(68, 0x11);
  k[0] = yFirst ? 0x59 : 0x58;
  k[1] = 0x20;
  k[34] = yFirst ? 0x58 : 0x59;
  k[35] = 0x20;
  return k;
}

// 6E len modulus 65 04 exponent for k modulus bytes.
Bytes TaggedRsaKey(size_t k, uint8_t lengthByte) {
  // Tag and length byte, k modulus bytes, 65 04 and a 4-byte exponent: k + 8 in all. The length
  // byte is the low byte of k, 0x80 for 128 and 0x00 for 256, and is passed in so that a test can
  // make it disagree with k.
  Bytes r(k + 8, 0x22);
  r[0] = 0x6E;
  r[1] = lengthByte;
  r[k + 2] = 0x65;
  r[k + 3] = 0x04;
  return r;
}

// Takes its bytes by value, so the key passed in stays whole and one good key can serve several
// broken cases.
Bytes With(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

Bytes Shorter(Bytes b) {
  b.pop_back();
  return b;
}

struct FormCase {
  const char* what;
  std::vector<Answer> answers;  // what the key sends, exchange by exchange
  uint32_t expected;
};

// Each case runs one command against the scripted answers and expects its result.
class ReplyFormTest : public CommandTest {
 protected:
  // Replaces the script for each case and requires the command to use it up: one that gives up
  // before fetching its reply would otherwise pass with the expected error for the wrong reason.
  // Clearing afterwards keeps a failure from spreading into the next case.
  void Run(const std::vector<FormCase>& cases, const std::function<uint32_t()>& call) {
    for (const FormCase& c : cases) {
      Script().assign(c.answers.begin(), c.answers.end());
      EXPECT_EQ(call(), c.expected) << c.what;
      EXPECT_TRUE(Script().empty()) << c.what;
      Script().clear();
    }
  }
  static Answer Ok(Bytes data = {}) { return Answer{0x9000, std::move(data)}; }
  uint8_t out_[4096] = {};
  // Both the capacity and the result length of a command, so the calls below set it again for each
  // case; a short reply would otherwise shrink the buffer offered to the next.
  uint32_t len_ = 0;
};

TEST_F(ReplyFormTest, SerialNumberReplies) {
  OpenAs(1);
  // Room for 31 characters and the closing zero. A 32-character serial number is refused, not cut,
  // since a shortened one would be a different serial number.
  char serial[32];
  const std::vector<FormCase> cases = {
      {"14 characters", {Ok(Text("KX000000000002"))}, 0},
      {"zero padding after it", {Ok(Text(std::string("KX000000000002\0\0\0", 17)))}, 0},
      {"31 characters", {Ok(Text(std::string(31, 'S')))}, 0},
      {"empty", {Ok()}, kHostBadReply},
      {"a zero first", {Ok(Text(std::string("\0KX00", 5)))}, kHostBadReply},
      {"32 characters would be cut", {Ok(Text(std::string(32, 'S')))}, kHostBadReply},
      {"bytes after the zero", {Ok(Text(std::string("KX01\0junk", 9)))}, kHostBadReply},
  };
  Run(cases, [&] { return dev_.FetchSerialNumber(serial, sizeof serial); });
  // A selection's reply in the same forms, on a connection that knows the serial it names.
  for (const FormCase& c : cases) {
    const Bytes& text = c.answers[0].data;
    // For a good reply the connection is opened under the same serial number, cut at its first
    // zero, so that the selection agrees with it. The broken ones start from an ordinary serial
    // number and must fail by their form.
    OpenAs(1, c.expected == 0 ? std::string(text.begin(), std::find(text.begin(), text.end(), 0)) : "KX000000000001");
    Run({c}, [&] { return dev_.SelectApplication(1); });
  }
  // A refused selection leaves the selection unknown and the serial number as it was; one that
  // names another key's serial number is refused (it would become the serial that protects
  // commands and that the authentication key is derived from).
  OpenAs(1);
  // Besides an empty reply and another number, the known serial number with its last character
  // missing and with one added: a comparison that stops at the shorter of the two would accept
  // both.
  for (const Bytes& refused : {Bytes{}, Text("KX000000000003"), Text("KX00000000000"), Text("KX0000000000011")}) {
    // Each round first selects successfully, so that the -1 after the refusal is a real change and
    // not left from the round before.
    Script().push_back(Ok(Text("KX000000000001")));
    ASSERT_EQ(dev_.SelectApplication(1), 0u);
    EXPECT_EQ(dev_.SelectedApplication(), 1);
    Script().push_back(Ok(refused));
    EXPECT_EQ(dev_.SelectApplication(1), kHostBadReply);
    EXPECT_EQ(dev_.SelectedApplication(), -1);
    EXPECT_STREQ(dev_.Serial(), "KX000000000001");
  }
}

TEST_F(ReplyFormTest, FixedLengthReplies) {
  OpenAs(1);
  uint32_t a = 0, b = 0, c = 0;
  Run({{"8 bytes", {Ok(Bytes(8, 1))}, 0},
       {"7", {Ok(Bytes(7, 1))}, kHostBadReply},
       {"9", {Ok(Bytes(9, 1))}, kHostBadReply}},
      [&] { return dev_.FetchDevWords(&a, &b); });
  Run({{"4 bytes", {Ok(FromHex("000fa000"))}, 0},
       {"3", {Ok(Bytes(3, 1))}, kHostBadReply},
       {"5", {Ok(Bytes(5, 1))}, kHostBadReply}},
      [&] { return dev_.GetFreeSpace(&a); });
  // The four bytes are one number, high byte first. The cases above check only the length, so the
  // value is read once here.
  Script().push_back(Ok(FromHex("000fa000")));
  ASSERT_EQ(dev_.GetFreeSpace(&a), 0u);
  EXPECT_EQ(a, 0x000FA000u);
  Run({{"12 bytes", {Ok(), Ok(Bytes(12, 1))}, 0},
       {"11", {Ok(), Ok(Bytes(11, 1))}, kHostBadReply},
       {"13", {Ok(), Ok(Bytes(13, 1))}, kHostBadReply}},
      [&] { return dev_.GetFileInfo("f", &a, &b, &c); });
  const uint8_t blob[132] = {};
  Run({{"32 bytes", {Ok(), Ok(Bytes(32, 1))}, 0},
       {"31", {Ok(), Ok(Bytes(31, 1))}, kHostBadReply},
       {"33", {Ok(), Ok(Bytes(33, 1))}, kHostBadReply},
       {"empty", {Ok(), Ok()}, kHostBadReply}},
      [&] {
        // Set before each call, because a successful call replaces it with the length of the
        // digest.
        len_ = 260;
        return dev_.PrepareSm2Digest(blob, reinterpret_cast<const uint8_t*>("1234567812345678"), 16, out_, &len_);
      });
}

TEST_F(ReplyFormTest, RetryCountsAndTheirMaximum) {
  OpenAs(1);
  uint32_t tries = 99, max = 99;
  // One byte is the tries left; an optional second one is the maximum. Each is at most 15, and the
  // maximum may not be below the tries left. 0 and 0 would meet both rules, yet it is refused: a
  // caller reads a maximum of 0 as not told.
  Run({{"tries alone", {Ok(Bytes{3})}, 0},
       {"tries and maximum", {Ok(Bytes{3, 6})}, 0},
       {"all left", {Ok(Bytes{15, 15})}, 0},
       {"empty", {Ok()}, kHostBadReply},
       {"three bytes", {Ok(Bytes{3, 6, 0})}, kHostBadReply},
       {"more than the counter holds", {Ok(Bytes{16})}, kHostBadReply},
       {"maximum above the counter", {Ok(Bytes{3, 16})}, kHostBadReply},
       {"maximum below what is left", {Ok(Bytes{5, 4})}, kHostBadReply},
       {"maximum 0", {Ok(Bytes{0, 0})}, kHostBadReply}},
      [&] { return dev_.GetPinRetryCount(true, &tries, &max); });
  Script().push_back(Ok(Bytes{3}));
  ASSERT_EQ(dev_.GetPinRetryCount(true, &tries, &max), 0u);
  EXPECT_EQ(tries, 3u);
  EXPECT_EQ(max, 0u);  // not told
  Script().push_back(Ok(Bytes{2, 6}));
  ASSERT_EQ(dev_.GetPinRetryCount(false, &tries, &max), 0u);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(max, 6u);
}

TEST_F(ReplyFormTest, FileListsEndAtTheirClosingZero) {
  OpenAs(1);
  uint8_t list[128];
  const std::vector<FormCase> cases = {
      {"two names", {Ok(Text(std::string("a\0bb\0\0", 6)))}, 0},
      {"bytes after the closing zero", {Ok(Text(std::string("a\0bb\0\0garbage\0\0", 15)))}, 0},
      {"no names", {Ok(Text(std::string("\0\0", 2)))}, 0},
      {"nothing", {Ok()}, 0},
      {"no closing zero", {Ok(Text(std::string("a\0bb\0", 5)))}, kHostBadReply},
      {"a name without its zero", {Ok(Text("abc"))}, kHostBadReply},
      {"a 33-byte name", {Ok(Text(std::string(33, 'n') + std::string("\0\0", 2)))}, kHostBadReply},
  };
  Run(cases, [&] {
    uint32_t cap = sizeof list;
    return dev_.EnumFiles(list, &cap);
  });
  // What follows the list is neither counted nor copied.
  std::memset(list, 'x', sizeof list);
  // The pattern in the buffer shows where copying stops: the list ends after 6 bytes, and the
  // seventh must still be x. The same reply without a buffer then gives just the size, as success.
  Script().push_back(Ok(Text(std::string("a\0bb\0\0garbage\0\0", 15))));
  uint32_t cap = sizeof list;
  ASSERT_EQ(dev_.EnumFiles(list, &cap), 0u);
  EXPECT_EQ(cap, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), 7), std::string("a\0bb\0\0x", 7));
  Script().push_back(Ok(Text(std::string("a\0bb\0\0garbage\0\0", 15))));
  cap = 0;
  ASSERT_EQ(dev_.EnumFiles(nullptr, &cap), 0u);
  EXPECT_EQ(cap, 6u);
  Script().push_back(Ok(Text(std::string("\0\0", 2))));
  ASSERT_EQ(dev_.EnumFiles(list, &cap), 0u);
  EXPECT_EQ(cap, 0u);  // an empty list has no length, like a key without files
  // 32 name bytes, the zero of the name and the closing zero make 34. One more name byte is the
  // refused case in the table above.
  Script().push_back(Ok(Text(std::string(32, 'n') + std::string("\0\0", 2))));
  cap = sizeof list;
  EXPECT_EQ(dev_.EnumFiles(list, &cap), 0u);  // a 32-byte name is the longest there is
  EXPECT_EQ(cap, 34u);
}

TEST_F(ReplyFormTest, SignaturesHaveTheLengthOfASignature) {
  OpenAs(1);
  const Bytes digest(33, 0x81);
  const std::vector<FormCase> sm2 = {
      {"r and s", {Ok(), Ok(Bytes(64, 1))}, 0},
      {"a container record in place of a signature", {Ok(), Ok(Bytes(265, 1))}, kHostBadReply},
      {"65 bytes", {Ok(), Ok(Bytes(65, 1))}, kHostBadReply},
      {"63 bytes", {Ok(), Ok(Bytes(63, 1))}, kHostBadReply},
      {"empty", {Ok(), Ok()}, kHostBadReply},
  };
  Run(sm2, [&] {
    // Offers far more room than a signature needs, so the 265-byte reply is refused for its length
    // alone and not because the buffer is too small.
    len_ = sizeof out_;
    return dev_.Sign(0, 0, digest.data(), 33, out_, &len_);
  });
  // Here the signature must be as long as the block given, 128 bytes, whereas the SM2 form above
  // always takes 64, for r and s, whatever the digest length.
  const Bytes block(128, 0x01);
  Run({{"as long as the block", {Ok(), Ok(Bytes(128, 1))}, 0},
       {"127", {Ok(), Ok(Bytes(127, 1))}, kHostBadReply},
       {"129", {Ok(), Ok(Bytes(129, 1))}, kHostBadReply},
       {"265", {Ok(), Ok(Bytes(265, 1))}, kHostBadReply}},
      [&] {
        len_ = sizeof out_;
        return dev_.Sign(0, 1, block.data(), 128, out_, &len_);
      });
}

TEST_F(ReplyFormTest, PublicKeysCertificatesAndAgreementKeys) {
  OpenAs(1);
  auto exportKey = [&] {
    len_ = sizeof out_;
    return dev_.ExportPublicKey(0, out_, &len_);
  };
  Bytes longEcc = TaggedKey();
  longEcc.push_back(0);
  // 256 modulus bytes under the length byte for 128: 264 bytes where 136 are announced. The length
  // byte and the true length must agree.
  Bytes rsa2048As1024 = TaggedRsaKey(256, 0x80);
  // The first byte decides which form is checked. 58 or 59 must be a whole SM2 key and 6E a whole
  // RSA key, while any other first byte is passed on as it came. An empty reply is no broken form
  // but a key that is not there.
  Run({{"SM2, X first", {Ok(TaggedKey())}, 0},
       {"SM2, Y first", {Ok(TaggedKey(true))}, 0},
       {"RSA-1024", {Ok(TaggedRsaKey(128, 0x80))}, 0},
       {"RSA-2048", {Ok(TaggedRsaKey(256, 0x00))}, 0},
       {"another form: the caller judges it", {Ok(Bytes{0x30, 0x03, 0x01})}, 0},
       {"empty: no key", {Ok()}, kSwNotFound},
       {"SM2 one byte short", {Ok(Shorter(TaggedKey()))}, kHostBadReply},
       {"SM2 one byte long", {Ok(longEcc)}, kHostBadReply},
       {"SM2 with a wrong Y tag", {Ok(With(TaggedKey(), 34, 0x58))}, kHostBadReply},
       {"SM2 with a wrong length byte", {Ok(With(TaggedKey(), 1, 0x40))}, kHostBadReply},
       {"RSA of another length than its length byte", {Ok(rsa2048As1024)}, kHostBadReply},
       {"RSA with an unknown length byte", {Ok(With(TaggedRsaKey(128, 0x80), 1, 0x40))}, kHostBadReply},
       {"RSA with a wrong exponent tag", {Ok(With(TaggedRsaKey(128, 0x80), 130, 0x66))}, kHostBadReply},
       {"RSA cut short", {Ok(Shorter(TaggedRsaKey(128, 0x80)))}, kHostBadReply}},
      exportKey);

  Run({{"a certificate", {Ok(Bytes(700, 0x30))}, 0}, {"empty: no certificate", {Ok()}, kSwNotFound}}, [&] {
    len_ = sizeof out_;
    return dev_.ExportCertificate(0, out_, &len_);
  });

  const uint8_t id[4] = {1, 2, 3, 4};
  const Bytes key = TaggedKey();
  // A temporary key has only one allowed form, so a first byte of 04 is refused here, whereas an
  // export hands unknown forms on to its caller.
  Run({{"the temporary key", {Ok(TaggedKey())}, 0},
       {"67 bytes", {Ok(Shorter(TaggedKey()))}, kHostBadReply},
       {"an untagged key", {Ok(With(TaggedKey(), 0, 0x04))}, kHostBadReply}},
      [&] {
        len_ = sizeof out_;
        return dev_.GenAgreementData(out_, &len_);
      });
  uint16_t keyId = 0;
  Run({{"a key number", {Ok(), Ok(Bytes{0, 9})}, 0},
       {"one byte", {Ok(), Ok(Bytes{9})}, kHostBadReply},
       {"a key number and more", {Ok(), Ok(Bytes{0, 9, 9})}, kHostBadReply}},
      [&] { return dev_.GenKeyWithAgreement(1, id, 4, id, 4, key.data(), key.data(), &keyId); });
  // The key number comes first, then the 68 bytes of the tagged key, 70 in all. Index 2, changed
  // in the last case below, is therefore the first tag.
  Bytes numbered{0, 9};
  numbered.insert(numbered.end(), key.begin(), key.end());
  Bytes numberedLong = numbered;
  numberedLong.push_back(0);
  uint8_t temp[kTaggedEccKeySize];
  Run({{"a key number and the temporary key", {Ok(), Ok(numbered)}, 0},
       {"a byte more", {Ok(), Ok(numberedLong)}, kHostBadReply},
       {"a byte less", {Ok(), Ok(Shorter(numbered))}, kHostBadReply},
       {"an untagged temporary key", {Ok(), Ok(With(numbered, 2, 0x04))}, kHostBadReply}},
      [&] { return dev_.GenAgreementDataAndKey(1, id, 4, id, 4, key.data(), key.data(), temp, &keyId); });
}

TEST_F(ReplyFormTest, AFileReadNeverTakesMoreThanAsked) {
  OpenAs(1);
  Run({{"the size asked", {Ok(), Ok(Bytes(10, 1))}, 0},
       {"less, at the end of the file", {Ok(), Ok(Bytes(4, 1))}, 0},
       {"more than asked", {Ok(), Ok(Bytes(11, 1))}, kHostReplyTooLong}},
      [&] {
        // The 11-byte reply would fit in these 4096 bytes, so only a check against the 10 bytes
        // asked for can refuse it. Fewer bytes are accepted, since a read may reach the end of the
        // file.
        len_ = sizeof out_;  // a buffer larger than the read
        return dev_.ReadFile("f", 0, 10, out_, &len_);
      });
}

}  // namespace
}  // namespace korvex
