// SM4 (GB/T 32907) block cipher: key schedule, single blocks, and the ECB and CBC modes.
#pragma once
#include <cstdint>

namespace korvex::crypto {

// Expands a key given as four words MK0..MK3 into the 32 round keys.
void Sm4KeySchedule(const uint32_t key[4], uint32_t roundKeys[32]);
// One block with the round keys in order 0..31 (encrypt) or 31..0 (decrypt).
void Sm4EncryptBlock(const uint32_t roundKeys[32], const uint8_t in[16], uint8_t out[16]);
void Sm4DecryptBlock(const uint32_t roundKeys[32], const uint8_t in[16], uint8_t out[16]);

// *direction 0 decrypts, any other value encrypts; *length must be a multiple of 16 (0 is
// allowed). `in` and `out` may be the same buffer. Returns 1, or 0 (nothing written) on a bad
// length or a null pointer.
int Sm4EcbCrypt(const uint32_t* direction, const uint8_t key[16], const uint8_t* in, const uint32_t* length,
                uint8_t* out);
// As Sm4EcbCrypt, chaining through `iv`, which ends as the last ciphertext block in both
// directions so that a second call continues the chain.
int Sm4CbcCrypt(const uint32_t* direction, const uint8_t key[16], const uint8_t* in, const uint32_t* length,
                uint8_t* out, uint8_t iv[16]);

}  // namespace korvex::crypto
