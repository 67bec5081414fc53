// OpenSSL as the independent oracle of the key's cryptography: SM2 and RSA keys made,
// checked and used through EVP, and the DER form of SM2 ciphertexts and signatures.
#pragma once

#include <openssl/evp.h>

#include "raw_client.h"

namespace vkeytest {

struct Sm2Key {
  EVP_PKEY* pkey = nullptr;
  Bytes d, x, y;  // 32 bytes each
  ~Sm2Key();
};

// A fresh SM2 key pair made by OpenSSL.
void MakeSm2(Sm2Key& key);
// An SM2 public key from its coordinates (x, y).
EVP_PKEY* Sm2Public(const Bytes& x, const Bytes& y);
// SM2 verification of r||s over the 32-byte value e, as given (no Z).
bool OsslSm2Verify(EVP_PKEY* pub, const Bytes& e, const Bytes& rs);
// SM2 signature over e; r||s.
Bytes OsslSm2Sign(EVP_PKEY* priv, const Bytes& e);
// SM2 encryption; returns C1 x, C1 y, C3, C2.
Bytes OsslSm2Encrypt(EVP_PKEY* pub, const Bytes& msg);
// SM2 decryption of C1 x, C1 y, C3, C2.
Bytes OsslSm2Decrypt(EVP_PKEY* priv, const Bytes& raw);

// The TaggedEccPublicKey of (x, y).
Bytes TaggedEcc(const Bytes& x, const Bytes& y);

struct RsaKey {
  EVP_PKEY* pkey = nullptr;
  Bytes n, e, p, q, dp, dq, qinv;
  ~RsaKey();
};
void MakeRsa(int bits, RsaKey& key);
EVP_PKEY* RsaPublic(const Bytes& n, const Bytes& e);
bool OsslRsaVerify(EVP_PKEY* pub, const Bytes& payload, const Bytes& sig);
Bytes OsslRsaSign(EVP_PKEY* priv, const Bytes& payload);
Bytes OsslRsaEncrypt(EVP_PKEY* pub, const Bytes& msg);

}  // namespace vkeytest
