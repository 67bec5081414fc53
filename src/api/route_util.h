// The generic route: take the lock of the handle's device, check the handle's registration and
// kind, then call the object behind it.
#pragma once

#include <utility>

#include "api/provider.h"
#include "device/device_lock.h"

namespace korvex::api {

// Holds the lock of the device a handle belongs to for the scope of a route, so that no two
// callers' command sequences interleave on one device. Handles of no device take nothing.
class DeviceCall {
 public:
  // `hostOnly`: the route never talks to the device (digests), so other processes need not wait.
  DeviceCall(const CSKFProvider& provider, const void* handle, bool hostOnly = false) {
    void* lock = nullptr;
    const HandleRecord* root = nullptr;
    if (!provider.DeviceLockOf(handle, &lock, &root) || lock == nullptr) return;
    lock_ = static_cast<CDeviceLock*>(lock);
    const unsigned waitMs = provider.Settings().keyWaitMs;
    result_ = hostOnly ? lock_->EnterHostOnly(root, waitMs) : lock_->Enter(root, waitMs);
  }
  ~DeviceCall() {
    if (lock_ != nullptr && result_ == 0) lock_->Leave();
  }
  DeviceCall(const DeviceCall&) = delete;
  DeviceCall& operator=(const DeviceCall&) = delete;
  // 0, or SAR_TIMEOUTERR when another caller held the device for longer than the wait allows.
  uint32_t Result() const { return result_; }

 private:
  CDeviceLock* lock_ = nullptr;
  uint32_t result_ = 0;
};

template <class T, class F>
uint32_t WithObject(const CSKFProvider& provider, const void* handle, uint32_t tag, F&& call, bool hostOnly = false) {
  DeviceCall device(provider, handle, hostOnly);
  if (device.Result() != 0) return device.Result();
  HandleRecord* record = provider.CheckHandle(handle, tag);
  if (record == nullptr || record->object == nullptr) return SAR_INVALIDHANDLEERR;
  return call(*static_cast<T*>(record->object), record);
}

// For objects that live on the host only (digests).
template <class T, class F>
uint32_t WithHostObject(const CSKFProvider& provider, const void* handle, uint32_t tag, F&& call) {
  return WithObject<T>(provider, handle, tag, std::forward<F>(call), true);
}

}  // namespace korvex::api
