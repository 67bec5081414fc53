// Bulk-Only Transport: against the kernel bench's device model with a small key firmware (the
// well-behaved device), against a scripted device that goes wrong at each stage, and beside the
// SG_IO path, which must fill the request the same way for the same device answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kernel/emulator/usb_key_device.h"
#include "platform/linux/disk_linux.h"
#include "platform/usb_bot.h"

using namespace korvex::platform;
namespace emu = korvex::usbemu;

namespace {

// Bit 7 of an endpoint address gives the direction, so 0x81 is read from and 0x02 written to.
// BotTransport gets both and hands them back through ClearHalt, where ScriptedPipes tells them
// apart.
constexpr uint8_t kIn = 0x81, kOut = 0x02;

// Fixed-format sense carrying the key's status word in bytes 12-13.
std::vector<uint8_t> KeySense(uint8_t sw1, uint8_t sw2) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = 0x05;
  // The additional length counts the bytes after byte 7: 8 + 10 = 18, the whole buffer. Change it
  // together with the size above.
  s[7] = 10;
  s[12] = sw1;
  s[13] = sw2;
  return s;
}

// A key firmware small enough to read: cdb[1] says what the vendor command does.
struct FakeKey {
  static constexpr uint8_t kStore = 1, kReply = 2, kRefuse = 3;
  static constexpr char kReplyText[] = "short reply";
  std::vector<uint8_t> received;

  // length goes in as the size of the data stage and comes out as the bytes used; a command that
  // leaves it alone keeps the full size. False means the command is not one this key knows.
  bool Run(const uint8_t cdb[16], bool dataIn, uint8_t* data, uint32_t& length, uint8_t sense[18],
           uint32_t& senseLength) {
    switch (cdb[1]) {
      case kStore:
        if (dataIn) return false;
        received.assign(data, data + length);
        return true;
      case kReply:
        // The text has 11 characters and the terminator is left out, so a request for 65536 bytes
        // comes back with length 11. The smaller of the two is taken, so a short buffer is never
        // overrun.
        length = std::min<uint32_t>(length, sizeof kReplyText - 1);
        std::memcpy(data, kReplyText, length);
        return true;
      // A refusal still returns true: the command was understood, and its failure travels in the
      // sense bytes and senseLength instead.
      case kRefuse: {
        const auto s = KeySense(0x6A, 0x82);
        std::memcpy(sense, s.data(), s.size());
        senseLength = 18;
        return true;
      }
      default:
        return false;
    }
  }
};

emu::DeviceIdentity Identity() {
  emu::DeviceIdentity id;
  id.idVendor = 0x1234;
  id.idProduct = 0x5678;
  id.serial = "BOT0001";
  id.scsiVendor = "TESTVEND";
  id.scsiProduct = "BOT MODEL";
  id.scsiRevision = "1.00";
  return id;
}

// The device model behind the pipe interface, as a USB library reaches a real device.
class EmulatedPipes final : public IUsbBulkPipes {
 public:
  explicit EmulatedPipes(emu::UsbKeyDevice& device) : device_(device) {}

