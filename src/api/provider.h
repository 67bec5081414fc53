// The process-wide provider: the token manager extended with the handle registry, and the
// route of every export.
#pragma once

#include <cstdint>

#include "api/export_list.h"
#include "objects/handle_pool.h"
#include "token/dev_events.h"
#include "token/token_mgr.h"

namespace korvex {

namespace detail {
// Holds the record pool so that it is built before, and torn down after, the token manager
// whose tokens free their records into it.
struct HandlePoolHolder {
  CHandlePool pool;
};
}  // namespace detail

class CSKFProvider : private detail::HandlePoolHolder, public CTokenMgr {
 public:
  // The singleton, constructed on the first call (made during library load).
  static CSKFProvider& Instance();

  ~CSKFProvider() override;

  // ---- Registry ----
  // Registers the handle stored at `out` when `result` is 0 and both are set.
  void RegisterHandle(uint32_t result, const void* out);
  bool IsRegistered(const void* handle) const;
  void UnregisterHandle(const void* handle);
  // The generic route's check: the record behind a registered handle of kind `tag`, else
  // null. A device record must be bound to a token unless `allowUnbound`.
  HandleRecord* CheckHandle(const void* handle, uint32_t tag, bool allowUnbound = false) const;
  CHandlePool& Pool() { return pool; }
  bool DeviceLockOf(const void* handle, void** lock, const HandleRecord** root) const {
    return pool.DeviceLockOf(handle, lock, root);
  }

  // ---- Routes, one per export ----
#define KORVEX_DECLARE_ROUTE(Name, Params, Args) uint32_t Name Params;
  KORVEX_EXPORTS(KORVEX_DECLARE_ROUTE)
#undef KORVEX_DECLARE_ROUTE

 private:
  CSKFProvider();

  CDevEvents events_{*this};  // after the token manager it watches, before it goes

  // Closes a digest, session key, MAC or agreement record through the object that owns it.
  uint32_t CloseChildHandle(HandleRecord* record);
};

}  // namespace korvex
