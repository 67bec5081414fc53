// The Windows build reaches virtual keys only over the loopback socket; no plug-in is loaded.
#include "platform/virtual/plugin_library.h"

namespace korvex::platform {

PluginLibrary::~PluginLibrary() = default;

bool PluginLibrary::Load(const std::string&, std::string& error) {
  error = "virtual key plug-in is not available on this system";
  return false;
}

void* PluginLibrary::Symbol(const char*) const { return nullptr; }

}  // namespace korvex::platform
