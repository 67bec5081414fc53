// The routes that end handles without a kind-specific close: SKF_CloseHandle and
// SKF_DisConnectDev.
#include "api/provider.h"
#include "api/route_util.h"

namespace korvex {

uint32_t CSKFProvider::CloseHandle(HANDLE hHandle) {
  api::DeviceCall device(*this, hHandle);
  if (device.Result() != 0) return device.Result();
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

// A device handle whose token went away still takes its disconnects (each ends one connection);
// every other call on it is refused.
uint32_t CSKFProvider::DisConnectDev(DEVHANDLE hDev) {
  if (!pool.IsRegisteredOrRetired(hDev) || static_cast<HandleRecord*>(hDev)->tag != kTagDevice)
    return SAR_INVALIDHANDLEERR;
  if (!pool.Unregister(hDev)) return SAR_INVALIDHANDLEERR;  // another thread's disconnect won
  return DestroyToken(static_cast<HandleRecord*>(hDev));
}

}  // namespace korvex
