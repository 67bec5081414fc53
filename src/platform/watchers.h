// Device watchers the backends build on, each written for its system (linux/, win32/).
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace korvex::platform {

// Watches the virtual key files ("*.vkey") of a folder: created, deleted, moved in or out,
// written and closed. Null when the folder cannot be watched.
std::unique_ptr<IDeviceWatcher> WatchVirtualKeyFolder(const std::string& dir);

}  // namespace korvex::platform
