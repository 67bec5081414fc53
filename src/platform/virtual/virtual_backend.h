// Virtual keys as a device backend: the attached devices are the virtual key files of a folder
// (KORVEX_VKEY_DIR), reached through the virtual key plug-in libKorvexVKey.so.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace korvex::platform {

// The backend over KORVEX_VKEY_DIR, with the plug-in loaded from this library's folder.
IDeviceBackend& VirtualDeviceBackend();

// A backend over a given folder, with the plug-in looked for in `pluginDir` (with its trailing
// separator) and, for a program in bin/, in the lib/ folder beside it.
std::unique_ptr<IDeviceBackend> MakeVirtualBackend(const std::string& virtualKeyDir, const std::string& pluginDir);

// The last problem the backend met (missing folder or plug-in), for the trace; empty if none.
std::string VirtualBackendDiagnostic(IDeviceBackend& backend);

// The interface path of a virtual key file (hex of its file name in the instance part).
std::string VirtualKeyPath(const std::string& vendor, const std::string& product, const std::string& fileName);

// The file name a virtual key path names; false when the path is not one or the name could
// leave the virtual key folder.
bool VirtualKeyFileName(const std::string& path, std::string& fileName, std::string& vendor, std::string& product);

}  // namespace korvex::platform
