// The lock classes shared by the trace log, the handle registry and the token manager.
#pragma once

#include "platform/platform.h"

namespace korvex {

// A recursive lock for the owning thread.
class CThreadLock {
 public:
  CThreadLock() = default;
  virtual ~CThreadLock() = default;
  CThreadLock(const CThreadLock&) = delete;
  CThreadLock& operator=(const CThreadLock&) = delete;
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }

 private:
  platform::RecursiveLock lock_;
};

// Holds a CThreadLock for its scope; a null lock makes it do nothing.
class CAutoLock {
 public:
  explicit CAutoLock(CThreadLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  virtual ~CAutoLock() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CThreadLock* lock_;
};

}  // namespace korvex
