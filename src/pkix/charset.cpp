// Conversion wrappers: the platform's converter plus the diagnostic lines callers expect.
#include "pkix/charset.h"

#include <cstdint>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace korvex::pkix {

int ConvertCharset(const char* from, const char* to, const char* in, size_t inLen, char* out, size_t outCap) {
  size_t outLen = 0;
  std::string errorText;
  int rc = platform::ConvertCharset(from, to, in, inLen, out, outCap, outLen, errorText);
  if (rc == -1) {
    platform::ReportDiagnostic("iconv_open error");
    return -1;
  }
  if (rc != 0) {
    platform::ReportDiagnostic("error: " + errorText);
    return -2;
  }
  return 0;
}

uint32_t RQ_ConvXmlData(const char* from, const char* to, std::string& text) {
  try {
    size_t n = text.size();
    if (n > (SIZE_MAX - 2) / 4) throw std::bad_alloc();
    // Four output bytes per input byte is more than any conversion in use needs; the two
    // spare zero bytes keep the result terminated.
    std::vector<char> out(4 * n + 2, 0);
    int rc = ConvertCharset(from, to, text.data(), n, out.data(), 4 * n);
    text.assign(out.data());
    return rc == 0 ? 0 : kConvFailed;
  } catch (...) {
    try {
      platform::ReportDiagnostic("RQ_ConvXmlData catch(...)");
    } catch (...) {
    }
    // An allocation failure is a failed conversion, not a success.
    return kConvFailed;
  }
}

}  // namespace korvex::pkix
