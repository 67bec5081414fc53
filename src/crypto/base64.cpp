// Base64 encoding for signed messages and certificates in the trace, and a strict decoder.
#include "crypto/base64.h"

#include <new>
#include <stdexcept>

namespace korvex::crypto {
namespace {

// Converts bytes to Base64 text and back, keeping no state beyond two constant tables. The
// alphabet serves both directions: EncodeTo indexes it directly, and kDecode is its inverse. The
// encoders size their output with EncodedChars and make sure it fits before EncodeTo runs, because
// EncodeTo checks no bounds. Decoding starts with Validate, which settles the byte count, and the
// conversion loop then relies on its checks instead of repeating them.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, 64 for '=', 255 for everything else.
struct DecodeTable {
  uint8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 255;
    // Must follow the fill with 255, which it partly overwrites: 'A' becomes 0 and '/' becomes 63.
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    value[static_cast<unsigned char>('=')] = 64;
  }
};
constexpr DecodeTable kDecode;

// Takes and returns 64 bits because the text for a 32-bit length may not fit in 32 bits:
// 0xffffffff bytes need 5726623060 characters.
uint64_t EncodedChars(uint64_t n) { return (n + 2) / 3 * 4; }

// Writes exactly EncodedChars(n) characters.
void EncodeTo(const uint8_t* in, uint64_t n, char* out) {
  uint64_t i = 0;
  for (; i + 3 <= n; i += 3, in += 3, out += 4) {
    // Three bytes become one 24-bit number, read as four 6-bit indexes. "Man" is 0x4d616e, giving
    // 19, 22, 5, 46 and so "TWFu".
    const uint32_t v = (static_cast<uint32_t>(in[0]) << 16) | (static_cast<uint32_t>(in[1]) << 8) | in[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  // 0, 1 or 2 bytes remain; with 0 the text is already complete. A lone 'M' (0x4d) gives indexes
  // 19 and 16, so "TQ==".
  const uint64_t rest = n - i;
  if (rest == 1) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[(in[0] & 3) << 4];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
    out[2] = kAlphabet[(in[1] & 15) << 2];
    out[3] = '=';
  }
}

bool EncodeString(const uint8_t* data, uint64_t n, std::string& text) {
  text.clear();
  if (n == 0) return true;
  const uint64_t chars = EncodedChars(n);
  if (chars > text.max_size()) return false;
  try {
    // Size first, since EncodeTo writes through a raw pointer. Both exceptions become a false
    // result, which lets the noexcept callers report failure.
    text.resize(static_cast<size_t>(chars));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  EncodeTo(data, n, text.data());
  return true;
}

// Validates the text; on success gives the decoded byte count.
bool Validate(const char* text, uint32_t length, uint32_t& bytes) {
  if (length % 4 != 0) return false;
  if (length == 0) {
    bytes = 0;
    return true;
  }
  if (text == nullptr) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  // The last group of four is held back because only it may contain '='. In the body, '=' maps to
  // 64 and fails the same test as a foreign character.
  const uint32_t body = length - 4;
  for (uint32_t i = 0; i < body; ++i)
    if (kDecode.value[t[i]] > 63) return false;
  const uint8_t c0 = kDecode.value[t[body]], c1 = kDecode.value[t[body + 1]], c2 = kDecode.value[t[body + 2]],
                c3 = kDecode.value[t[body + 3]];
  if (c0 > 63 || c1 > 63) return false;
  uint32_t tail = 3;
  if (c2 == 64) {
    // "xy==": only the top 2 bits of y belong to the byte.
    if (c3 != 64 || (c1 & 15) != 0) return false;
    tail = 1;
  } else if (c3 == 64) {
    // "xyz=": the low 2 bits of z are padding.
    if (c2 > 63 || (c2 & 3) != 0) return false;
    tail = 2;
  } else if (c2 > 63 || c3 > 63) {
    return false;
  }
  // Dividing before multiplying keeps this within 32 bits. "TWFuTQ==" has a body of 4 and a tail
  // of 1, so 4 bytes.
  bytes = body / 4 * 3 + tail;
  return true;
}

}  // namespace

std::string Base64Encode(const uint8_t* data, int32_t length) noexcept {
  std::string text;
  if (data == nullptr || length <= 0) return text;
  if (!EncodeString(data, static_cast<uint64_t>(length), text)) text.clear();
  return text;
}

int Base64EncodeInto(const uint8_t* data, const uint32_t* length, std::string* text) noexcept {
  // Null data is accepted here when the length is 0, and the result is then success with empty
  // text.
  if (length == nullptr || text == nullptr || (data == nullptr && *length != 0)) return 0;
  if (!EncodeString(data, *length, *text)) {
    text->clear();
    return 0;
  }
  return 1;
}

int Base64EncodeToBuffer(const uint8_t* data, const uint32_t* length, char* out, uint32_t* capacity) {
  if (data == nullptr || out == nullptr || length == nullptr || capacity == nullptr) return 0;
  const uint64_t needed = EncodedChars(*length) + 1;
  // Inputs near 4 GiB need more room than a 32-bit capacity can name.
  if (needed > 0xffffffffu) return 0;
  // The size reported on failure counts the terminator, the one on success does not: for 3 bytes,
  // 5 and then 4.
  if (*capacity < needed) {
    *capacity = static_cast<uint32_t>(needed);
    return 0;
  }
  EncodeTo(data, *length, out);
  out[needed - 1] = '\0';
  *capacity = static_cast<uint32_t>(needed - 1);
  return 1;
}

std::string Base64EncodeToString(const uint8_t* data, const uint32_t* length) noexcept {
  std::string text;
  if (data == nullptr || length == nullptr) return text;
  const uint64_t needed = EncodedChars(*length) + 1;
  if (needed > 0xffffffffu) return text;
  try {
    std::string buffer(static_cast<size_t>(needed), '\0');
    uint32_t capacity = static_cast<uint32_t>(needed);
    if (Base64EncodeToBuffer(data, length, buffer.data(), &capacity) == 0) return text;
    // Drops the terminator, which the buffer had to have room for; capacity now holds the
    // character count alone.
    buffer.resize(capacity);
    text.swap(buffer);
  } catch (const std::exception&) {
    text.clear();
  }
  return text;
}

int Base64Decode(const char* text, uint32_t length, uint8_t* out, uint32_t* capacity) {
  if (capacity == nullptr) return 0;
  uint32_t bytes = 0;
  if (!Validate(text, length, bytes)) return 0;
  // Empty text succeeds before `out` is looked at, so a null `out` is fine here.
  if (bytes == 0) {
    *capacity = 0;
    return 1;
  }
  if (out == nullptr || *capacity < bytes) {
    *capacity = bytes;
    return 0;
  }
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  uint32_t o = 0;
  for (uint32_t i = 0; i < length; i += 4) {
    // The mask turns the 64 of '=' into zero bits. The first two characters need no mask, as
    // Validate allows no '=' there.
    const uint32_t v = (static_cast<uint32_t>(kDecode.value[t[i]]) << 18) |
                       (static_cast<uint32_t>(kDecode.value[t[i + 1]]) << 12) |
                       (static_cast<uint32_t>(kDecode.value[t[i + 2]] & 63) << 6) | (kDecode.value[t[i + 3]] & 63);
    out[o++] = static_cast<uint8_t>(v >> 16);
    // These tests can fail only in the last group, where padding stands for one or two absent
    // bytes.
    if (o < bytes) out[o++] = static_cast<uint8_t>(v >> 8);
    if (o < bytes) out[o++] = static_cast<uint8_t>(v);
  }
  *capacity = bytes;
  return 1;
}

int Base64Decode(std::string_view text, std::vector<uint8_t>& out) noexcept {
  out.clear();
  if (text.size() > 0xffffffffu) return 0;
  const auto length = static_cast<uint32_t>(text.size());
  uint32_t bytes = 0;
  if (!Validate(text.data(), length, bytes)) return 0;
  try {
    out.resize(bytes);
  } catch (const std::exception&) {
    out.clear();
    return 0;
  }
  uint32_t capacity = bytes;
  // Calls the pointer overload, which validates the text again. With 0 bytes it is skipped and
  // `out` stays empty.
  if (bytes != 0 && Base64Decode(text.data(), length, out.data(), &capacity) == 0) {
    out.clear();
    return 0;
  }
  return 1;
}

}  // namespace korvex::crypto
