// Tokens reached through their USB device: the mass-storage Bulk-Only interfaces sysfs lists,
// opened through usbfs with libusb and spoken to with Bulk-Only Transport. Unlike SG_IO this
// needs no capability, only read-write access to the device node (which a udev rule grants).
// The kernel's storage driver is set aside from the interface while a connection lasts and given
// the interface back when it ends, so that the token's disk returns for the user.
#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/linux/disk_linux.h"
#include "platform/usb_bot.h"

namespace korvex::platform {

struct UsbIdentityCache {
  struct Fields {
    std::string vendor, model, revision;
  };
  std::mutex lock;
  std::map<std::pair<uint32_t, uint32_t>, Fields> byDevice;
};

namespace {

constexpr size_t kMaxPath = 260;

bool ReadNumber(const std::string& path, uint32_t& value, int base) {
  std::string text;
  if (!ReadSysfsAttribute(path, text) || text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (end == nullptr || *end != 0 || v > 0xFFFFFFFFul) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The inquiry fields of the SCSI disk (LUN 0) below a mass-storage interface, if it has one.
bool DiskFields(const std::string& interfaceDir, UsbIdentityCache::Fields& f) {
  DIR* d = ::opendir(interfaceDir.c_str());
  if (d == nullptr) return false;
  std::string host;
  while (const dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, "host", 4) == 0) host = e->d_name;
  ::closedir(d);
  if (host.empty()) return false;
  const std::string h = host.substr(4);
  // hostH/targetH:0:0/H:0:0:0, as usb-storage lays out its one target.
  const std::string scsi = interfaceDir + "/" + host + "/target" + h + ":0:0/" + h + ":0:0:0";
  if (!ReadSysfsAttribute(scsi + "/vendor", f.vendor) || !ReadSysfsAttribute(scsi + "/model", f.model)) return false;
  ReadSysfsAttribute(scsi + "/rev", f.revision);
  return true;
}

// What the USB device says of itself, for a device whose disk is not there: its strings and
// its release number written as the inquiry revision would be ("0100" is "1.00").
UsbIdentityCache::Fields DeviceFields(const std::string& deviceDir) {
  UsbIdentityCache::Fields f;
  ReadSysfsAttribute(deviceDir + "/manufacturer", f.vendor);
  ReadSysfsAttribute(deviceDir + "/product", f.model);
  std::string bcd;
  if (ReadSysfsAttribute(deviceDir + "/bcdDevice", bcd) && bcd.size() == 4) {
    const std::string major = bcd[0] == '0' ? bcd.substr(1, 1) : bcd.substr(0, 2);
    f.revision = major + "." + bcd.substr(2, 2);
  }
  return f;
}

UsbResult FromLibusb(int rv) {
  switch (rv) {
    case LIBUSB_SUCCESS:
      return UsbResult::kOk;
    case LIBUSB_ERROR_PIPE:
      return UsbResult::kStall;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbResult::kTimeout;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbResult::kGone;
    default:
      return UsbResult::kError;
  }
}

// libusb's context, shared by the backend and every device it opened, so that whichever of
// them goes last (devices may outlive the backend at unload) ends it.
class UsbContext {
 public:
  static std::shared_ptr<UsbContext> Make() {
    libusb_context* c = nullptr;
    // The default context's options are left alone: they belong to the host program.
    if (libusb_init(&c) != 0 || c == nullptr) return nullptr;
    return std::shared_ptr<UsbContext>(new UsbContext(c));
  }
  ~UsbContext() { libusb_exit(context_); }
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;
  libusb_context* Get() const { return context_; }

 private:
  explicit UsbContext(libusb_context* c) : context_(c) {}
  libusb_context* context_;
};

// One opened token: the usbfs handle, its interface's bulk pipes and the Bulk-Only transport.
class UsbTokenDevice final : public IDevice, private IUsbBulkPipes {
 public:
  UsbTokenDevice(std::shared_ptr<UsbContext> context, int fd, libusb_device_handle* handle, uint8_t interfaceNumber,
                 uint8_t in, uint8_t out, std::string node)
      : context_(std::move(context)),
        fd_(fd),
        handle_(handle),
        interface_(interfaceNumber),
        in_(in),
        out_(out),
        bot_(*this, in, out),
        node_(std::move(node)) {}
  ~UsbTokenDevice() override {
    // The interface goes back to the kernel's storage driver, which makes the disk again.
    if (libusb_kernel_driver_active(handle_, interface_) == 0) libusb_attach_kernel_driver(handle_, interface_);
    libusb_close(handle_);
    ::close(fd_);  // a wrapped descriptor stays open after libusb_close
  }
  UsbTokenDevice(const UsbTokenDevice&) = delete;
  UsbTokenDevice& operator=(const UsbTokenDevice&) = delete;

  bool Exchange(PassThroughRequest& request) override {
    gone_ = false;
    if (!Claim()) return false;
    const bool ok = bot_.Exchange(request);
    // Released after each command, so that another process's connection to the same token can
    // claim it for its own commands (the machine-wide device lock keeps the two apart).
    libusb_release_interface(handle_, interface_);
    return ok;
  }

  bool Gone() override { return gone_ || bot_.Gone(); }

 private:
  bool Claim() {
    // The kernel's driver may have the interface again (another process's connection ended).
    if (libusb_kernel_driver_active(handle_, interface_) == 1) {
      const int rv = libusb_detach_kernel_driver(handle_, interface_);
      if (rv != 0 && rv != LIBUSB_ERROR_NOT_FOUND) return Refused("set the kernel's storage driver aside on", rv);
    }
    const int rv = libusb_claim_interface(handle_, interface_);
    if (rv != 0) return Refused("claim the key's interface on", rv);
    return true;
  }

  bool Refused(const char* what, int rv) {
    gone_ = rv == LIBUSB_ERROR_NO_DEVICE;
    if (!reported_) {
      reported_ = true;
      ReportDiagnostic(std::string("cannot ") + what + " " + node_ + " (" + libusb_error_name(rv) + ")");
    }
    return false;
  }

  UsbResult BulkOut(const uint8_t* data, uint32_t length, uint32_t& transferred, unsigned timeoutMs) override {
    return Bulk(out_, const_cast<uint8_t*>(data), length, transferred, timeoutMs);
  }
  UsbResult BulkIn(uint8_t* data, uint32_t length, uint32_t& transferred, unsigned timeoutMs) override {
    return Bulk(in_, data, length, transferred, timeoutMs);
  }
  UsbResult ClearHalt(uint8_t endpoint) override { return FromLibusb(libusb_clear_halt(handle_, endpoint)); }
  UsbResult MassStorageReset() override {
    const int rv = libusb_control_transfer(handle_, 0x21, 0xFF, 0, interface_, nullptr, 0, 5000);
    return rv < 0 ? FromLibusb(rv) : UsbResult::kOk;
  }

  UsbResult Bulk(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t& transferred, unsigned timeoutMs) {
    int moved = 0;
    const int rv = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length), &moved, timeoutMs);
    transferred = moved < 0 ? 0u : static_cast<uint32_t>(moved);
    return FromLibusb(rv);
  }

