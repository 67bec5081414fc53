// Device commands: identity, token information and label records, random numbers, device
// authentication, application slots.
#include <cstring>
#include <vector>

#include "crypto/secure.h"
#include "crypto/sm4.h"
#include "device/kx_dev.h"

namespace korvex {

namespace {
// Size of the stack buffers for replies. Each read passes it in n as the capacity and then takes
// the received length from n.
constexpr uint32_t kReadCapacity = 2048;
constexpr size_t kMaxSerialText = 31;  // what `serial_` holds
constexpr uint32_t kMaxPinTries = 15;  // the device counts tries in four bits (63Cn)

// The bytes are widened before the shift because a plain uint8_t would be promoted to int, and
// 0x80 << 24 does not fit there. 00 00 EA 60 gives 60000.
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Lowest byte first, the opposite of BigEndian32: 60000 is 0xEA60 and is stored as 60 EA 00 00.
void PutLittleEndian32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads a record of exactly `size` bytes at `offset` of the device's record area.
void RecordCdb(uint8_t cdb[16], uint8_t ins, uint8_t offset, size_t size) {
  // MakeCdb clears the whole block, so the length bytes can only be set after it.
  MakeCdb(cdb, kClaCommand, ins, 0, offset);
  cdb[kCdbAtLength] = static_cast<uint8_t>(size >> 8);
  cdb[kCdbAtLength + 1] = static_cast<uint8_t>(size);
}

// A serial-number reply: 1 to 31 characters, then nothing but zero padding. A cut or empty
// serial would give every protected command the wrong key, so such a reply is refused.
bool SerialReplyOk(const uint8_t* reply, uint32_t n) {
  uint32_t m = 0;
  while (m < n && reply[m] != 0) ++m;
  // An empty reply (n of 0) also ends here, since m stays 0.
  if (m == 0 || m > kMaxSerialText) return false;
  // Text after the first zero is refused: "AB" and two zeros pass, but "AB", a zero and "C" do
  // not.
  for (uint32_t i = m; i < n; ++i)
    if (reply[i] != 0) return false;
  return true;
}

// Whether a serial-number reply (checked by SerialReplyOk) names `serial`.
bool SameSerial(const uint8_t* reply, uint32_t n, const char* serial) {
  uint32_t m = 0;
  while (m < n && reply[m] != 0) ++m;
  return m == strnlen(serial, kMaxSerialText + 1) && std::memcmp(reply, serial, m) == 0;
}

// Copies a reply as zero-terminated text into a caller's buffer, bounded.
void CopyText(const uint8_t* reply, uint32_t n, char* out, size_t capacity) {
  // A null buffer means that the caller does not want the text, which is why serial outputs are
  // optional in the methods that use this.
  if (out == nullptr || capacity == 0) return;
  size_t m = 0;
  while (m < n && m + 1 < capacity && reply[m] != 0) ++m;
  std::memcpy(out, reply, m);
  out[m] = 0;
}
}  // namespace

// Family 1 counts its application slots from 1, the others from 0; in both cases GetAppIndexLimit
// is one above this value.
uint16_t CKXDev::GetFirstAppIndex() { return family_ == 1 ? 1 : 0; }

uint16_t CKXDev::GetAppIndexLimit() { return family_ == 1 ? 2 : 1; }

// Locking is not offered: this and UnlockDev answer kHostBadArgument without sending a command.
uint32_t CKXDev::LockDev() { return kHostBadArgument; }

uint32_t CKXDev::UnlockDev() { return kHostBadArgument; }

uint32_t CKXDev::GetHandle(platform::IDevice** out) {
  if (out == nullptr) return kHostBadArgument;
  *out = handle_;
  return 0;
}

uint32_t CKXDev::GetDevicePath(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return kHostBadArgument;
  const size_t n = strnlen(devicePath_, sizeof devicePath_);
  // The path is never cut. One of n characters needs n + 1 bytes, so a capacity equal to n is
  // refused too.
  if (n >= capacity) return kHostBadArgument;
  std::memcpy(buffer, devicePath_, n + 1);
  return 0;
}

uint32_t CKXDev::GetSlotIndex() { return slotIndex_; }

uint32_t CKXDev::FetchSerialNumberAlt() {
  uint8_t cdb[16], reply[kReadCapacity];
  MakeCdb(cdb, kClaCommand, kInsDeviceWords, kP1SerialAlt);
  uint32_t n = sizeof reply;
  const uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv == 0 && n == 14) SetSerial(reply, n);
  return rv;
}

