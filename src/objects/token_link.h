// What the objects below a connected token know of the token that made them: its device and how
// to close them through it. The token layer implements it.
#pragma once

#include <cstdint>

#include "korvex/skf.h"
#include "objects/handle_pool.h"

namespace korvex {

class CKXDev;

class ITokenLink {
 public:
  virtual ~ITokenLink() = default;
  virtual CKXDev* Device() = 0;
  virtual uint32_t CloseApplication(HandleRecord* record) = 0;
  virtual uint32_t CloseDigest(HandleRecord* record) = 0;
  // Closes a session key held on the host for this token; a token that makes none has none.
  virtual uint32_t CloseHostKey(HandleRecord*) { return SAR_INVALIDHANDLEERR; }
};

}  // namespace korvex
