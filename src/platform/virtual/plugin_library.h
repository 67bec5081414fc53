// A shared library loaded at run time (the virtual key plug-in).
#pragma once

#include <string>

namespace korvex::platform {

class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Loads the library at `path`; false with the system's reason in `error`.
  bool Load(const std::string& path, std::string& error);
  // Address of an exported symbol; null when it is missing or nothing is loaded.
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace korvex::platform
