// UTF-8 to GBK conversions both platform backends must give byte for byte: the Linux unit
// test and the Windows runner (win32/win32_charset_vectors.cpp) share this table.
#pragma once

#include <cstddef>

namespace pkixtest {

struct CharsetVector {
  const char* name;
  const char* utf8;
  size_t utf8Len;
  int result;          // 0, or -2 when the conversion stops
  const char* gbkHex;  // bytes written (up to the stop)
};

#define PKIX_TEXT(s) s, sizeof(s) - 1

inline const CharsetVector kCharsetVectors[] = {
    {"empty", PKIX_TEXT(""), 0, ""},
    {"ascii", PKIX_TEXT("Hello, World 123"), 0, "48656c6c6f2c20576f726c6420313233"},
    {"chinese", PKIX_TEXT("\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95"), 0, "d6d0cec4b2e2cad4"},
    {"mixed", PKIX_TEXT("SM2 \xe7\xad\xbe\xe5\x90\x8d\xe8\x80\x85"), 0, "534d3220c7a9c3fbd5df"},
    {"euro sign", PKIX_TEXT("\xe2\x82\xac"), 0, "80"},
    {"middle dot and dashes", PKIX_TEXT("\xc2\xb7\xe2\x80\x94\xe2\x80\x95"), 0, "a1a4a1aaa844"},
    {"fullwidth and ideographic space", PKIX_TEXT("\xef\xbc\xa1\xe3\x80\x80"), 0, "a3c1a1a1"},
    {"zero byte", PKIX_TEXT("a\0b"), 0, "610062"},
    {"language tag dropped",
     PKIX_TEXT("a\xf3\xa0\x81\x81"
               "b"),
     0, "6162"},
    {"invalid byte in the middle", PKIX_TEXT("\xe4\xb8\xad\xff\xe6\x96\x87"), -2, "d6d0"},
    {"overlong form", PKIX_TEXT("a\xc0\x80"), -2, "61"},
    {"encoded surrogate",
     PKIX_TEXT("ab\xed\xa0\x80"
               "cd"),
     -2, "6162"},
    {"beyond U+10FFFF", PKIX_TEXT("\xf4\x90\x80\x80"), -2, ""},
    {"cut off at the end", PKIX_TEXT("ab\xe4\xb8"), -2, "6162"},
    {"lone continuation byte", PKIX_TEXT("x\x80y"), -2, "78"},
    {"not in GBK (emoji)", PKIX_TEXT("x\xf0\x9f\x98\x80y"), -2, "78"},
    {"not in GBK (extension B)", PKIX_TEXT("\xe4\xb8\xad\xf0\xa0\x80\x80"), -2, "d6d0"},
    {"private use area", PKIX_TEXT("a\xee\x80\x80"), -2, "61"},
};

#undef PKIX_TEXT

}  // namespace pkixtest
