// The emulated device against a scripted host: what the kernel's storage stack will send, and
// the Bulk-Only corners (short data, residue, failures with sense, a bad command block).
#include "kernel/emulator/usb_key_device.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvex::usbemu {
namespace {

// Builds a 31-byte command wrapper. The integers are copied in host byte order, which matches the
// wire on little-endian machines. A command block may have at most 16 bytes, since 15 + 16 fills
// the buffer.
std::vector<uint8_t> Cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb) {
  std::vector<uint8_t> c(31, 0);
  const uint32_t sig = 0x43425355;
  std::memcpy(c.data(), &sig, 4);
  std::memcpy(c.data() + 4, &tag, 4);
  std::memcpy(c.data() + 8, &length, 4);
  c[12] = in ? 0x80 : 0;
  c[14] = static_cast<uint8_t>(cdb.size());
  std::memcpy(c.data() + 15, cdb.data(), cdb.size());
  return c;
}

// The 0xFF status means that no status wrapper was read, so it cannot pass for the 0 or 1 the
// tests expect.
struct Csw {
  uint32_t tag = 0, residue = 0;
  uint8_t status = 0xFF;
};

// Plays the host's half of the protocol on a device it borrows, which must outlive it. The tag
// goes up with each command, letting ReadCsw check that a status belongs to the command just sent.
class Host {
 public:
  explicit Host(UsbKeyDevice& d) : d_(d) {}

  // One command: CBW, data stage in one transfer, CSW.
  Csw Run(std::vector<uint8_t> cdb, uint32_t length, bool in, std::vector<uint8_t>* data = nullptr,
          const std::vector<uint8_t>& out = {}) {
    const auto cbw = Cbw(++tag_, length, in, std::move(cdb));
    EXPECT_EQ(d_.BulkOut(cbw.data(), cbw.size()), kOk);
    std::vector<uint8_t> got;
    if (length != 0 && in) {
      // Short data is allowed here, so a reply below the requested length comes back as kOk and
      // shows in the residue instead.
      EXPECT_GE(d_.BulkIn(length, false, got), 0);
      if (data != nullptr) *data = got;
    } else if (length != 0) {
      // The bytes in out should number length: with fewer, the device keeps waiting for data and
      // ReadCsw returns the 0xFF status.
      EXPECT_EQ(d_.BulkOut(out.data(), out.size()), kOk);
    }
    return ReadCsw();
  }

  Csw ReadCsw() {
    std::vector<uint8_t> s;
    Csw c;
    if (d_.BulkIn(13, false, s) != kOk || s.size() != 13) return c;
    uint32_t sig = 0;
    std::memcpy(&sig, s.data(), 4);
    EXPECT_EQ(sig, 0x53425355u);
    std::memcpy(&c.tag, s.data() + 4, 4);
    std::memcpy(&c.residue, s.data() + 8, 4);
    c.status = s[12];
    EXPECT_EQ(c.tag, tag_);
    return c;
  }

  // For requests that should succeed; setup must hold 8 bytes. A test that expects a stall calls
  // the device directly.
  std::vector<uint8_t> Control(std::vector<uint8_t> setup) {
    std::vector<uint8_t> in;
    EXPECT_EQ(d_.Control(setup.data(), nullptr, 0, in), kOk);
    return in;
  }

 private:
  UsbKeyDevice& d_;
  uint32_t tag_ = 0;
};

// The vendor text has 7 characters and the product 11, both below their INQUIRY widths of 8 and
// 16, so the padding gets tested too.
DeviceIdentity Identity() {
  DeviceIdentity id;
  id.idVendor = 0x1209;
  id.idProduct = 0x4B31;
  id.manufacturer = id.scsiVendor = "VENDOR1";
  id.product = id.scsiProduct = "PRODUCT ONE";
  id.serial = "SERIAL0000001";
  id.scsiRevision = "1.00";
  return id;
}

// A firmware that echoes: a write stores its bytes, a read returns them reversed; a command
// block whose byte 1 is 0xEE fails with status word 6A82 in the sense bytes.
struct EchoFirmware {
  std::vector<uint8_t> stored;
  int calls = 0;
  bool operator()(const uint8_t cdb[16], bool dataIn, uint8_t* data, uint32_t& length, uint8_t sense[18],
                  uint32_t& senseLength) {
    ++calls;
    if (cdb[1] == 0xEE) {
      std::memset(sense, 0, 18);
      sense[0] = 0x70;
      sense[2] = 0x0B;
      sense[7] = 10;
      sense[12] = 0x6A;
      sense[13] = 0x82;
      senseLength = 18;
      length = 0;
      return true;
    }
    // Zero tells the device that the command succeeded.
    senseLength = 0;
    if (!dataIn) {
      stored.assign(data, data + length);
    } else {
      // Limited by the host's capacity as well as by what is stored. The reversed order shows that
      // the bytes came through this call and are not simply the written data handed back.
      const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(stored.size()));
      for (uint32_t i = 0; i < n; ++i) data[i] = stored[stored.size() - 1 - i];
      length = n;
    }
    return true;
  }
};

