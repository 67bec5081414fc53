// Virtual keys as a device backend: the attached keys are the virtual key files of a folder
// (KORVEX_VKEY_DIR) or of a loopback server (KORVEX_VKEY_ADDR).
#pragma once

#include "platform/platform.h"

namespace korvex::platform {

IDeviceBackend& VirtualDeviceBackend();

}  // namespace korvex::platform
