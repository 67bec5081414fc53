/*
 * Plays the device side of a USB disk, one finished transfer per call. Control answers endpoint 0,
 * while BulkOut and BulkIn move phase_ through command block, data stage and status. BulkOut
 * unpacks the command wrapper, then RunCommand lets Scsi or Vendor work on data_, which holds the
 * host's bytes on the way in and the reply on the way out. A failure leaves its detail in sense_
 * until REQUEST SENSE fetches it. Nothing here locks, so calls on one device must not overlap.
 */
#include "kernel/emulator/usb_key_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace korvex::usbemu {

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr size_t kCbwLength = 31, kCswLength = 13;
constexpr uint32_t kBlock = 512;

// Sense keys and codes the disk answers with.
constexpr uint8_t kIllegalRequest = 0x05, kHardwareError = 0x04;
constexpr uint8_t kInvalidOpcode = 0x20, kLbaOutOfRange = 0x21, kInvalidField = 0x24;

// The USB wrappers are little-endian and SCSI fields big-endian, hence two pairs of helpers. The
// top byte is cast before its shift because 0x80 or more, moved up by 24, does not fit a signed
// int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// An INQUIRY text field: padded with blanks to its width.
void PutField(std::vector<uint8_t>& v, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) v.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
}

// Each character is followed by a zero byte, which makes UTF-16LE of ASCII text. The cut at 126
// characters gives at most 2 + 2 * 126 = 254 bytes, so the total still fits the one-byte length in
// d[0].
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> d{0, 3};
  for (char c : text.substr(0, 126)) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

}  // namespace

// The medium starts zero-filled. The block count is widened before the multiplication so that the
// product is not cut to 32 bits where size_t is wider.
UsbKeyDevice::UsbKeyDevice(DeviceIdentity identity, Firmware firmware, uint32_t blocks)
    : id_(std::move(identity)), firmware_(std::move(firmware)), medium_(static_cast<size_t>(blocks) * kBlock) {
  SetSense(0, 0, 0);  // "no sense" until a command fails
}

int UsbKeyDevice::Control(const uint8_t setup[8], const uint8_t* out, size_t outLength, std::vector<uint8_t>& in) {
  (void)out;
  (void)outLength;
  in.clear();
  const uint8_t type = setup[0], request = setup[1];
  const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
  const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  // The host may ask for less than the whole descriptor, for example the first 8 of 18 bytes; the
  // reply is then cut to wLength and still counts as a success.
  auto reply = [&](std::vector<uint8_t> d) {
    if (d.size() > length) d.resize(length);
    in = std::move(d);
    return kOk;
  };
  switch (type & 0x60) {
    case 0x00:  // standard
      switch (request) {
        case 0x06: {  // GET_DESCRIPTOR
          const uint8_t kind = static_cast<uint8_t>(value >> 8), number = static_cast<uint8_t>(value);
          // The 1, 2, 3 near the end are the string numbers of manufacturer, product and serial,
          // so they must match the numbers answered under kind 3. The final 1 is the number of
          // configurations.
          if (kind == 1)
            return reply({18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(id_.idVendor),
                          static_cast<uint8_t>(id_.idVendor >> 8), static_cast<uint8_t>(id_.idProduct),
                          static_cast<uint8_t>(id_.idProduct >> 8), 0x00, 0x01, 1, 2, 3, 1});
          // The total of 32 is 9 (configuration) + 9 (interface) + 7 + 7 (two endpoints) and must
          // follow any change to the list. Packet sizes go low byte first: 512 becomes 0, 2.
          if (kind == 2)
            return reply({9,
                          2,
                          32,
                          0,
                          1,
                          1,
                          0,
                          0x80,
                          50,  // configuration
                          9,
                          4,
                          0,
                          0,
                          2,
                          0x08,
                          0x06,
                          0x50,
                          0,  // Bulk-Only SCSI interface
                          7,
                          5,
                          kBulkInEndpoint,
                          0x02,
                          kBulkPacket & 0xFF,
                          kBulkPacket >> 8,
                          0,
                          7,
                          5,
                          kBulkOutEndpoint,
                          0x02,
                          kBulkPacket & 0xFF,
                          kBulkPacket >> 8,
                          0});
          if (kind == 6) return reply({10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0});  // device qualifier
          if (kind == 3) {
            // String 0 is the list of languages, here the single entry 0x0409 (US English).
            if (number == 0) return reply({4, 3, 0x09, 0x04});
            if (number == 1) return reply(StringDescriptor(id_.manufacturer));
            if (number == 2) return reply(StringDescriptor(id_.product));
            if (number == 3) return reply(StringDescriptor(id_.serial));
          }
          return kStall;
        }
        case 0x05:  // SET_ADDRESS
          return kOk;
        case 0x09:  // SET_CONFIGURATION
          configuration_ = static_cast<uint8_t>(value);
          return kOk;
        case 0x08:  // GET_CONFIGURATION
          return reply({configuration_});
        case 0x0B:  // SET_INTERFACE
          return kOk;
        case 0x0A:  // GET_INTERFACE
          return reply({0});
        case 0x00: {  // GET_STATUS
          // Recipient 2 means an endpoint, and index then holds its full address, direction bit
          // included.
          const bool halted = (type & 0x1F) == 2 &&
                              ((index == kBulkInEndpoint && halted_in_) || (index == kBulkOutEndpoint && halted_out_));
          return reply({static_cast<uint8_t>(halted ? 1 : 0), 0});
        }
        case 0x01:  // CLEAR_FEATURE (ENDPOINT_HALT)
        case 0x03:  // SET_FEATURE
          // Feature 0 on an endpoint is its halt. Other features are acknowledged without effect.
          if ((type & 0x1F) == 2 && value == 0) {
            const bool set = request == 0x03;
            if (index == kBulkInEndpoint) halted_in_ = set;
            if (index == kBulkOutEndpoint) halted_out_ = set;
          }
          return kOk;
        default:
          return kStall;
      }
    case 0x20:                                                 // class
      if (request == 0xFE && type == 0xA1) return reply({0});  // GET MAX LUN: one LUN
      // The reset abandons a command in progress but leaves both halt flags as they are; the host
      // has to lift those with CLEAR_FEATURE on each endpoint before bulk transfers work again.
      if (request == 0xFF && type == 0x21) {                   // Bulk-Only mass storage reset
        phase_ = Phase::kCommand;
        data_.clear();
        return kOk;
      }
      return kStall;
    default:
      return kStall;
  }
}

