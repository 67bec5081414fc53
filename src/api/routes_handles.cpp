// The routes that end handles without a kind-specific close: SKF_CloseHandle and
// SKF_DisConnectDev.
#include "api/provider.h"

namespace korvex {

uint32_t CSKFProvider::CloseHandle(HANDLE hHandle) {
  if (!IsRegistered(hHandle)) return SAR_INVALIDHANDLEERR;
  // Unregistered first: whatever the close below does, the caller's handle is gone.
  UnregisterHandle(hHandle);
  auto* record = static_cast<HandleRecord*>(hHandle);
  switch (record->tag) {
    case kTagDigest:
    case kTagSessionKey:
    case kTagMac:
    case kTagAgreement:
      return CloseChildHandle(record);
    default:
      return SAR_INVALIDHANDLEERR;
  }
}

uint32_t CSKFProvider::DisConnectDev(DEVHANDLE hDev) {
  if (!IsRegistered(hDev)) return SAR_INVALIDHANDLEERR;
  const uint32_t rv = DestroyToken(static_cast<HandleRecord*>(hDev));
  UnregisterHandle(hDev);
  return rv;
}

}  // namespace korvex
