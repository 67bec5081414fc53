// Turning a raw result into a return code of the interface.
#pragma once

#include <cstdint>

namespace korvex::api {

// Raw results are 0, a standard code (0x0A00xxxx), a raw device status or a host code of the
// command layer; the standard codes pass unchanged and the rest are judged by their low 16 bits.
constexpr uint32_t NormalizeResult(uint32_t raw) {
  if (raw == 0) return 0;
  if ((raw & 0xFFFF0000u) == 0x0A000000u) return raw;
  switch (raw & 0xFFFFu) {
    case 0x0007: return 0x0A000006;  // SAR_INVALIDPARAMERR
    case 0x6982: return 0x0A00002D;  // SAR_USER_NOT_LOGGED_IN
    case 0x6A93: return 0x0A000031;  // SAR_FILE_NOT_EXIST
    default: return 0x0A000001;      // SAR_FAIL
  }
}

}  // namespace korvex::api
