// Helpers of the pkix tests: test data files, hex, a small DER writer for hand-made
// structures, and OpenSSL handles that free themselves.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pkixtest {

// Collects the library's diagnostics for a scope (they never reach the console).
class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    // Drops lines left from an earlier capture. The list is shared by all instances, so captures
    // must not be nested: an inner one would empty the outer one's lines and reset the sink when
    // it ends.
    Lines().clear();
    korvex::platform::SetDiagnosticSink([](const std::string& text) { Lines().push_back(text); });
  }
  ~DiagnosticCapture() { korvex::platform::SetDiagnosticSink(nullptr); }
  // The lines so far, each ending in a line feed; cleared by the call.
  std::string Take() {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    Lines().clear();
    return all;
  }

 private:
  static std::vector<std::string>& Lines() {
    // A local static exists from first use to the end of the program, so the sink can reach it
    // without capturing the object.
    static std::vector<std::string> lines;
    return lines;
  }
};

using Bytes = std::vector<uint8_t>;

inline std::string DataPath(const std::string& name) {
  // Without the variable, paths are relative to the current directory, which must then be the
  // source root.
  const char* src = std::getenv("KORVEX_SOURCE_DIR");
  std::string root = src != nullptr ? src : ".";
  return root + "/tests/unit/pkix/data/" + name;
}

inline Bytes ReadData(const std::string& name) {
  std::ifstream f(DataPath(name), std::ios::binary);
  // A file that cannot be opened gives an empty result, so the comparison in the test fails, not
  // the read.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Bytes Hex(const std::string& hex) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is waiting. In "81" the 8 waits, then 8 * 16
  // + 1 = 129 is stored. Other characters are skipped, and an odd last digit is dropped.
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Lower case with two digits per byte and no spaces, so byte i starts at position 2 * i; tests
// rely on this for offsets.
inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A DER element with the given tag around the content (definite, minimal length).
inline Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  // Examples: 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C. Two length bytes are the
  // maximum, so content must stay below 65,536 bytes.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One overload per OpenSSL type lets a single deleter serve them all; another type needs its own
// overload here.
struct OsslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Ossl = std::unique_ptr<T, OsslFree>;

inline Ossl<X509> ParseX509(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy. Input that does not parse yields
  // a null handle.
  const unsigned char* p = der.data();
  return Ossl<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline Bytes CertDer(X509* cert) {
  // The first call measures, the second writes through p and moves it.
  int n = i2d_X509(cert, nullptr);
  Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace pkixtest
