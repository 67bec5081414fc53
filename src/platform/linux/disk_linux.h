// Internals of the Linux disk backend, open to its tests: the sysfs walk that names each USB
// disk as the Windows storage stack would, and the pass-through request as SG_IO carries it.
// The roots are parameters so that a fake sysfs and device folder can stand in for the system's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvex::platform {

// One SCSI disk behind a USB transport.
struct LinuxDisk {
  std::string name;           // block device name ("sdb")
  std::string node;           // device node to open (<devRoot>/<name>)
  std::string interfacePath;  // USBSTOR-style interface path, lower case
  std::string usbPort;        // the USB device it belongs to, as sysfs names it ("1-1", "2-1.4")
  uint32_t major = 0;         // device number sysfs gives for the disk; the node
  uint32_t minor = 0;         // opened must carry the same one
};

// The USB SCSI disks under <sysfsRoot>/block, ordered as the kernel names them (sdb before
// sdaa). Disks that are not behind USB, or whose vendor, model or device number is unreadable,
// are left out; a missing tree gives an empty list.
std::vector<LinuxDisk> EnumerateLinuxDisks(const std::string& sysfsRoot, const std::string& devRoot);

// The interface path SetupAPI would report for a USB disk with these inquiry fields.
// `instance` names the USB device (the hex of its sysfs port name, so that the token keeps its
// identity whichever transport reaches it and whatever disk name the kernel gives it), `lun`
// the logical unit.
std::string UsbStorInterfacePath(const std::string& vendor, const std::string& product, const std::string& revision,
                                 const std::string& instance, unsigned lun = 0);

// The USB device ("1-1") and logical unit of a SCSI device, from the link to its sysfs folder;
// false when it does not hang below a USB mass-storage interface inside the tree.
bool UsbPortOfScsiDevice(const std::string& sysfsReal, const std::string& deviceLink, std::string& port, unsigned& lun);

// Small pieces both Linux transports use.
bool ReadSysfsAttribute(const std::string& path, std::string& value);                    // without its line end
bool ParseSysfsDeviceNumber(const std::string& text, uint32_t& major, uint32_t& minor);  // "8:16"
std::string HexText(const std::string& bytes);
bool SamePathIgnoringCase(const std::string& a, const std::string& b);
bool SysfsRealPath(const std::string& path, std::string& resolved);

// A disk backend over the given roots ("/sys" and "/dev" for the system's own).
std::unique_ptr<IDeviceBackend> MakeLinuxDiskBackend(const std::string& sysfsRoot, const std::string& devRoot);

// ---- The USB transport ----

// One USB mass-storage Bulk-Only interface that may be a token.
struct LinuxUsbStorage {
  std::string port;  // the USB device, as sysfs names it ("1-1")
  uint8_t interfaceNumber = 0;
  uint32_t busnum = 0, devnum = 0;
  uint32_t major = 0, minor = 0;  // the usbfs node's device number
  std::string interfacePath;      // the same path the disk backend gives the token's disk
  bool diskAttached = false;      // the kernel's storage driver has made a SCSI disk of it
};

// The inquiry fields of each USB device seen with its disk, so that the device keeps its path
// while the library has set the kernel's driver aside. Keyed by bus and device number.
struct UsbIdentityCache;

// The Bulk-Only interfaces under <sysfsRoot>/bus/usb/devices, in name order. The path's inquiry
// fields come from the interface's SCSI disk when it has one, else from what `cache` kept, else
// from the USB device's own strings.
std::vector<LinuxUsbStorage> EnumerateLinuxUsbStorage(const std::string& sysfsRoot, UsbIdentityCache* cache);

// A backend that reaches tokens through usbfs (<devRoot>/bus/usb/BBB/DDD) with Bulk-Only
// Transport; the kernel's storage driver is set aside while a connection lasts.
std::unique_ptr<IDeviceBackend> MakeLinuxUsbBackend(const std::string& sysfsRoot, const std::string& devRoot);

// For a process that may use both: tokens listed by their USB interfaces, each reached through
// its disk while it has one and through its USB device once the disk is gone.
std::unique_ptr<IDeviceBackend> MakeLinuxEitherBackend(const std::string& sysfsRoot, const std::string& devRoot);
// The same over any two backends (the disks' and the USB devices').
std::unique_ptr<IDeviceBackend> MakeEitherBackend(std::unique_ptr<IDeviceBackend> disks,
                                                  std::unique_ptr<IDeviceBackend> usb);

// Whether this process may send vendor SCSI commands through SG_IO (CAP_SYS_RAWIO in its
// effective set), from the text of /proc/self/status.
bool StatusGrantsRawIo(const std::string& statusText);

// ---- Hot-plug ----

// The fields of one kernel uevent that say what changed.
struct Uevent {
  std::string action;     // "add", "remove", "change", ...
  std::string devpath;    // below /sys
  std::string subsystem;  // "block", "usb", ...
  std::string devtype;    // "disk", "partition", "usb_device", ... (may be empty)
};

// Parses one message of the kernel's uevent broadcast ("add@/devices/...", then KEY=VALUE
// fields, each ended by a zero byte). False for anything else, such as the messages udev
// relays with its own header.
bool ParseUevent(const uint8_t* data, size_t length, Uevent& event);

// Whether the event can change the list of USB disks: a disk or a USB device added or removed.
bool UeventChangesDisks(const Uevent& event);

// The watcher of the system's USB disks: the kernel's uevent broadcast (no privilege needed),
// else inotify on the device folder `devRoot`, else a poll of the disk list of `disks`.
std::unique_ptr<IDeviceWatcher> WatchLinuxDisks(IDeviceBackend& disks, const std::string& devRoot);

// ---- SG_IO ----
// The fields of the kernel's sg_io_hdr that one exchange sets and reads back, kept free of
// system headers; the backend copies them into the real header around the ioctl.

enum class SgDirection { kNone, kToDevice, kFromDevice };

struct SgIoCommand {
  SgDirection direction = SgDirection::kNone;
  uint8_t cmdLength = 0;
  const uint8_t* cdb = nullptr;
  uint8_t senseCapacity = 0;
  uint8_t* sense = nullptr;
  uint32_t dataLength = 0;
  uint8_t* data = nullptr;
  uint32_t timeoutMs = 0;
};

// What the kernel reports after the ioctl.
struct SgIoOutcome {
  uint8_t status = 0;         // SCSI status byte
  uint16_t hostStatus = 0;    // 0: the adapter delivered the command
  uint16_t driverStatus = 0;  // low three bits non-zero: the driver failed it
  uint8_t senseWritten = 0;   // sense bytes returned
  int32_t resid = 0;          // bytes of the data length not transferred
};

// Builds the command for a request; false when the request cannot be carried (no command
// bytes, more than 16, or a data length without a buffer). The command points into `request`.
bool BuildSgIoCommand(PassThroughRequest& request, SgIoCommand& command);

// Copies the outcome into the request: sense length, bytes transferred, SCSI status. False when
// the command did not complete and the device returned no sense data to say why.
bool ApplySgIoOutcome(const SgIoOutcome& outcome, const SgIoCommand& command, PassThroughRequest& request);

}  // namespace korvex::platform