uint32_t CKXDev::FetchDevWords(uint32_t* word0, uint32_t* word1) {
  if (word0 == nullptr || word1 == nullptr) return kHostBadArgument;
  uint8_t cdb[16], reply[kReadCapacity];
  MakeCdb(cdb, kClaCommand, kInsDeviceWords, kP1DeviceWords);
  uint32_t n = sizeof reply;
  const uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv != 0) return rv;
  if (n != 8) return kHostBadReply;
  *word0 = BigEndian32(reply);
  *word1 = BigEndian32(reply + 4);
  return 0;
}

uint32_t CKXDev::FetchSerialNumber(char* out, size_t capacity) {
  uint8_t cdb[16], reply[kReadCapacity];
  if (family_ == 1)
    MakeCdb(cdb, kClaSerialFamily1, kInsSerialFamily1, kP1SerialFamily1);
  else
    MakeCdb(cdb, kClaSerialFamily2, kInsSerialFamily2);
  uint32_t n = sizeof reply;
  const uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv != 0) return rv;
  if (!SerialReplyOk(reply, n)) return kHostBadReply;
  CopyText(reply, n, out, capacity);
  return 0;
}

uint32_t CKXDev::ReadSerialNumber(std::string* serial) {
  // The buffer is as large as serial_, so the text is cut no further on its way into SetSerial. If
  // the fetch fails, the old serial stays.
  char buf[sizeof serial_] = {};
  const uint32_t rv = FetchSerialNumber(buf, sizeof buf);
  if (rv != 0) return rv;
  SetSerial(reinterpret_cast<const uint8_t*>(buf), sizeof buf);
  if (serial != nullptr) *serial = serial_;
  return 0;
}

// Reads from the device only while no serial is held. A failed read yields an empty string, and
// the next call tries again.
std::string CKXDev::GetSerialNumber() {
  if (serial_[0] == 0) (void)ReadSerialNumber(nullptr);
  return serial_;
}

uint32_t CKXDev::SelectApplication(uint16_t index, char* serialOut, size_t serialCapacity) {
  uint8_t cdb[16], reply[kReadCapacity];
  MakeCdb(cdb, kClaCommand, kInsSelectApplication, static_cast<uint8_t>(index));
  uint32_t n = sizeof reply;
  uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv == 0 && !SerialReplyOk(reply, n)) rv = kHostBadReply;
  // The key of this connection keeps its serial number. A reply naming another one is not its
  // answer (changed on the way, or another key now answers at this path); taken, it would become
  // the serial that protects commands and the one the authentication key is derived from, and
  // that key would then be installed on the device.
  if (rv == 0 && serial_[0] != 0 && !SameSerial(reply, n, serial_)) rv = kHostBadReply;
  // A selection drops the device's container selection and brings another application's
  // records and counters.
  ForgetDeviceState();
  selectedApp_ = rv == 0 ? index : -1;
  if (rv != 0) return rv;
  CopyText(reply, n, serialOut, serialCapacity);
  SetSerial(reply, n);
  return 0;
}

// The order matters: SelectApplication stores the serial from which AutoInternalAuth derives its
// key.
uint32_t CKXDev::SelectAndAuthenticate(uint16_t index, char* serialOut, size_t serialCapacity) {
  uint32_t rv = SelectApplication(index, serialOut, serialCapacity);
  if (rv == 0) rv = AutoInternalAuth();
  // Only a selection that the device has also authenticated counts as made.
  if (rv != 0) selectedApp_ = -1;
  return rv;
}

