// Descriptions of the command layer's results, as one table.
#include "device/status.h"

namespace korvex {

namespace {
struct Meaning {
  uint32_t code;
  const char* text;
};
constexpr Meaning kMeanings[] = {
    {0, "success"},
    {kSwNotLoggedIn, "security status not satisfied (not logged in)"},
    {kSwBlocked, "authentication blocked"},
    {kSwConditions, "conditions of use not satisfied"},
    {kSwFileNotFound, "file not found"},
    {kSwNotFound, "referenced data not found"},
    {kSwAppNotFound, "file or application not found"},
    {KeyStatus(0x6A, 0x80), "incorrect data"},
    {KeyStatus(0x67, 0x00), "wrong length"},
    {KeyStatus(0x6D, 0x00), "instruction not supported"},
    {KeyStatus(0x6E, 0x00), "class not supported"},
    {KeyStatus(0x6A, 0x86), "incorrect parameters"},
    {KeyStatus(0x69, 0x88), "secure messaging data incorrect"},
    {KeyStatus(0x6A, 0x84), "not enough memory on the key"},
    {KeyStatus(0x6A, 0x89), "already exists"},
    {kHostCannotOpen, "device cannot be opened"},
    {kHostBadArgument, "bad argument or length"},
    {kHostNoMemory, "out of memory"},
    {kHostBadReply, "malformed reply or wrong reply MAC"},
    {kHostIoFailed, "pass-through request failed"},
    {kHostUnsupportedKind, "unsupported record kind"},
    {kHostReplyTooLong, "reply longer than the buffer"},
};
}  // namespace

const char* DescribeResult(uint32_t result) {
  if (IsWrongPinStatus(result)) return "wrong PIN or key (tries left in the last digit)";
  for (const Meaning& m : kMeanings)
    if (m.code == result) return m.text;
  return (result & 0xFFFF0000u) == 0x80100000u ? "key status" : "unknown result";
}

}  // namespace korvex
