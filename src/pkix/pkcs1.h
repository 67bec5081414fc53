// PKCS#1 v1.5 (RFC 8017) encodings for an RSA private-key operation the device performs raw.
#pragma once

#include <cstdint>

namespace korvex::pkix {

// Hash selectors of Pkcs1DigestInfo.
constexpr uint32_t kPkcs1Md2 = 0x401;
constexpr uint32_t kPkcs1Md4 = 0x402;
constexpr uint32_t kPkcs1Md5 = 0x403;
constexpr uint32_t kPkcs1Sha1 = 0x406;
constexpr uint32_t kPkcs1Sha256 = 0x407;
constexpr uint32_t kPkcs1Sha384 = 0x408;
constexpr uint32_t kPkcs1Sha512 = 0x409;

// The DigestInfo of a digest: the DER prefix of the selected hash, then the digest bytes as
// given (any other selector: the digest alone). *outLen: in, capacity; out, bytes written
// (0 on failure).
int Pkcs1DigestInfo(uint32_t hashAlg, const uint8_t* digest, uint32_t digestLen, uint8_t* out, uint32_t* outLen);

// Block type 1 padding to k bytes: 00 01, k - dataLen - 3 bytes of FF, 00, the data. `out`
// receives exactly k bytes. 0 for a block type other than 1, a null buffer, or
// k < dataLen + 11.
int Pkcs1PadType1(const uint8_t* data, uint32_t dataLen, uint32_t blockType, uint32_t k, uint8_t* out);

}  // namespace korvex::pkix
