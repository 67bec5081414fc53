// Fuzzes the strict Base64 decoder: it must never read or write out of bounds, everything it
// accepts must re-encode to the same text, and any bytes must survive encode then decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex::crypto;
  if (size > (1u << 16)) return 0;
  // Exact-size copies so that any overread hits the sanitizer's redzone.
  std::vector<char> text(data, data + size);
  std::vector<uint8_t> decoded;
  const std::string_view view(text.data(), text.size());
  if (Base64Decode(view, decoded) == 1) {
    const std::string again = Base64Encode(decoded.data(), static_cast<int32_t>(decoded.size()));
    if (again != view) std::abort();
  } else if (!decoded.empty()) {
    std::abort();
  }
  // The buffer form with a capacity one byte short must refuse without writing.
  uint32_t need = 0;
  if (Base64Decode(text.data(), static_cast<uint32_t>(size), nullptr, &need) == 0 && need > 0) {
    std::vector<uint8_t> small(need - 1);
    uint32_t cap = need - 1;
    if (Base64Decode(text.data(), static_cast<uint32_t>(size), small.data(), &cap) != 0) std::abort();
  }

  std::vector<uint8_t> bytes(data, data + size);
  std::vector<uint8_t> back;
  const std::string enc = Base64Encode(bytes.data(), static_cast<int32_t>(bytes.size()));
  if (Base64Decode(enc, back) != 1 || back != bytes) std::abort();
  return 0;
}
