// The system's USB disks as token devices on Linux. The disks are found in sysfs and named with
// the interface paths Windows would give them, so that discovery's path patterns select the
// same tokens on both systems; an exchange is one SG_IO ioctl on the disk's block device.
#include "platform/linux/disk_linux.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace korvex::platform {

namespace {

constexpr size_t kMaxPath = 260;
constexpr size_t kMaxAttribute = 256;
constexpr char kInterfaceSuffix[] = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Block names the sd driver gives: "sd" and one to four letters.
bool IsScsiDiskName(const char* name) {
  if (std::strncmp(name, "sd", 2) != 0) return false;
  size_t letters = 0;
  for (const char* p = name + 2; *p != 0; ++p, ++letters)
    if (*p < 'a' || *p > 'z' || letters == 4) return false;
  return letters > 0;
}

// A sysfs attribute without its line end; false when it cannot be read.
bool ReadAttribute(const std::string& path, std::string& value) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[kMaxAttribute];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  value.assign(buf, got);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return true;
}

bool RealPath(const std::string& path, std::string& resolved) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (p == nullptr) return false;
  resolved = p;
  std::free(p);
  return true;
}

}  // namespace

bool UsbPortOfScsiDevice(const std::string& sysfsReal, const std::string& deviceLink, std::string& port,
                         unsigned& lun) {
  std::string real;
  if (!RealPath(deviceLink, real) || real.compare(0, sysfsReal.size() + 1, sysfsReal + "/") != 0) return false;
  std::vector<std::string> parts;
  for (size_t pos = sysfsReal.size() + 1; pos < real.size();) {
    size_t end = real.find('/', pos);
    if (end == std::string::npos) end = real.size();
    parts.push_back(real.substr(pos, end - pos));
    pos = end + 1;
  }
  // .../usbN/<device>[/<device behind a hub>...]/<device>:<config>.<interface>/hostH/targetH:C:T/H:C:T:L
  size_t bus = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.size() > 3 && p.compare(0, 3, "usb") == 0 &&
        std::all_of(p.begin() + 3, p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      bus = i;
      break;
    }
  }
  size_t interface = bus + 1;
  while (interface < parts.size() && parts[interface].find(':') == std::string::npos) ++interface;
  if (interface >= parts.size() || interface == bus + 1) return false;
  const std::string& ifName = parts[interface];
  port = parts[interface - 1];
  if (ifName.compare(0, port.size() + 1, port + ":") != 0) return false;
  // The SCSI device's own name ends in its LUN.
  const std::string& scsi = parts.back();
  const size_t colon = scsi.rfind(':');
  if (colon == std::string::npos || colon + 1 == scsi.size() || scsi.size() - colon > 4) return false;
  lun = 0;
  for (size_t i = colon + 1; i < scsi.size(); ++i) {
    if (scsi[i] < '0' || scsi[i] > '9') return false;
    lun = lun * 10 + static_cast<unsigned>(scsi[i] - '0');
  }
  return true;
}

namespace {

bool ParseDeviceNumber(const std::string& text, uint32_t& major, uint32_t& minor) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || colon + 1 == text.size() || text.size() > 24) return false;
  uint64_t parts[2] = {0, 0};
  for (size_t i = 0, part = 0; i < text.size(); ++i) {
    if (i == colon) {
      part = 1;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return false;
    parts[part] = parts[part] * 10 + static_cast<uint64_t>(text[i] - '0');
    if (parts[part] > UINT32_MAX) return false;
  }
  major = static_cast<uint32_t>(parts[0]);
  minor = static_cast<uint32_t>(parts[1]);
  return true;
}

// One inquiry field as it appears in a Windows hardware id: cut to the field's width, trailing
// blanks dropped, blanks and characters a device id cannot hold turned into '_', lower case.
// The path's own separators are among them, so that no device-supplied text can shape the
// path's structure or the "<family>||<path>" identifier built from it.
std::string IdField(const std::string& raw, size_t width) {
  std::string s = raw.substr(0, std::min(raw.size(), width));
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::strchr(",#&|\\/", c) != nullptr)
      c = '_';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Why the system refused a device, said once per opened device, in words a user can act on.
std::string RefusalText(int error, const std::string& node, bool opening) {
  const std::string what = opening ? "cannot open " + node : "the system refused a vendor command on " + node;
  std::string text = what + " (" + std::strerror(error) + ")";
  if (!opening && error == EPERM)
    text += ": vendor SCSI commands through SG_IO need CAP_SYS_RAWIO, which this process lacks";
  else if (opening && (error == EACCES || error == EPERM))
    text += ": this user may not read and write the key's disk";
  return text;
}

