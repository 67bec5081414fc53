// Windows runner of the shared conversion vectors: the same table the Linux unit test checks
// against glibc's iconv, here against the Win32 code-page backend. With --table it prints the
// GBK bytes of every Unicode scalar value instead, for a byte-for-byte comparison with the
// same listing made on Linux.
#include <cstdio>
#include <cstring>
#include <string>

#include "../charset_vectors.h"
#include "platform/platform.h"

namespace {

std::string Hex(const char* p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(p[i]));
    s += buf;
  }
  return s;
}

size_t Utf8(unsigned cp, char* u) {
  if (cp < 0x80) {
    u[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    u[0] = static_cast<char>(0xC0 | (cp >> 6));
    u[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    u[0] = static_cast<char>(0xE0 | (cp >> 12));
    u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  u[0] = static_cast<char>(0xF0 | (cp >> 18));
  u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  u[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

int PrintTable() {
  for (unsigned cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char u[4], out[16];
    size_t outLen = 0;
    std::string error;
    if (korvex::platform::ConvertCharset("utf-8", "gbk", u, Utf8(cp, u), out, sizeof out, outLen, error) == 0) {
      std::printf("%04X %s\n", cp, Hex(out, outLen).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--table") == 0) return PrintTable();
  int passed = 0, failed = 0;
  for (const pkixtest::CharsetVector& v : pkixtest::kCharsetVectors) {
    char out[64];
    size_t outLen = 0;
    std::string error;
    int rc = korvex::platform::ConvertCharset("utf-8", "gbk", v.utf8, v.utf8Len, out, sizeof out, outLen, error);
    std::string got = Hex(out, outLen);
    if (rc == v.result && got == v.gbkHex) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAIL %s: result %d, bytes %s (want %d, %s)\n", v.name, rc, got.c_str(), v.result, v.gbkHex);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
