// Token manager life cycle.
#include "token/token_mgr.h"

#include "platform/platform.h"

namespace korvex {

CTokenMgr::CTokenMgr(CHandlePool& pool) : pool_(pool) {}

CTokenMgr::~CTokenMgr() = default;

uint32_t CTokenMgr::Initialize() {
  CAutoLock guard(&lock_);
  ++refCount_;
  return 0;
}

uint32_t CTokenMgr::Finalize() {
  CAutoLock guard(&lock_);
  if (refCount_ > 0) --refCount_;
  return 0;
}

uint32_t CTokenMgr::DestroyToken(HandleRecord* record) {
  CAutoLock guard(&lock_);
  platform::WriteStdout("enter __DestroyToken\n");
  if (record == nullptr || !pool_.IsLive(record) || record->tag != kTagDevice) return 0;
  if (record->object == nullptr) {
    // An unbound device record belongs to the caller's handle alone.
    pool_.Free(record);
    return 0;
  }
  // Connected keys are released by the key table, which is not built yet.
  platform::WriteStdout("leave __DestroyToken\n");
  return 0;
}

}  // namespace korvex