  std::shared_ptr<UsbContext> context_;
  int fd_;
  libusb_device_handle* handle_;
  uint8_t interface_;
  uint8_t in_, out_;
  BotTransport bot_;
  std::string node_;
  bool reported_ = false;
  bool gone_ = false;  // the last claim failed because the device left
};

// The bulk-in and bulk-out endpoints of the interface's first setting.
bool FindEndpoints(libusb_device_handle* handle, uint8_t number, uint8_t& in, uint8_t& out) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0 || config == nullptr) return false;
  in = out = 0;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceNumber != number) continue;
    const libusb_interface_descriptor& alt = itf.altsetting[0];
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      if ((ep.bEndpointAddress & 0x80) != 0 && in == 0) in = ep.bEndpointAddress;
      if ((ep.bEndpointAddress & 0x80) == 0 && out == 0) out = ep.bEndpointAddress;
    }
  }
  libusb_free_config_descriptor(config);
  return in != 0 && out != 0;
}

class LinuxUsbTokens final : public IDeviceBackend {
 public:
  LinuxUsbTokens(std::string sysfsRoot, std::string devRoot)
      : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    for (LinuxUsbStorage& s : EnumerateLinuxUsbStorage(sysfsRoot_, &cache_))
      paths.push_back(std::move(s.interfacePath));
    return true;
  }

  // Only an interface the enumeration lists right now opens, through the usbfs node that
  // carries its device's number.
  std::unique_ptr<IDevice> OpenDevice(const std::string& path) override {
    if (path.empty() || path.size() >= kMaxPath) return nullptr;
    for (const LinuxUsbStorage& s : EnumerateLinuxUsbStorage(sysfsRoot_, &cache_)) {
      if (!SamePathIgnoringCase(s.interfacePath, path)) continue;
      char node[64];
      std::snprintf(node, sizeof node, "/bus/usb/%03u/%03u", static_cast<unsigned>(s.busnum),
                    static_cast<unsigned>(s.devnum));
      const std::string file = devRoot_ + node;
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        ReportDiagnostic("cannot open " + file + " (" + std::strerror(errno) +
                         "): this user needs read and write access to the key's USB device");
        return nullptr;
      }
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != s.major ||
          minor(st.st_rdev) != s.minor) {
        ::close(fd);
        return nullptr;
      }
      return Wrap(fd, s, file);
    }
    return nullptr;
  }

  std::unique_ptr<IDeviceWatcher> WatchDevices() override { return WatchLinuxDisks(*this, devRoot_); }

 private:
  std::unique_ptr<IDevice> Wrap(int fd, const LinuxUsbStorage& s, const std::string& file) {
    std::shared_ptr<UsbContext> context;
    {
      std::lock_guard<std::mutex> hold(contextLock_);
      if (context_ == nullptr) context_ = UsbContext::Make();
      context = context_;
    }
    libusb_device_handle* handle = nullptr;
    if (context == nullptr || libusb_wrap_sys_device(context->Get(), static_cast<intptr_t>(fd), &handle) != 0 ||
        handle == nullptr) {
      ::close(fd);
      return nullptr;
    }
    uint8_t in = 0, out = 0;
    if (!FindEndpoints(handle, s.interfaceNumber, in, out)) {
      libusb_close(handle);
      ::close(fd);
      return nullptr;
    }
    try {
      return std::make_unique<UsbTokenDevice>(std::move(context), fd, handle, s.interfaceNumber, in, out, file);
    } catch (...) {
      libusb_close(handle);
      ::close(fd);
      return nullptr;
    }
  }

  std::string sysfsRoot_, devRoot_;
  UsbIdentityCache cache_;
  std::mutex contextLock_;
  std::shared_ptr<UsbContext> context_;
};

}  // namespace

