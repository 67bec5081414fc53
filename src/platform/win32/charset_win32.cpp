// Character-encoding conversion on Windows: UTF-8 is decoded here, strictly and one code
// point at a time, and each code point goes through UTF-16 to the target code page with the
// Win32 conversion calls. Decoding ourselves gives the same stopping point as glibc's iconv
// on Linux (longest valid prefix converted, then a failure), which MultiByteToWideChar does
// not: with MB_ERR_INVALID_CHARS it refuses the whole buffer.
#include "platform/platform.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvex::platform {
namespace {

constexpr UINT kCodePageUtf8 = 65001;
constexpr UINT kCodePageGbk = 936;

bool SameNameIgnoringCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char ca = *a, cb = *b;
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return *a == 0 && *b == 0;
}

// Code page for an encoding name as iconv spells it; 0 when this backend has no converter.
UINT CodePageOf(const char* name) {
  if (SameNameIgnoringCase(name, "utf-8") || SameNameIgnoringCase(name, "utf8")) return kCodePageUtf8;
  if (SameNameIgnoringCase(name, "gbk") || SameNameIgnoringCase(name, "cp936")) return kCodePageGbk;
  return 0;
}

enum class Decode { kOk, kInvalid, kIncomplete };

// One code point of UTF-8 at `p` (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF), the same rules glibc applies.
Decode DecodeUtf8(const unsigned char* p, size_t left, uint32_t& cp, size_t& used) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    used = 1;
    return Decode::kOk;
  }
  size_t n;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return Decode::kInvalid;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= left) return Decode::kIncomplete;
    unsigned char b = p[i];
    if ((b & 0xC0) != 0x80) return Decode::kInvalid;
    cp = (cp << 6) | (b & 0x3F);
    // Refuse as soon as the prefix can only lead to an overlong form, a surrogate or a value
    // past U+10FFFF, so that a truncated bad sequence is invalid rather than incomplete.
    if (i == 1) {
      if (n == 3 && b0 == 0xE0 && b < 0xA0) return Decode::kInvalid;
      if (n == 3 && b0 == 0xED && b >= 0xA0) return Decode::kInvalid;
      if (n == 4 && b0 == 0xF0 && b < 0x90) return Decode::kInvalid;
      if (n == 4 && b0 == 0xF4 && b >= 0x90) return Decode::kInvalid;
    }
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Decode::kInvalid;
  used = n;
  return Decode::kOk;
}

// The code point in the target code page; false when the code page has no character for it
// (no best-fit substitutes, no default character).
bool EncodeCodePoint(UINT codePage, uint32_t cp, char* buf, int& len) {
  wchar_t wide[2];
  int wideLen = 1;
  if (cp >= 0x10000) {
    wide[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    wide[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    wideLen = 2;
  } else {
    wide[0] = static_cast<wchar_t>(cp);
  }
  BOOL usedDefault = FALSE;
  len = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, wideLen, buf, 8, nullptr, &usedDefault);
  return len > 0 && !usedDefault;
}

}  // namespace

int ConvertCharset(const char* from, const char* to, const char* in, size_t inLen, char* out, size_t outCap,
                   size_t& outLen, std::string& errorText) {
  outLen = 0;
  errorText.clear();
  if (from == nullptr || to == nullptr || (in == nullptr && inLen != 0) || (out == nullptr && outCap != 0)) {
    errorText = std::strerror(EINVAL);
    return -2;
  }
  UINT source = CodePageOf(from);
  UINT target = CodePageOf(to);
  if (source != kCodePageUtf8 || target == 0) {
    errorText = std::strerror(EINVAL);
    return -1;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  size_t pos = 0;
  while (pos < inLen) {
    uint32_t cp = 0;
    size_t used = 0;
    Decode d = DecodeUtf8(p + pos, inLen - pos, cp, used);
    if (d != Decode::kOk) {
      errorText = std::strerror(d == Decode::kIncomplete ? EINVAL : EILSEQ);
      return -2;
    }
    char buf[8];
    int len = 0;
    if (target != kCodePageUtf8 && cp >= 0xE0000 && cp <= 0xE007F) {
      len = 0;  // glibc drops the language-tag characters; do the same
    } else if (target != kCodePageUtf8 && cp >= 0xE000 && cp <= 0xF8FF) {
      // Code page 936 maps the private-use area to GBK's user-defined rows; glibc's GBK
      // refuses it, and both systems must give the same bytes.
      errorText = std::strerror(EILSEQ);
      return -2;
    } else if (target == kCodePageUtf8) {
      std::memcpy(buf, p + pos, used);
      len = static_cast<int>(used);
    } else if (!EncodeCodePoint(target, cp, buf, len)) {
      errorText = std::strerror(EILSEQ);
      return -2;
    }
    if (static_cast<size_t>(len) > outCap - outLen) {
      errorText = std::strerror(E2BIG);
      return -2;
    }
    std::memcpy(out + outLen, buf, static_cast<size_t>(len));
    outLen += static_cast<size_t>(len);
    pos += used;
  }
  return 0;
}

}  // namespace korvex::platform
