// The token manager: the process-wide table of known tokens and their shared connections. Each
// slot ties an attached token (its device identifier from discovery) to the serial number read
// from it and to the one device record that represents the connected token to its callers.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "objects/handle_pool.h"
#include "platform/platform.h"
#include "trace/thread_lock.h"

namespace korvex {

class CToken;

// A token the table holds as present, for the device events' comparison of one scan with the
// last. `serial` is empty while the token's serial number could not be read.
struct PresentToken {
  uint32_t index = 0;  // 1-based slot
  std::string deviceId;
  std::string serial;
};

struct TokenSlot {
  char deviceId[260];  // "<family>||<path>", upper-cased
  char serial[32];
  HandleRecord* record;
  uint32_t present;
  uint32_t userValue;
  uint32_t refCount;
};

class CTokenMgr {
 public:
  static constexpr uint32_t kSlots = 512;
  static constexpr size_t kMaxName = 32;

  // `settings` reach every token connected through the manager and must outlive it; `backend`
  // is where tokens are found (the process's by default; tests give their own).
  CTokenMgr(CHandlePool& pool, const config::Settings& settings, platform::IDeviceBackend* backend = nullptr);
  virtual ~CTokenMgr();
  CTokenMgr(const CTokenMgr&) = delete;
  CTokenMgr& operator=(const CTokenMgr&) = delete;

  virtual uint32_t Initialize();
  virtual uint32_t Finalize();
  virtual uint32_t EnumDevNames(const uint32_t* rescan, std::vector<std::string>& names);
  virtual uint32_t ScanSlots(const uint32_t* rescan, uint32_t* indices, uint32_t* count);
  virtual uint32_t ListConnectedNames(std::vector<std::string>& names);
  // Whether a token with this serial number is attached now (after a fresh look at the disks).
  virtual uint32_t IsSerialPresent(const char* name, uint32_t* present);
  virtual uint32_t ConnectByName(const char* name, HandleRecord** out);
  virtual uint32_t OpenSlot(const uint32_t* index, HandleRecord** out);
  virtual uint32_t OpenBySerial(const char* name, HandleRecord* record);
  virtual uint32_t IsSlotPresent(const uint32_t* index, uint32_t* present);
  virtual uint32_t GetSlotValue(const uint32_t* index, uint32_t* value);
  virtual uint32_t SetSlotValue(const uint32_t* index, const uint32_t* value);
  // Releases one connection of a device record; other records are refused. Always 0.
  virtual uint32_t DestroyToken(HandleRecord* record);

  // For the device events: rescans, reads the serial number of each present token whose serial
  // is not known yet (tokens already known are not touched), and lists the present tokens.
  uint32_t ScanPresentTokens(std::vector<PresentToken>& tokens);

  const config::Settings& Settings() const { return settings_; }

 protected:
  CHandlePool& pool_;

 private:
  uint32_t Scan(bool rescan, uint32_t* indices, uint32_t* count);
  // Reads the serial numbers of present tokens: of every one with `all`, else only of tokens seen
  // for the first time (the others keep theirs); `names` gets the known serials. Each read waits
  // at most `waitMs` for a token another caller holds; such a token keeps the serial known
  // before, and its slot index goes to `busy`.
  void RefreshSerials(bool all, std::vector<std::string>* names, unsigned waitMs,
                      std::vector<uint32_t>* busy = nullptr);
  // Reads the serial of the token in slot `index` (1-based), waiting at most `waitMs` for it:
  // SAR_TIMEOUTERR when another caller held it (the serial known before stays), else the
  // read's result (the serial is cleared when it failed).
  uint32_t ReadSlotSerial(uint32_t index, unsigned waitMs);
  // Reads the serials of the slots in `busy` again, each waiting until `deadline` (monotonic
  // ms); the slots still held by others stay in `busy`.
  void RetryBusySerials(std::vector<uint32_t>& busy, uint64_t deadline);
  // The present slot known under `name`: 1-based, 0 when none.
  uint32_t FindSerial(const char* name) const;
  uint32_t Open(uint32_t index, HandleRecord** out);
  void Release(HandleRecord* record);
  // One connection of a bound device record ends; the record to release when it was the
  // last one (its token gone or its count at zero), else null.
  HandleRecord* ReleaseConnection(HandleRecord* record);
  // The same for a connection this manager opened and gives up at once (no caller has it).
  void DropConnection(HandleRecord* record);
  void ReleaseAll();
  TokenSlot* SlotAt(uint32_t index);  // 1-based; null when out of range

  const config::Settings& settings_;
  platform::IDeviceBackend* backend_;
  int32_t refCount_ = 0;
  std::vector<TokenSlot> slots_;
  std::list<HandleRecord*> orphans_;
  // Connections whose last disconnect is freeing them outside the lock: a second disconnect of
  // a gone token's shared record (each of its connections takes one) must not touch them.
  std::set<const HandleRecord*> releasing_;
  CThreadLock lock_;
};

}  // namespace korvex
