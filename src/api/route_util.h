// The generic route: take the lock of the handle's key, check the handle's registration and
// kind, then call the object behind it.
#pragma once

#include <utility>

#include "api/provider.h"
#include "device/device_lock.h"

namespace korvex::api {

// Holds the lock of the key a handle belongs to for the scope of a route, so that no two
// callers' command sequences interleave on one key. Handles of no key take nothing.
class KeyCall {
 public:
  // `hostOnly`: the route never talks to the key (digests), so other processes need not wait.
  KeyCall(const CSKFProvider& provider, const void* handle, bool hostOnly = false) {
    void* key = nullptr;
    const HandleRecord* root = nullptr;
    if (!provider.KeyOf(handle, &key, &root) || key == nullptr) return;
    lock_ = static_cast<CDeviceLock*>(key);
    const unsigned waitMs = provider.Settings().keyWaitMs;
    result_ = hostOnly ? lock_->EnterHostOnly(root, waitMs) : lock_->Enter(root, waitMs);
  }
  ~KeyCall() {
    if (lock_ != nullptr && result_ == 0) lock_->Leave();
  }
  KeyCall(const KeyCall&) = delete;
  KeyCall& operator=(const KeyCall&) = delete;
  // 0, or SAR_TIMEOUTERR when another caller held the key for longer than the wait allows.
  uint32_t Result() const { return result_; }

 private:
  CDeviceLock* lock_ = nullptr;
  uint32_t result_ = 0;
};

template <class T, class F>
uint32_t WithObject(const CSKFProvider& provider, const void* handle, uint32_t tag, F&& call, bool hostOnly = false) {
  KeyCall key(provider, handle, hostOnly);
  if (key.Result() != 0) return key.Result();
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
