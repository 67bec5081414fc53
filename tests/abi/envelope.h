// An SM2 key pair of OpenSSL's, put in the envelope the interface imports as a container's
// encryption pair: the private key under a fresh SM4 key, that key encrypted to the container's
// signing key. The test keeps the private key, so OpenSSL can judge what the token does with it.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "abi/apps_lab.h"
#include "korvex/skf.h"
#include "ossl_oracle.h"
#include "sm2_oracle.h"

namespace korvex::test {

struct Sm2Envelope {
  std::vector<uint8_t> blob;  // an ENVELOPEDKEYBLOB with room for its cipher text
  Bytes symKey;               // the SM4 key that wraps the private key
  Bytes privateField;         // the private key as the record's 64-byte field
  Bytes encryptedField;       // that field under symKey
  ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data()); }
};

// `pair` (x, y its public point) in an envelope to the signing public key `to`; an empty blob
// when OpenSSL cannot give the private key.
inline Sm2Envelope MakeSm2Envelope(EVP_PKEY* to, EVP_PKEY* pair, const Bytes& x, const Bytes& y) {
  Sm2Envelope e;
  e.privateField = Sm2PrivateField(pair);
  if (e.privateField.size() != 64) return e;
  e.symKey.resize(16);
  RAND_bytes(e.symKey.data(), 16);
  e.encryptedField = Sm4EcbEncrypt(e.symKey.data(), e.privateField);
  e.blob.assign(sizeof(ENVELOPEDKEYBLOB) + 15, 0);
  ENVELOPEDKEYBLOB* env = e.get();
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  std::memcpy(env->cbEncryptedPriKey, e.encryptedField.data(), 64);
  env->PubKey.BitLen = 256;
  std::memcpy(env->PubKey.XCoordinate + 32, x.data(), 32);
  std::memcpy(env->PubKey.YCoordinate + 32, y.data(), 32);
  const std::vector<uint8_t> cb = CipherBlob(Sm2EncryptRaw(to, e.symKey));
  std::memcpy(&env->ECCCipherBlob, cb.data(), sizeof(ECCCIPHERBLOB) + 15);
  return e;
}

}  // namespace korvex::test
