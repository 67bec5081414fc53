// A USB mass-storage device as a host's USB stack sees it, for the kernel bench: descriptors
// and standard requests on endpoint 0, Bulk-Only Transport on two bulk endpoints, and the SCSI
// commands of a small removable disk. A key's vendor command blocks go to its firmware (the
// virtual key) and come back as the key's data and sense bytes; a device without firmware is a
// plain disk that refuses them.
//
// The device is transport-free: each call is one completed USB transfer, so the same model
// serves the USB/IP server and any scripted test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvex::usbemu {

// Transfer results as the host's USB stack reports them.
inline constexpr int kOk = 0;
inline constexpr int kStall = -32;   // -EPIPE: the endpoint halted
inline constexpr int kShort = -121;  // -EREMOTEIO: short data where the host forbade it

inline constexpr uint8_t kBulkInEndpoint = 0x81;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;
inline constexpr uint16_t kBulkPacket = 512;  // high speed

struct DeviceIdentity {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  std::string manufacturer, product, serial;          // USB string descriptors
  std::string scsiVendor, scsiProduct, scsiRevision;  // INQUIRY fields (8, 16, 4 characters)
};

// One vendor command block carried to the key: `data` holds the bytes to send (dataIn false)
// or receives the reply (dataIn true, `length` in: capacity, out: bytes). A failed command
// fills `sense` (fixed format) and sets `senseLength`; false means the key is gone.
using Firmware = std::function<bool(const uint8_t cdb[16], bool dataIn, uint8_t* data, uint32_t& length,
                                    uint8_t sense[18], uint32_t& senseLength)>;

class UsbKeyDevice {
 public:
  // `firmware` empty: a plain disk. `blocks` of 512 bytes make the medium.
  UsbKeyDevice(DeviceIdentity identity, Firmware firmware, uint32_t blocks);

  // One control transfer. `out` carries the data stage of a host-to-device request; `in`
  // receives at most wLength bytes of a device-to-host one.
  int Control(const uint8_t setup[8], const uint8_t* out, size_t outLength, std::vector<uint8_t>& in);
  // One bulk OUT transfer (a CBW or data).
  int BulkOut(const uint8_t* data, size_t length);
  // One bulk IN transfer of at most `length` bytes (data or the CSW). `shortNotOk`: the host
  // marked the transfer as one that must be filled.
  int BulkIn(size_t length, bool shortNotOk, std::vector<uint8_t>& in);

  // What the device saw that it does not know (SCSI operation codes), for the log.
  std::function<void(const std::string&)> log;
  // Also log every command with its length and status.
  bool verbose = false;

  uint32_t CommandsServed() const { return commands_; }

 private:
  enum class Phase { kCommand, kDataOut, kDataIn, kStatus };

  void RunCommand();
  void SetSense(uint8_t key, uint8_t asc, uint8_t ascq);
  void Fail(uint8_t key, uint8_t asc, uint8_t ascq);
  void Finish(uint8_t status);
  void Scsi();
  void Vendor();

  DeviceIdentity id_;
  Firmware firmware_;
  std::vector<uint8_t> medium_;
  bool halted_in_ = false, halted_out_ = false;
  uint8_t configuration_ = 0;

  Phase phase_ = Phase::kCommand;
  uint32_t tag_ = 0;
  uint32_t expected_ = 0;  // dCBWDataTransferLength
  bool dataIn_ = false;
  uint8_t cdb_[16] = {};
  uint8_t cdbLength_ = 0;
  std::vector<uint8_t> data_;  // data received, or the reply to send
  size_t sent_ = 0;
  uint8_t status_ = 0;  // CSW status of the current command
  uint32_t residue_ = 0;
  uint8_t sense_[18] = {};  // sense of the last failed command, for REQUEST SENSE
  uint32_t commands_ = 0;
  std::vector<uint8_t> reported_;  // operation codes already logged
};

}  // namespace korvex::usbemu
