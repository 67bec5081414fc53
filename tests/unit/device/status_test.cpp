// The results table: each known status word and host code with the code an export returns,
// the code and tries of a failed PIN command, its effect on the PIN state and its description;
// then every 16-bit word against the rules the layers above are written to.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "device/status.h"
#include "korvex/skf.h"

namespace korvex {
namespace {

TEST(ResultTable, KnownResults) {
  constexpr auto kNone = PinAnswer::kNone;
  const struct {
    uint32_t result, code, pinCode, tries;
    PinAnswer answer;
    const char* text;
  } rows[] = {
      {0x80106982, SAR_USER_NOT_LOGGED_IN, SAR_FAIL, 0, kNone, "security status not satisfied (not logged in)"},
      {0x80106983, SAR_FAIL, SAR_PIN_LOCKED, 0, PinAnswer::kLocked, "authentication blocked"},
      {0x80106985, SAR_FAIL, SAR_FAIL, 0, kNone, "conditions of use not satisfied"},
      {0x80106A93, SAR_FILE_NOT_EXIST, SAR_FAIL, 0, kNone, "file not found"},
      {0x80106A88, SAR_FAIL, SAR_FAIL, 0, kNone, "referenced data not found"},
      {0x80106A82, SAR_FAIL, SAR_FAIL, 0, kNone, "file or application not found"},
      {0x80106A80, SAR_FAIL, SAR_FAIL, 0, kNone, "incorrect data"},
      {0x80106700, SAR_FAIL, SAR_FAIL, 0, kNone, "wrong length"},
      {0x80106D00, SAR_FAIL, SAR_FAIL, 0, kNone, "instruction not supported"},
      {0x80106E00, SAR_FAIL, SAR_FAIL, 0, kNone, "class not supported"},
      {0x80106A86, SAR_FAIL, SAR_FAIL, 0, kNone, "incorrect parameters"},
      {0x80106988, SAR_FAIL, SAR_FAIL, 0, kNone, "secure messaging data incorrect"},
      {0x80106A84, SAR_FAIL, SAR_FAIL, 0, kNone, "not enough memory on the key"},
      {0x80106A89, SAR_FILE_ALREADY_EXIST, SAR_FAIL, 0, kNone, "already exists"},
      {0x801063C0, SAR_FAIL, SAR_PIN_LOCKED, 0, PinAnswer::kLocked, "wrong PIN or key (tries left in the last digit)"},
      {0x801063C1, SAR_FAIL, SAR_PIN_INCORRECT, 1, PinAnswer::kFinalTry,
       "wrong PIN or key (tries left in the last digit)"},
      {0x801063C2, SAR_FAIL, SAR_PIN_INCORRECT, 2, PinAnswer::kCountLow,
       "wrong PIN or key (tries left in the last digit)"},
      {0x801063CF, SAR_FAIL, SAR_PIN_INCORRECT, 15, PinAnswer::kCountLow,
       "wrong PIN or key (tries left in the last digit)"},
      {0x80109000, SAR_FAIL, SAR_FAIL, 0, kNone, "key status"},
      {5, SAR_FAIL, SAR_FAIL, 0, kNone, "device cannot be opened"},
      {7, SAR_INVALIDPARAMERR, SAR_FAIL, 0, kNone, "bad argument or length"},
      {8, SAR_FAIL, SAR_FAIL, 0, kNone, "out of memory"},
      {0x20, SAR_FAIL, SAR_FAIL, 0, kNone, "malformed reply or wrong reply MAC"},
      {0x30, SAR_FAIL, SAR_FAIL, 0, kNone, "pass-through request failed"},
      {0x31, SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED, 0, kNone, "the key is no longer attached"},
      {0x80106581, SAR_WRITEFILEERR, SAR_WRITEFILEERR, 0, kNone, "the key could not store its state: nothing changed"},
      {0x54, SAR_FAIL, SAR_FAIL, 0, kNone, "unsupported record kind"},
      {0x150, SAR_FAIL, SAR_FAIL, 0, kNone, "reply longer than the buffer"},
      {0x12345678, SAR_FAIL, SAR_FAIL, 0, kNone, "unknown result"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.result);
    EXPECT_EQ(InterfaceCodeOf(r.result), r.code);
    uint32_t tries = 99;
    EXPECT_EQ(PinFailureCode(r.result, &tries), r.pinCode);
    EXPECT_EQ(tries, r.tries);
    EXPECT_EQ(PinAnswerOf(r.result), r.answer);
    EXPECT_EQ(std::string(DescribeResult(r.result)), r.text);
  }
  EXPECT_STREQ(DescribeResult(0), "success");
}

// Every word, as the key's status and as a bare value: the export frame judges the low 16
// bits (7, 0x31, 6581, 6982, 6A89 and 6A93 have codes of their own); a PIN command reads SW1 63
// as tries left in the low 4 bits and 6983 as locked; only the key's own 63Cn and 6983 change
// PIN state.
TEST(ResultTable, EveryWordFollowsTheRules) {
  for (uint32_t w = 0; w <= 0xFFFF; ++w) {
    for (const uint32_t r : {0x80100000u | w, w, 0x00010000u | w}) {
      const uint32_t code = w == 0x0007   ? SAR_INVALIDPARAMERR
                            : w == 0x6982 ? SAR_USER_NOT_LOGGED_IN
                            : w == 0x6A93 ? SAR_FILE_NOT_EXIST
                            : w == 0x6A89 ? SAR_FILE_ALREADY_EXIST
                            : w == 0x0031 ? SAR_DEVICE_REMOVED
                            : w == 0x6581 ? SAR_WRITEFILEERR
                                          : SAR_FAIL;
      ASSERT_EQ(InterfaceCodeOf(r), code) << std::hex << r;
      uint32_t tries = 99;
      const uint32_t pin = PinFailureCode(r, &tries);
      if ((w >> 8) == 0x63) {
        ASSERT_EQ(pin, (w & 0xF) != 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED) << std::hex << r;
        ASSERT_EQ(tries, w & 0xF) << std::hex << r;
      } else {
        ASSERT_EQ(pin, w == 0x6983   ? SAR_PIN_LOCKED
                       : w == 0x0031 ? SAR_DEVICE_REMOVED
                       : w == 0x6581 ? SAR_WRITEFILEERR
                                     : SAR_FAIL)
            << std::hex << r;
        ASSERT_EQ(tries, 0u) << std::hex << r;
      }
      const bool key = r == (0x80100000u | w);
      PinAnswer answer = PinAnswer::kNone;
      if (key && (w == 0x63C0 || w == 0x6983)) answer = PinAnswer::kLocked;
      if (key && w == 0x63C1) answer = PinAnswer::kFinalTry;
      if (key && w >= 0x63C2 && w <= 0x63CF) answer = PinAnswer::kCountLow;
      ASSERT_EQ(PinAnswerOf(r), answer) << std::hex << r;
    }
  }
}

// A key-pair or certificate command: only the key's own "referenced data not found" names the
// absent object; every other result, and 6A88 as a host value, goes on unchanged to the frame.
TEST(ResultTable, AbsentKeyPairsAndCertificates) {
  for (uint32_t w = 0; w <= 0xFFFF; ++w) {
    for (const uint32_t r : {0x80100000u | w, w}) {
      const bool absent = r == 0x80106A88u;
      ASSERT_EQ(ObjectReadCode(r, ObjectRead::kKeyPair), absent ? SAR_KEYNOTFOUNTERR : r) << std::hex << r;
      ASSERT_EQ(ObjectReadCode(r, ObjectRead::kCertificate), absent ? SAR_CERTNOTFOUNTERR : r) << std::hex << r;
    }
  }
  // Codes of the interface pass as they are.
  EXPECT_EQ(ObjectReadCode(SAR_INVALIDPARAMERR, ObjectRead::kKeyPair), static_cast<uint32_t>(SAR_INVALIDPARAMERR));
}

}  // namespace
}  // namespace korvex