uint32_t CKXDev::EnsureSelected(uint16_t index) {
  // Compared as int, so the -1 left by a failed selection cannot match any uint16_t index.
  if (SelectedApplication() == static_cast<int>(index)) return 0;
  return SelectAndAuthenticate(index);
}

void CKXDev::ForgetDeviceState() {
  selectedApp_ = -1;
  known_ = KnownState{};
}

// Narrower than ForgetDeviceState: the label and the PIN counters do not depend on the container
// and stay known.
void CKXDev::ForgetContainer() {
  known_.container = -1;
  known_.haveRecord = false;
  known_.publicLen[0] = known_.publicLen[1] = 0;
}

// A correct PIN restores its counter, so a known maximum of 10 makes the cached tries 10 again.
// With no known maximum the entry becomes -1, and GetTokenInfo asks the device next time. Slot 1
// is the user, slot 0 the administrator.
void CKXDev::NotePinSuccess(bool userPin) {
  const int k = userPin ? 1 : 0;
  known_.tries[k] = known_.maxTries[k] > 0 ? known_.maxTries[k] : -1;
}

// Selects the container if it is not the current one, then serves its record from the cache or
// reads it.
uint32_t CKXDev::OpenContainerRecord(uint16_t index, uint8_t record[kContainerRecordSize]) {
  if (record == nullptr) return kHostBadArgument;
  if (SelectedContainer() != static_cast<int>(index)) {
    const uint32_t rv = SelectApplicationDir(index);
    if (rv != 0) return rv;
  }
  // The cached copy can serve only a container that was selected before this call, since
  // SelectApplicationDir clears haveRecord.
  if (SelectedContainer() == static_cast<int>(index) && known_.haveRecord) {
    std::memcpy(record, known_.record, kContainerRecordSize);
    return 0;
  }
  std::memset(record, 0, kContainerRecordSize);
  return ReadContainerTable(record);
}

uint32_t CKXDev::ProbeDevice() {
  uint8_t cdb[16], reply[kReadCapacity];
  MakeCdb(cdb, kClaCommand, kInsProbe);
  uint32_t n = sizeof reply;
  return PublicRead(cdb, reply, &n);
}

uint32_t CKXDev::ProbeSelectedDevice() {
  if (serial_[0] == 0) return kSwConditions;
  return ProbeDevice();
}

// Goes through GetTokenInfo, so a known label costs no record read, though unknown PIN counters
// are still fetched and can make the call fail.
uint32_t CKXDev::GetLabel(uint8_t label[32]) {
  if (label == nullptr) return kHostBadArgument;
  TokenInfo info{};
  const uint32_t kind = kTokenInfoKind;
  const uint32_t rv = GetTokenInfo(info.bytes, &kind);
  if (rv == 0) std::memcpy(label, info.bytes + TokenInfo::kLabel, TokenInfo::kLabelSize);
  return rv;
}

uint32_t CKXDev::GetPinRetryCount(bool userPin, uint32_t* tries, uint32_t* maxTries) {
  if (tries == nullptr) return kHostBadArgument;
  uint8_t cdb[16], reply[kReadCapacity];
  MakeCdb(cdb, kClaCommand, kInsPinRetryCount, PinP1(userPin));
  uint32_t n = sizeof reply;
  const uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv != 0) return rv;
  // [tries left] or [tries left][maximum]; a count the device's counter cannot hold, or a
  // maximum below what is left, is no answer of a device.
  if (n != 1 && n != 2) return kHostBadReply;
  if (reply[0] > kMaxPinTries) return kHostBadReply;
  if (n == 2 && (reply[1] == 0 || reply[1] > kMaxPinTries || reply[1] < reply[0])) return kHostBadReply;
  *tries = reply[0];
  if (maxTries != nullptr) *maxTries = n == 2 ? reply[1] : 0;
  known_.tries[userPin ? 1 : 0] = reply[0];
  known_.maxTries[userPin ? 1 : 0] = n == 2 ? reply[1] : 0;
  return 0;
}