// A std::function owns a copy of its callable. Capturing the shared pointer keeps that copy on the
// same EchoFirmware, so a test can set and inspect stored from outside.
Firmware Bind(const std::shared_ptr<EchoFirmware>& fw) {
  return [fw](const uint8_t cdb[16], bool dataIn, uint8_t* data, uint32_t& length, uint8_t sense[18],
              uint32_t& senseLength) { return (*fw)(cdb, dataIn, data, length, sense, senseLength); };
}

TEST(UsbKeyDevice, DescribesItselfAsABulkOnlyDiskWithItsStrings) {
  UsbKeyDevice d(Identity(), nullptr, 64);
  Host h(d);
  // The setup bytes are little-endian pairs after the first two: value 0x0100 asks for descriptor
  // kind 1, number 0, and the length is 18.
  const auto dev = h.Control({0x80, 6, 0, 1, 0, 0, 18, 0});
  ASSERT_EQ(dev.size(), 18u);
  EXPECT_EQ(dev[8] | dev[9] << 8, 0x1209);
  EXPECT_EQ(dev[10] | dev[11] << 8, 0x4B31);
  EXPECT_EQ(h.Control({0x80, 6, 0, 1, 0, 0, 8, 0}).size(), 8u);  // the first, short read
  const auto cfg = h.Control({0x80, 6, 0, 2, 0, 0, 0xFF, 0});
  ASSERT_EQ(cfg.size(), 32u);
  // The 9 skips the configuration descriptor; offsets 5 to 7 of the interface descriptor hold
  // class, subclass and protocol.
  EXPECT_EQ(cfg[9 + 5], 0x08);  // mass storage
  EXPECT_EQ(cfg[9 + 6], 0x06);  // SCSI transparent
  EXPECT_EQ(cfg[9 + 7], 0x50);  // Bulk-Only
  // Value 0x0302 is string 2. Its size is 2 header bytes plus two for each of 11 characters, 24 in
  // all.
  const auto product = h.Control({0x80, 6, 2, 3, 9, 4, 0xFF, 0});
  EXPECT_EQ(product.size(), 2 + 2 * std::string("PRODUCT ONE").size());
  EXPECT_EQ(product[2], 'P');
  EXPECT_EQ(h.Control({0xA1, 0xFE, 0, 0, 0, 0, 1, 0}), std::vector<uint8_t>{0});  // one LUN
  std::vector<uint8_t> none;
  const uint8_t bos[8] = {0x80, 6, 0, 0x0F, 0, 0, 5, 0};
  // Kind 0x0F has no branch in the descriptor code, so the request must stall.
  EXPECT_EQ(d.Control(bos, nullptr, 0, none), kStall);
}

TEST(UsbKeyDevice, AnswersTheDiskCommandsOfTheStorageStack) {
  UsbKeyDevice d(Identity(), nullptr, 64);
  Host h(d);
  std::vector<uint8_t> data;
  EXPECT_EQ(h.Run({0x12, 0, 0, 0, 36, 0}, 36, true, &data).status, 0);
  ASSERT_EQ(data.size(), 36u);
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "VENDOR1 ");
  EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "PRODUCT ONE     ");
  EXPECT_EQ(data[1], 0x80);  // removable
  EXPECT_EQ(h.Run({0x00, 0, 0, 0, 0, 0}, 0, false).status, 0);
  EXPECT_EQ(h.Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, &data).status, 0);
  // 64 blocks give 63 as the last address, and the block size 512 is 0x0200, both high byte first.
  EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0, 63, 0, 0, 2, 0}));
  // Written blocks read back; a read past the medium fails with sense.
  std::vector<uint8_t> block(512, 0x5A);
  EXPECT_EQ(h.Run({0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 512, false, nullptr, block).status, 0);
  EXPECT_EQ(h.Run({0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 512, true, &data).status, 0);
  EXPECT_EQ(data, block);
  // Blocks 63 and 64 are asked for, but the last one is 63. Nothing is sent, so the residue is the
  // full 1024 bytes.
  const Csw past = h.Run({0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0}, 1024, true, &data);
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.residue, 1024u);
  EXPECT_EQ(h.Run({0x03, 0, 0, 0, 18, 0}, 18, true, &data).status, 0);
  ASSERT_EQ(data.size(), 18u);
  EXPECT_EQ(data[2], 0x05);
  EXPECT_EQ(data[12], 0x21);
}