  // The model takes a write whole or not at all, so a failed transfer counts 0 bytes. Partly
  // accepted writes can only be played by ScriptedPipes.
  UsbResult BulkOut(const uint8_t* data, uint32_t length, uint32_t& transferred, unsigned) override {
    const int r = device_.BulkOut(data, length);
    transferred = r == emu::kOk ? length : 0;
    return Map(r);
  }
  UsbResult BulkIn(uint8_t* data, uint32_t length, uint32_t& transferred, unsigned) override {
    transferred = 0;
    // Counts down once per bulk-in: starting from 1, the first transfer passes and the second
    // times out. The decrement then leaves -1, so the timeout happens once and later transfers
    // reach the device. The device is not asked on a timeout, so whatever it had to send stays
    // with it.
    if (bulkInsBeforeTimeout >= 0 && bulkInsBeforeTimeout-- == 0) return UsbResult::kTimeout;
    std::vector<uint8_t> got;
    const int r = device_.BulkIn(length, false, got);
    transferred = static_cast<uint32_t>(std::min<size_t>(got.size(), length));
    if (transferred != 0) std::memcpy(data, got.data(), transferred);
    return Map(r);
  }
  UsbResult ClearHalt(uint8_t endpoint) override {
    ++clears;
    // The standard CLEAR_FEATURE request for an endpoint, with feature 0 (ENDPOINT_HALT) and the
    // endpoint address in the low byte of wIndex.
    const uint8_t setup[8] = {0x02, 0x01, 0x00, 0x00, endpoint, 0x00, 0x00, 0x00};
    std::vector<uint8_t> in;
    return Map(device_.Control(setup, nullptr, 0, in));
  }
  UsbResult MassStorageReset() override {
    ++resets;
    // The Bulk-Only class request 0xFF, sent to interface 0. It resets the command state but does
    // not clear halts, which is why ClearHalt on both endpoints has to follow it.
    const uint8_t setup[8] = {0x21, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::vector<uint8_t> in;
    return Map(device_.Control(setup, nullptr, 0, in));
  }

  int clears = 0, resets = 0;
  int bulkInsBeforeTimeout = -1;  // the bulk-in transfer (0 = next) that times out, -1: none

 private:
  static UsbResult Map(int r) {
    // Anything but success or a stall becomes kError, so over the device model a timeout comes
    // only from the countdown in BulkIn, and kGone does not occur.
    return r == emu::kOk ? UsbResult::kOk : r == emu::kStall ? UsbResult::kStall : UsbResult::kError;
  }
  emu::UsbKeyDevice& device_;
};

// A request as the command layer builds one.
PassThroughRequest VendorRequest(uint8_t what, bool dataIn, uint8_t* buffer, uint32_t length) {
  PassThroughRequest r;
  r.length = 44;
  r.targetId = 1;
  r.cdbLength = 16;
  // Going in, this is the room for sense data; after Exchange it holds the bytes filled in, 0 for
  // a command that succeeded. dataTransferLength changes meaning the same way, so a request has to
  // be built anew before it is sent again.
  r.senseInfoLength = 96;
  r.dataIn = dataIn ? 1 : 0;
  r.dataTransferLength = length;
  // In seconds; the transport turns it into 600000 ms for each transfer.
  r.timeOutValue = 600;
  r.dataBuffer = buffer;
  r.senseInfoOffset = 44;
  r.cdb[0] = 0xFE;
  r.cdb[1] = what;
  return r;
}

// Always a data-in request. The whole cdb is zeroed first so that no vendor opcode or selector is
// left behind a shorter command. The given cdb must fit r.cdb, since the copy takes its size from
// the vector.
PassThroughRequest ScsiRequest(std::vector<uint8_t> cdb, uint8_t* buffer, uint32_t length) {
  PassThroughRequest r = VendorRequest(0, true, buffer, length);
  std::memset(r.cdb, 0, sizeof r.cdb);
  std::memcpy(r.cdb, cdb.data(), cdb.size());
  r.cdbLength = static_cast<uint8_t>(cdb.size());
  return r;
}

class BotOverDevice : public ::testing::Test {
 protected:
  FakeKey key;
  // The members build on one another: the callback uses key, pipes holds a reference to device,
  // and bot works through pipes. Members are built in the order declared and destroyed in reverse,
  // so keep this order.
  emu::UsbKeyDevice device{Identity(),
                           [this](const uint8_t cdb[16], bool in, uint8_t* data, uint32_t& length, uint8_t sense[18],
                                  uint32_t& senseLength) { return key.Run(cdb, in, data, length, sense, senseLength); },
                           64};
  EmulatedPipes pipes{device};
  BotTransport bot{pipes, kIn, kOut};
  // Written with an equals sign because a default member initializer takes no parentheses, and
  // braces would be read as a list of two elements.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(65536, 0xAA);
};

TEST_F(BotOverDevice, VendorDataOutReachesTheKey) {
  const std::vector<uint8_t> sent = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  std::copy(sent.begin(), sent.end(), buffer.begin());
  PassThroughRequest r = VendorRequest(FakeKey::kStore, false, buffer.data(), 20);
  ASSERT_TRUE(bot.Exchange(r));
  EXPECT_EQ(r.scsiStatus, 0);
  EXPECT_EQ(r.senseInfoLength, 0);
  EXPECT_EQ(r.dataTransferLength, 20u);
  EXPECT_EQ(key.received, sent);
  // A clean exchange must need no recovery; a hidden reset or cleared halt would show up here even
  // though the data arrived.
  EXPECT_EQ(pipes.resets + pipes.clears, 0);
}

TEST_F(BotOverDevice, ShortReplyCountsOnlyItsBytes) {
  PassThroughRequest r = VendorRequest(FakeKey::kReply, true, buffer.data(), 65536);
  ASSERT_TRUE(bot.Exchange(r));
  EXPECT_EQ(r.scsiStatus, 0);
  EXPECT_EQ(r.senseInfoLength, 0);
  // Stops the test on a mismatch, because the next line uses this length as the end of a range in
  // the buffer.
  ASSERT_EQ(r.dataTransferLength, sizeof FakeKey::kReplyText - 1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + r.dataTransferLength), FakeKey::kReplyText);
}