uint32_t CKXDev::GetTokenInfo(uint8_t* record, const uint32_t* kind) {
  if (record == nullptr || kind == nullptr) return kHostBadArgument;
  if (serial_[0] == 0) return kSwConditions;
  if (*kind != kTokenInfoKind && *kind != kAppRecordKind) return kHostUnsupportedKind;
  uint8_t cdb[16], reply[kReadCapacity];
  if (*kind == kAppRecordKind) {
    RecordCdb(cdb, kInsReadRecord, AppRecord::kOffset, kAppRecordSize);
    uint32_t n = sizeof reply;
    const uint32_t rv = PublicRead(cdb, reply, &n);
    if (rv != 0) return rv;
    if (n != kAppRecordSize) return kHostBadReply;
    std::memcpy(record, reply, kAppRecordSize);
    return 0;
  }
  // The label record and the counters are read only when this connection does not know them.
  if (!StateCurrent() || !known_.haveLabel) {
    RecordCdb(cdb, kInsReadRecord, LabelRecord::kOffset, LabelRecord::kSize);
    uint32_t n = sizeof reply;
    const uint32_t rv = PublicRead(cdb, reply, &n);
    if (rv != 0) return rv;
    if (n != LabelRecord::kSize) return kHostBadReply;
    std::memcpy(known_.label, reply, LabelRecord::kSize);
    known_.haveLabel = true;
  } else {
    std::memcpy(reply, known_.label, LabelRecord::kSize);
  }
  uint32_t adminTries = 0, userTries = 0;
  for (const bool user : {false, true}) {
    uint32_t& t = user ? userTries : adminTries;
    if (StateCurrent() && known_.tries[user ? 1 : 0] >= 0) {
      t = static_cast<uint32_t>(known_.tries[user ? 1 : 0]);
      continue;
    }
    const uint32_t rv = GetPinRetryCount(user, &t);
    if (rv != 0) return rv;
  }

  TokenInfo info{};
  std::memcpy(info.bytes + TokenInfo::kLabel, reply + LabelRecord::kLabel, TokenInfo::kLabelSize);
  static const char kManufacturer[] = "Ostrevan";
  std::memset(info.bytes + TokenInfo::kManufacturer, ' ', TokenInfo::kManufacturerSize);
  std::memcpy(info.bytes + TokenInfo::kManufacturer, kManufacturer, sizeof kManufacturer - 1);
  std::memset(info.bytes + TokenInfo::kModel, ' ', TokenInfo::kModelSize);
  std::memset(info.bytes + TokenInfo::kSerial, ' ', TokenInfo::kSerialSize);
  std::memcpy(info.bytes + TokenInfo::kSerial, serial_, strnlen(serial_, TokenInfo::kSerialSize));
  const uint8_t* stored = reply + LabelRecord::kFlags;
  uint32_t flags = (static_cast<uint32_t>(stored[0]) | static_cast<uint32_t>(stored[1]) << 8 |
                    static_cast<uint32_t>(stored[2]) << 16 | static_cast<uint32_t>(stored[3]) << 24);
  // The counters' bits are the device's counters as read now, not what was stored.
  flags = (flags & ~kPinCounterBits) | kTokenInitialized;
  auto tryBits = [&flags](uint32_t t, uint32_t countLow, uint32_t finalTry, uint32_t locked) {
    if (t >= 2 && t <= 7)
      flags |= countLow;
    else if (t == 1)
      flags |= countLow | finalTry;
    else if (t == 0)
      flags |= locked;
  };
  tryBits(adminTries, kAdminPinCountLow, kAdminPinFinalTry, kAdminPinLocked);
  tryBits(userTries, kUserPinCountLow, kUserPinFinalTry, kUserPinLocked);
  info.SetFlags(flags);
  PutLittleEndian32(info.bytes + TokenInfo::kMaxPinLen, 16);
  PutLittleEndian32(info.bytes + TokenInfo::kMinPinLen, 6);
  PutLittleEndian32(info.bytes + TokenInfo::kTotalPublicMemory, 60000);
  PutLittleEndian32(info.bytes + TokenInfo::kTotalPrivateMemory, 60000);
  info.bytes[TokenInfo::kHardwareVersion] = 1;  // 1.0
  info.bytes[TokenInfo::kFirmwareVersion] = 1;  // 1.0
  std::memcpy(record, info.bytes, TokenInfo::kSize);
  return 0;
}

