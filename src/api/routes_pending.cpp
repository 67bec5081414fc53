// Routes whose operations are not built yet. Those that take a handle still refuse one that
// is not a live handle of the right kind; all of them answer "not supported" otherwise.
#include "api/provider.h"

namespace korvex {

namespace {
[[maybe_unused]] uint32_t Pending(const void* handle, uint32_t tag, bool allowUnbound = false) {
  return CSKFProvider::Instance().CheckHandle(handle, tag, allowUnbound) == nullptr ? SAR_INVALIDHANDLEERR
                                                                                 : SAR_NOTSUPPORTYETERR;
}
}  // namespace

uint32_t CSKFProvider::WaitForDevEvent(LPSTR, ULONG *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::CancelWaitForDevEvent() { return SAR_NOTSUPPORTYETERR; }

}  // namespace korvex