class LinuxDevice final : public IDevice {
 public:
  LinuxDevice(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
  ~LinuxDevice() override { ::close(fd_); }
  LinuxDevice(const LinuxDevice&) = delete;
  LinuxDevice& operator=(const LinuxDevice&) = delete;

  bool Exchange(PassThroughRequest& request) override {
    SgIoCommand command;
    if (!BuildSgIoCommand(request, command)) return false;
    sg_io_hdr_t h;
    std::memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.dxfer_direction = command.direction == SgDirection::kFromDevice ? SG_DXFER_FROM_DEV
                        : command.direction == SgDirection::kToDevice ? SG_DXFER_TO_DEV
                                                                      : SG_DXFER_NONE;
    h.cmd_len = command.cmdLength;
    h.cmdp = const_cast<unsigned char*>(command.cdb);
    h.mx_sb_len = command.senseCapacity;
    h.sbp = command.sense;
    h.dxfer_len = command.dataLength;
    h.dxferp = command.data;
    h.timeout = command.timeoutMs;
    gone_ = false;
    if (::ioctl(fd_, SG_IO, &h) < 0) {
      const int error = errno;
      gone_ = error == ENODEV || error == ENXIO;
      if (!refusalReported_) {
        refusalReported_ = true;
        ReportDiagnostic(RefusalText(error, node_, false));
      }
      return false;
    }
    SgIoOutcome outcome;
    outcome.status = h.status;
    outcome.hostStatus = h.host_status;
    outcome.driverStatus = h.driver_status;
    outcome.senseWritten = h.sb_len_wr;
    outcome.resid = h.resid;
    // The adapter could not reach the target: the disk left the bus.
    gone_ = h.host_status == kDidNoConnect;
    return ApplySgIoOutcome(outcome, command, request);
  }

  // ENODEV or ENXIO from the request, no target any more, or the disk's node gone: unplugged.
  bool Gone() override {
    struct stat st;
    return gone_ || ::stat(node_.c_str(), &st) != 0;
  }

 private:
  static constexpr unsigned short kDidNoConnect = 0x01;
  int fd_;
  std::string node_;
  bool refusalReported_ = false;
  bool gone_ = false;
};

class LinuxDisks final : public IDeviceBackend {
 public:
  LinuxDisks(std::string sysfsRoot, std::string devRoot)
      : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    for (LinuxDisk& disk : EnumerateLinuxDisks(sysfsRoot_, devRoot_)) paths.push_back(std::move(disk.interfacePath));
    return true;
  }

  // Only a disk the enumeration lists right now can be opened, and only through a block
  // device node carrying that disk's device number: a forged or stale path opens nothing.
  std::unique_ptr<IDevice> OpenDevice(const std::string& path) override {
    if (path.empty() || path.size() >= kMaxPath) return nullptr;
    for (const LinuxDisk& disk : EnumerateLinuxDisks(sysfsRoot_, devRoot_)) {
      if (!EqualsIgnoringCase(disk.interfacePath, path)) continue;
      const int fd = ::open(disk.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        ReportDiagnostic(RefusalText(errno, disk.node, true));
        return nullptr;
      }
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != disk.major ||
          minor(st.st_rdev) != disk.minor) {
        ::close(fd);
        return nullptr;
      }
      return std::make_unique<LinuxDevice>(fd, disk.node);
    }
    return nullptr;
  }

  std::unique_ptr<IDeviceWatcher> WatchDevices() override { return WatchLinuxDisks(*this, devRoot_); }

 private:
  std::string sysfsRoot_;
  std::string devRoot_;
};

}  // namespace

bool ReadSysfsAttribute(const std::string& path, std::string& value) { return ReadAttribute(path, value); }
bool ParseSysfsDeviceNumber(const std::string& text, uint32_t& major, uint32_t& minor) {
  return ParseDeviceNumber(text, major, minor);
}
std::string HexText(const std::string& bytes) { return Hex(bytes); }
bool SamePathIgnoringCase(const std::string& a, const std::string& b) { return EqualsIgnoringCase(a, b); }
bool SysfsRealPath(const std::string& path, std::string& resolved) { return RealPath(path, resolved); }

std::string UsbStorInterfacePath(const std::string& vendor, const std::string& product, const std::string& revision,
                                 const std::string& instance, unsigned lun) {
  return "\\\\?\\usbstor#disk&ven_" + IdField(vendor, 8) + "&prod_" + IdField(product, 16) + "&rev_" +
         IdField(revision, 4) + "#" + instance + "&" + std::to_string(lun) + kInterfaceSuffix;
}

