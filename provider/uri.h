// skf: key URIs, in the shape of RFC 7512: path attributes separated by ';', query attributes
// after '?' separated by '&', values percent-encoded. Plain C++ with no OpenSSL, so that the
// parser can be fuzzed on its own.
#pragma once

#include <string>

namespace korvex::ossl {

enum class UriUsage { kAny, kSign, kEnc };
enum class UriType { kAny, kPrivate, kPublic, kCert };

struct KeyUri {
  std::string serial, app, container;  // empty: any
  UriUsage usage = UriUsage::kAny;     // absent: a listing covers both pairs, a key is the signing pair's
  UriType type = UriType::kAny;
  std::string pinSource;  // the PATH of pin-source=file:PATH
  std::string pinValue;   // pin-value
  bool hasPinValue = false;

  ~KeyUri();
  // Serial, application and container all given: the URI names one container.
  bool NamesContainer() const { return !serial.empty() && !app.empty() && !container.empty(); }
};

// Parses text as an skf: URI. On failure returns false and says why in `error`, naming the
// attribute at fault; `out` is then unspecified.
bool ParseKeyUri(const std::string& text, KeyUri& out, std::string& error);

// The full URI of one object: every path attribute, percent-encoded, no query.
std::string FormatKeyUri(const std::string& serial, const std::string& app, const std::string& container,
                         UriUsage usage, UriType type);

// Overwrites a secret's bytes in a way the compiler keeps.
void WipeText(std::string& s);

}  // namespace korvex::ossl
