// Finding the tokens among the system's disks: the interface paths of the two token families.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvex {

// Family 1 (tokens issued for the agency) and family 2 (the maker's own tokens) by their paths.
int IsAgencyDevicePath(const char* path);
int IsMakerDevicePath(const char* path);

// The identifiers "<family>||<path>" of the qualifying disk interfaces, in enumeration order.
// Returns 0, or 5 when the disks cannot be listed. Uses the process's backend unless given one.
uint32_t DiscoverDevices(std::vector<std::string>& out, platform::IDeviceBackend* backend = nullptr);

}  // namespace korvex
