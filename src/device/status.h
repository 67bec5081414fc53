// Results of the command layer: the device's status words and the host's own codes.
#pragma once

#include <cstdint>

namespace korvex {

// A device status word as a result: 0x80100000 + SW1 * 256 + SW2.
constexpr uint32_t DeviceStatus(uint8_t sw1, uint8_t sw2) { return 0x80100000u + sw1 * 256u + sw2; }
constexpr uint16_t StatusWord(uint32_t result) { return static_cast<uint16_t>(result & 0xFFFF); }

inline constexpr uint32_t kSwNotLoggedIn = 0x80106982;      // 6982 security status not satisfied
inline constexpr uint32_t kSwBlocked = 0x80106983;          // 6983 authentication blocked
inline constexpr uint32_t kSwConditions = 0x80106985;       // 6985 conditions of use not satisfied
inline constexpr uint32_t kSwWrongPinNoTries = 0x801063C0;  // 63C0..63CF wrong PIN or key, tries left in the low 4 bits
inline constexpr uint32_t kSwFileNotFound = 0x80106A93;     // 6A93 file not found
inline constexpr uint32_t kSwAppNotFound = 0x80106A82;      // 6A82 file or application not found
inline constexpr uint32_t kSwNotFound = 0x80106A88;         // 6A88 referenced data (key pair, certificate) not found
inline constexpr uint32_t kSwMemoryFailure = 0x80106581;  // 6581 the device could not store its state: nothing changed

inline constexpr uint32_t kHostCannotOpen = 5;     // the device cannot be opened
inline constexpr uint32_t kHostBadArgument = 7;    // bad argument or length
inline constexpr uint32_t kHostNoMemory = 8;       // out of memory
inline constexpr uint32_t kHostBadReply = 0x20;    // a reply too short for its form, malformed, or with a wrong MAC
inline constexpr uint32_t kHostIoFailed = 0x30;    // the system refused the pass-through request
inline constexpr uint32_t kHostDeviceGone = 0x31;  // the request failed because the device is no longer attached
inline constexpr uint32_t kHostUnsupportedKind = 0x54;  // record kind other than the token or application record
inline constexpr uint32_t kHostReplyTooLong = 0x150;    // the reply did not fit the buffer (truncated copy delivered)

// Where a failed command becomes a general failure: the device's absence still shows (it is
// SAR_DEVICE_REMOVED above), everything else is SAR_FAIL (0x0A000001).
constexpr uint32_t FailureOf(uint32_t result) { return result == kHostDeviceGone ? result : 0x0A000001u; }

// True for a status word the device answered with, as against a host code (no answer, bad reply).
constexpr bool IsDeviceStatus(uint32_t r) { return (r & 0xFFFF0000u) == 0x80100000u; }
// 63Cn: a wrong PIN or key, n tries left.
constexpr bool IsWrongPinWord(uint16_t word) { return (word & 0xFFF0u) == StatusWord(kSwWrongPinNoTries); }
constexpr bool IsWrongPinStatus(uint32_t r) { return IsDeviceStatus(r) && IsWrongPinWord(StatusWord(r)); }

// What the layers above make of the command layer's results, all read from one table
// (status.cpp): the export frame's code, a failed PIN command's code and its effect on the
// PIN state kept in the token flags, and a description.

// The code of the interface for a result of the command layer that is neither 0 nor already
// such a code, judged by its low 16 bits (SAR_FAIL for a word the table does not name).
uint32_t InterfaceCodeOf(uint32_t result);
// A command's result where the object it names is a container's key pair or certificate: the
// interface's code for that object when the table gives one (an absent pair or certificate),
// else the result unchanged for the export frame to judge.
enum class ObjectRead { kKeyPair, kCertificate };
uint32_t ObjectReadCode(uint32_t result, ObjectRead what);
// The code of the interface for a failed PIN command, and the tries left it reports (0 when
// it reports none).
uint32_t PinFailureCode(uint32_t status, uint32_t* triesLeft);
// What a failed PIN command's result says of that PIN's tries.
enum class PinAnswer { kNone, kCountLow, kFinalTry, kLocked };
PinAnswer PinAnswerOf(uint32_t result);
// A short description of a result, for tools and diagnostics.
const char* DescribeResult(uint32_t result);

}  // namespace korvex
