// The token manager: the process-wide table of known keys and their shared connections.
#pragma once

#include <cstdint>

#include "objects/handle_record.h"
#include "trace/thread_lock.h"

namespace korvex {

class CTokenMgr {
 public:
  explicit CTokenMgr(CHandlePool& pool);
  virtual ~CTokenMgr();
  CTokenMgr(const CTokenMgr&) = delete;
  CTokenMgr& operator=(const CTokenMgr&) = delete;

  // One more user of the manager.
  virtual uint32_t Initialize();
  // One user fewer; the last one releases every key and record still held.
  virtual uint32_t Finalize();
  // Releases one connection of a device record; other records are refused. Always 0.
  virtual uint32_t DestroyToken(HandleRecord* record);

 protected:
  CHandlePool& pool_;

 private:
  int32_t refCount_ = 0;
  CThreadLock lock_;
};

}  // namespace korvex
