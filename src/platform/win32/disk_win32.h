// Internals of the Windows disk backend, open to its layout check: the pass-through request in
// the byte layout DeviceIoControl takes, and its filling from and reading back into the typed
// request. Free of system headers; the backend itself includes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace korvex::platform {

// IOCTL_SCSI_PASS_THROUGH_DIRECT: device type 4 (SCSI), function 0x405, buffered, read and
// write access.
constexpr uint32_t kIoctlScsiPassThroughDirect = (4u << 16) | (3u << 14) | (0x405u << 2) | 0u;

// SCSI_PASS_THROUGH_DIRECT in the system's layout for this build: natural alignment, the data
// buffer a pointer (4 bytes on 32-bit Windows, 8 on 64-bit, with padding before it).
struct ScsiPassThroughDirect {
  uint16_t Length;
  uint8_t ScsiStatus;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t CdbLength;
  uint8_t SenseInfoLength;
  uint8_t DataIn;
  uint32_t DataTransferLength;
  uint32_t TimeOutValue;
  void* DataBuffer;
  uint32_t SenseInfoOffset;
  uint8_t Cdb[16];
};

// The request as sent: the structure followed at once by its sense buffer.
struct ScsiPassThroughWithSense {
  ScsiPassThroughDirect sptd;
  uint8_t sense[96];
};

static_assert(offsetof(ScsiPassThroughDirect, ScsiStatus) == 2 && offsetof(ScsiPassThroughDirect, PathId) == 3 &&
              offsetof(ScsiPassThroughDirect, TargetId) == 4 && offsetof(ScsiPassThroughDirect, Lun) == 5 &&
              offsetof(ScsiPassThroughDirect, CdbLength) == 6 &&
              offsetof(ScsiPassThroughDirect, SenseInfoLength) == 7 && offsetof(ScsiPassThroughDirect, DataIn) == 8 &&
              offsetof(ScsiPassThroughDirect, DataTransferLength) == 12 &&
              offsetof(ScsiPassThroughDirect, TimeOutValue) == 16);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(ScsiPassThroughDirect, DataBuffer) == 20 &&
              offsetof(ScsiPassThroughDirect, SenseInfoOffset) == 24 && offsetof(ScsiPassThroughDirect, Cdb) == 28 &&
              sizeof(ScsiPassThroughDirect) == 44 && offsetof(ScsiPassThroughWithSense, sense) == 44 &&
              sizeof(ScsiPassThroughWithSense) == 140);
#else
static_assert(offsetof(ScsiPassThroughDirect, DataBuffer) == 24 &&
              offsetof(ScsiPassThroughDirect, SenseInfoOffset) == 32 && offsetof(ScsiPassThroughDirect, Cdb) == 36 &&
              sizeof(ScsiPassThroughDirect) == 56 && offsetof(ScsiPassThroughWithSense, sense) == 56 &&
              sizeof(ScsiPassThroughWithSense) == 152);
#endif

// The watcher of the system's disks: CM_Register_Notification on the disk interface class
// where the system has it (Windows 8 and later), else a poll of the disk list of `disks`.
std::unique_ptr<IDeviceWatcher> WatchWin32Disks(IDeviceBackend& disks);

// Fills `wire` (zeroed first) from the typed request. The fixed-part length and the sense offset
// are this build's own (44 on 32-bit Windows); false when the request cannot be carried (no
// command bytes or more than 16).
bool LayOutPassThrough(const PassThroughRequest& request, ScsiPassThroughWithSense& wire);

// Copies what the driver returned into the request: SCSI status, sense length (no more than was
// offered) and the sense buffer, and the bytes transferred (no more than were asked for).
void ReadBackPassThrough(const ScsiPassThroughWithSense& wire, PassThroughRequest& request);

}  // namespace korvex::platform
