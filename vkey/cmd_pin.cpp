// PIN commands of the virtual key: verify, change and unblock (protected under the PIN they
// concern, so that the PIN never travels), and the retry counters.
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

// Returns 0 once the MAC proves the PIN, leaving the decrypted payload in plain for the caller to
// wipe. The checks before the MAC cost no try, and a counter at 0 is refused there, so the
// decrement below cannot wrap.
uint16_t CVirtualKey::PinCommand(Ctx& c, PinState& pin, int kind, Bytes& plain) {
  if (uint16_t sw = NeedApp()) return sw;
  if (c.len == 0 || c.len % 16 != 0) return kSwWrongLength;
  if (c.challenge.size() != SmChallengeLen()) return kSwConditions;
  if (pin.triesLeft == 0) return kSwAuthBlocked;
  if (!MacMatches(c, pin)) {
    // A MAC that does not match under the stored PIN means the host used another PIN.
    --pin.triesLeft;
    MarkDirty();
    Login& login = s_.logins[s_.slot];
    (kind == 1 ? login.user : login.admin) = false;
    return SwTriesLeft(pin.triesLeft);
  }
  if (uint16_t sw = DecryptCommand(c, pin, plain)) return sw;
  if (pin.triesLeft != pin.maxTries) {
    pin.triesLeft = pin.maxTries;
    MarkDirty();
  }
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
  // A verify command must carry no payload. By this point the tries are already restored, but the
  // login flag is not set.
  if (!empty) return kSwWrongLength;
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
  if (!ok) return kSwWrongData;
  // The new PIN starts with a full counter and keeps the old limit, which is read before the
  // assignment replaces it.
  pin = MakePin(newPin, pin.maxTries);
  WipeText(newPin);
  MarkDirty();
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
  // Kind 2 charges a wrong MAC to the admin PIN's counter and login, not to the user PIN being
  // replaced.
  if (uint16_t sw = PinCommand(c, app->admin, 2, plain)) return sw;
  std::string newPin;
  bool ok = NewPinFrom(plain, newPin);
  Wipe(plain);
  if (!ok) return kSwWrongData;
  app->user = MakePin(newPin, app->user.maxTries);
  WipeText(newPin);
  MarkDirty();
  Login& login = s_.logins[s_.slot];
  login.admin = true;
  // The user must still log in with the new PIN.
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
