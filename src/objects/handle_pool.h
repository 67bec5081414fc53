// The handle pool: the records behind every handle a caller holds, and the pool they live in.
//
// A handle is the address of a HandleRecord. Records come from a pool that never returns
// their memory to the system while the library is loaded and keeps every freed record out of
// reuse until many newer records have been handed out, so a stale handle can be recognised
// without reading freed memory and does not alias a new object soon after its own went.
// The pool also keeps the registry of handles handed to callers: a record is registered
// between the export that returned it and the close that ends it, and freeing a record (its
// owner closing it, or a parent going) ends its registration at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "trace/thread_lock.h"

namespace korvex {

enum HandleTag : uint32_t {
  kTagDevice = 1,
  kTagApplication = 2,
  kTagContainer = 3,
  kTagDigest = 4,
  kTagSessionKey = 5,
  kTagMac = 6,
  kTagAgreement = 7,
};

struct HandleRecord {
  uint32_t tag;
  void* object;  // for a device record, null while the handle is not bound to a token
};

class CHandlePool {
 public:
  // Freed records wait behind this many newer frees before their memory is used again.
  static constexpr size_t kDefaultQuarantine = 65536;

  explicit CHandlePool(size_t quarantine = kDefaultQuarantine);
  virtual ~CHandlePool();
  CHandlePool(const CHandlePool&) = delete;
  CHandlePool& operator=(const CHandlePool&) = delete;

  // A new record {tag, object} below `parent` (the record of the object that made it, or null);
  // null when memory runs out.
  HandleRecord* Create(uint32_t tag, void* object, const HandleRecord* parent = nullptr);
  // Frees a record made by Create: its registrations end and its memory is quarantined.
  // Records not from this pool, or already freed, are ignored.
  void Free(HandleRecord* record);

  // The registry. A record may be registered several times (a shared device record is
  // handed out once per connect); each Unregister removes one registration.
  void Register(const void* handle);
  bool IsRegistered(const void* handle) const;
  // Removes one registration (also of a retired record); false when there was none.
  bool Unregister(const void* handle);
  // Ends every registration of every record (provider teardown); records stay allocated.
  void UnregisterAll();
  // Ends the registrations of `root` and of every live record below it (a token that went away:
  // its objects stay until the library ends, its handles are refused at once).
  void UnregisterTree(const HandleRecord* root);
  // A token that went away: the registrations below `root` end, and `root` itself counts as
  // unregistered for every check but stays for Unregister (its disconnects).
  void RetireTree(const HandleRecord* root);
  // True while `handle` is registered or retired with registrations left.
  bool IsRegisteredOrRetired(const void* handle) const;
  // True for a handle its caller still holds whose token went away: a retired device record
  // not yet disconnected, or a record below one whose registration ended with it.
  bool IsOfRemovedKey(const void* handle) const;

  // The device lock of a device record (children made after this inherit it).
  void SetDeviceLock(const HandleRecord* record, void* lock);
  // For a live record: the device lock of its tree (null when none) and the tree's root, the
  // device record it hangs below. False when `handle` is not a live record.
  bool DeviceLockOf(const void* handle, void** lock, const HandleRecord** root) const;

  // True while `handle` is a live record of this pool. Never reads memory outside the pool.
  bool IsLive(const void* handle) const;
  size_t LiveCount() const;
  size_t RegisteredCount() const;

 private:
  struct Slot {
    HandleRecord record;  // first member: a handle is the slot's address
    uint32_t registrations;
    uint32_t live;
    uint32_t retired;
    uint32_t gone;  // its registration ended because its token went away
    Slot* nextFree;
    const Slot* parent;
    const Slot* root;  // the top of its tree (itself for a device record)
    void* deviceLock;  // the device lock of its tree
  };
  static constexpr size_t kChunkSlots = 1024;

  Slot* SlotOf(const void* handle) const;  // null unless a slot address of this pool
  bool Grow();

  mutable CThreadLock lock_;
  std::map<uintptr_t, Slot*> chunks_;  // chunk start address -> chunk
  Slot* freeList_ = nullptr;
  std::vector<Slot*> quarantine_;  // ring of freed slots, oldest at quarantineHead_
  size_t quarantineHead_ = 0;
  size_t quarantineCap_;
  size_t live_ = 0;
  size_t registered_ = 0;
};

}  // namespace korvex
