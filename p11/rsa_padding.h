// The RSA encodings the module prepares on the host around the key's raw private operation and
// the public operation: PKCS#1 v1.5 blocks of type 1 (signatures) and 2 (encryption), PSS
// (RFC 8017, 9.1) with MGF1, and OAEP (7.1). The two decodings that see a decrypted block
// (type 2 and OAEP) run in constant time: the same steps and memory accesses for every block,
// and a result that is a mask, so that whether a padding was good shows only in the value the
// caller finally acts on. Nothing here calls the library: the files stand alone for their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_hash.h"

namespace korvex::p11 {

// Where the random bytes of an encoding come from: the key's generator in the module.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual bool Fill(uint8_t* out, size_t n) = 0;
};

// The DigestInfo prefix of a hash, for PKCS#1 v1.5 signatures.
const Bytes& DigestInfoPrefix(HashAlg alg);

// The bit length of a big-endian modulus.
size_t ModulusBits(const uint8_t* modulus, size_t k);

// 00 01 FF..FF 00 data in k bytes; false when data is longer than k - 11.
bool Pkcs1Type1Block(const uint8_t* data, size_t n, size_t k, uint8_t* block);

// 00 02 PS 00 data in k bytes, PS nonzero random bytes; false when data is longer than k - 11 or
// no random bytes came.
bool Pkcs1Type2Block(const uint8_t* data, size_t n, size_t k, RandomSource& random, uint8_t* block);

// The message of a decrypted type-2 block of k bytes (k >= 11). `out` must hold k - 11 bytes,
// the longest message; all of them are read and written back whatever the block, the message
// landing at the start only when the padding is good. Returns
// all ones when the padding is good, 0 otherwise, and the message length in *outLen (meaningful
// only when good).
size_t Pkcs1Type2Unpad(const uint8_t* em, size_t k, uint8_t* out, size_t* outLen);

// The longest message OAEP carries in k bytes with the hash (0 when none fits).
size_t OaepMaxMessage(HashAlg hash, size_t k);

// EME-OAEP encoding of a message in k bytes; false when it is too long or no random bytes came.
bool OaepEncode(HashAlg hash, HashAlg mgf, const uint8_t* label, size_t labelLen, const uint8_t* msg, size_t n,
                size_t k, RandomSource& random, uint8_t* em);

// EME-OAEP decoding of a decrypted block of k bytes, in constant time. `out` must hold
// OaepMaxMessage(hash, k) bytes; the result is a mask as for Pkcs1Type2Unpad.
size_t OaepDecode(HashAlg hash, HashAlg mgf, const uint8_t* label, size_t labelLen, const uint8_t* em, size_t k,
                  uint8_t* out, size_t* outLen);

// EMSA-PSS encoding of a message hash for a modulus of modBits bits, into k = ceil(modBits/8)
// bytes (a leading zero when the encoded message is one byte shorter). False when the salt does
// not fit or no random bytes came.
bool PssEncode(HashAlg hash, HashAlg mgf, const uint8_t* mHash, size_t sLen, size_t modBits, RandomSource& random,
               uint8_t* em);

// Whether k = ceil(modBits/8) bytes (the public operation on a signature) are a PSS encoding of
// the message hash with a salt of sLen bytes.
bool PssVerify(HashAlg hash, HashAlg mgf, const uint8_t* mHash, size_t sLen, size_t modBits, const uint8_t* em);

// MGF1 of a seed, XORed into `mask` (maskLen bytes).
void Mgf1Xor(HashAlg alg, const uint8_t* seed, size_t seedLen, uint8_t* mask, size_t maskLen);

}  // namespace korvex::p11
