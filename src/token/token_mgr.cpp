// Token manager life cycle.
#include "token/token_mgr.h"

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

}  // namespace korvex