int UsbKeyDevice::BulkOut(const uint8_t* data, size_t length) {
  if (halted_out_) return kStall;
  // The length is tested first so that the later tests read bytes that exist. Byte 14 is the
  // command block's length; its limit of 16 keeps the copy below within cdb_.
  if (phase_ == Phase::kCommand) {
    // A command block that is not one: halt both pipes until the host's reset recovery.
    if (length != kCbwLength || Le32(data) != kCbwSignature || data[14] == 0 || data[14] > 16) {
      halted_in_ = halted_out_ = true;
      return kStall;
    }
    tag_ = Le32(data + 4);
    expected_ = Le32(data + 8);
    dataIn_ = (data[12] & 0x80) != 0;
    cdbLength_ = data[14];
    std::memset(cdb_, 0, sizeof cdb_);
    std::memcpy(cdb_, data + 15, cdbLength_);
    data_.clear();
    sent_ = 0;
    residue_ = 0;
    // A command with data from the host has to wait for that data. The others run at once, so
    // their reply or status is ready for the next BulkIn.
    if (expected_ != 0 && !dataIn_) {
      phase_ = Phase::kDataOut;
      return kOk;
    }
    RunCommand();
    return kOk;
  }
  if (phase_ == Phase::kDataOut) {
    // The data may arrive in several transfers, and bytes beyond the announced length are dropped:
    // with 512 expected and 500 held, room is 12.
    const size_t room = expected_ - data_.size();
    data_.insert(data_.end(), data, data + std::min(length, room));
    if (data_.size() >= expected_) RunCommand();
    return kOk;
  }
  halted_out_ = true;  // data the device did not ask for
  return kStall;
}

