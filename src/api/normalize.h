// Turning a raw result into a return code of the interface.
#pragma once

#include <cstdint>

#include "device/status.h"
#include "korvex/skf.h"

namespace korvex::api {

// Raw results are 0, a standard code (0x0A00xxxx), a raw device status or a host code of the
// command layer; the standard codes pass unchanged and the rest are judged by their low 16 bits.
inline uint32_t NormalizeResult(uint32_t raw) {
  if (raw == SAR_OK) return SAR_OK;
  if ((raw & 0xFFFF0000u) == (SAR_FAIL & 0xFFFF0000u)) return raw;
  return InterfaceCodeOf(raw);
}

}  // namespace korvex::api
