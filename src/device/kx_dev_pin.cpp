// PIN commands and the PIN state the library keeps in the device's token flags.
#include <cstring>
#include <vector>

#include "config/settings.h"
#include "crypto/secure.h"
#include "device/kx_dev.h"
#include "trace/trace_log.h"

namespace korvex {

namespace {
constexpr size_t kMaxPin = 31;  // what the PIN cache holds

struct PinBits {
  uint32_t countLow, finalTry, locked, changed;
};
PinBits BitsOf(bool userPin) {
  return userPin ? PinBits{kUserPinCountLow, kUserPinFinalTry, kUserPinLocked, kUserPinChanged}
                 : PinBits{kAdminPinCountLow, kAdminPinFinalTry, kAdminPinLocked, kAdminPinChanged};
}

bool PinLengthOk(const char* pin) { return pin != nullptr && strnlen(pin, kMaxPin + 1) <= kMaxPin; }

// [length][PIN bytes], the data of the change and unblock commands; wiped by its owner.
std::vector<uint8_t> PinData(const char* pin) {
  const size_t n = std::strlen(pin);
  std::vector<uint8_t> d(n + 1);
  d[0] = static_cast<uint8_t>(n);
  std::memcpy(d.data() + 1, pin, n);
  return d;
}
}  // namespace

uint32_t CKXDev::PinStateUpdate(uint32_t result, bool userPin, bool change, uint32_t& flags) const {
  const PinBits b = BitsOf(userPin);
  if (result == 0) {
    flags &= ~(b.countLow | b.finalTry);
    if (change) flags |= b.changed;
    return 0;
  }
  // The key could not store the try: it compared nothing, and the PIN counts neither way.
  if (result == kSwMemoryFailure) TraceText(3, userPin ? "User PIN" : "Admin PIN", DescribeResult(result));
  switch (PinAnswerOf(result)) {
    case PinAnswer::kLocked:
      // A blocked PIN reaches callers as "no tries left", whichever way the device said it.
      flags &= ~(b.countLow | b.finalTry);
      flags |= b.locked;
      return kSwWrongPinNoTries;
    case PinAnswer::kFinalTry:
      flags |= b.finalTry;
      break;
    case PinAnswer::kCountLow:
      flags |= b.countLow;
      break;
    case PinAnswer::kNone:
      break;
  }
  return result;
}

uint32_t CKXDev::PinCommandStart(TokenInfo& info) {
  if (serial_[0] == 0) return kSwConditions;
  const uint32_t kind = kTokenInfoKind;
  return GetTokenInfo(info.bytes, &kind);
}

uint32_t CKXDev::DoVerifyPIN(const char* pin, bool userPin) {
  if (!PinLengthOk(pin)) return kHostBadArgument;
  TokenInfo info{};
  const uint32_t kind = kTokenInfoKind;
  uint32_t rv = PinCommandStart(info);
  if (rv != 0) return rv;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsVerifyPin, PinP1(userPin));
  // The device checks the MAC made under this PIN: the PIN itself never travels.
  rv = ProtectedWrite(cdb, nullptr, 0, pin);
  if (rv == 0) {
    SetPinCache(pin);
    NotePinSuccess(userPin);
  }
  uint32_t flags = info.Flags();
  const uint32_t mapped = PinStateUpdate(rv, userPin, false, flags);
  info.SetFlags(flags);
  (void)SetTokenInfo(info.bytes, &kind);
  return mapped;
}

uint32_t CKXDev::VerifyPIN(const char* pin, bool userPin) {
  const uint32_t rv = DoVerifyPIN(pin, userPin);
  if (rv != 0 && userPin) ClearPinCache();
  return rv;
}

uint32_t CKXDev::DoChangePIN(const char* oldPin, const char* newPin, bool userPin) {
  if (!PinLengthOk(oldPin) || !PinLengthOk(newPin)) return kHostBadArgument;
  TokenInfo info{};
  const uint32_t kind = kTokenInfoKind;
  uint32_t rv = PinCommandStart(info);
  if (rv != 0) return rv;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsChangePin, PinP1(userPin));
  std::vector<uint8_t> data = PinData(newPin);
  rv = ProtectedWrite(cdb, data.data(), static_cast<uint32_t>(data.size()), oldPin);
  crypto::SecureWipe(data.data(), data.size());
  if (rv == 0) NotePinSuccess(userPin);
  uint32_t flags = info.Flags();
  const uint32_t mapped = PinStateUpdate(rv, userPin, true, flags);
  info.SetFlags(flags);
  (void)SetTokenInfo(info.bytes, &kind);  // still keyed by the PIN cached before the change
  if (mapped == 0) SetPinCache(newPin);
  return mapped;
}

uint32_t CKXDev::ChangePIN(const char* oldPin, const char* newPin, bool userPin) {
  const uint32_t rv = DoChangePIN(oldPin, newPin, userPin);
  if (rv != 0 && userPin) ClearPinCache();
  return rv;
}

uint32_t CKXDev::DoUnblockPIN(const char* adminPin, const char* newUserPin) {
  if (!PinLengthOk(adminPin) || !PinLengthOk(newUserPin)) return kHostBadArgument;
  TokenInfo info{};
  const uint32_t kind = kTokenInfoKind;
  uint32_t rv = PinCommandStart(info);
  if (rv != 0) return rv;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsUnblockPin);
  std::vector<uint8_t> data = PinData(newUserPin);
  rv = ProtectedWrite(cdb, data.data(), static_cast<uint32_t>(data.size()), adminPin);
  crypto::SecureWipe(data.data(), data.size());
  uint32_t flags = info.Flags();
  if (rv == 0) {
    // Both counters are read again: an unblock's effect on them is the device's own.
    known_.tries[0] = known_.tries[1] = -1;
    rv = DoVerifyPIN(newUserPin, true);
    if (rv != 0) return rv;  // the verification has stored its own PIN state
    // The user PIN's counter bits start afresh; the administrator PIN proved itself.
    flags &= ~(kUserPinCounterBits | kAdminPinCountLow | kAdminPinFinalTry);
    if (std::strcmp(newUserPin, settings_.defaultUserPin.c_str()) == 0)
      flags &= ~kUserPinChanged;
    else
      flags |= kUserPinChanged;
  } else {
    rv = PinStateUpdate(rv, false, false, flags);
  }
  info.SetFlags(flags);
  (void)SetTokenInfo(info.bytes, &kind);
  return rv;
}

uint32_t CKXDev::UnblockPIN(const char* adminPin, const char* newUserPin) {
  const uint32_t rv = DoUnblockPIN(adminPin, newUserPin);
  if (rv != 0) ClearPinCache();
  return rv;
}

}  // namespace korvex
