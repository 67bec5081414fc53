// The token table: scans, serial numbers, shared connections and their release.
#include "token/token_mgr.h"

#include <cstring>
#include <new>

#include "device/device_lock.h"
#include "device/kx_dev_udk.h"
#include "objects/out_buffer.h"
#include "trace/trace_log.h"
#include "token/discovery.h"
#include "token/token.h"

namespace korvex {

namespace {
bool SameName(const char* serial, const char* name) { return std::strcmp(serial, name) == 0; }

// Serial numbers of tokens seen for the first time are read with this bound: a token that another
// caller holds is listed once it is free, and a listing never waits long for it.
constexpr unsigned kSerialReadWaitMs = 2000;

CDeviceLock* LockOf(HandleRecord* record) {
  auto* token = record != nullptr ? static_cast<CToken*>(record->object) : nullptr;
  return token != nullptr && token->Device() != nullptr ? token->Device()->DeviceLock() : nullptr;
}

void ClearConnection(TokenSlot& s) {
  s.record = nullptr;
  s.present = 0;
  s.userValue = 0;
  s.refCount = 0;
  std::memset(s.serial, 0, sizeof s.serial);
}

// The 1-based indices of every slot, or of the present ones, into the caller's array. An array
// without a count has no known room and receives nothing.
uint32_t CopySlots(const std::vector<TokenSlot>& slots, bool presentOnly, uint32_t need, uint32_t* indices,
                   uint32_t* count) {
  if (count == nullptr) return indices == nullptr ? 0 : SAR_BUFFER_TOO_SMALL;
  uint32_t rv = 0;
  if (!OutputRoom(indices, count, need, rv)) return rv;
  uint32_t n = 0;
  for (uint32_t i = 0; i < slots.size(); ++i)
    if (!presentOnly || slots[i].present) indices[n++] = i + 1;
  *count = need;
  return 0;
}
}  // namespace

CTokenMgr::CTokenMgr(CHandlePool& pool, const config::Settings& settings, platform::IDeviceBackend* backend)
    : pool_(pool), settings_(settings), backend_(backend), slots_(kSlots) {
  std::memset(slots_.data(), 0, sizeof(TokenSlot) * kSlots);
}

CTokenMgr::~CTokenMgr() = default;

TokenSlot* CTokenMgr::SlotAt(uint32_t index) { return index == 0 || index > kSlots ? nullptr : &slots_[index - 1]; }

uint32_t CTokenMgr::Initialize() {
  CAutoLock guard(&lock_);
  ++refCount_;
  return 0;
}

void CTokenMgr::Release(HandleRecord* record) {
  if (record == nullptr) return;
  delete static_cast<CToken*>(record->object);
  pool_.Free(record);
}

void CTokenMgr::ReleaseAll() {
  for (TokenSlot& s : slots_)
    if (s.record != nullptr) Release(s.record);
  std::memset(slots_.data(), 0, sizeof(TokenSlot) * kSlots);
  for (HandleRecord* r : orphans_) Release(r);
  orphans_.clear();
}

uint32_t CTokenMgr::Finalize() {
  CAutoLock guard(&lock_);
  if (refCount_ > 0) --refCount_;
  if (refCount_ <= 0) ReleaseAll();
  return 0;
}

uint32_t CTokenMgr::Scan(bool rescan, uint32_t* indices, uint32_t* count) {
  if (!rescan) return CopySlots(slots_, false, kSlots, indices, count);
  std::vector<std::string> ids;
  (void)DiscoverDevices(ids, backend_);  // a failed listing sees no token
  if (ids.size() > kSlots) ids.resize(kSlots);
  for (std::string& id : ids)
    for (char& c : id)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Tokens that went away: their connections are kept aside until the library ends, and every
  // handle below them is refused from now on.
  for (TokenSlot& s : slots_) {
    if (!s.present) continue;
    bool found = false;
    for (const std::string& id : ids) found = found || id == s.deviceId;
    if (found) continue;
    if (s.record != nullptr) {
      // The children's handles end now; the device handle stays for its disconnects only.
      pool_.RetireTree(s.record);
      if (CDeviceLock* lock = LockOf(s.record)) {
        lock->Unhold(s.record);
        // Its host-held session keys can no longer be reached: their bytes go now, not at
        // unload (after a call still running on them).
        if (lock->EnterAny(settings_.keyWaitMs) == 0) {
          static_cast<CToken*>(s.record->object)->WipeHostKeys();
          lock->Leave();
        }
      }
      try {
        orphans_.push_back(s.record);
      } catch (...) {
        Release(s.record);  // without room to keep it aside, release it now
      }
    }
    ClearConnection(s);
  }
  for (const std::string& id : ids) {
    if (id.size() >= sizeof(TokenSlot::deviceId)) continue;  // cannot be kept, could not be opened
    bool known = false;
    for (const TokenSlot& s : slots_) known = known || (s.present && id == s.deviceId);
    if (known) continue;
    for (TokenSlot& s : slots_) {
      if (s.present || s.userValue) continue;
      std::memset(s.deviceId, 0, sizeof s.deviceId);
      std::memcpy(s.deviceId, id.c_str(), id.size());
      ClearConnection(s);
      s.present = 1;
      break;
    }
  }
  uint32_t present = 0;
  for (const TokenSlot& s : slots_) present += s.present ? 1 : 0;
  return CopySlots(slots_, true, present, indices, count);
}

uint32_t CTokenMgr::ReadSlotSerial(uint32_t index, unsigned waitMs) {
  TokenSlot& s = slots_[index - 1];
  CKXDevUdk* dev = nullptr;
  const uint32_t rv = CKXDevUdk::CreateDevice(settings_, s.deviceId, index, &dev, backend_, waitMs);
  // Held by another caller: still the token it was, under the serial already known.
  if (rv == SAR_TIMEOUTERR) return rv;
  std::memset(s.serial, 0, sizeof s.serial);
  if (rv != 0) return rv;
  const std::string serial = dev->GetSerialNumber();
  delete dev;
  std::memcpy(s.serial, serial.c_str(), serial.size() < sizeof s.serial ? serial.size() : sizeof s.serial - 1);
  return 0;
}

void CTokenMgr::RefreshSerials(bool all, std::vector<std::string>* names, unsigned waitMs,
                               std::vector<uint32_t>* busy) {
  for (uint32_t i = 0; i < kSlots; ++i) {
    TokenSlot& s = slots_[i];
    if (!s.present) continue;
    // A token seen before at the same place keeps its serial unless all are read again.
    if (all || s.serial[0] == 0) {
      const uint32_t rv = ReadSlotSerial(i + 1, waitMs);
      if (rv == SAR_TIMEOUTERR && busy != nullptr) busy->push_back(i + 1);
    }
    if (names != nullptr && s.serial[0] != 0) names->push_back(s.serial);
  }
}

void CTokenMgr::RetryBusySerials(std::vector<uint32_t>& busy, uint64_t deadline) {
  std::vector<uint32_t> still;
  for (uint32_t index : busy) {
    TokenSlot* s = SlotAt(index);
    if (s == nullptr || !s->present) continue;
    const uint64_t now = platform::MonotonicMs();
    if (now >= deadline || ReadSlotSerial(index, static_cast<unsigned>(deadline - now)) == SAR_TIMEOUTERR)
      still.push_back(index);
  }
  busy.swap(still);
}

uint32_t CTokenMgr::FindSerial(const char* name) const {
  for (uint32_t i = 0; i < kSlots; ++i)
    if (slots_[i].present && slots_[i].serial[0] != 0 && SameName(slots_[i].serial, name)) return i + 1;
  return 0;
}

uint32_t CTokenMgr::EnumDevNames(const uint32_t* rescan, std::vector<std::string>& names) {
  CAutoLock guard(&lock_);
  if (rescan == nullptr || *rescan == 0) return SAR_NOTSUPPORTYETERR;
  (void)Scan(true, nullptr, nullptr);
  RefreshSerials(false, &names, kSerialReadWaitMs);
  return 0;
}

uint32_t CTokenMgr::IsSerialPresent(const char* name, uint32_t* present) {
  CAutoLock guard(&lock_);
  if (name == nullptr || present == nullptr) return SAR_INVALIDPARAMERR;
  *present = 0;
  (void)Scan(true, nullptr, nullptr);
  RefreshSerials(false, nullptr, kSerialReadWaitMs);
  *present = FindSerial(name) != 0 ? 1 : 0;
  return 0;
}

uint32_t CTokenMgr::ScanSlots(const uint32_t* rescan, uint32_t* indices, uint32_t* count) {
  CAutoLock guard(&lock_);
  return Scan(rescan != nullptr && *rescan != 0, indices, count);
}

uint32_t CTokenMgr::ListConnectedNames(std::vector<std::string>& names) {
  CAutoLock guard(&lock_);
  for (const TokenSlot& s : slots_)
    if (s.present && s.deviceId[0] != 0 && s.serial[0] != 0) names.push_back(s.serial);
  return 0;
}

uint32_t CTokenMgr::Open(uint32_t index, HandleRecord** out) {
  *out = nullptr;
  TokenSlot* s = SlotAt(index);
  if (s == nullptr) return SAR_INDATAERR;
  if (!s->present) return SAR_DEVICE_REMOVED;
  if (s->refCount != 0 && s->record != nullptr) {
    ++s->refCount;
    *out = s->record;
    return 0;
  }
  if (s->record != nullptr) {
    try {
      orphans_.push_back(s->record);
    } catch (...) {
      Release(s->record);
    }
    s->record = nullptr;
    s->refCount = 0;
  }
  CKXDevUdk* dev = nullptr;
  uint32_t rv = CKXDevUdk::CreateDevice(settings_, s->deviceId, index, &dev, backend_);
  if (rv != 0) return rv;
  auto* token = new (std::nothrow) CToken(dev, pool_);
  if (token == nullptr) {
    delete dev;
    return SAR_MEMORYERR;
  }
  HandleRecord* record = pool_.Create(kTagDevice, token);
  if (record == nullptr) {
    delete token;
    return SAR_MEMORYERR;
  }
  token->SetRecord(record);
  pool_.SetDeviceLock(record, dev->DeviceLock());
  s->record = record;
  s->refCount = 1;
  *out = record;
  return 0;
}

uint32_t CTokenMgr::OpenSlot(const uint32_t* index, HandleRecord** out) {
  CAutoLock guard(&lock_);
  if (out == nullptr) return SAR_INVALIDPARAMERR;
  *out = nullptr;
  if (index == nullptr) return SAR_INDATAERR;
  return Open(*index, out);
}

uint32_t CTokenMgr::ConnectByName(const char* name, HandleRecord** out) {
  CAutoLock guard(&lock_);
  if (out == nullptr) return SAR_INVALIDPARAMERR;
  *out = nullptr;
  if (name == nullptr) return SAR_INVALIDPARAMERR;
  if (name[0] == 0) {
    // An empty name names no token. Programs of the older library got an unbound handle for it,
    // which only a serial-prefixed application name binds; they may ask for it by a setting.
    if (!settings_.unboundConnect) return SAR_INVALIDPARAMERR;
    *out = pool_.Create(kTagDevice, nullptr);
    return *out != nullptr ? 0 : SAR_MEMORYERR;
  }
  if (strnlen(name, kMaxName + 1) > kMaxName) return SAR_INVALIDPARAMERR;
  const uint64_t deadline = platform::MonotonicMs() + settings_.keyWaitMs;
  // First without touching the table: a token already known under this serial, checked live.
  if (const uint32_t index = FindSerial(name)) {
    HandleRecord* record = nullptr;
    if (Open(index, &record) == 0) {
      std::string live;
      {
        CDeviceOperation operation(LockOf(record), record, settings_.keyWaitMs);
        if (operation.Result() != 0) {
          DropConnection(record);
          return operation.Result();
        }
        live = static_cast<CToken*>(record->object)->ReadSerialNumber();
      }
      if (live == name) {
        *out = record;
        return 0;
      }
      DropConnection(record);  // another token now answers at that path
    }
  }
  (void)Scan(true, nullptr, nullptr);
  std::vector<uint32_t> busy;
  const uint64_t now = platform::MonotonicMs();
  const uint64_t firstWait = now >= deadline ? 0 : deadline - now;
  RefreshSerials(true, nullptr, static_cast<unsigned>(firstWait < kSerialReadWaitMs ? firstWait : kSerialReadWaitMs),
                 &busy);
  // A token held by another process may be the one asked for: wait for those, up to the
  // caller's bound, before saying it is not there.
  uint32_t index = FindSerial(name);
  while (index == 0 && !busy.empty() && platform::MonotonicMs() < deadline) {
    RetryBusySerials(busy, deadline);
    index = FindSerial(name);
  }
  if (index == 0) return busy.empty() ? SAR_FAIL : SAR_TIMEOUTERR;
  HandleRecord* record = nullptr;
  const uint32_t rv = Open(index, &record);
  if (rv != 0) return rv == SAR_TIMEOUTERR ? rv : SAR_FAIL;
  *out = record;
  return 0;
}

uint32_t CTokenMgr::OpenBySerial(const char* name, HandleRecord* record) {
  CAutoLock guard(&lock_);
  if (record == nullptr || name == nullptr || name[0] == 0 || strnlen(name, kMaxName + 1) > kMaxName)
    return SAR_INVALIDPARAMERR;
  (void)Scan(true, nullptr, nullptr);
  RefreshSerials(true, nullptr, kSerialReadWaitMs);
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (!slots_[i].present || !SameName(slots_[i].serial, name)) continue;
    // A stand-alone connection (slot index 0): it belongs to this record alone.
    CKXDevUdk* dev = nullptr;
    uint32_t rv = CKXDevUdk::CreateDevice(settings_, slots_[i].deviceId, 0, &dev, backend_);
    if (rv != 0) return rv;
    auto* token = new (std::nothrow) CToken(dev, pool_);
    if (token == nullptr) {
      delete dev;
      return SAR_MEMORYERR;
    }
    token->SetRecord(record);
    record->tag = kTagDevice;
    record->object = token;
    pool_.SetDeviceLock(record, dev->DeviceLock());
    return 0;
  }
  return 0;
}

