// Fuzzes the provider's skf: URI parser. Any text is accepted or refused with a reason; what it
// accepts must format back to a URI that parses to the same key attributes. Reading outside the
// input, leaking or crashing is not fine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uri.h"

using namespace korvex::ossl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Half the inputs start as a URI, so that short runs go past the scheme.
  if (size > 0 && (data[0] & 1) != 0) text = "skf:" + text.substr(1);
  KeyUri uri;
  std::string error;
  if (!ParseKeyUri(text, uri, error)) {
    if (error.empty()) abort();
    return 0;
  }
  // A listing of all pairs is formatted with a usage; give the round trip one.
  const UriUsage usage = uri.usage == UriUsage::kAny ? UriUsage::kSign : uri.usage;
  if (uri.serial.empty() || uri.app.empty() || uri.container.empty()) return 0;
  const std::string again = FormatKeyUri(uri.serial, uri.app, uri.container, usage, uri.type);
  KeyUri back;
  if (!ParseKeyUri(again, back, error)) abort();
  if (back.serial != uri.serial || back.app != uri.app || back.container != uri.container || back.usage != usage ||
      back.type != uri.type)
    abort();
  return 0;
}
