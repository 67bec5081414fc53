// Provider life cycle and the handle registry.
#include "api/provider.h"

#include "config/settings.h"
#include "device/device_lock.h"
#include "platform/platform.h"
#include "trace/trace_log.h"

namespace korvex {

CSKFProvider& CSKFProvider::Instance() {
  static CSKFProvider provider;
  return provider;
}

// The settings are read here, once, and reach every token and object through the token manager.
CSKFProvider::CSKFProvider() : CTokenMgr(pool, config::CurrentSettings()) {
  // Built before the provider, so torn down after it: the system device backend's place (the
  // event thread scans the backend until the teardown below stops it, and the tokens'
  // connections came from it) and the keeper of machine-wide locks (the connections closed
  // there still leave locks to it). Built on first use, they would go before that teardown.
  platform::PrepareSystemDeviceBackend();
  CDeviceLock::PrepareKeeper();
  Initialize();
  platform::NetStartup();
  // Fixed on purpose, not this build's version or date: log readers rely on these first two lines.
  TraceText(3, "Version", "2.0");
  TraceText(3, "Time", "20200527");
}

CSKFProvider::~CSKFProvider() {
  events_.Stop();  // its thread scans the token table: it ends before the table is released
  platform::NetCleanup();
  Finalize();
  pool.UnregisterAll();
}

void CSKFProvider::RegisterHandle(uint32_t result, const void* out) {
  if (result != 0 || out == nullptr) return;
  const void* handle = *static_cast<const void* const*>(out);
  if (handle != nullptr) pool.Register(handle);
}

bool CSKFProvider::IsRegistered(const void* handle) const { return pool.IsRegistered(handle); }

void CSKFProvider::UnregisterHandle(const void* handle) { pool.Unregister(handle); }

HandleRecord* CSKFProvider::CheckHandle(const void* handle, uint32_t tag, bool allowUnbound) const {
  // Registration is checked first: only a live record of the pool is ever read.
  if (!pool.IsRegistered(handle)) return nullptr;
  auto* record = static_cast<HandleRecord*>(const_cast<void*>(handle));
  if (record->tag != tag) return nullptr;
  if (tag == kTagDevice && record->object == nullptr && !allowUnbound) return nullptr;
  return record;
}

}  // namespace korvex