void CTokenMgr::DropConnection(HandleRecord* record) {
  if (HandleRecord* gone = ReleaseConnection(record)) Release(gone);  // nobody else holds it
}

uint32_t CTokenMgr::IsSlotPresent(const uint32_t* index, uint32_t* present) {
  CAutoLock guard(&lock_);
  TokenSlot* s = index != nullptr ? SlotAt(*index) : nullptr;
  if (s == nullptr) return SAR_INDATAERR;
  if (present != nullptr) *present = s->present;
  return 0;
}

uint32_t CTokenMgr::GetSlotValue(const uint32_t* index, uint32_t* value) {
  CAutoLock guard(&lock_);
  TokenSlot* s = index != nullptr ? SlotAt(*index) : nullptr;
  if (s == nullptr) return SAR_INDATAERR;
  if (value != nullptr) *value = s->userValue;
  return 0;
}

uint32_t CTokenMgr::SetSlotValue(const uint32_t* index, const uint32_t* value) {
  CAutoLock guard(&lock_);
  TokenSlot* s = index != nullptr ? SlotAt(*index) : nullptr;
  if (s == nullptr) return SAR_INDATAERR;
  s->userValue = value != nullptr ? *value : 0;
  if (!s->present) std::memset(s, 0, sizeof *s);
  return 0;
}

