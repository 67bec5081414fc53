// Bulk-Only Transport: one SCSI command over a USB mass-storage interface's two bulk pipes,
// as the kernel's storage driver would carry it, for processes that reach the token's USB device
// directly. Free of any USB library: the pipes are an interface, so that a scripted device can
// stand in for the real one in tests.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace korvex::platform {

// What one USB transfer came to.
enum class UsbResult {
  kOk,       // done (possibly short: see `transferred`)
  kStall,    // the endpoint halted
  kTimeout,  // nothing within the time given
  kGone,     // the device is no longer there
  kError,    // any other failure of the transfer
};

// The bulk pipes and the two requests of one claimed mass-storage interface.
class IUsbBulkPipes {
 public:
  virtual ~IUsbBulkPipes() = default;
  virtual UsbResult BulkOut(const uint8_t* data, uint32_t length, uint32_t& transferred, unsigned timeoutMs) = 0;
  virtual UsbResult BulkIn(uint8_t* data, uint32_t length, uint32_t& transferred, unsigned timeoutMs) = 0;
  // CLEAR_FEATURE(ENDPOINT_HALT) on the endpoint (its address: 0x81, 0x02, ...).
  virtual UsbResult ClearHalt(uint8_t endpoint) = 0;
  // The class's Bulk-Only Mass Storage Reset (request 0xFF to the interface).
  virtual UsbResult MassStorageReset() = 0;
};

class BotTransport {
 public:
  BotTransport(IUsbBulkPipes& pipes, uint8_t inEndpoint, uint8_t outEndpoint, uint8_t lun = 0)
      : pipes_(pipes), in_(inEndpoint), out_(outEndpoint), lun_(lun) {}

  // Carries one pass-through request and fills it as the SG_IO path does for the same device
  // answer: bytes transferred, SCSI status, and on a failed command the sense bytes (fetched
  // with REQUEST SENSE). False when the command did not complete and no sense says why (device
  // gone, timeout, a status block that is not one); the transport is then reset so that the
  // next command starts clean.
  bool Exchange(PassThroughRequest& request);
  // Whether the last Exchange failed because the device left.
  bool Gone() const { return gone_; }

 private:
  IUsbBulkPipes& pipes_;
  uint8_t in_, out_, lun_;
  uint32_t tag_ = 0;
  bool gone_ = false;
};

}  // namespace korvex::platform
