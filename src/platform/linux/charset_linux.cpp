// Character-encoding conversion on Linux: glibc's iconv, one call over the whole input.
#include "platform/platform.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>

namespace korvex::platform {

int ConvertCharset(const char* from, const char* to, const char* in, size_t inLen, char* out, size_t outCap,
                   size_t& outLen, std::string& errorText) {
  outLen = 0;
  errorText.clear();
  if (from == nullptr || to == nullptr || (in == nullptr && inLen != 0) || (out == nullptr && outCap != 0)) {
    errorText = std::strerror(EINVAL);
    return -2;
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    errorText = std::strerror(errno);
    return -1;
  }
  int result = 0;
  if (inLen != 0) {
    // glibc's iconv takes a non-const input pointer but never writes through it.
    char* inPtr = const_cast<char*>(in);
    size_t inLeft = inLen;
    char* outPtr = out;
    size_t outLeft = outCap;
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    int err = errno;
    outLen = outCap - outLeft;
    if (rc == static_cast<size_t>(-1)) {
      errorText = std::strerror(err);
      result = -2;
    }
  }
  iconv_close(cd);
  return result;
}

}  // namespace korvex::platform