uint32_t CTokenMgr::DestroyToken(HandleRecord* record) {
  HandleRecord* gone = nullptr;
  {
    CAutoLock guard(&lock_);
    TraceText(3, "__DestroyToken", "enter");
    // The releasing check first: a record another disconnect is freeing is not read at all.
    if (releasing_.count(record) != 0 || record == nullptr || !pool_.IsLive(record) || record->tag != kTagDevice)
      return 0;
    if (record->object == nullptr) {
      pool_.Free(record);  // an unbound record belongs to the caller's handle alone
      return 0;
    }
    gone = ReleaseConnection(record);
    if (gone != nullptr) {
      // From here no caller reaches the connection; the release below waits for one that
      // is still running an operation on it.
      pool_.UnregisterTree(gone);
      if (CDeviceLock* lock = LockOf(gone)) lock->Unhold(gone);
      releasing_.insert(gone);
    }
  }
  if (gone != nullptr) {
    CDeviceLock* lock = LockOf(gone);
    const uint32_t rv = lock != nullptr ? lock->EnterAny(CDeviceLock::kForever) : 1;
    Release(gone);
    if (rv == 0) lock->Leave();
    CAutoLock guard(&lock_);
    releasing_.erase(gone);
  }
  TraceText(3, "__DestroyToken", "leave");
  return 0;
}

