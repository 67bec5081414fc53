// SCSI pass-through transport.
#include "device/kx_dev_udk.h"

#include <cstring>
#include <new>
#include <string>

#include "crypto/secure.h"
#include "trace/trace_log.h"

namespace korvex {

// A null backend selects the platform's own. The object only borrows the backend, which must
// outlive it.
CKXDevUdk::CKXDevUdk(const config::Settings& settings, platform::IDeviceBackend* backend)
    : CKXDev(settings), backend_(backend != nullptr ? backend : &platform::DeviceBackend()) {}

CKXDevUdk::~CKXDevUdk() {
  Close();
  // The bounce buffer has carried command data and replies. Close leaves it allocated for the next
  // Open, so it is wiped here.
  if (!bounce_.empty()) crypto::SecureWipe(bounce_.data(), bounce_.size());
}

void CKXDevUdk::Close() {
  ForgetDeviceState();
  // Out of the lock's list before the device goes: the lock tells its devices of turns' ends.
  if (deviceLock_ != nullptr) deviceLock_->Detach(device_.get());
  device_.reset();
  deviceLock_ = nullptr;
  handle_ = nullptr;
  std::memset(devicePath_, 0, sizeof devicePath_);
}

uint32_t CKXDevUdk::CreateDevice(const config::Settings& settings, const char* identifier, uint32_t slotIndex,
                                 CKXDevUdk** out, platform::IDeviceBackend* backend, unsigned waitMs) {
  if (out == nullptr) return kHostBadArgument;
  *out = nullptr;
  auto* dev = new (std::nothrow) CKXDevUdk(settings, backend);
  if (dev == nullptr) return kHostNoMemory;
  const uint32_t rv = dev->Open(identifier, &slotIndex, waitMs);
  // A failed Open deletes the object, and *out stays null, so the caller has something to delete
  // only after a return of 0.
  if (rv != 0) {
    delete dev;
    return rv;
  }
  *out = dev;
  return 0;
}

uint32_t CKXDevUdk::Open(const char* identifier, const uint32_t* slotIndex, unsigned waitMs) {
  if (identifier == nullptr || slotIndex == nullptr || strnlen(identifier, 260) >= 260 || *slotIndex > 512)
    return kHostBadArgument;
  // "<family>||<path>": tokens separated by runs of '|'; a bare path keeps the family.
  std::string tokens[3];
  int count = 0;
  for (const char* p = identifier; *p != 0;) {
    while (*p == '|') ++p;
    if (*p == 0) break;
    const char* start = p;
    while (*p != 0 && *p != '|') ++p;
    if (count == 3) return kHostBadArgument;
    tokens[count++].assign(start, p);
  }
  if (count == 0 || count > 2) return kHostBadArgument;
  const std::string& path = tokens[count - 1];
  if (count == 2) {
    uint32_t family = 0;
    for (char c : tokens[0]) {
      if (c < '0' || c > '9') break;
      family = family * 10 + static_cast<uint32_t>(c - '0');
      if (family > 1000) break;
    }
    family_ = family;
  }
  if (IsOpen()) Close();
  try {
    if (bounce_.empty()) bounce_.resize(kBounceSize);
    device_ = backend_->OpenDevice(path);
  } catch (...) {
    device_.reset();
    if (bounce_.empty()) return kHostNoMemory;
  }
  if (device_ == nullptr) return kHostCannotOpen;
  handle_ = device_.get();
  deviceLock_ = &CDeviceLock::For(path);
  deviceLock_->Attach(device_.get());
  uint32_t rv = 0;
  {
    CDeviceOperation operation(deviceLock_, nullptr, waitMs == kSettingsWait ? settings_.keyWaitMs : waitMs);
    rv = operation.Result();
    if (rv == 0) rv = ReadSerialNumber(nullptr);
  }
  if (rv != 0) {
    Close();
    return rv;
  }
  std::memcpy(devicePath_, path.c_str(), path.size() + 1);
  slotIndex_ = *slotIndex;
  return 0;
}

namespace {
// A data line: the bytes of an exchange its command marked public, the length of any other.
void TraceData(bool shown, const char* tag, const uint8_t* data, uint32_t length) {
  if (shown)
    TraceHex(3, tag, data, length);
  else
    TraceLength(3, tag, length);
}
}  // namespace

uint32_t CKXDevUdk::SendSCSI(const uint8_t* cdb, const uint32_t* cdbLen, const uint32_t* direction, uint8_t* data,
                             uint32_t* dataLen) {
  const bool shown = TakePublicExchange();  // the mark belongs to this exchange, even a refused one
  if (cdb == nullptr || cdbLen == nullptr || direction == nullptr || dataLen == nullptr) return kHostBadArgument;
  const bool dataIn = *direction != 0;
  TraceHex(3, "SendSCSI CMD", cdb, *cdbLen <= 16 ? *cdbLen : 16);
  if (data != nullptr && !dataIn) TraceData(shown, "SendSCSI CMD DATA", data, *dataLen);
  BeforeExchange();
  uint32_t arrived = 0;
  const uint32_t rv = Exchange(cdb, *cdbLen, dataIn, data, dataLen, &arrived);
  AfterExchange(rv);
  // Only what the device put into the buffer: the rest of it was never written. A failed
  // exchange shows no reply data at all, only its result (and the length that came).
  if (data != nullptr && dataIn) {
    if (rv == 0)
      TraceData(shown, "SendSCSI RESP DATA", data, arrived);
    else
      TraceLength(3, "SendSCSI RESP DATA", arrived);
  }
  TraceValue(3, "SendSCSI RV", rv);
  return rv;
}

uint32_t CKXDevUdk::Exchange(const uint8_t* cdb, uint32_t cdbLen, bool dataIn, uint8_t* data, uint32_t* dataLen,
                             uint32_t* arrived) {
  *arrived = 0;
  if (device_ == nullptr || cdb == nullptr || cdbLen > 16 || data == nullptr || bounce_.size() != kBounceSize)
    return kHostBadArgument;
  if (!dataIn && *dataLen > kBounceSize) return kHostBadArgument;
  std::memset(bounce_.data(), 0, kBounceSize);
  if (!dataIn && *dataLen != 0) std::memcpy(bounce_.data(), data, *dataLen);

  platform::PassThroughRequest req;
  req.length = 44;
  req.targetId = 1;
  req.cdbLength = 16;
  req.senseInfoLength = 96;
  req.dataIn = dataIn ? 1 : 0;
  req.dataTransferLength = dataIn ? kBounceSize : *dataLen;
  req.timeOutValue = 600;
  req.dataBuffer = bounce_.data();
  req.senseInfoOffset = 44;
  std::memcpy(req.cdb, cdb, cdbLen);
  bool ok = false;
  bool gone = false;
  try {
    ok = device_->Exchange(req);
    if (!ok) gone = device_->Gone();
  } catch (...) {
    ok = false;
  }
  if (!ok) return gone ? kHostDeviceGone : kHostIoFailed;

  // Fixed-format sense data carries the device's SW1 SW2 in the additional sense code and
  // qualifier; no sense data means success.
  uint32_t rv = req.senseInfoLength > 0 ? DeviceStatus(req.sense[12], req.sense[13]) : 0;
  // What the device reports is not trusted to stay inside the request.
  uint32_t transferred = req.dataTransferLength;
  // A command the device accepted has taken all of its data: a count other than what was sent
  // is no answer to this command (and with it, its success is not believed).
  if (!dataIn && rv == 0 && transferred != *dataLen) return kHostBadReply;
  const uint32_t limit = dataIn ? kBounceSize : *dataLen;
  if (transferred > limit) transferred = limit;
  if (dataIn) {
    if (transferred > *dataLen) {
      std::memcpy(data, bounce_.data(), *dataLen);
      *arrived = *dataLen;
      rv = kHostReplyTooLong;
    } else if (transferred != 0) {
      std::memcpy(data, bounce_.data(), transferred);
      *arrived = transferred;
    }
  }
  if (transferred < *dataLen) *dataLen = transferred;
  return rv;
}

}  // namespace korvex