int UsbKeyDevice::BulkIn(size_t length, bool shortNotOk, std::vector<uint8_t>& in) {
  in.clear();
  if (halted_in_) return kStall;
  if (phase_ == Phase::kDataIn) {
    // Example: the host announced 1024, the reply has 512 and reads ask for 512. The first read
    // gives 512 and the phase stays; the second finds n = 0, sets the residue to 1024 - 512 = 512
    // and moves on to the status.
    const size_t n = std::min(length, data_.size() - sent_);
    in.assign(data_.begin() + static_cast<std::ptrdiff_t>(sent_),
              data_.begin() + static_cast<std::ptrdiff_t>(sent_ + n));
    sent_ += n;
    // A short packet (or all the host asked for) ends the data stage; a reply that ends on a
    // full transfer short of the host's length ends with the next, empty one.
    if (n < length || sent_ >= expected_) {
      residue_ = expected_ - static_cast<uint32_t>(sent_);
      phase_ = Phase::kStatus;
    }
    return n < length && shortNotOk ? kShort : kOk;
  }
  if (phase_ == Phase::kStatus) {
    if (length < kCswLength) return kStall;
    PutLe32(in, kCswSignature);
    PutLe32(in, tag_);
    PutLe32(in, residue_);
    in.push_back(status_);
    // Once the status is handed over, the next bulk OUT is taken as a new command wrapper.
    phase_ = Phase::kCommand;
    return kOk;
  }
  return kStall;
}

// Runs the command in cdb_ and chooses the next phase. status_ is set to 0 beforehand, so a
// command passes unless something calls Fail or sets it otherwise.
void UsbKeyDevice::RunCommand() {
  ++commands_;
  status_ = 0;
  if (dataIn_) data_.clear();  // else data_ holds what the host sent
  Scsi();
  if (verbose && log) {
    char text[96];
    std::snprintf(text, sizeof text, "command 0x%02X %s %u bytes: status %u, sense key %u, %02X%02X", cdb_[0],
                  dataIn_ ? "in" : "out", static_cast<unsigned>(expected_), static_cast<unsigned>(status_),
                  static_cast<unsigned>(sense_[2] & 0x0F), sense_[12], sense_[13]);
    log(text);
  }
  if (dataIn_ && expected_ != 0) {
    // Most handlers build their full reply without looking at the host's length; the surplus is
    // cut here, which also keeps the residue from going below zero.
    if (data_.size() > expected_) data_.resize(expected_);
    sent_ = 0;
    phase_ = Phase::kDataIn;
  } else {
    residue_ = 0;
    phase_ = Phase::kStatus;
  }
}

// Writes fixed-format sense data. Byte 7 counts the bytes that follow it: 8 + 10 = 18, the size of
// sense_.
void UsbKeyDevice::SetSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::memset(sense_, 0, sizeof sense_);
  sense_[0] = 0x70;
  sense_[2] = key;
  sense_[7] = 10;
  sense_[12] = asc;
  sense_[13] = ascq;
}

// With data_ emptied, a failed read still goes through its data stage: the host gets an empty
// transfer, then a status whose residue is the whole announced length.
void UsbKeyDevice::Fail(uint8_t key, uint8_t asc, uint8_t ascq) {
  SetSense(key, asc, ascq);
  status_ = 1;
  if (dataIn_) data_.clear();
}

