// How every call on a session or a slot reaches its state: look it up under the table lock,
// then work under its key's lock; a key found gone ends the session with CKR_DEVICE_REMOVED,
// and its handle is invalid from then on.
#pragma once

#include "module.h"

namespace korvex::p11 {

template <typename F>
CK_RV CModule::WithSession(CK_SESSION_HANDLE h, F&& work) {
  std::shared_ptr<CSession> s;
  {
    CHold g(mu_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    s = it->second;
  }
  CKeyLink& key = *s->slot->key;
  CHold io(key.io);
  if (s->closed) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = key.removed ? CKR_DEVICE_REMOVED : work(*s);
  if (rv == CKR_DEVICE_REMOVED) {
    key.removed = true;
    EndSession(*s);
    io.Release();
    DropSession(h);
  }
  return rv;
}

template <typename F>
CK_RV CModule::WithSlot(CK_SLOT_ID id, F&& work) {
  std::shared_ptr<CSlot> slot;
  {
    CHold g(mu_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = slots_.find(id);
    if (it == slots_.end()) return CKR_SLOT_ID_INVALID;
    slot = it->second;
  }
  CHold io(slot->key->io);
  if (slot->key->removed) return CKR_DEVICE_REMOVED;
  return work(*slot);
}

}  // namespace korvex::p11