std::vector<LinuxDisk> EnumerateLinuxDisks(const std::string& sysfsRoot, const std::string& devRoot) {
  std::vector<LinuxDisk> disks;
  std::string sysfsReal;
  if (!RealPath(sysfsRoot, sysfsReal)) return disks;
  if (sysfsReal == "/") sysfsReal.clear();
  const std::string blockDir = sysfsRoot + "/block";
  DIR* dir = ::opendir(blockDir.c_str());
  if (dir == nullptr) return disks;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (IsScsiDiskName(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  // The kernel's naming order: shorter names first (sdz before sdaa).
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const std::string& name : names) {
    const std::string base = blockDir + "/" + name;
    LinuxDisk disk;
    unsigned lun = 0;
    if (!UsbPortOfScsiDevice(sysfsReal, base + "/device", disk.usbPort, lun)) continue;
    std::string vendor, model, revision, number;
    if (!ReadAttribute(base + "/device/vendor", vendor) || !ReadAttribute(base + "/device/model", model) ||
        !ReadAttribute(base + "/dev", number) || !ParseDeviceNumber(number, disk.major, disk.minor))
      continue;
    ReadAttribute(base + "/device/rev", revision);  // a disk without one still counts
    disk.name = name;
    disk.node = devRoot + "/" + name;
    disk.interfacePath = UsbStorInterfacePath(vendor, model, revision, Hex(disk.usbPort), lun);
    if (disk.interfacePath.size() >= kMaxPath) continue;
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::unique_ptr<IDeviceBackend> MakeLinuxDiskBackend(const std::string& sysfsRoot, const std::string& devRoot) {
  return std::make_unique<LinuxDisks>(sysfsRoot, devRoot);
}

bool BuildSgIoCommand(PassThroughRequest& request, SgIoCommand& command) {
  command = SgIoCommand{};
  if (request.cdbLength == 0 || request.cdbLength > sizeof request.cdb) return false;
  if (request.dataTransferLength != 0 && request.dataBuffer == nullptr) return false;
  command.cmdLength = request.cdbLength;
  command.cdb = request.cdb;
  command.senseCapacity = std::min<uint8_t>(request.senseInfoLength, sizeof request.sense);
  command.sense = request.sense;
  command.dataLength = request.dataTransferLength;
  command.data = request.dataBuffer;
  // A write of nothing is still a command, only without a data phase.
  command.direction = request.dataTransferLength == 0 ? SgDirection::kNone
                      : request.dataIn != 0           ? SgDirection::kFromDevice
                                                      : SgDirection::kToDevice;
  const uint64_t ms = static_cast<uint64_t>(request.timeOutValue) * 1000u;
  command.timeoutMs = ms > UINT_MAX ? UINT_MAX : static_cast<uint32_t>(ms);
  return true;
}

bool ApplySgIoOutcome(const SgIoOutcome& outcome, const SgIoCommand& command, PassThroughRequest& request) {
  uint32_t resid = outcome.resid < 0 ? 0u : static_cast<uint32_t>(outcome.resid);
  if (resid > command.dataLength) resid = command.dataLength;
  request.dataTransferLength = command.dataLength - resid;
  request.senseInfoLength = std::min(outcome.senseWritten, command.senseCapacity);
  request.scsiStatus = outcome.status;
  // A command the adapter or driver could not deliver (the disk gone, a timeout) must not read
  // as one the device accepted; sense data, when there is any, is the device's own answer.
  if (request.senseInfoLength > 0) return true;
  return outcome.hostStatus == 0 && (outcome.driverStatus & 0x07) == 0;
}

namespace {

bool ProcessMaySendVendorCommands() {
  std::string status;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || status.size() > 65536) break;
    status.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return StatusGrantsRawIo("\n" + status);
}

}  // namespace

namespace {

// Where the system backend lives: built by PrepareSystemDeviceBackend (or on first use), torn
// down in the reverse order of that.
struct SystemBackendSlot {
  SystemBackendSlot() {}  // not constant-initialized: its teardown is placed when it is built
  std::unique_ptr<IDeviceBackend> backend;
};

SystemBackendSlot& SystemSlot() {
  static SystemBackendSlot slot;
  return slot;
}

}  // namespace

void PrepareSystemDeviceBackend() { (void)SystemSlot(); }

// Unless the settings say which: through the disk while the token has one and this process may
// send vendor commands to it, else through the USB device.
IDeviceBackend& SystemDeviceBackend() {
  static IDeviceBackend& chosen = []() -> IDeviceBackend& {
    std::unique_ptr<IDeviceBackend>& backend = SystemSlot().backend;
    const DeviceTransport t = RequestedDeviceTransport();
    if (t == DeviceTransport::kScsi)
      backend = MakeLinuxDiskBackend("/sys", "/dev");
    else if (t == DeviceTransport::kUsb || !ProcessMaySendVendorCommands())
      backend = MakeLinuxUsbBackend("/sys", "/dev");
    else
      backend = MakeLinuxEitherBackend("/sys", "/dev");
    return *backend;
  }();
  return chosen;
}

}  // namespace korvex::platform
