// One MAC computation behind a MAC handle: CBC encryption with a MAC-mode session key (on the
// device or on the host), keeping only the last block. Owned by the session key that started it.
#pragma once

#include <cstdint>

#include "korvex/skf.h"

namespace korvex {

class CKey;

class CMac {
 public:
  // Every known class chains 16-byte blocks, so every MAC is one block long.
  static constexpr uint32_t kMacLength = 16;

  CMac(CKey* key, const BLOCKCIPHERPARAM& param);
  virtual ~CMac();
  CMac(const CMac&) = delete;
  CMac& operator=(const CMac&) = delete;

  uint32_t Mac(const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
  uint32_t MacUpdate(const BYTE* pbData, ULONG ulDataLen);
  uint32_t MacFinal(BYTE* pbMacData, ULONG* pulMacDataLen);

  CKey* Key() const { return key_; }

 private:
  // Runs whole blocks through the session key; only the chaining value is kept.
  uint32_t Absorb(const uint8_t* data, uint32_t length);

  CKey* key_;
  BLOCKCIPHERPARAM param_;
  bool active_ = true;
  bool streamed_ = false;
  uint8_t pending_[16] = {};
  uint32_t pendingLen_ = 0;
};

}  // namespace korvex
