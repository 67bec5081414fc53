// Run-time loading of the virtual key plug-in on POSIX systems.
#include <dlfcn.h>

#include "platform/virtual/plugin_library.h"

namespace korvex::platform {

// Keeps one dlopen handle per object: Load fills it once, Symbol looks names up through it, and
// the destructor closes it.
PluginLibrary::~PluginLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool PluginLibrary::Load(const std::string& path, std::string& error) {
  if (handle_ != nullptr) return true;
  // RTLD_NOW makes an unresolved symbol fail here rather than at its first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "cannot be loaded";
    return false;
  }
  return true;
}

void* PluginLibrary::Symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

}  // namespace korvex::platform
