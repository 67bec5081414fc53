// PIN commands of the virtual key: verify, change and unblock (protected under the PIN they
// concern, so that the PIN never travels), and the retry counters.
#include <functional>

#include "vkey/virtual_key.h"

namespace korvex::vkey {

namespace {
constexpr size_t kMinPin = 6, kMaxPin = 16;

// The plaintext is one length byte followed by exactly that many PIN bytes: 06 and six characters
// make 7 bytes, and 6 + 1 == 7 passes. On a refusal pin stays untouched.
bool NewPinFrom(const Bytes& plain, std::string& pin) {
  if (plain.empty() || plain[0] + 1u != plain.size()) return false;
  if (plain[0] < kMinPin || plain[0] > kMaxPin) return false;
  for (size_t i = 1; i < plain.size(); ++i)
    if (plain[i] == 0) return false;
  pin.assign(plain.begin() + 1, plain.end());
  return true;
}

void WipeText(std::string& s) {
  // Wiping has to precede clear(), which sets the size to 0 and would leave nothing to overwrite.
  Wipe(s.data(), s.size());
  s.clear();
}
}  // namespace

bool CVirtualKey::StoreNow() {
  if (!dirty_ || !store_) return true;
  if (store_()) return true;
  storeFailed_ = true;
  return false;
}

// As a card does it: the try is counted in storage first, so that no answer, right or wrong,
// comes from a key that cannot count it; a key that cannot store compares nothing.
uint16_t CVirtualKey::CountedTry(uint8_t& left, uint8_t max, const std::function<bool()>& matches) {
  if (left == 0) return kSwAuthBlocked;
  --left;
  MarkDirty();
  if (!StoreNow()) {
    ++left;  // the owner reloads the stored state; memory keeps the old one meanwhile
    return kSwMemoryFailure;
  }
  if (!matches()) return SwTriesLeft(left);
  if (left != max) {
    left = max;
    MarkDirty();
  }
  return 0;
}

uint16_t CVirtualKey::KeyTry(uint8_t& left, uint8_t max, bool matched) {
  if (left == 0) return kSwAuthBlocked;
  if (matched && left == max) return 0;
  const uint8_t was = left;
  left = matched ? max : static_cast<uint8_t>(left - 1);
  MarkDirty();
  if (!StoreNow()) {
    left = was;
    return kSwMemoryFailure;
  }
  return matched ? 0 : SwTriesLeft(left);
}

uint16_t CVirtualKey::PinCommand(Ctx& c, PinState& pin, int kind, Bytes& plain) {
  if (uint16_t sw = NeedApp()) return sw;
  if (c.len == 0 || c.len % 16 != 0) return kSwWrongLength;
  if (c.challenge.size() != SmChallengeLen()) return kSwConditions;
  // A failed PIN command leaves that PIN logged out, whatever failed; only success logs in.
  Login& login = s_.logins[s_.slot];
  (kind == 1 ? login.user : login.admin) = false;
  // A MAC that does not match under the stored PIN means the host used another PIN.
  if (uint16_t sw = CountedTry(pin.triesLeft, pin.maxTries, [&] { return MacMatches(c, pin); })) return sw;
  if (uint16_t sw = DecryptCommand(c, pin, plain)) return sw;
  return 0;
}

uint16_t CVirtualKey::CmdVerifyPin(Ctx& c) {
  if ((c.p1() != 1 && c.p1() != 2) || c.p2()) return kSwWrongP1P2;
  int kind = c.p1();
  AppSlot* app = App();
  if (app == nullptr) return kSwConditions;
  Bytes plain;
  if (uint16_t sw = PinCommand(c, kind == 1 ? app->user : app->admin, kind, plain)) return sw;
  bool empty = plain.empty();
  Wipe(plain);
  if (!empty) return kSwWrongLength;
  // The counter's reset is stored before the PIN counts as verified.
  if (!StoreNow()) return kSwMemoryFailure;
  Login& login = s_.logins[s_.slot];
  (kind == 1 ? login.user : login.admin) = true;
  login.lastKind = kind;
  return kSwOk;
}

uint16_t CVirtualKey::CmdChangePin(Ctx& c) {
  if ((c.p1() != 1 && c.p1() != 2) || c.p2()) return kSwWrongP1P2;
  int kind = c.p1();
  AppSlot* app = App();
  if (app == nullptr) return kSwConditions;
  PinState& pin = kind == 1 ? app->user : app->admin;
  Bytes plain;
  if (uint16_t sw = PinCommand(c, pin, kind, plain)) return sw;
  std::string newPin;
  bool ok = NewPinFrom(plain, newPin);
  Wipe(plain);
  if (!ok) {
    // The PIN was right: its counter's reset is kept even though the new PIN is refused.
    return StoreNow() ? kSwWrongData : kSwMemoryFailure;
  }
  pin = MakePin(newPin, pin.maxTries);
  WipeText(newPin);
  MarkDirty();
  // The counter's reset and the new PIN go to storage in one write, before anything is answered.
  if (!StoreNow()) return kSwMemoryFailure;
  Login& login = s_.logins[s_.slot];
  (kind == 1 ? login.user : login.admin) = true;
  login.lastKind = kind;
  return kSwOk;
}

uint16_t CVirtualKey::CmdUnblockPin(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  AppSlot* app = App();
  if (app == nullptr) return kSwConditions;
  Bytes plain;
  if (uint16_t sw = PinCommand(c, app->admin, 2, plain)) return sw;
  std::string newPin;
  bool ok = NewPinFrom(plain, newPin);
  Wipe(plain);
  if (!ok) return StoreNow() ? kSwWrongData : kSwMemoryFailure;
  app->user = MakePin(newPin, app->user.maxTries);
  WipeText(newPin);
  MarkDirty();
  if (!StoreNow()) return kSwMemoryFailure;
  Login& login = s_.logins[s_.slot];
  login.admin = true;
  login.user = false;
  login.lastKind = 2;
  return kSwOk;
}

uint16_t CVirtualKey::CmdPinTries(Ctx& c) {
  if ((c.p1() != 1 && c.p1() != 2) || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  const PinState& pin = c.p1() == 1 ? App()->user : App()->admin;
  c.out = {pin.triesLeft, pin.maxTries};
  return kSwOk;
}

}  // namespace korvex::vkey