uint32_t CTokenMgr::ScanPresentTokens(std::vector<PresentToken>& tokens) {
  CAutoLock guard(&lock_);
  tokens.clear();
  (void)Scan(true, nullptr, nullptr);
  RefreshSerials(false, nullptr, kSerialReadWaitMs);
  for (uint32_t i = 0; i < kSlots; ++i) {
    const TokenSlot& s = slots_[i];
    if (s.present) tokens.push_back({i + 1, s.deviceId, s.serial});
  }
  return 0;
}

HandleRecord* CTokenMgr::ReleaseConnection(HandleRecord* record) {
  for (auto it = orphans_.begin(); it != orphans_.end(); ++it) {
    if (*it != record) continue;
    // A token that went away: its handle ends with its last disconnect.
    if (pool_.IsRegisteredOrRetired(record)) return nullptr;
    orphans_.erase(it);
    return record;
  }
  auto* token = static_cast<CToken*>(record->object);
  const uint32_t index = token->Device()->GetSlotIndex();
  if (index == 0) return record;  // a stand-alone connection
  TokenSlot* s = SlotAt(index);
  if (s == nullptr || s->record != record) return nullptr;
  if (s->refCount > 0) --s->refCount;
  if (s->refCount != 0) return nullptr;
  s->record = nullptr;
  return record;
}

}  // namespace korvex