TEST_F(BotOverDevice, RefusedCommandCarriesTheStatusWordInItsSense) {
  for (bool dataIn : {true, false}) {
    PassThroughRequest r = VendorRequest(FakeKey::kRefuse, dataIn, buffer.data(), dataIn ? 65536 : 20);
    // Exchange returns true for a refused command: the result says that the device was reached and
    // answered, while the refusal itself is in scsiStatus 0x02 (CHECK CONDITION) and the sense.
    ASSERT_TRUE(bot.Exchange(r)) << dataIn;
    EXPECT_EQ(r.scsiStatus, 0x02);
    ASSERT_EQ(r.senseInfoLength, 18);
    EXPECT_EQ(r.sense[12], 0x6A);
    EXPECT_EQ(r.sense[13], 0x82);
    // Nothing came back on a refused read; a write's bytes were all taken before the refusal.
    EXPECT_EQ(r.dataTransferLength, dataIn ? 0u : 20u);
  }
  // The sense was fetched, so the next command starts clean.
  PassThroughRequest next = VendorRequest(FakeKey::kReply, true, buffer.data(), 65536);
  ASSERT_TRUE(bot.Exchange(next));
  EXPECT_EQ(next.senseInfoLength, 0);
  EXPECT_EQ(next.dataTransferLength, sizeof FakeKey::kReplyText - 1);
  EXPECT_EQ(pipes.resets + pipes.clears, 0);
}

TEST_F(BotOverDevice, InquiryReadCapacityAndTestUnitReady) {
  PassThroughRequest inquiry = ScsiRequest({0x12, 0, 0, 0, 36, 0}, buffer.data(), 36);
  ASSERT_TRUE(bot.Exchange(inquiry));
  ASSERT_EQ(inquiry.dataTransferLength, 36u);
  EXPECT_EQ(std::string(buffer.begin() + 8, buffer.begin() + 16), "TESTVEND");
  // The product field starts at byte 16 and is longer than this name, so only its first 9
  // characters are compared. The vendor name fills its 8 bytes exactly.
  EXPECT_EQ(std::string(buffer.begin() + 16, buffer.begin() + 25), "BOT MODEL");

  PassThroughRequest capacity = ScsiRequest({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buffer.data(), 8);
  ASSERT_TRUE(bot.Exchange(capacity));
  ASSERT_EQ(capacity.dataTransferLength, 8u);
  // Both numbers are big-endian: bytes 0, 0, 2, 0 are 2 * 256 = 512. A last block of 63 means 64
  // blocks, the count the fixture gave the device.
  const std::vector<uint8_t> expected = {0, 0, 0, 63, 0, 0, 2, 0};  // last block 63, 512 bytes each
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8), expected);

  // A null buffer is accepted here because the length is 0, so there is no data stage. With a
  // length other than 0 it is turned down before anything is sent.
  PassThroughRequest ready = ScsiRequest({0x00, 0, 0, 0, 0, 0}, nullptr, 0);
  ASSERT_TRUE(bot.Exchange(ready));
  EXPECT_EQ(ready.scsiStatus, 0);
  EXPECT_EQ(ready.dataTransferLength, 0u);
}

TEST_F(BotOverDevice, TimeoutResetsTheDeviceForTheNextCommand) {
  pipes.bulkInsBeforeTimeout = 0;  // the data stage of the first read never answers
  PassThroughRequest lost = VendorRequest(FakeKey::kReply, true, buffer.data(), 65536);
  EXPECT_FALSE(bot.Exchange(lost));
  EXPECT_EQ(lost.dataTransferLength, 0u);
  EXPECT_EQ(pipes.resets, 1);
  // Recovery is one reset followed by clearing the halt on both endpoints, whichever pipe the
  // timeout was on.
  EXPECT_EQ(pipes.clears, 2);
  // The first command block did reach the device and its reply was never read. This exchange shows
  // that the reset dropped that state, so the new command is not answered with leftovers of the
  // old one.
  PassThroughRequest next = VendorRequest(FakeKey::kReply, true, buffer.data(), 65536);
  ASSERT_TRUE(bot.Exchange(next));
  EXPECT_EQ(next.dataTransferLength, sizeof FakeKey::kReplyText - 1);
}

// ---- A scripted device ----

enum class Kind { kCbw, kDataOut, kDataIn, kStatus };

// One bulk transfer of the script. Control requests are not steps: ScriptedPipes always grants
// them and notes them in its control string.
struct Step {
  Kind kind;
  UsbResult result = UsbResult::kOk;
  std::vector<uint8_t> bytes;  // what an IN transfer returns
  int64_t accept = -1;         // bytes an OUT transfer takes (-1: all)
  bool stampTag = false;       // bytes 4-7 become the tag of the last command block
};