// Reads the present state first and writes only on a difference. It needs a serial and a cached
// PIN, because ProtectedWrite builds its message key from both.
uint32_t CKXDev::SetTokenInfo(const uint8_t* record, const uint32_t* kind) {
  if (serial_[0] == 0) return kSwConditions;
  if (pinCache_[0] == 0) return kSwNotLoggedIn;
  if (record == nullptr || kind == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  if (*kind == kTokenInfoKind) {
    TokenInfo current{};
    // Besides the view to compare with, this call fills known_.label, which the second comparison
    // below uses.
    uint32_t rv = GetTokenInfo(current.bytes, kind);
    if (rv != 0) return rv;
    uint8_t label[LabelRecord::kSize];
    std::memcpy(label + LabelRecord::kLabel, record + TokenInfo::kLabel, LabelRecord::kLabelSize);
    std::memcpy(label + LabelRecord::kFlags, record + TokenInfo::kFlags, 4);
    if (std::memcmp(current.bytes + TokenInfo::kFlags, label + LabelRecord::kFlags, 4) == 0 &&
        std::memcmp(current.bytes + TokenInfo::kLabel, label + LabelRecord::kLabel, LabelRecord::kLabelSize) == 0)
      return 0;
    // Nor when the device already stores exactly these bytes (the counters' bits it holds are
    // read back from the counters, so the view above may differ from what is stored).
    if (StateCurrent() && known_.haveLabel && std::memcmp(known_.label, label, LabelRecord::kSize) == 0) return 0;
    RecordCdb(cdb, kInsWriteRecord, LabelRecord::kOffset, LabelRecord::kSize);
    rv = ProtectedWrite(cdb, label, LabelRecord::kSize, pinCache_);
    if (rv == 0) {
      // The cache follows only a write that the device accepted, so it keeps matching the stored
      // record after a failure.
      std::memcpy(known_.label, label, LabelRecord::kSize);
      known_.haveLabel = true;
    }
    return rv;
  }
  if (*kind == kAppRecordKind) {
    uint8_t current[kAppRecordSize] = {};
    uint32_t rv = GetTokenInfo(current, kind);
    if (rv != 0) return rv;
    // The tries at the end are not compared: a write changes only the name or the value.
    if (std::memcmp(current, record, AppRecord::kCompared + 4) == 0) return 0;
    RecordCdb(cdb, kInsWriteRecord, AppRecord::kOffset, kAppRecordSize);
    return ProtectedWrite(cdb, record, kAppRecordSize, pinCache_);
  }
  return 0;
}

uint32_t CKXDev::GenRandom(uint8_t* buffer, uint32_t length) {
  // The count travels in the single P1 byte, which limits one request to 255 bytes.
  if (buffer == nullptr || length > 255) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsGenRandom, static_cast<uint8_t>(length));
  uint32_t n = length;
  const uint32_t rv = PlainRead(cdb, buffer, &n);
  if (rv != 0) return rv;
  // A short answer would leave part of a challenge or key material unfilled.
  return n == length ? 0 : kHostBadReply;
}

// Splits a long request into pieces of 255 and a rest of 0 to 255. For 600 bytes the pieces are
// 255, 255 and 90. If one fails, the earlier ones are already in the buffer, so the contents must
// not be used.
uint32_t CKXDev::GenRandomLong(uint8_t* buffer, const uint32_t* length) {
  if (buffer == nullptr || length == nullptr) return kHostBadArgument;
  uint32_t left = *length;
  while (left >= 256) {
    const uint32_t rv = GenRandom(buffer, 255);
    if (rv != 0) return rv;
    buffer += 255;
    left -= 255;
  }
  return GenRandom(buffer, left);
}

