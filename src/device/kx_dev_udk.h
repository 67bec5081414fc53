// The transport: opens a token's disk device from its identifier and carries each command as
// one SCSI pass-through request, data in at most one direction. Every exchange is traced: the
// command block and the result always, the data as its command allows (CKXDev::NextExchangePublic).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/kx_dev.h"
#include "platform/platform.h"

namespace korvex {

class CKXDevUdk : public CKXDev {
 public:
  static constexpr uint32_t kBounceSize = 65536;

  // Uses the process's device backend unless one is given (tests).
  explicit CKXDevUdk(const config::Settings& settings, platform::IDeviceBackend* backend = nullptr);
  ~CKXDevUdk() override;

  uint32_t SendSCSI(const uint8_t* cdb, const uint32_t* cdbLen, const uint32_t* direction, uint8_t* data,
                    uint32_t* dataLen) override;

  // Opens the device named by "<family>||<path>" (or a bare path) and reads its serial number,
  // waiting up to `waitMs` for the device when another caller holds it (kSettingsWait: as the
  // settings say).
  static constexpr unsigned kSettingsWait = 0xFFFFFFFEu;
  uint32_t Open(const char* identifier, const uint32_t* slotIndex, unsigned waitMs = kSettingsWait);
  void Close();
  bool IsOpen() const { return device_ != nullptr; }

  // Creates and opens a device; on failure *out is null and the code is returned.
  static uint32_t CreateDevice(const config::Settings& settings, const char* identifier, uint32_t slotIndex,
                               CKXDevUdk** out, platform::IDeviceBackend* backend = nullptr,
                               unsigned waitMs = kSettingsWait);

 private:
  // *arrived: the reply bytes written into `data` (0 when the exchange failed before any came).
  uint32_t Exchange(const uint8_t* cdb, uint32_t cdbLen, bool dataIn, uint8_t* data, uint32_t* dataLen,
                    uint32_t* arrived);

  platform::IDeviceBackend* backend_;
  std::unique_ptr<platform::IDevice> device_;
  std::vector<uint8_t> bounce_;
};

}  // namespace korvex
