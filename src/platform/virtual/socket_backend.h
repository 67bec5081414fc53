// Virtual keys over a loopback socket (KORVEX_VKEY_ADDR=127.0.0.1:PORT): the device calls of a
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

// The last problem the socket backend met (bad address, no server), for the trace; empty if none.
std::string SocketBackendDiagnostic(IDeviceBackend& backend);

}  // namespace korvex::platform
