// Device events are not offered: their exports answer "not supported" in the frame itself,
// so these routes are never reached; they exist because every export has a route.
#include "api/provider.h"

namespace korvex {

uint32_t CSKFProvider::WaitForDevEvent(LPSTR, ULONG*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::CancelWaitForDevEvent() { return SAR_NOTSUPPORTYETERR; }

}  // namespace korvex
