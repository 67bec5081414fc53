// MD5 (RFC 1321), one call over a whole message. Used for 16-byte key derivation.
#pragma once
#include <cstdint>

namespace korvex::crypto {

// Writes the 16-byte MD5 digest of `length` bytes at `data` (null is allowed when the
// length is 0). Always succeeds.
void Md5Digest(const uint8_t* data, uint32_t length, uint8_t digest[16]);

}  // namespace korvex::crypto
