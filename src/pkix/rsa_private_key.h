// PKCS#1 RSAPrivateKey reader: the numbers of a private key, right-aligned in fixed fields,
// as the key-pair import turns them into the device's key format.
#pragma once

#include <cstdint>

namespace korvex::pkix {

// Every number is big-endian, right-aligned in its field with zero bytes in front.
struct RsaPrivateKeyRecord {
  uint16_t bits;  // modulus size in bits (8 x its byte length), host byte order
  uint8_t modulus[256];
  uint8_t publicExponent[256];  // e as the device holds it (65537 for every usual key)
  uint8_t privateExponent[256];
  uint8_t prime1[128];
  uint8_t prime2[128];
  uint8_t exponent1[128];    // d mod (p-1)
  uint8_t exponent2[128];    // d mod (q-1)
  uint8_t coefficient[128];  // q^-1 mod p
};

// Reads a DER RSAPrivateKey (at most 4,096 bytes) of at most 2,048 bits into `key`. The record
// holds the private key: the caller wipes it when done. On failure it is left zeroed.
int ParseRsaPrivateKey(const uint8_t* der, uint32_t derLen, RsaPrivateKeyRecord* key);

}  // namespace korvex::pkix
