// The system's disks as key devices on Linux. Disk enumeration and SCSI pass-through are not
// wired in yet: no system disk is offered as a key.
#include "platform/platform.h"

namespace korvex::platform {

namespace {
class LinuxDisks final : public IDeviceBackend {
 public:
  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    return true;
  }
  std::unique_ptr<IDevice> OpenDevice(const std::string&) override { return nullptr; }
};
}  // namespace

IDeviceBackend& SystemDeviceBackend() {
  static LinuxDisks backend;
  return backend;
}

}  // namespace korvex::platform
