// Text conversion: the platform converter on the shared vectors, and the wrappers' results
// and diagnostic lines.
#include "pkix/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "charset_vectors.h"
#include "pkix_test_util.h"
#include "platform/platform.h"

using namespace korvex::pkix;
using namespace pkixtest;

// Checks text conversion at two levels. The platform converter returns a code, a length and an
// error text, and the wrappers above it turn failures into lines in the diagnostic sink. At both
// levels a failed conversion keeps what was converted before the stop, so the tests compare the
// partial output as well as the result. Taking the captured text also empties it, so each step
// sees only its own lines.
TEST(CharsetBackend, SharedVectors) {
  for (const CharsetVector& v : kCharsetVectors) {
    char out[64];
    // Starts at a wrong value, so a converter that fails to set the length is noticed, even where
    // nothing is written.
    size_t outLen = 99;
    std::string error;
    int rc = korvex::platform::ConvertCharset("utf-8", "gbk", v.utf8, v.utf8Len, out, sizeof out, outLen, error);
    EXPECT_EQ(rc, v.result) << v.name;
    EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(out), outLen), v.gbkHex) << v.name;
    // The error text is filled exactly when the call fails.
    EXPECT_EQ(error.empty(), rc == 0) << v.name;
  }
}

TEST(CharsetBackend, NoRoomAndNoConverter) {
  char out[3];
  size_t outLen = 0;
  std::string error;
  // Each of the two characters needs two GBK bytes. Three bytes hold only the first, and the odd
  // byte is not counted: the length is 2.
  EXPECT_EQ(korvex::platform::ConvertCharset("utf-8", "gbk", "\xe4\xb8\xad\xe6\x96\x87", 6, out, 3, outLen, error), -2);
  EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(out), outLen), "d6d0");
  EXPECT_EQ(korvex::platform::ConvertCharset("utf-8", "no-such-encoding", "a", 1, out, 3, outLen, error), -1);
  // The length was 2 from the call before, so a missing converter has to reset it.
  EXPECT_EQ(outLen, 0u);
}

TEST(ConvertCharset, DiagnosticLines) {
  // The diagnostics go to the library's sink; the console stays silent.
  char out[16];
  pkixtest::DiagnosticCapture diag;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ConvertCharset("utf-8", "no-such-encoding", "a", 1, out, sizeof out), -1);
  EXPECT_EQ(diag.Take(), "iconv_open error\n");

  EXPECT_EQ(ConvertCharset("utf-8", "gbk", "a\xff", 2, out, sizeof out), -2);
  std::string err = diag.Take();
  // The rest of the line depends on the platform, so only its start is fixed, and the next check
  // makes sure that some text follows.
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  EXPECT_GT(err.size(), 8u);
  EXPECT_EQ(out[0], 'a');

  EXPECT_EQ(ConvertCharset("utf-8", "gbk", "abc", 3, out, sizeof out), 0);
  EXPECT_EQ(diag.Take(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RQ_ConvXmlData, InPlace) {
  std::string empty;
  EXPECT_EQ(RQ_ConvXmlData("utf-8", "gbk", empty), 0u);
  EXPECT_TRUE(empty.empty());

  std::string ascii = "plain ASCII text";
  EXPECT_EQ(RQ_ConvXmlData("utf-8", "gbk", ascii), 0u);
  EXPECT_EQ(ascii, "plain ASCII text");

  std::string chinese = "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95";  // 12 bytes, 4 characters
  EXPECT_EQ(RQ_ConvXmlData("utf-8", "gbk", chinese), 0u);
  // The 12 bytes shrink to 8, and the string must shrink with them.
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(chinese.data()), chinese.size()), "d6d0cec4b2e2cad4");

  std::string broken = "\xe4\xb8\xad\xff\xe6\x96\x87";
  pkixtest::DiagnosticCapture diag;
  EXPECT_EQ(RQ_ConvXmlData("utf-8", "gbk", broken), kConvFailed);
  std::string err = diag.Take();
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(broken.data()), broken.size()), "d6d0");
  EXPECT_EQ(err.rfind("error: ", 0), 0u);

  std::string lead =
      "\xff"
      "abc";
  EXPECT_EQ(RQ_ConvXmlData("utf-8", "gbk", lead), kConvFailed);
  // Drops the line of this failure, so the next comparison sees only its own.
  diag.Take();
  EXPECT_TRUE(lead.empty());

  std::string text = "abc";
  EXPECT_EQ(RQ_ConvXmlData("utf-8", "no-such-encoding", text), kConvFailed);
  EXPECT_EQ(diag.Take(), "iconv_open error\n");
  // Without a converter nothing has been converted, so the text comes back empty rather than
  // unchanged.
  EXPECT_TRUE(text.empty());

  // The text ends at its first zero byte.
  std::string withZero("a\0b", 3);
  // Differs from the platform converter, which takes an explicit length and carries a zero byte
  // through, as the "zero byte" vector shows.
  EXPECT_EQ(RQ_ConvXmlData("utf-8", "gbk", withZero), 0u);
  EXPECT_EQ(withZero, "a");
}