// The caller brings a finished cryptogram, so no challenge is fetched here; DevAuthWithKey makes
// one from a key instead.
uint32_t CKXDev::DevAuth(const uint8_t* cryptogram, uint32_t length) {
  if (length != 16) return kSwConditions;
  if (cryptogram == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsDevAuth);
  return PlainWrite(cdb, cryptogram, 16);
}

uint32_t CKXDev::DevAuthWithKey(const uint8_t* key, uint32_t length) {
  if (length != 16) return kSwConditions;
  if (key == nullptr) return kHostBadArgument;
  return AnswerChallenge(kInsDevAuth, key);
}

// Fetches 16 random bytes from the device, encrypts them as one SM4 block under key and sends the
// result with the given instruction. Internal and device authentication differ only in ins.
uint32_t CKXDev::AnswerChallenge(uint8_t ins, const uint8_t key[16]) {
  uint8_t challenge[16] = {};
  const uint32_t rv = GenRandom(challenge, 16);
  if (rv != 0) return rv;
  uint8_t cryptogram[16];
  const uint32_t encrypt = 1, len = 16;
  crypto::Sm4EcbCrypt(&encrypt, key, challenge, &len, cryptogram);
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, ins);
  return PlainWrite(cdb, cryptogram, 16);
}

// This resets the device side only; pinCache_ and known_ are not touched here.
uint32_t CKXDev::ClearSecureState() {
  uint8_t cdb[16], reply[50];
  MakeCdb(cdb, kClaCommand, kInsClearSecureState);
  uint32_t n = sizeof reply;
  return PlainRead(cdb, reply, &n);
}

uint32_t CKXDev::InitApplication(uint16_t index, uint32_t adminTries, uint32_t userTries, uint32_t createFileRights) {
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsInitApplication, static_cast<uint8_t>(index));
  // Each argument is cut to its low byte, so values above 255 do not reach the device whole.
  const uint8_t data[6] = {static_cast<uint8_t>(adminTries),      static_cast<uint8_t>(userTries), 0, 0, 0,
                           static_cast<uint8_t>(createFileRights)};
  const uint32_t rv = PlainWrite(cdb, data, sizeof data);
  ForgetDeviceState();  // a slot made anew: its records, counters and logins are the factory's
  return rv;
}

uint32_t CKXDev::SelectApplicationDir(uint16_t index) {
  uint8_t cdb[16], reply[kReadCapacity];
  MakeCdb(cdb, kClaCommand, kInsSelectContainer, static_cast<uint8_t>(index));
  uint32_t n = sizeof reply;
  ForgetContainer();
  const uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv == 0) known_.container = index;
  return rv;
}

uint32_t CKXDev::GetFreeSpace(uint32_t* freeSpace) {
  if (freeSpace == nullptr) return kHostBadArgument;
  *freeSpace = 0;
  uint8_t cdb[16], reply[1024];
  MakeCdb(cdb, kClaCommand, kInsFreeSpace);
  uint32_t n = sizeof reply;
  const uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv != 0) return rv;
  if (n != 4) return kHostBadReply;
  *freeSpace = BigEndian32(reply);
  return 0;
}

// Starts from the current token information so that SetTokenInfo gets the existing flags along
// with the new label.
uint32_t CKXDev::SetLabel(const char* label) {
  if (label == nullptr) return kHostBadArgument;
  TokenInfo info{};
  const uint32_t kind = kTokenInfoKind;
  uint32_t rv = GetTokenInfo(info.bytes, &kind);
  if (rv != 0) {
    // One more attempt after selecting application 0. If that selection fails, the error of the
    // first read is returned.
    if (SelectAndAuthenticate(0) == 0) rv = GetTokenInfo(info.bytes, &kind);
    if (rv != 0) return rv;
  }
  // The rest of the field after a shorter label is zero; a 32-character label has no end mark.
  std::memset(info.bytes + TokenInfo::kLabel, 0, TokenInfo::kLabelSize);
  std::memcpy(info.bytes + TokenInfo::kLabel, label, strnlen(label, TokenInfo::kLabelSize));
  return SetTokenInfo(info.bytes, &kind);
}

}  // namespace korvex