// A handler that returns has finished the command, successfully or through Fail. One that breaks
// out of the switch is refused as an unknown operation at the bottom.
void UsbKeyDevice::Scsi() {
  const uint8_t op = cdb_[0];
  const uint32_t blocks = static_cast<uint32_t>(medium_.size() / kBlock);
  std::vector<uint8_t> r;
  switch (op) {
    case 0x00:  // TEST UNIT READY
    case 0x1B:  // START STOP UNIT
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x2F:  // VERIFY(10)
      return;
    case 0x03:  // REQUEST SENSE
      data_.assign(sense_, sense_ + sizeof sense_);
      if (cdb_[4] < data_.size()) data_.resize(cdb_[4]);
      // Cleared after the copy, so each failure is reported once. Successful commands in between
      // leave the sense alone.
      SetSense(0, 0, 0);
      return;
    case 0x12:  // INQUIRY
      // This bit asks for a vital product data page. Page 0 lists the supported ones, 0x00 and
      // 0x80, and must change along with the branches here.
      if (cdb_[1] & 1) {
        if (cdb_[2] == 0x00) {
          data_ = {0, 0x00, 0, 2, 0x00, 0x80};
        } else if (cdb_[2] == 0x80) {
          data_ = {0, 0x80, 0, static_cast<uint8_t>(id_.serial.size())};
          data_.insert(data_.end(), id_.serial.begin(), id_.serial.end());
        } else {
          Fail(kIllegalRequest, kInvalidField, 0);
        }
        return;
      }
      // The 31 counts the bytes after byte 4: the 8 here plus 8 + 16 + 4 of text make 36, less 5.
      r = {0x00, 0x80, 0x02, 0x02, 31, 0, 0, 0};  // disk, removable, SCSI-2 answers
      PutField(r, id_.scsiVendor, 8);
      PutField(r, id_.scsiProduct, 16);
      PutField(r, id_.scsiRevision, 4);
      data_ = std::move(r);
      return;
    case 0x1A:  // MODE SENSE(6): a header only
      data_ = {3, 0, 0, 0};
      return;
    case 0x5A:  // MODE SENSE(10)
      data_ = {0, 6, 0, 0, 0, 0, 0, 0};
      return;
    case 0x23:  // READ FORMAT CAPACITIES
      r = {0, 0, 0, 8};
      PutBe32(r, blocks);
      r.insert(r.end(), {0x02, 0x00, 0x02, 0x00});
      data_ = std::move(r);
      return;
    case 0x25:  // READ CAPACITY(10)
      // The answer is the last block's address, not the count: 64 blocks give 63.
      PutBe32(r, blocks - 1);
      PutBe32(r, kBlock);
      data_ = std::move(r);
      return;
    case 0x9E:  // SERVICE ACTION IN(16): READ CAPACITY(16)
      if ((cdb_[1] & 0x1F) != 0x10) break;
      PutBe32(r, 0);
      PutBe32(r, blocks - 1);
      PutBe32(r, kBlock);
      r.resize(32, 0);
      data_ = std::move(r);
      return;
    case 0x28:    // READ(10)
    case 0x2A: {  // WRITE(10)
      // Both are 64-bit so that the sum cannot wrap for an address near the top of 32 bits. On 64
      // blocks, address 63 with count 2 gives 65 and is refused.
      const uint64_t lba = Be32(cdb_ + 2), count = static_cast<uint32_t>(cdb_[7] << 8 | cdb_[8]);
      if (lba + count > blocks) {
        Fail(kIllegalRequest, kLbaOutOfRange, 0);
        return;
      }
      const size_t at = static_cast<size_t>(lba * kBlock), bytes = static_cast<size_t>(count * kBlock);
      if (op == 0x28) {
        data_.assign(medium_.begin() + static_cast<std::ptrdiff_t>(at),
                     medium_.begin() + static_cast<std::ptrdiff_t>(at + bytes));
      } else {
        // If the host announced less data than the block count implies, the rest of the range
        // keeps its old contents.
        std::copy_n(data_.begin(), std::min(bytes, data_.size()), medium_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      return;
    }
    case 0xFE:
      Vendor();
      return;
    default:
      break;
  }
  // Each unknown operation is logged on first sight, yet it fails every time.
  if (std::find(reported_.begin(), reported_.end(), op) == reported_.end()) {
    reported_.push_back(op);
    char text[64];
    std::snprintf(text, sizeof text, "unknown SCSI command 0x%02X refused", op);
    if (log) log(text);
  }
  Fail(kIllegalRequest, kInvalidOpcode, 0);
}

// Hands the command block to firmware_, which reports in three ways: false for a key that is gone,
// a nonzero senseLength for a failed command, otherwise success. For reads, length goes in as the
// capacity and comes back as the reply's size.
void UsbKeyDevice::Vendor() {
  if (!firmware_) {  // a plain disk knows no vendor commands
    Fail(kIllegalRequest, kInvalidOpcode, 0);
    return;
  }
  std::vector<uint8_t> buffer;
  uint32_t length = 0;
  if (dataIn_) {
    buffer.assign(expected_, 0);
    length = expected_;
  } else {
    buffer = data_;
    length = static_cast<uint32_t>(buffer.size());
  }
  uint8_t sense[18] = {};
  uint32_t senseLength = 0;
  if (!firmware_(cdb_, dataIn_, buffer.data(), length, sense, senseLength)) {
    Fail(kHardwareError, 0x44, 0);  // internal target failure: the key's store is gone
    return;
  }
  if (senseLength != 0) {
    // Called for its side effects: status 1 and no reply data. If the firmware gave fewer than 18
    // sense bytes, the remainder stays as SetSense left it.
    Fail(0, 0, 0);  // the key's own sense bytes replace these
    std::memcpy(sense_, sense, std::min<size_t>(senseLength, sizeof sense_));
    return;
  }
  if (dataIn_) {
    // Bounded by expected_ so that a length above the capacity cannot add bytes. A 5-byte reply to
    // a 4096-byte read leaves data_ at 5, and BulkIn reports a residue of 4091.
    buffer.resize(std::min(length, expected_));
    data_ = std::move(buffer);
  }
}

}  // namespace korvex::usbemu
