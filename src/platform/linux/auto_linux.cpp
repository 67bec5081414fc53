// The Linux backend for a process that may send vendor commands through SG_IO: tokens are found
// by their USB interfaces (so a token whose disk another process has taken away by claiming the
// USB device is still listed, under the same path), and each token is reached through its disk
// while it has one, else through its USB device. Two processes on one token, one through each
// transport, so share it: the machine-wide device lock keeps their commands apart, and the disk
// that one loses when the other sets the kernel's storage driver aside is replaced by the USB
// device before the next command.
#include "platform/linux/disk_linux.h"

namespace korvex::platform {

namespace {

class EitherDevice final : public IDevice {
 public:
  EitherDevice(std::string path, IDeviceBackend& disks, IDeviceBackend& usb, std::unique_ptr<IDevice> first,
               bool firstIsDisk)
      : path_(std::move(path)), disks_(disks), usb_(usb), device_(std::move(first)), onDisk_(firstIsDisk) {}

  bool Exchange(PassThroughRequest& request) override {
    if (device_ != nullptr && device_->Exchange(request)) return true;
    gone_ = device_ == nullptr || device_->Gone();
    // A disk that went away between two commands (its USB device claimed by another process)
    // took nothing of this one: carry it through the USB device instead. Any other failure is
    // the command's own and is not repeated.
    if (!onDisk_ || Lists(disks_) || !Lists(usb_)) return false;
    ReportDiagnostic("the key's disk is gone (another process has its USB device); carrying on through the USB device");
    device_ = usb_.OpenDevice(path_);
    onDisk_ = false;
    if (device_ != nullptr && device_->Exchange(request)) return true;
    gone_ = device_ == nullptr || device_->Gone();
    return false;
  }

  bool Gone() override { return gone_; }

 private:
  bool Lists(IDeviceBackend& backend) {
    std::vector<std::string> paths;
    if (!backend.EnumerateDiskInterfaces(paths)) return false;
    for (const std::string& p : paths)
      if (SamePathIgnoringCase(p, path_)) return true;
    return false;
  }

  std::string path_;
  IDeviceBackend& disks_;
  IDeviceBackend& usb_;
  std::unique_ptr<IDevice> device_;
  bool onDisk_;
  bool gone_ = false;
};

class EitherTransport final : public IDeviceBackend {
 public:
  EitherTransport(std::unique_ptr<IDeviceBackend> disks, std::unique_ptr<IDeviceBackend> usb)
      : disks_(std::move(disks)), usb_(std::move(usb)) {}

  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    return usb_->EnumerateDiskInterfaces(paths);
  }

  std::unique_ptr<IDevice> OpenDevice(const std::string& path) override {
    if (auto disk = disks_->OpenDevice(path))
      return std::make_unique<EitherDevice>(path, *disks_, *usb_, std::move(disk), true);
    if (auto device = usb_->OpenDevice(path))
      return std::make_unique<EitherDevice>(path, *disks_, *usb_, std::move(device), false);
    return nullptr;
  }

  std::unique_ptr<IDeviceWatcher> WatchDevices() override { return usb_->WatchDevices(); }

 private:
  std::unique_ptr<IDeviceBackend> disks_, usb_;
};

}  // namespace

std::unique_ptr<IDeviceBackend> MakeEitherBackend(std::unique_ptr<IDeviceBackend> disks,
                                                  std::unique_ptr<IDeviceBackend> usb) {
  return std::make_unique<EitherTransport>(std::move(disks), std::move(usb));
}

std::unique_ptr<IDeviceBackend> MakeLinuxEitherBackend(const std::string& sysfsRoot, const std::string& devRoot) {
  return MakeEitherBackend(MakeLinuxDiskBackend(sysfsRoot, devRoot), MakeLinuxUsbBackend(sysfsRoot, devRoot));
}

}  // namespace korvex::platform