Step Cbw(UsbResult r = UsbResult::kOk) { return {Kind::kCbw, r, {}}; }
Step DataOut(UsbResult r = UsbResult::kOk, int64_t accept = -1) { return {Kind::kDataOut, r, {}, accept}; }
Step DataIn(std::vector<uint8_t> bytes, UsbResult r = UsbResult::kOk) { return {Kind::kDataIn, r, std::move(bytes)}; }
// With n = 0 this is a successful transfer of no bytes, a zero-length packet, which is not the
// same as a stall or a timeout without data.
Step DataIn(size_t n) { return DataIn(std::vector<uint8_t>(n, 0x5A)); }
Step StatusFails(UsbResult r) { return {Kind::kStatus, r, {}}; }
// Builds the 13 bytes of a status block: signature "USBS", tag in bytes 4-7, residue in bytes 8-11
// with the low byte first, status in byte 12. A residue of 1000 becomes E8 03 00 00. The tag stays
// zero until BulkIn stamps it, as the script is written before the transport picks one.
Step Csw(uint8_t status, uint32_t residue) {
  Step s{Kind::kStatus, UsbResult::kOk, {}};
  s.bytes = {0x55, 0x53, 0x42, 0x53, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) s.bytes.push_back(static_cast<uint8_t>(residue >> (8 * i)));
  s.bytes.push_back(status);
  s.stampTag = true;
  return s;
}
// Leaves the tag at EF 00 00 00. The case depends on the transport not choosing that very value
// for its command block.
Step BadTag() {
  Step s = Csw(0, 0);
  s.stampTag = false;
  s.bytes[4] = 0xEF;
  return s;
}
// The tag is still stamped, so the signature is the one thing wrong and must be what the transport
// rejects.
Step BadSignature() {
  Step s = Csw(0, 0);
  s.bytes[3] = 0x43;  // "USBC": a command block's signature
  return s;
}
// Drops the last byte, the status itself, leaving 12 bytes with a good signature and tag.
Step ShortCsw() {
  Step s = Csw(0, 0);
  s.bytes.pop_back();
  return s;
}

class ScriptedPipes final : public IUsbBulkPipes {
 public:
  explicit ScriptedPipes(std::vector<Step> script) : script_(script.begin(), script.end()) {}

  UsbResult BulkOut(const uint8_t* data, uint32_t length, uint32_t& transferred, unsigned timeoutMs) override {
    transferred = 0;
    timeouts.push_back(timeoutMs);
    Step s;
    // Running past the script answers with a timeout, so a transport that asks for too much ends
    // its exchange and the test reports it through overran.
    if (!Next(s, false)) return UsbResult::kTimeout;
    if (s.kind == Kind::kCbw) {
      EXPECT_EQ(length, 31u);
      // Kept even when the step then stalls or times out, so cbws holds each command block the
      // transport tried to send.
      cbws.emplace_back(data, data + length);
    }
    // After a timeout, an error or a departure the count stays 0, whatever accept says. BulkIn
    // differs: it reports the step's bytes along with any result.
    if (s.result == UsbResult::kOk || s.result == UsbResult::kStall)
      transferred = s.accept < 0 ? length : static_cast<uint32_t>(std::min<int64_t>(s.accept, length));
    return s.result;
  }
  UsbResult BulkIn(uint8_t* data, uint32_t length, uint32_t& transferred, unsigned timeoutMs) override {
    transferred = 0;
    timeouts.push_back(timeoutMs);
    Step s;
    if (!Next(s, true)) return UsbResult::kTimeout;
    if (s.kind == Kind::kStatus) {
      EXPECT_EQ(length, 13u);
    }
    // Echoes the tag of the latest command block, as a real device does. After a REQUEST SENSE
    // that is the tag of the REQUEST SENSE, not of the command that failed.
    if (s.stampTag && !cbws.empty()) std::memcpy(s.bytes.data() + 4, cbws.back().data() + 4, 4);
    transferred = static_cast<uint32_t>(std::min<size_t>(s.bytes.size(), length));
    if (transferred != 0) std::memcpy(data, s.bytes.data(), transferred);
    return s.result;
  }
  UsbResult ClearHalt(uint8_t endpoint) override {
    control += std::string(control.empty() ? "" : " ") + (endpoint == kIn ? "H81" : endpoint == kOut ? "H02" : "H??");
    return UsbResult::kOk;
  }
  UsbResult MassStorageReset() override {
    control += control.empty() ? "R" : " R";
    return UsbResult::kOk;
  }

  size_t Remaining() const { return script_.size(); }

  std::vector<std::vector<uint8_t>> cbws;
  std::vector<unsigned> timeouts;
  std::string control;     // the control requests in order: "R", "H81", "H02"
  bool overran = false;    // a transfer past the end of the script (answered with a timeout)
  bool wrongPipe = false;  // a transfer on the pipe the script did not expect

