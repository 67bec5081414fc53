// Virtual keys as a device backend. Until the virtual key plug-in is wired in, no virtual
// key is attached.
#include "platform/virtual/virtual_backend.h"

namespace korvex::platform {

namespace {
class VirtualBackend final : public IDeviceBackend {
 public:
  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    return true;
  }
  std::unique_ptr<IDevice> OpenDevice(const std::string&) override { return nullptr; }
};
}  // namespace

IDeviceBackend& VirtualDeviceBackend() {
  static VirtualBackend backend;
  return backend;
}

}  // namespace korvex::platform
