// The handle record pool and registry.
#include "objects/handle_pool.h"

#include <new>

namespace korvex {

// With a quarantine of 0 a freed slot goes straight to the head of the free list, and the next
// Create reuses it.
CHandlePool::CHandlePool(size_t quarantine) : quarantineCap_(quarantine) {}

CHandlePool::~CHandlePool() {
  for (auto& chunk : chunks_) ::operator delete[](chunk.second, std::nothrow);
}

bool CHandlePool::Grow() {
  auto* chunk = static_cast<Slot*>(::operator new[](sizeof(Slot) * kChunkSlots, std::nothrow));
  if (chunk == nullptr) return false;
  try {
    chunks_.emplace(reinterpret_cast<uintptr_t>(chunk), chunk);
  } catch (...) {
    ::operator delete[](chunk, std::nothrow);
    return false;
  }
  // Slots are pushed from the last one down, so slot 0 ends at the head and they are handed out in
  // rising address order.
  for (size_t i = kChunkSlots; i-- > 0;) {
    Slot* s = new (&chunk[i]) Slot{{0, nullptr}, 0, 0, 0, 0, freeList_, nullptr, nullptr, nullptr};
    freeList_ = s;
  }
  return true;
}

// Works on the address alone, so `handle` is not dereferenced. upper_bound finds the first chunk
// starting after it, which leaves the chunk before that as the sole candidate. With 64-byte slots,
// offset 128 is slot 2, while offset 130 lies inside a slot and gives null.
CHandlePool::Slot* CHandlePool::SlotOf(const void* handle) const {
  if (handle == nullptr || chunks_.empty()) return nullptr;
  const auto addr = reinterpret_cast<uintptr_t>(handle);
  auto it = chunks_.upper_bound(addr);
  if (it == chunks_.begin()) return nullptr;
  --it;
  const uintptr_t offset = addr - it->first;
  if (offset >= sizeof(Slot) * kChunkSlots || offset % sizeof(Slot) != 0) return nullptr;
  return it->second + offset / sizeof(Slot);
}

HandleRecord* CHandlePool::Create(uint32_t tag, void* object, const HandleRecord* parent) {
  CAutoLock guard(&lock_);
  if (freeList_ == nullptr && !Grow()) return nullptr;
  const Slot* up = SlotOf(parent);
  Slot* s = freeList_;
  freeList_ = s->nextFree;
  s->nextFree = nullptr;
  s->record.tag = tag;
  s->record.object = object;
  s->registrations = 0;
  s->live = 1;
  s->retired = 0;
  s->gone = 0;
  // A null, foreign or freed parent makes the new record the root of its own tree.
  s->parent = up != nullptr && up->live ? up : nullptr;
  s->root = s->parent != nullptr ? s->parent->root : s;
  // Copied at creation, so a lock set on the parent later does not reach children that already
  // exist.
  s->deviceLock = s->parent != nullptr ? s->parent->deviceLock : nullptr;
  ++live_;
  return &s->record;
}

void CHandlePool::Free(HandleRecord* record) {
  CAutoLock guard(&lock_);
  Slot* s = SlotOf(record);
  if (s == nullptr || !s->live) return;
  registered_ -= s->registrations;
  s->registrations = 0;
  s->live = 0;
  s->retired = 0;
  s->gone = 0;
  // Only this slot's own links are cleared. Children keep pointing here, so they must be freed
  // before their parent for the tree walks to hold.
  s->parent = nullptr;
  s->root = nullptr;
  s->deviceLock = nullptr;
  s->record.tag = 0;
  s->record.object = nullptr;
  --live_;
  if (quarantineCap_ == 0) {
    s->nextFree = freeList_;
    freeList_ = s;
    return;
  }
  if (quarantine_.size() < quarantineCap_) {
    try {
      quarantine_.push_back(s);
      return;
    } catch (...) {
      // Without room to queue it the slot goes straight back; only its reuse comes sooner.
      s->nextFree = freeList_;
      freeList_ = s;
      return;
    }
  }
  // The ring is full, so the newly freed slot takes the oldest one's place and the oldest becomes
  // reusable. With a cap of 3 holding A, B, C and the head at 0, freeing D releases A and moves
  // the head to 1; the next free releases B.
  Slot* oldest = quarantine_[quarantineHead_];
  quarantine_[quarantineHead_] = s;
  quarantineHead_ = (quarantineHead_ + 1) % quarantineCap_;
  oldest->nextFree = freeList_;
  freeList_ = oldest;
}

void CHandlePool::Register(const void* handle) {
  CAutoLock guard(&lock_);
  Slot* s = SlotOf(handle);
  if (s == nullptr || !s->live) return;
  ++s->registrations;
  ++registered_;
}

bool CHandlePool::IsRegistered(const void* handle) const {
  CAutoLock guard(&lock_);
  const Slot* s = SlotOf(handle);
  return s != nullptr && s->live && s->registrations > 0 && !s->retired;
}

bool CHandlePool::IsRegisteredOrRetired(const void* handle) const {
  CAutoLock guard(&lock_);
  const Slot* s = SlotOf(handle);
  return s != nullptr && s->live && s->registrations > 0;
}

bool CHandlePool::Unregister(const void* handle) {
  CAutoLock guard(&lock_);
  Slot* s = SlotOf(handle);
  // `live` needs no check, since Free sets the count to zero. A retired record still passes, which
  // lets its remaining registrations be taken off.
  if (s == nullptr || s->registrations == 0) return false;
  --s->registrations;
  --registered_;
  return true;
}

void CHandlePool::UnregisterAll() {
  CAutoLock guard(&lock_);
  for (auto& chunk : chunks_)
    for (size_t i = 0; i < kChunkSlots; ++i) chunk.second[i].registrations = 0;
  registered_ = 0;
}

void CHandlePool::UnregisterTree(const HandleRecord* root) {
  CAutoLock guard(&lock_);
  const Slot* top = SlotOf(root);
  if (top == nullptr || !top->live) return;
  for (auto& chunk : chunks_) {
    for (size_t i = 0; i < kChunkSlots; ++i) {
      Slot& s = chunk.second[i];
      if (!s.live || s.registrations == 0) continue;
      // The climb starts at the slot itself, so `root` loses its registrations too. Slots without
      // registrations were skipped above, so `gone` marks only records that were still registered.
      for (const Slot* p = &s; p != nullptr; p = p->parent) {
        if (p == top) {
          registered_ -= s.registrations;
          s.registrations = 0;
          s.gone = 1;
          break;
        }
      }
    }
  }
}

void CHandlePool::SetDeviceLock(const HandleRecord* record, void* lock) {
  CAutoLock guard(&lock_);
  Slot* s = SlotOf(record);
  if (s != nullptr && s->live) s->deviceLock = lock;
}

// When the answer is false, neither output is written.
bool CHandlePool::DeviceLockOf(const void* handle, void** lock, const HandleRecord** root) const {
  CAutoLock guard(&lock_);
  const Slot* s = SlotOf(handle);
  if (s == nullptr || !s->live) return false;
  *lock = s->deviceLock;
  *root = s->root != nullptr ? &s->root->record : &s->record;
  return true;
}

// `root` keeps its registrations for Unregister to take off one by one, while the records below
// lose theirs. With a root registered twice and three children once each, registered_ drops from 5
// to 2.
void CHandlePool::RetireTree(const HandleRecord* root) {
  CAutoLock guard(&lock_);
  Slot* top = SlotOf(root);
  if (top == nullptr || !top->live) return;
  for (auto& chunk : chunks_) {
    for (size_t i = 0; i < kChunkSlots; ++i) {
      Slot& s = chunk.second[i];
      if (!s.live || s.registrations == 0 || &s == top) continue;
      for (const Slot* p = s.parent; p != nullptr; p = p->parent) {
        if (p == top) {
          registered_ -= s.registrations;
          s.registrations = 0;
          s.gone = 1;
          break;
        }
      }
    }
  }
  top->retired = 1;
}

bool CHandlePool::IsOfRemovedKey(const void* handle) const {
  CAutoLock guard(&lock_);
  const Slot* s = SlotOf(handle);
  // A retired root counts until its last Unregister, a `gone` record until it is freed.
  return s != nullptr && s->live && (s->gone != 0 || (s->retired != 0 && s->registrations > 0));
}

bool CHandlePool::IsLive(const void* handle) const {
  CAutoLock guard(&lock_);
  const Slot* s = SlotOf(handle);
  return s != nullptr && s->live;
}

size_t CHandlePool::LiveCount() const {
  CAutoLock guard(&lock_);
  return live_;
}

size_t CHandlePool::RegisteredCount() const {
  CAutoLock guard(&lock_);
  // Counts registrations, not records: a device record registered twice adds 2.
  return registered_;
}

}  // namespace korvex