TEST(UsbKeyDevice, UnknownCommandsAreRefusedAndLoggedOnce) {
  UsbKeyDevice d(Identity(), nullptr, 64);
  std::vector<std::string> lines;
  d.log = [&](const std::string& s) { lines.push_back(s); };
  Host h(d);
  // Sent twice: both attempts must fail, while the log gains a line just for the first.
  EXPECT_EQ(h.Run({0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false).status, 1);
  EXPECT_EQ(h.Run({0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false).status, 1);
  EXPECT_EQ(lines.size(), 1u);
  // A plain disk refuses the key's vendor command blocks.
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0xFE;
  EXPECT_EQ(h.Run(cdb, 0, false).status, 1);
}

TEST(UsbKeyDevice, VendorCommandsReachTheFirmwareWithTheirDataAndSense) {
  auto fw = std::make_shared<EchoFirmware>();
  UsbKeyDevice d(Identity(), Bind(fw), 64);
  Host h(d);
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0xFE;
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  EXPECT_EQ(h.Run(cdb, 5, false, nullptr, payload).status, 0);
  EXPECT_EQ(fw->stored, payload);
  // A reply shorter than the host's length: a short packet, then the residue in the CSW.
  std::vector<uint8_t> data;
  // The firmware returns the 5 stored bytes, so 4096 - 5 = 4091 are left over.
  const Csw read = h.Run(cdb, 4096, true, &data);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.residue, 4091u);
  EXPECT_EQ(data, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
  // A failing command: status 1, and REQUEST SENSE returns the firmware's own sense bytes.
  cdb[1] = 0xEE;
  EXPECT_EQ(h.Run(cdb, 4096, true, &data).status, 1);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(h.Run({0x03, 0, 0, 0, 18, 0}, 18, true, &data).status, 0);
  ASSERT_EQ(data.size(), 18u);
  EXPECT_EQ(data[12], 0x6A);
  EXPECT_EQ(data[13], 0x82);
  // The sense is reported once.
  EXPECT_EQ(h.Run({0x03, 0, 0, 0, 18, 0}, 18, true, &data).status, 0);
  // The previous REQUEST SENSE reset the sense, so the 0x6A is gone.
  EXPECT_EQ(data[12], 0);
}

TEST(UsbKeyDevice, ReplyFillingWholeTransfersShortOfTheLengthEndsWithAnEmptyOne) {
  auto fw = std::make_shared<EchoFirmware>();
  UsbKeyDevice d(Identity(), Bind(fw), 64);
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0xFE;
  fw->stored.assign(512, 7);
  // Drives the device without Host, whose Run would fetch the data in a single transfer; the case
  // needs two reads of 512.
  const auto cbw = Cbw(9, 1024, true, cdb);
  ASSERT_EQ(d.BulkOut(cbw.data(), cbw.size()), kOk);
  std::vector<uint8_t> in;
  EXPECT_EQ(d.BulkIn(512, true, in), kOk);
  EXPECT_EQ(in.size(), 512u);
  // The reply ended exactly on the first transfer, so this one is empty and, with short data
  // forbidden, reports kShort. The device still moves on to the status.
  EXPECT_EQ(d.BulkIn(512, true, in), kShort);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(d.BulkIn(13, false, in), kOk);
  ASSERT_EQ(in.size(), 13u);
  EXPECT_EQ(in[8] | in[9] << 8, 512);  // residue
}

TEST(UsbKeyDevice, ABadCommandBlockHaltsBothPipesUntilResetRecovery) {
  UsbKeyDevice d(Identity(), nullptr, 64);
  // The length is right and the signature wrong, so it is the contents that get refused.
  const std::vector<uint8_t> junk(31, 0x11);
  EXPECT_EQ(d.BulkOut(junk.data(), junk.size()), kStall);
  std::vector<uint8_t> in;
  EXPECT_EQ(d.BulkIn(13, false, in), kStall);
  Host h(d);
  // The reset returns the device to waiting for a command, but both pipes stay halted until the
  // two clear requests. Without them the next command wrapper would stall.
  h.Control({0x21, 0xFF, 0, 0, 0, 0, 0, 0});     // Bulk-Only reset
  h.Control({0x02, 0x01, 0, 0, 0x81, 0, 0, 0});  // clear halt, IN
  h.Control({0x02, 0x01, 0, 0, 0x02, 0, 0, 0});  // clear halt, OUT
  EXPECT_EQ(h.Run({0x00, 0, 0, 0, 0, 0}, 0, false).status, 0);
}

}  // namespace
}  // namespace korvex::usbemu
