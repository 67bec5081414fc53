// The generic route: check the handle's registration and kind, then call the object behind it.
#pragma once

#include "api/provider.h"

namespace korvex::api {

template <class T, class F>
uint32_t WithObject(const CSKFProvider& provider, const void* handle, uint32_t tag, F&& call) {
  HandleRecord* record = provider.CheckHandle(handle, tag);
  if (record == nullptr || record->object == nullptr) return SAR_INVALIDHANDLEERR;
  return call(*static_cast<T*>(record->object), record);
}

}  // namespace korvex::api
