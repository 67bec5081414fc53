// The virtual key's cryptography, on OpenSSL libcrypto: hashes, SM4, SM2 (signature, encryption,
// key exchange), RSA and the serial-number key derivation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "vkey/state.h"

namespace korvex::vkey::crypto {

Bytes Sm3(const uint8_t* p, size_t n);
Bytes Sha1(const uint8_t* p, size_t n);
inline Bytes Sm3(const Bytes& b) { return Sm3(b.data(), b.size()); }
inline Bytes Sha1(const Bytes& b) { return Sha1(b.data(), b.size()); }

// Fills `out` with n random bytes; false when the generator fails.
bool Random(uint8_t* out, size_t n);

// SM4 in ECB or CBC mode without padding; the length must be a multiple of 16.
bool Sm4Ecb(const uint8_t key[16], bool encrypt, const uint8_t* in, size_t n, uint8_t* out);
bool Sm4Cbc(const uint8_t key[16], const uint8_t iv[16], bool encrypt, const uint8_t* in, size_t n, uint8_t* out);
// First 4 bytes of the last block of SM4-CBC over `data` (a multiple of 16 bytes).
bool Sm4CbcMac4(const uint8_t key[16], const uint8_t iv[16], const Bytes& data, uint8_t mac[4]);

// The serial-number key derivation: substitution table from A and B, a 32-byte chain from the
// start byte, then MD5 (16 bytes) or, for a requested length above 16, SHA-256 (32 bytes).
// Empty result for an empty text.
Bytes DeriveKey(const std::string& text, uint8_t chainStart, const std::array<uint8_t, 256>& a,
                const std::array<uint8_t, 256>& b, size_t requested);

// ---- SM2 (curve, signature, encryption, key exchange) ----
struct EcPoint {
  std::array<uint8_t, 32> x{}, y{};
};

// True when (x, y) is a point of the SM2 curve other than infinity.
bool Sm2PointValid(const EcPoint& p);
// A fresh key pair.
bool Sm2Generate(Bytes& scalar, EcPoint& pub);
// The public point of a scalar; false for a scalar outside [1, n-2].
bool Sm2Public(const Bytes& scalar, EcPoint& pub);
// An SM2 key's public point kept beside the stored scalar it belongs to: each is a scalar
// multiplication otherwise. The copy of the scalar is wiped when dropped.
class Sm2Key {
 public:
  Sm2Key() = default;
  ~Sm2Key() { Clear(); }
  Sm2Key(const Sm2Key&) = delete;
  Sm2Key& operator=(const Sm2Key&) = delete;

  // The public point of `scalar`, computed unless held; false as Sm2Public.
  bool Public(const Bytes& scalar, EcPoint& pub);
  // Holds a point just computed with its scalar (a key generation).
  void Set(const Bytes& scalar, const EcPoint& pub);
  void Clear();

 private:
  Bytes scalar_;
  EcPoint pub_;
};

// Signature of the 32-byte value e (the caller's digest, signed as given).
bool Sm2Sign(const Bytes& scalar, const uint8_t e[32], uint8_t r[32], uint8_t s[32]);
bool Sm2Verify(const EcPoint& pub, const uint8_t e[32], const uint8_t r[32], const uint8_t s[32]);
// Ciphertext as C1 x (32), C1 y (32), C3 (32), C2 (message length).
bool Sm2Encrypt(const EcPoint& pub, const Bytes& msg, Bytes& out);
// From the same layout; false when C1 is not on the curve or C3 does not match.
bool Sm2Decrypt(const Bytes& scalar, const uint8_t* in, size_t n, Bytes& msg);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
Bytes Sm2Z(const EcPoint& pub, const uint8_t* id, size_t idLen);
// SM2 key exchange: the shared key of `klen` bytes from the own static and temporary keys and
// the peer's, with ZA the initiator's and ZB the responder's Z value.
bool Sm2Exchange(const Bytes& ownScalar, const Bytes& ownTempScalar, const EcPoint& ownTempPub, const EcPoint& peerPub,
                 const EcPoint& peerTempPub, const Bytes& za, const Bytes& zb, size_t klen, Bytes& key);

// ---- RSA ----

bool RsaGenerate(int bits, Bytes& privDer);
bool RsaPublicOf(const Bytes& privDer, Bytes& modulus, uint32_t& exponent);
// Modulus size in bytes of a stored key; 0 when it does not load.
size_t RsaSize(const Bytes& privDer);
// A decoded RSA private key, kept by its owner while the stored key it came from is unchanged:
// decoding and the blinding set-up cost more than a signature. It holds a copy of the stored
// bytes to tell a changed key, and wipes it (and frees the key) when dropped.
class RsaKey {
 public:
  RsaKey() = default;
  ~RsaKey() { Clear(); }
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  // The key decoded from `privDer`, decoded afresh unless it is the one held; null when it does
  // not load.
  EVP_PKEY* Get(const Bytes& privDer);
  // The modulus of the key Get returned, big-endian in the key's size.
  const Bytes& Modulus() const { return modulus_; }
  void Clear();

 private:
  EVP_PKEY* key_ = nullptr;
  Bytes der_;
  Bytes modulus_;
};

// PKCS#1 v1.5 type-1 signature over `payload`.
bool RsaSignPkcs1(const Bytes& privDer, const Bytes& payload, Bytes& sig);
bool RsaSignPkcs1(RsaKey& cache, const Bytes& privDer, const Bytes& payload, Bytes& sig);
// The raw private operation on a block of the modulus length.
enum class RawResult { kOk, kNotBelowModulus, kFailed };
RawResult RsaPrivateRaw(RsaKey& cache, const Bytes& privDer, const uint8_t* in, size_t n, Bytes& out);
// Recovers the type-1 payload of a signature under (n, e).
bool RsaVerifyRecover(const Bytes& modulus, uint32_t exponent, const Bytes& sig, Bytes& payload);
// PKCS#1 v1.5 type-2 decryption.
bool RsaDecryptPkcs1(const Bytes& privDer, const uint8_t* in, size_t n, Bytes& out);
bool RsaDecryptPkcs1(RsaKey& cache, const Bytes& privDer, const uint8_t* in, size_t n, Bytes& out);
// Builds a private key from its CRT parts; false when they are inconsistent.
bool RsaFromParts(const Bytes& n, uint32_t e, const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq,
                  const Bytes& qinv, Bytes& privDer);

}  // namespace korvex::vkey::crypto