 private:
  // Only the direction is checked, and the step is handed out even on a mismatch. A kDataIn step
  // may therefore answer a read for status, which is how the cases put a zero-length packet where
  // the status block is expected.
  bool Next(Step& s, bool in) {
    if (script_.empty()) {
      overran = true;
      return false;
    }
    s = script_.front();
    script_.pop_front();
    const bool stepIn = s.kind == Kind::kDataIn || s.kind == Kind::kStatus;
    if (stepIn != in) wrongPipe = true;
    return true;
  }
  std::deque<Step> script_;
};

enum class Shape { kIn64, kOut16, kNone };

PassThroughRequest ShapedRequest(Shape shape, uint8_t* buffer) {
  switch (shape) {
    case Shape::kIn64:
      return VendorRequest(FakeKey::kReply, true, buffer, 64);
    case Shape::kOut16:
      return VendorRequest(FakeKey::kStore, false, buffer, 16);
    default:
      return VendorRequest(FakeKey::kStore, false, nullptr, 0);
  }
}

TEST(BotScripted, EachStageGoingWrong) {
  const auto sense = KeySense(0x63, 0xC2);
  // The full recovery in its required order: reset, then the halt on the in endpoint, then on the
  // out endpoint.
  const char* const kReset = "R H81 H02";
  struct Case {
    // The name is also data: a row containing "gone" expects bot.Gone() to be true, so renaming a
    // row can change what it checks.
    const char* name;
    Shape shape;
    std::vector<Step> script;
    // True also for a command the device failed, provided its sense was fetched. If REQUEST SENSE
    // fails or brings no bytes, the whole exchange counts as failed.
    bool ok;
    // The smaller of the bytes moved and the length less the residue: 64 bytes padded with residue
    // 54 give 64 - 54 = 10, and a write of 16 with residue 4 gives 12. A residue larger than the
    // length is ignored. A failed exchange reports 0 even if bytes had arrived.
    uint32_t transferred;
    uint8_t scsiStatus;
    // Bounded by the residue of the REQUEST SENSE in the same way: 18 bytes with residue 4 leave
    // 14.
    uint8_t senseLength;
    // A single stall clears just the endpoint it was on and the exchange goes on to the status; a
    // second stall on the status brings the full reset. A device that is gone gets no control
    // request at all.
    const char* control;
  } cases[] = {
      {"good read", Shape::kIn64, {Cbw(), DataIn(10), Csw(0, 54)}, true, 10, 0, 0, ""},
      {"padded read bounded by residue", Shape::kIn64, {Cbw(), DataIn(64), Csw(0, 54)}, true, 10, 0, 0, ""},
      {"residue beyond the length", Shape::kIn64, {Cbw(), DataIn(10), Csw(0, 1000)}, true, 10, 0, 0, ""},
      {"write taken whole", Shape::kOut16, {Cbw(), DataOut(), Csw(0, 0)}, true, 16, 0, 0, ""},
      {"write with residue", Shape::kOut16, {Cbw(), DataOut(), Csw(0, 4)}, true, 12, 0, 0, ""},
      {"no data stage", Shape::kNone, {Cbw(), Csw(0, 0)}, true, 0, 0, 0, ""},
      {"wrong tag", Shape::kIn64, {Cbw(), DataIn(10), BadTag()}, false, 0, 0, 0, kReset},
      {"wrong signature", Shape::kIn64, {Cbw(), DataIn(10), BadSignature()}, false, 0, 0, 0, kReset},
      {"short status", Shape::kIn64, {Cbw(), DataIn(10), ShortCsw()}, false, 0, 0, 0, kReset},
      {"phase error", Shape::kIn64, {Cbw(), DataIn(10), Csw(2, 0)}, false, 0, 0, 0, kReset},
      {"reserved status", Shape::kIn64, {Cbw(), DataIn(10), Csw(3, 0)}, false, 0, 0, 0, kReset},
      {"stall on read", Shape::kIn64, {Cbw(), DataIn({}, UsbResult::kStall), Csw(0, 64)}, true, 0, 0, 0, "H81"},
      {"stall after part of a read",
       Shape::kIn64,
       {Cbw(), DataIn(std::vector<uint8_t>(5, 1), UsbResult::kStall), Csw(0, 59)},
       true,
       5,
       0,
       0,
       "H81"},
      {"stall on read of a failed command",
       Shape::kIn64,
       {Cbw(), DataIn({}, UsbResult::kStall), Csw(1, 64), Cbw(), DataIn(sense), Csw(0, 0)},
       true,
       0,
       2,
       18,
       "H81"},
      {"stall on write", Shape::kOut16, {Cbw(), DataOut(UsbResult::kStall, 4), Csw(0, 12)}, true, 4, 0, 0, "H02"},
      {"stall on status, then good",
       Shape::kIn64,
       {Cbw(), DataIn(10), StatusFails(UsbResult::kStall), Csw(0, 54)},
       true,
       10,
       0,
       0,
       "H81"},
      {"zero-length packet before status", Shape::kIn64, {Cbw(), DataIn(64), DataIn(0), Csw(0, 0)}, true, 64, 0, 0, ""},
      {"zero-length status twice", Shape::kIn64, {Cbw(), DataIn(10), DataIn(0), DataIn(0)}, false, 0, 0, 0, kReset},
      {"stall twice on status",
       Shape::kIn64,
       {Cbw(), DataIn(10), StatusFails(UsbResult::kStall), StatusFails(UsbResult::kStall)},
       false,
       0,
       0,
       0,
       "H81 R H81 H02"},
      {"stalled command block", Shape::kIn64, {Cbw(UsbResult::kStall)}, false, 0, 0, 0, kReset},
      {"timeout on command block", Shape::kIn64, {Cbw(UsbResult::kTimeout)}, false, 0, 0, 0, kReset},
      {"timeout on read", Shape::kIn64, {Cbw(), DataIn({}, UsbResult::kTimeout)}, false, 0, 0, 0, kReset},
      {"timeout on write", Shape::kOut16, {Cbw(), DataOut(UsbResult::kTimeout)}, false, 0, 0, 0, kReset},
      {"timeout on status",
       Shape::kIn64,
       {Cbw(), DataIn(10), StatusFails(UsbResult::kTimeout)},
       false,
       0,
       0,
       0,
       kReset},
      {"error on read", Shape::kIn64, {Cbw(), DataIn({}, UsbResult::kError)}, false, 0, 0, 0, kReset},
      {"gone at command block", Shape::kIn64, {Cbw(UsbResult::kGone)}, false, 0, 0, 0, ""},
      {"gone mid-read",
       Shape::kIn64,
       {Cbw(), DataIn(std::vector<uint8_t>(7, 1), UsbResult::kGone)},
       false,
       0,
       0,
       0,
       ""},
      {"gone mid-write", Shape::kOut16, {Cbw(), DataOut(UsbResult::kGone, 3)}, false, 0, 0, 0, ""},
      {"gone at status", Shape::kIn64, {Cbw(), DataIn(10), StatusFails(UsbResult::kGone)}, false, 0, 0, 0, ""},
      {"failed read with sense",
       Shape::kIn64,
       {Cbw(), DataIn(0), Csw(1, 64), Cbw(), DataIn(sense), Csw(0, 0)},
       true,
       0,
       2,
       18,
       ""},
      {"failed write with sense",
       Shape::kOut16,
       {Cbw(), DataOut(), Csw(1, 0), Cbw(), DataIn(sense), Csw(0, 0)},
       true,
       16,
       2,
       18,
       ""},
      {"failed command, short sense",
       Shape::kNone,
       {Cbw(), Csw(1, 0), Cbw(), DataIn(std::vector<uint8_t>(sense.begin(), sense.begin() + 8)), Csw(0, 10)},
       true,
       0,
       2,
       8,
       ""},
      {"sense bounded by its residue",
       Shape::kNone,
       {Cbw(), Csw(1, 0), Cbw(), DataIn(sense), Csw(0, 4)},
       true,
       0,
       2,
       14,
       ""},
      {"request sense returns nothing, says so",
       Shape::kIn64,
       {Cbw(), DataIn(0), Csw(1, 64), Cbw(), DataIn(0), Csw(0, 18)},
       false,
       0,
       0,
       0,
       ""},
      {"request sense fails too",
       Shape::kIn64,
       {Cbw(), DataIn(0), Csw(1, 64), Cbw(), DataIn(sense), Csw(1, 0)},
       false,
       0,
       0,
       0,
       ""},
      {"request sense phase error",
       Shape::kIn64,
       {Cbw(), DataIn(0), Csw(1, 64), Cbw(), DataIn(sense), Csw(2, 0)},
       false,
       0,
       0,
       0,
       kReset},
      {"gone during request sense",
       Shape::kIn64,
       {Cbw(), DataIn(0), Csw(1, 64), Cbw(UsbResult::kGone)},
       false,
       0,
       0,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPipes pipes(c.script);
    BotTransport bot(pipes, kIn, kOut);
    uint8_t buffer[64] = {};
    PassThroughRequest r = ShapedRequest(c.shape, buffer);
    EXPECT_EQ(bot.Exchange(r), c.ok);
    // Only a device that left says so: a timeout or a broken exchange is a failure of a present one.
    EXPECT_EQ(bot.Gone(), std::string(c.name).find("gone") != std::string::npos);
    EXPECT_EQ(r.dataTransferLength, c.transferred);
    EXPECT_EQ(r.senseInfoLength, c.senseLength);
    if (c.ok) {
      EXPECT_EQ(r.scsiStatus, c.scsiStatus);
    }
    if (c.senseLength != 0) {
      EXPECT_EQ(0, std::memcmp(r.sense, sense.data(), c.senseLength));
    }
    EXPECT_EQ(pipes.control, c.control);
    // Together with overran this pins the number of transfers exactly: none left out and none
    // added.
    EXPECT_EQ(pipes.Remaining(), 0u);
    EXPECT_FALSE(pipes.overran);
    EXPECT_FALSE(pipes.wrongPipe);
  }
}

// Three exchanges send four command blocks, because the failed read is followed by a REQUEST SENSE
// of the transport's own. The last constructor argument, 3, is the LUN and must appear in all
// four.
TEST(BotScripted, CommandBlocks) {
  ScriptedPipes pipes({Cbw(), DataIn(0), Csw(1, 64), Cbw(), DataIn(KeySense(0x6A, 0x82)), Csw(0, 0),  //
                       Cbw(), DataOut(), Csw(0, 0),                                                   //
                       Cbw(), Csw(0, 0)});
  BotTransport bot(pipes, kIn, kOut, 3);
  uint8_t buffer[64] = {};
  PassThroughRequest read = ScsiRequest({0x28, 1, 2, 3, 4, 5, 6, 7, 8, 9}, buffer, 64);
  ASSERT_TRUE(bot.Exchange(read));
  PassThroughRequest write = VendorRequest(FakeKey::kStore, false, buffer, 16);
  ASSERT_TRUE(bot.Exchange(write));
  PassThroughRequest none = VendorRequest(FakeKey::kStore, true, nullptr, 0);  // "in" without data
  ASSERT_TRUE(bot.Exchange(none));
  ASSERT_EQ(pipes.cbws.size(), 4u);

  auto le32 = [](const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened before its shift, since a value of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
  };
  struct Expected {
    uint32_t length;
    uint8_t flags;
    std::vector<uint8_t> cb;
  } expected[] = {
      {64, 0x80, {0x28, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {18, 0x80, {0x03, 0, 0, 0, 18, 0}},  // the REQUEST SENSE after the failure
      {16, 0x00, {0xFE, FakeKey::kStore, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 0x00, {0xFE, FakeKey::kStore, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  std::vector<uint32_t> tags;
  for (size_t i = 0; i < 4; ++i) {
    const auto& b = pipes.cbws[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "USBC");
    tags.push_back(le32(b, 4));
    EXPECT_EQ(le32(b, 8), expected[i].length);
    // 0x80 marks data coming in. The last request asks for "in" with length 0 and still expects
    // 0x00, so the direction counts only when there is data.
    EXPECT_EQ(b[12], expected[i].flags);
    EXPECT_EQ(b[13], 3);  // the LUN
    EXPECT_EQ(b[14], expected[i].cb.size());
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 15, b.begin() + 15 + b[14]), expected[i].cb);
    // The command field is always 16 bytes, 15 to 30. The 6-byte REQUEST SENSE must leave the
    // other 10 zero.
    EXPECT_TRUE(std::all_of(b.begin() + 15 + b[14], b.end(), [](uint8_t x) { return x == 0; }));
  }
  // std::unique compares neighbours only, so the tags are sorted first to bring equal ones
  // together.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end()) << "a tag was used twice";
}

TEST(BotScripted, RequestsThatCannotBeCarriedSendNothing) {
  uint8_t buffer[16] = {};
  // A command block has room for 1 to 16 command bytes, so these are the values just outside both
  // ends and the largest a byte can hold.
  for (uint8_t bad : {0, 17, 255}) {
    ScriptedPipes pipes({});
    BotTransport bot(pipes, kIn, kOut);
    PassThroughRequest r = VendorRequest(FakeKey::kReply, true, buffer, 16);
    r.cdbLength = bad;
    EXPECT_FALSE(bot.Exchange(r)) << int(bad);
    // Each bulk transfer records its timeout, so an empty list proves that nothing was sent in
    // either direction.
    EXPECT_TRUE(pipes.timeouts.empty());
    EXPECT_EQ(r.dataTransferLength, 16u);  // left as given
  }
  ScriptedPipes pipes({});
  BotTransport bot(pipes, kIn, kOut);
  PassThroughRequest r = VendorRequest(FakeKey::kReply, true, nullptr, 16);
  EXPECT_FALSE(bot.Exchange(r));
  EXPECT_TRUE(pipes.timeouts.empty());
  EXPECT_TRUE(pipes.control.empty());
}

TEST(BotScripted, TimeoutsInMilliseconds) {
  struct Case {
    uint32_t seconds;
    unsigned ms;
  } cases[] = {{600, 600000u}, {0, 30000u}, {1, 1000u}, {0xFFFFFFFFu, UINT_MAX}};
  for (const auto& c : cases) {
    ScriptedPipes pipes({Cbw(), DataIn(10), Csw(0, 54)});
    BotTransport bot(pipes, kIn, kOut);
    uint8_t buffer[64];
    PassThroughRequest r = VendorRequest(FakeKey::kReply, true, buffer, 64);
    r.timeOutValue = c.seconds;
    ASSERT_TRUE(bot.Exchange(r));
    // The command block, the data and the status each get the full timeout; it is not shared out
    // between them.
    ASSERT_EQ(pipes.timeouts.size(), 3u);
    for (unsigned t : pipes.timeouts) EXPECT_EQ(t, c.ms) << c.seconds;
  }
}

TEST(BotScripted, SenseNeverPastTheCallersCapacity) {
  ScriptedPipes pipes({Cbw(), Csw(1, 0), Cbw(), DataIn(KeySense(0x6A, 0x82)), Csw(0, 0)});
  BotTransport bot(pipes, kIn, kOut);
  PassThroughRequest r = VendorRequest(FakeKey::kStore, false, nullptr, 0);
  r.senseInfoLength = 8;
  // The pattern shows any byte written past the 8 the caller has room for, although the device
  // sends all 18.
  std::memset(r.sense, 0xCC, sizeof r.sense);
  ASSERT_TRUE(bot.Exchange(r));
  EXPECT_EQ(r.scsiStatus, 0x02);
  EXPECT_EQ(r.senseInfoLength, 8);
  EXPECT_EQ(r.sense[0], 0x70);
  EXPECT_TRUE(std::all_of(r.sense + 8, r.sense + sizeof r.sense, [](uint8_t x) { return x == 0xCC; }));
}

// ---- The same answer as SG_IO ----

// For one device answer, the request as the kernel's storage driver returns it through SG_IO
// (its auto-sense fills the sense buffer on a failed command) and as BotTransport returns it.
TEST_F(BotOverDevice, FillsTheRequestAsSgIoDoes) {
  const auto refusal = KeySense(0x6A, 0x82);
  const uint32_t replyLength = sizeof FakeKey::kReplyText - 1;
  struct Case {
    const char* name;
    uint8_t what;
    bool dataIn;
    uint32_t length;
    // resid is what was not transferred: for the short reply 65536 - 11 = 65525, and for the
    // refused read all 65536, leaving 0 bytes in the request.
    SgIoOutcome kernel;
  } cases[] = {
      {"read with a short reply", FakeKey::kReply, true, 65536, {.status = 0, .resid = int32_t(65536 - replyLength)}},
      {"refused read",
       FakeKey::kRefuse,
       true,
       65536,
       {.status = 2, .driverStatus = 0x08, .senseWritten = 18, .resid = 65536}},
      {"write", FakeKey::kStore, false, 20, {.status = 0, .resid = 0}},
      {"refused write", FakeKey::kRefuse, false, 20, {.status = 2, .driverStatus = 0x08, .senseWritten = 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sgBuffer(65536, 0xAA);
    PassThroughRequest viaSg = VendorRequest(c.what, c.dataIn, sgBuffer.data(), c.length);
    PassThroughRequest viaBot = VendorRequest(c.what, c.dataIn, buffer.data(), c.length);
    SgIoCommand command;
    ASSERT_TRUE(BuildSgIoCommand(viaSg, command));
    // On the good rows senseWritten is 0 and nothing is copied. The copy has to come before
    // ApplySgIoOutcome, which is given the command together with the outcome.
    std::memcpy(command.sense, refusal.data(), c.kernel.senseWritten);  // what the kernel writes
    const bool sgOk = ApplySgIoOutcome(c.kernel, command, viaSg);
    // The two paths are compared with each other, not with fixed values, so a change in how either
    // one fills the request shows up here.
    EXPECT_EQ(bot.Exchange(viaBot), sgOk);
    EXPECT_EQ(viaBot.dataTransferLength, viaSg.dataTransferLength);
    EXPECT_EQ(viaBot.senseInfoLength, viaSg.senseInfoLength);
    EXPECT_EQ(viaBot.scsiStatus, viaSg.scsiStatus);
    EXPECT_EQ(0, std::memcmp(viaBot.sense, viaSg.sense, viaSg.senseInfoLength));
  }
}

}  // namespace
