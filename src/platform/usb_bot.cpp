// Bulk-Only Transport over two bulk pipes: command block wrapper, one data stage, status
// wrapper, and on a failed command the REQUEST SENSE a storage driver sends on its own. The
// request comes back filled as the SG_IO path fills it for the same device answer, so the
// command layer reads both transports alike.
#include "platform/usb_bot.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace korvex::platform {

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr uint32_t kCbwLength = 31;
constexpr uint32_t kCswLength = 13;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kSenseLength = 18;
// A request without a timeout of its own still must not wait forever on a silent device.
constexpr unsigned kDefaultTimeoutMs = 30000;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

unsigned TimeoutMs(uint32_t seconds) {
  if (seconds == 0) return kDefaultTimeoutMs;
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
  return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
}

// How one command's three stages ended.
enum class Stage {
  kDone,    // a valid status wrapper came back
  kBroken,  // the exchange lost step with the device: reset recovery is due
  kGone,    // the device left: nothing more to say to it
};

Stage FromFailure(UsbResult r) { return r == UsbResult::kGone ? Stage::kGone : Stage::kBroken; }

struct Link {
  IUsbBulkPipes& pipes;
  uint8_t in, out, lun;
  unsigned timeoutMs;
};

struct Command {
  const uint8_t* cdb;
  uint8_t cdbLength;
  bool dataIn;  // only meaningful with a data length
  uint8_t* data;
  uint32_t length;  // dCBWDataTransferLength
};

// Carries one command. On kDone `status` holds the wrapper's status (0 passed, 1 failed) and
// `moved` the data bytes that count: those the pipe moved, bounded by what the residue leaves.
Stage Transact(const Link& link, const Command& cmd, uint32_t tag, uint8_t& status, uint32_t& moved) {
  status = 0;
  moved = 0;
  uint8_t cbw[kCbwLength] = {};
  PutLe32(cbw, kCbwSignature);
  PutLe32(cbw + 4, tag);
  PutLe32(cbw + 8, cmd.length);
  cbw[12] = cmd.length != 0 && cmd.dataIn ? 0x80 : 0x00;
  cbw[13] = link.lun & 0x0F;
  cbw[14] = cmd.cdbLength;
  std::memcpy(cbw + 15, cmd.cdb, cmd.cdbLength);
  uint32_t done = 0;
  UsbResult r = link.pipes.BulkOut(cbw, kCbwLength, done, link.timeoutMs);
  if (r != UsbResult::kOk) return FromFailure(r);
  if (done != kCbwLength) return Stage::kBroken;

  if (cmd.length != 0) {
    const uint8_t endpoint = cmd.dataIn ? link.in : link.out;
    done = 0;
    r = cmd.dataIn ? link.pipes.BulkIn(cmd.data, cmd.length, done, link.timeoutMs)
                   : link.pipes.BulkOut(cmd.data, cmd.length, done, link.timeoutMs);
    moved = std::min(done, cmd.length);
    // A halted data pipe is the device ending the stage early; the status wrapper says why.
    if (r == UsbResult::kStall) {
      r = link.pipes.ClearHalt(endpoint);
      if (r != UsbResult::kOk) return FromFailure(r);
    } else if (r != UsbResult::kOk) {
      return FromFailure(r);
    }
  }

  uint8_t csw[kCswLength] = {};
  // One more read after a halted status pipe, or after a stray zero-length packet that ended
  // the data stage; a second failure means the device has lost step.
  for (int attempt = 0;; ++attempt) {
    done = 0;
    r = link.pipes.BulkIn(csw, kCswLength, done, link.timeoutMs);
    const bool retry = r == UsbResult::kStall || (r == UsbResult::kOk && done == 0);
    if (!retry || attempt == 1) break;
    if (r == UsbResult::kStall) {
      const UsbResult cleared = link.pipes.ClearHalt(link.in);
      if (cleared != UsbResult::kOk) return FromFailure(cleared);
    }
  }
  if (r != UsbResult::kOk) return FromFailure(r);
  if (done != kCswLength || Le32(csw) != kCswSignature || Le32(csw + 4) != tag) return Stage::kBroken;
  // 2 is a phase error; anything above it is no status at all.
  if (csw[12] > 1) return Stage::kBroken;
  status = csw[12];
  // A residue past the length the wrapper was sent is meaningless: the pipe's count stands.
  const uint32_t residue = Le32(csw + 8);
  if (residue <= cmd.length) moved = std::min(moved, cmd.length - residue);
  return Stage::kDone;
}

// Reset recovery: the class reset, then the halts cleared on bulk-in and bulk-out, so that
// the next command starts with both pipes and the device's state machine clean.
void ResetRecovery(const Link& link) {
  if (link.pipes.MassStorageReset() == UsbResult::kGone) return;
  if (link.pipes.ClearHalt(link.in) == UsbResult::kGone) return;
  link.pipes.ClearHalt(link.out);
}

}  // namespace

bool BotTransport::Exchange(PassThroughRequest& request) {
  if (request.cdbLength == 0 || request.cdbLength > sizeof request.cdb) return false;
  if (request.dataTransferLength != 0 && request.dataBuffer == nullptr) return false;

  const Link link{pipes_, in_, out_, lun_, TimeoutMs(request.timeOutValue)};
  const Command command{request.cdb, request.cdbLength, request.dataIn != 0, request.dataBuffer,
                        request.dataTransferLength};
  const uint8_t senseCapacity = std::min<uint8_t>(request.senseInfoLength, sizeof request.sense);
  // Nothing from before the exchange may read as this command's answer.
  request.dataTransferLength = 0;
  request.senseInfoLength = 0;

  uint8_t status = 0;
  uint32_t moved = 0;
  gone_ = false;
  Stage stage = Transact(link, command, ++tag_, status, moved);
  gone_ = stage == Stage::kGone;
  if (stage != Stage::kDone) {
    if (stage == Stage::kBroken) ResetRecovery(link);
    return false;
  }
  if (status == 0) {
    request.scsiStatus = 0;
    request.dataTransferLength = moved;
    return true;
  }

  // The command failed: the device keeps the reason for the next REQUEST SENSE only.
  const uint8_t senseCdb[6] = {0x03, 0x00, 0x00, 0x00, kSenseLength, 0x00};
  uint8_t sense[kSenseLength] = {};
  const Command senseCommand{senseCdb, sizeof senseCdb, true, sense, kSenseLength};
  uint8_t senseStatus = 0;
  uint32_t senseMoved = 0;
  stage = Transact(link, senseCommand, ++tag_, senseStatus, senseMoved);
  gone_ = stage == Stage::kGone;
  if (stage != Stage::kDone) {
    if (stage == Stage::kBroken) ResetRecovery(link);
    return false;
  }
  // A device that cannot say why its command failed has given no answer to read.
  if (senseStatus != 0 || senseMoved == 0) return false;
  const uint8_t copied = static_cast<uint8_t>(std::min<uint32_t>(senseMoved, senseCapacity));
  std::memcpy(request.sense, sense, copied);
  request.senseInfoLength = copied;
  request.scsiStatus = kCheckCondition;
  request.dataTransferLength = moved;
  return true;
}

}  // namespace korvex::platform
