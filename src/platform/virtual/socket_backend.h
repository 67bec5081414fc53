// Virtual keys over a socket (KORVEX_VKEY_ADDR=127.0.0.1:PORT, or unix:/PATH on Linux): the device calls of a
// process that cannot load the virtual key plug-in itself (the Windows library under Wine) are
// carried to a virtual key server (skftool vkey serve), which answers them from a virtual key
// folder. The messages are those of socket_wire.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace korvex::platform {

// The backend over KORVEX_VKEY_ADDR; never torn down (see VirtualDeviceBackend).
IDeviceBackend& SocketDeviceBackend();

// A backend over the virtual key server at 127.0.0.1:port.
std::unique_ptr<IDeviceBackend> MakeSocketBackend(uint16_t port);
// A backend over the server at an address as KORVEX_VKEY_ADDR gives it (127.0.0.1:PORT or
// unix:/PATH).
std::unique_ptr<IDeviceBackend> MakeSocketBackend(const std::string& address);

// The last problem the socket backend met (bad address, no server, a server that refused this
// client or that this client refused), for the trace; empty if none. Each text starts with
// "virtual keys: ".
std::string SocketBackendDiagnostic(IDeviceBackend& backend);

}  // namespace korvex::platform
