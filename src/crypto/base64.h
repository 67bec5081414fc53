// Base64 (RFC 4648 section 4: standard alphabet, '=' padding, one line) and a strict decoder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::crypto {

// Text of exactly 4 * ceil(n / 3) characters. Empty for n <= 0, for null data, or when memory
// for the text cannot be had (use Base64EncodeInto to tell that apart).
std::string Base64Encode(const uint8_t* data, int32_t length) noexcept;

// Encodes *length bytes into `text`, replacing its contents. 1 on success; 0 for a null
// pointer or when memory runs out (`text` is then empty).
int Base64EncodeInto(const uint8_t* data, const uint32_t* length, std::string* text) noexcept;

// Writes the text and a terminating zero byte. Needs (n + 2) / 3 * 4 + 1 bytes; with less,
// *capacity is set to that and 0 is returned with nothing written. On success *capacity
// becomes the number of characters (without the terminator). 0 for null pointers.
int Base64EncodeToBuffer(const uint8_t* data, const uint32_t* length, char* out, uint32_t* capacity);

// A new string filled through Base64EncodeToBuffer; empty on failure.
std::string Base64EncodeToString(const uint8_t* data, const uint32_t* length) noexcept;

// Strict decoding: the length is a multiple of 4, every character is of the alphabet, '='
// appears only as the last one or two characters of the text, the bits below the last full
// byte are zero, and no whitespace or line break is accepted anywhere. Exactly the texts the
// encoder writes are accepted, so decoding and re-encoding gives the same text.
//
// Returns 1 and sets *capacity to the byte count on success. A malformed text returns 0 and
// leaves *capacity as it was; a null `out` or too small a capacity returns 0 with *capacity
// set to the byte count needed.
int Base64Decode(const char* text, uint32_t length, uint8_t* out, uint32_t* capacity);

// Convenience form: 1 and the bytes in `out` on success, 0 (and `out` empty) otherwise.
int Base64Decode(std::string_view text, std::vector<uint8_t>& out) noexcept;

}  // namespace korvex::crypto
