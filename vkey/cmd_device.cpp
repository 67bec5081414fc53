// Device-level commands of the virtual key: identity, selection, challenges, internal and
// device authentication, re-provisioning, the label and application records, free space,
// the security state and application-slot initialisation.
#include <cstring>

#include "vkey/virtual_key.h"

namespace korvex::vkey {

namespace {
// Answers for the device as a whole and prepares the session that container and file commands run
// in. Two kinds of state are involved: state_ holds the key's lasting data, such as authentication
// keys, counters and records, and its changes here are followed by MarkDirty, while s_ holds the
// session's selection, challenge and authentication results. CmdGenRandom stores a challenge for
// later commands to answer. CmdDevAuth must succeed before the device key can be changed or an
// application slot initialised.
Bytes SerialBytes(const KeyState& st) { return Bytes(st.serial.begin(), st.serial.end()); }
}  // namespace

uint16_t CVirtualKey::CmdGetResponse(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  // Tests the flag and not the content, so a pending reply that is empty still counts as one.
  if (!c.hasPending) return kSwConditions;
  c.out = std::move(c.pending);
  return kSwOk;
}

uint16_t CVirtualKey::CmdSerial(Ctx& c) {
  // Each family reads its serial number with its own class byte and parameters.
  if (c.cdb[1] == 0x7F) {
    if (state_.family != 1) return kSwClaNotSupported;
    if (c.p1() != 0x05 || c.p2()) return kSwWrongP1P2;
  } else {
    if (state_.family != 2) return kSwClaNotSupported;
    if (c.p1() || c.p2()) return kSwWrongP1P2;
  }
  c.out = SerialBytes(state_);
  return kSwOk;
}

uint16_t CVirtualKey::CmdDevWords(Ctx& c) {
  if (c.p2() || c.p1() > 1) return kSwWrongP1P2;
  if (c.p1() == 1) {
    c.out = SerialBytes(state_);
  } else {
    // Two words: the family and the firmware version (1.0), big-endian.
    c.out = {0, 0, 0, state_.family, 0, 1, 0, 0};
  }
  return kSwOk;
}

uint16_t CVirtualKey::CmdProbe(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  return kSwOk;
}

uint16_t CVirtualKey::CmdSelectApp(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  if (c.p1() >= state_.slots.size()) return kSwAppNotFound;
  // Choosing a slot, even the current one, drops the internal authentication and the container
  // choice. Logins are kept by slot and are not touched, nor is the device authentication.
  s_.slot = c.p1();
  s_.internalAuth = false;
  s_.container = 0;
  c.out = SerialBytes(state_);
  return kSwOk;
}

uint16_t CVirtualKey::CmdGenRandom(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  // p1 is the number of bytes wanted. The authentication commands need a challenge of exactly 16,
  // so other lengths do not serve them.
  Bytes r(c.p1());
  if (!crypto::Random(r.data(), r.size())) return kSwInternalError;
  s_.challenge = r;
  c.out = std::move(r);
  return kSwOk;
}

uint16_t CVirtualKey::CmdInternalAuth(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (c.len != 16) return kSwWrongLength;
  if (App() == nullptr || c.challenge.size() != 16) return kSwConditions;
  const bool matched = ChallengeCryptogramOk(c.challenge, state_.internalAuthKey.data(), c.data);
  if (uint16_t sw = KeyTry(state_.internalAuthLeft, state_.internalAuthMax, matched)) return sw;
  s_.internalAuth = true;
  return kSwOk;
}

uint16_t CVirtualKey::CmdResetInternalKey(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (c.len != 36) return kSwWrongLength;
  uint8_t prov[16] = {};
  // Fits the provisioning key to 16 bytes: a 10-byte one is followed by 6 zeros, a longer one is
  // cut.
  memcpy(prov, settings_.provisioningKey.data(),
         settings_.provisioningKey.size() < 16 ? settings_.provisioningKey.size() : 16);
  std::array<uint8_t, 16> newKey{};
  uint16_t sw = OpenKeyBlock(c.challenge, prov, c.data, newKey);
  // Wiped before sw is looked at, so the failure path clears it too.
  Wipe(prov, sizeof prov);
  if (sw) return sw;
  state_.internalAuthKey = newKey;
  // The try counter is refilled with the new key, and it is not consulted earlier, so this command
  // also revives a blocked internal-authentication key.
  state_.internalAuthLeft = state_.internalAuthMax;
  Wipe(newKey);
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdDevAuth(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (c.len != 16) return kSwWrongLength;
  if (c.challenge.size() != 16) return kSwConditions;
  s_.devAuth = false;
  const bool matched = ChallengeCryptogramOk(c.challenge, state_.devAuthKey.data(), c.data);
  if (uint16_t sw = KeyTry(state_.devAuthLeft, state_.devAuthMax, matched)) return sw;
  s_.devAuth = true;
  return kSwOk;
}

uint16_t CVirtualKey::CmdChangeDevAuthKey(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (c.len != 36) return kSwWrongLength;
  if (!s_.devAuth) return kSwSecurityStatus;
  // The new device-authentication key travels under the key the host derives from the serial
  // number, which is the internal-authentication key once the key is provisioned.
  std::array<uint8_t, 16> newKey{};
  if (uint16_t sw = OpenKeyBlock(c.challenge, state_.internalAuthKey.data(), c.data, newKey)) return sw;
  state_.devAuthKey = newKey;
  state_.devAuthLeft = state_.devAuthMax;
  Wipe(newKey);
  MarkDirty();
  return kSwOk;
}

namespace {
// Locates a record range: the label record at 0-35 or the selected application's record at
// 46-89; a range that is not wholly inside one of them does not exist.
uint8_t* RecordRange(KeyState& st, AppSlot& app, size_t offset, size_t len) {
  if (len == 0) return nullptr;
  if (offset + len <= kLabelRecordSize) return st.labelRecord.data() + offset;
  if (offset >= kAppRecordOffset && offset + len <= kAppRecordOffset + kAppRecordSize)
    return app.record.data() + (offset - kAppRecordOffset);
  return nullptr;
}
}  // namespace

uint16_t CVirtualKey::CmdReadRecord(Ctx& c) {
  if (uint16_t sw = NeedApp()) return sw;
  if (c.len56() == 0) return kSwWrongLength;
  uint8_t* p = RecordRange(state_, *App(), c.p1p2(), c.len56());
  if (p == nullptr) return kSwWrongOffset;
  c.out.assign(p, p + c.len56());
  return kSwOk;
}

uint16_t CVirtualKey::CmdWriteRecord(Ctx& c) {
  if (uint16_t sw = NeedApp()) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  // The unprotected content must be as long as declared, since RecordRange checks the declared
  // length and the copy uses the actual one.
  if (c.len56() == 0 || plain.size() != c.len56()) return kSwWrongLength;
  uint8_t* p = RecordRange(state_, *App(), c.p1p2(), c.len56());
  if (p == nullptr) return kSwWrongOffset;
  memcpy(p, plain.data(), plain.size());
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdFreeSpace(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  uint32_t free = kStorageCapacity - state_.UsedSpace();
  c.out = {static_cast<uint8_t>(free >> 24), static_cast<uint8_t>(free >> 16), static_cast<uint8_t>(free >> 8),
           static_cast<uint8_t>(free)};
  return kSwOk;
}

uint16_t CVirtualKey::CmdClearSecureState(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (App() == nullptr) return kSwConditions;
  // Logs out of the selected application; logins to other slots and the device authentication
  // stay.
  s_.logins.erase(s_.slot);
  return kSwOk;
}

uint16_t CVirtualKey::CmdInitApplication(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  if (c.len != 6) return kSwWrongLength;
  if (uint16_t sw = NeedApp()) return sw;
  // The slot is named again in p1 and must be the selected one, so a stale selection cannot wipe a
  // different application.
  if (c.p1() != s_.slot) return kSwConditions;
  if (!s_.devAuth) return kSwSecurityStatus;
  uint8_t adminTries = c.data[0], userTries = c.data[1];
  // Both try limits must be 1 to 15 and the three bytes after them zero; the sixth is handed to
  // ResetSlot.
  if (adminTries < 1 || adminTries > 15 || userTries < 1 || userTries > 15 || c.data[2] || c.data[3] || c.data[4])
    return kSwWrongData;
  ResetSlot(*App(), adminTries, userTries, c.data[5]);
  // Logins, agreements and the container choice refer to content that has just been reset. For
  // slot 2 the loop clears the agreement keys from 32 upwards, one for each container number and
  // 0.
  s_.logins.erase(s_.slot);
  for (int i = 0; i <= static_cast<int>(kContainersPerApp); ++i) s_.agreements.erase(s_.slot * 16 + i);
  s_.container = 0;
  MarkDirty();
  return kSwOk;
}

}  // namespace korvex::vkey
