// Routes of the hot-plug events: the process's event queue (token/dev_events.h).
#include "api/provider.h"

namespace korvex {

uint32_t CSKFProvider::WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  return events_.Wait(szDevName, pulDevNameLen, pulEvent);
}

uint32_t CSKFProvider::CancelWaitForDevEvent() { return events_.Cancel(); }

}  // namespace korvex
