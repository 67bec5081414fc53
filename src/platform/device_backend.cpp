// Chooses, once per process, where devices come from; the watcher every backend has.
#include <atomic>

#include "platform/platform.h"
#include "platform/virtual/socket_backend.h"
#include "platform/virtual/virtual_backend.h"

namespace korvex::platform {

namespace {
constexpr unsigned kDefaultPollMs = 1000;
std::atomic<DeviceTransport> g_transport{DeviceTransport::kAuto};
}  // namespace

// Call this before the first DeviceBackend() call: on Linux the system backend reads the value
// once, while it is being chosen, and a later store changes nothing there.
void SetDeviceTransport(DeviceTransport transport) { g_transport.store(transport); }
DeviceTransport RequestedDeviceTransport() { return g_transport.load(); }

std::unique_ptr<IDeviceWatcher> IDeviceBackend::WatchDevices() { return PollDiskList(*this, kDefaultPollMs); }

IDeviceBackend& DeviceBackend() {
  // The static's initializer runs once, even when threads race here, so later environment changes
  // are ignored. KORVEX_VKEY_ADDR wins when both variables are set.
  static IDeviceBackend& chosen = [](void) -> IDeviceBackend& {
    std::string value;
    if (GetEnv("KORVEX_VKEY_ADDR", value)) return SocketDeviceBackend();
    if (GetEnv("KORVEX_VKEY_DIR", value)) return VirtualDeviceBackend();
    return SystemDeviceBackend();
  }();
  return chosen;
}

}  // namespace korvex::platform
