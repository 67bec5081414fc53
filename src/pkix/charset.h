// Text encoding conversion of certificate attribute text ("utf-8" to "gbk"), on top of the
// platform's converter. Diagnostics go to the process's standard output and error streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvex::pkix {

// Result of RQ_ConvXmlData when the conversion failed.
constexpr uint32_t kConvFailed = 0xF101;

// Converts `inLen` bytes from `from` to `to` into `out` (capacity `outCap`). 0 on success;
// -1 when no converter opens (prints "iconv_open error"); -2 when the conversion stops
// (prints "error: <system text>"), with the bytes converted before the stop left in `out`.
int ConvertCharset(const char* from, const char* to, const char* in, size_t inLen, char* out, size_t outCap);

// Converts a text in place. 0 on success; kConvFailed on failure, when `text` holds what was
// converted before the failure (possibly nothing). The text ends at its first zero byte.
uint32_t RQ_ConvXmlData(const char* from, const char* to, std::string& text);

}  // namespace korvex::pkix