std::vector<LinuxUsbStorage> EnumerateLinuxUsbStorage(const std::string& sysfsRoot, UsbIdentityCache* cache) {
  std::vector<LinuxUsbStorage> found;
  const std::string dir = sysfsRoot + "/bus/usb/devices";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strchr(e->d_name, ':') != nullptr && std::strlen(e->d_name) < 64) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string itf = dir + "/" + name;
    std::string cls, sub, proto;
    if (!ReadSysfsAttribute(itf + "/bInterfaceClass", cls) || !ReadSysfsAttribute(itf + "/bInterfaceSubClass", sub) ||
        !ReadSysfsAttribute(itf + "/bInterfaceProtocol", proto) || cls != "08" || sub != "06" || proto != "50")
      continue;
    LinuxUsbStorage s;
    s.port = name.substr(0, name.find(':'));
    const std::string dev = dir + "/" + s.port;
    uint32_t number = 0;
    std::string devText;
    if (!ReadNumber(itf + "/bInterfaceNumber", number, 16) || number > 255 ||
        !ReadNumber(dev + "/busnum", s.busnum, 10) || !ReadNumber(dev + "/devnum", s.devnum, 10) ||
        !ReadSysfsAttribute(dev + "/dev", devText) || !ParseSysfsDeviceNumber(devText, s.major, s.minor))
      continue;
    s.interfaceNumber = static_cast<uint8_t>(number);
    UsbIdentityCache::Fields f;
    s.diskAttached = DiskFields(itf, f);
    if (cache != nullptr) {
      std::lock_guard<std::mutex> hold(cache->lock);
      const auto key = std::make_pair(s.busnum, s.devnum);
      if (s.diskAttached) {
        cache->byDevice[key] = f;
      } else {
        const auto it = cache->byDevice.find(key);
        if (it != cache->byDevice.end()) f = it->second;
      }
    }
    if (f.vendor.empty() && f.model.empty()) f = DeviceFields(dev);
    s.interfacePath = UsbStorInterfacePath(f.vendor, f.model, f.revision, HexText(s.port), 0);
    if (s.interfacePath.size() >= kMaxPath) continue;
    found.push_back(std::move(s));
  }
  return found;
}

std::unique_ptr<IDeviceBackend> MakeLinuxUsbBackend(const std::string& sysfsRoot, const std::string& devRoot) {
  return std::make_unique<LinuxUsbTokens>(sysfsRoot, devRoot);
}

bool StatusGrantsRawIo(const std::string& statusText) {
  constexpr unsigned kCapSysRawIo = 17;
  const size_t at = statusText.find("\nCapEff:");
  if (at == std::string::npos) return false;
  size_t p = at + 8;
  while (p < statusText.size() && (statusText[p] == ' ' || statusText[p] == '\t')) ++p;
  uint64_t caps = 0;
  size_t digits = 0;
  for (; p < statusText.size() && digits < 16; ++p, ++digits) {
    const char c = statusText[p];
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (v < 0) break;
    caps = caps << 4 | static_cast<uint64_t>(v);
  }
  return digits > 0 && (caps >> kCapSysRawIo & 1) != 0;
}

}  // namespace korvex::platform
