// Character-encoding conversion of this system (not yet wired in: every conversion fails).
#include "platform/platform.h"

namespace korvex::platform {

int ConvertCharset(const char*, const char*, const char*, size_t, char*, size_t, size_t& outLen,
                   std::string& errorText) {
  outLen = 0;
  errorText = "no converter";
  return -1;
}

}  // namespace korvex::platform
