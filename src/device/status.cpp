// The command layer's results and what each means above it, as one table: the export
// frame's code, a failed PIN command's code and effect, and a description. The device's
// "tries left" answers carry a count and are read before the table.
#include "device/status.h"

#include "korvex/skf.h"

namespace korvex {

namespace {

struct Meaning {
  uint32_t result;   // a device status 0x8010xxxx or a host code
  uint32_t code;     // what an export returns for it
  uint32_t pinCode;  // what a failed PIN command returns for it
  bool pinBlocked;   // a refusal of the PIN as blocked: the PIN counts as locked
  const char* text;
  // What a command on a container's key pair, or on one of its certificates, returns for it;
  // 0 where that is the export's code.
  uint32_t keyPairCode = 0;
  uint32_t certificateCode = 0;
};

constexpr Meaning kMeanings[] = {
    {kSwNotLoggedIn, SAR_USER_NOT_LOGGED_IN, SAR_FAIL, false, "security status not satisfied (not logged in)"},
    {kSwBlocked, SAR_FAIL, SAR_PIN_LOCKED, true, "authentication blocked"},
    {kSwConditions, SAR_FAIL, SAR_FAIL, false, "conditions of use not satisfied"},
    {kSwFileNotFound, SAR_FILE_NOT_EXIST, SAR_FAIL, false, "file not found"},
    {kSwNotFound, SAR_FAIL, SAR_FAIL, false, "referenced data not found", SAR_KEYNOTFOUNTERR, SAR_CERTNOTFOUNTERR},
    {kSwAppNotFound, SAR_FAIL, SAR_FAIL, false, "file or application not found"},
    {DeviceStatus(0x6A, 0x80), SAR_FAIL, SAR_FAIL, false, "incorrect data"},
    {DeviceStatus(0x67, 0x00), SAR_FAIL, SAR_FAIL, false, "wrong length"},
    {DeviceStatus(0x6D, 0x00), SAR_FAIL, SAR_FAIL, false, "instruction not supported"},
    {DeviceStatus(0x6E, 0x00), SAR_FAIL, SAR_FAIL, false, "class not supported"},
    {DeviceStatus(0x6A, 0x86), SAR_FAIL, SAR_FAIL, false, "incorrect parameters"},
    {DeviceStatus(0x69, 0x88), SAR_FAIL, SAR_FAIL, false, "secure messaging data incorrect"},
    {DeviceStatus(0x6A, 0x84), SAR_FAIL, SAR_FAIL, false, "not enough memory on the key"},
    // The key could not write its state: it changed nothing and, for a PIN, compared nothing.
    {kSwMemoryFailure, SAR_WRITEFILEERR, SAR_WRITEFILEERR, false, "the key could not store its state: nothing changed"},
    {DeviceStatus(0x6A, 0x89), SAR_FILE_ALREADY_EXIST, SAR_FAIL, false, "already exists"},
    {kHostCannotOpen, SAR_FAIL, SAR_FAIL, false, "device cannot be opened"},
    {kHostBadArgument, SAR_INVALIDPARAMERR, SAR_FAIL, false, "bad argument or length"},
    {kHostNoMemory, SAR_FAIL, SAR_FAIL, false, "out of memory"},
    {kHostBadReply, SAR_FAIL, SAR_FAIL, false, "malformed reply or wrong reply MAC"},
    {kHostIoFailed, SAR_FAIL, SAR_FAIL, false, "pass-through request failed"},
    {kHostDeviceGone, SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED, false, "the key is no longer attached"},
    {kHostUnsupportedKind, SAR_FAIL, SAR_FAIL, false, "unsupported record kind"},
    {kHostReplyTooLong, SAR_FAIL, SAR_FAIL, false, "reply longer than the buffer"},
};

// Lookups by the low 16 bits rely on no two rows sharing them (device words are 6xxx, host
// codes below 0x1000).
constexpr bool WordsUnique() {
  for (const Meaning& a : kMeanings)
    for (const Meaning& b : kMeanings)
      if (&a != &b && StatusWord(a.result) == StatusWord(b.result)) return false;
  return true;
}
static_assert(WordsUnique());

const Meaning* FindExact(uint32_t result) {
  for (const Meaning& m : kMeanings)
    if (m.result == result) return &m;
  return nullptr;
}

const Meaning* FindWord(uint16_t word) {
  for (const Meaning& m : kMeanings)
    if (StatusWord(m.result) == word) return &m;
  return nullptr;
}

constexpr uint8_t kSw1TriesLeft = 0x63;  // a PIN refusal whose low 4 bits count the tries left

}  // namespace

uint32_t InterfaceCodeOf(uint32_t result) {
  const Meaning* m = FindWord(StatusWord(result));
  return m != nullptr ? m->code : SAR_FAIL;
}

uint32_t ObjectReadCode(uint32_t result, ObjectRead what) {
  if (result == 0 || !IsDeviceStatus(result)) return result;
  const Meaning* m = FindWord(StatusWord(result));
  if (m == nullptr) return result;
  const uint32_t code = what == ObjectRead::kKeyPair ? m->keyPairCode : m->certificateCode;
  return code != 0 ? code : result;
}

uint32_t PinFailureCode(uint32_t status, uint32_t* triesLeft) {
  *triesLeft = 0;
  if ((StatusWord(status) >> 8) == kSw1TriesLeft) {
    *triesLeft = status & 0x0Fu;
    return *triesLeft != 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
  }
  const Meaning* m = FindWord(StatusWord(status));
  return m != nullptr ? m->pinCode : SAR_FAIL;
}

PinAnswer PinAnswerOf(uint32_t result) {
  if (IsWrongPinStatus(result)) {
    const uint32_t left = result & 0x0Fu;
    return left == 0 ? PinAnswer::kLocked : left == 1 ? PinAnswer::kFinalTry : PinAnswer::kCountLow;
  }
  const Meaning* m = FindExact(result);
  return m != nullptr && m->pinBlocked ? PinAnswer::kLocked : PinAnswer::kNone;
}

const char* DescribeResult(uint32_t result) {
  if (result == 0) return "success";
  if (IsWrongPinStatus(result)) return "wrong PIN or key (tries left in the last digit)";
  const Meaning* m = FindExact(result);
  if (m != nullptr) return m->text;
  return IsDeviceStatus(result) ? "key status" : "unknown result";
}

}  // namespace korvex
