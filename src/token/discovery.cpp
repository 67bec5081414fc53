// Disk-interface path filters and discovery.
#include "token/discovery.h"

#include <cstring>

namespace korvex {

namespace {
constexpr size_t kPathBuffer = 260;

// Upper-cases the path into a fixed buffer; false for paths that do not fit it (they could not
// be kept in the token table either, so they never qualify).
bool UpperPath(const char* path, char (&buf)[kPathBuffer]) {
  if (path == nullptr) return false;
  const size_t n = strnlen(path, kPathBuffer);
  if (n >= kPathBuffer) return false;
  std::memset(buf, 0, sizeof buf);
  for (size_t i = 0; i < n; ++i) {
    const char c = path[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return true;
}
}  // namespace

int IsAgencyDevicePath(const char* path) {
  char buf[kPathBuffer];
  return UpperPath(path, buf) && std::strstr(buf, "USBSTOR#DISK&VEN_VELDRANA&PROD_KORVEX") != nullptr ? 1 : 0;
}

int IsMakerDevicePath(const char* path) {
  char buf[kPathBuffer];
  if (!UpperPath(path, buf)) return 0;
  return std::strstr(buf, "USBSTOR#DISK&VEN_TALOM&PROD_RMX-01&") != nullptr ||
                 std::strstr(buf, "USBSTOR#DISK&VEN_TALOM&PROD_PLV-01&") != nullptr
             ? 1
             : 0;
}

uint32_t DiscoverDevices(std::vector<std::string>& out, platform::IDeviceBackend* backend) {
  out.clear();
  platform::IDeviceBackend& b = backend != nullptr ? *backend : platform::DeviceBackend();
  std::vector<std::string> paths;
  if (!b.EnumerateDiskInterfaces(paths)) return 5;
  for (const std::string& p : paths) {
    if (IsAgencyDevicePath(p.c_str()))
      out.push_back("1||" + p);
    else if (IsMakerDevicePath(p.c_str()))
      out.push_back("2||" + p);
  }
  return 0;
}

}  // namespace korvex
