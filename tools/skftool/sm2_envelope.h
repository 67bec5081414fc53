// An SM2 key pair of OpenSSL's in the envelope a container imports as its encryption pair
// (ENVELOPEDKEYBLOB): the private key under a fresh SM4 key (ECB), that key encrypted with SM2
// to the container's signing public key, and the public key. The host's half of the import,
// done by OpenSSL; skftool's import and the tests that import a pair share this one builder.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvex/skf.h"

namespace korvex::envelope {

// What went into an envelope beside the record. Secret: the caller wipes it (Wipe) when done.
struct Sm2EnvelopeParts {
  uint8_t symKey[16] = {};
  uint8_t privateField[64] = {};    // d, right-aligned in the record's 64-byte field
  uint8_t encryptedField[64] = {};  // privateField under symKey
  void Wipe() {
    OPENSSL_cleanse(symKey, sizeof symKey);
    OPENSSL_cleanse(privateField, sizeof privateField);
    OPENSSL_cleanse(encryptedField, sizeof encryptedField);
  }
};

namespace detail {

// One DER element of tag `tag` at `p` (within `end`): its contents in [*body, *body + *len).
inline bool DerElement(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t** body, size_t* len) {
  if (end - p < 2 || p[0] != tag) return false;
  size_t n = p[1];
  const uint8_t* q = p + 2;
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 2 || static_cast<size_t>(end - q) < bytes) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = n << 8 | *q++;
  }
  if (static_cast<size_t>(end - q) < n) return false;
  *body = q;
  *len = n;
  p = q + n;
  return true;
}

// A non-negative INTEGER of at most 32 significant bytes, right-aligned in the record's 64.
inline bool DerCoordinate(const uint8_t*& p, const uint8_t* end, uint8_t out[64]) {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!DerElement(p, end, 0x02, &v, &n) || n == 0 || (v[0] & 0x80) != 0) return false;
  while (n > 32 && v[0] == 0) ++v, --n;
  if (n > 32) return false;
  std::memset(out, 0, 64);
  std::memcpy(out + 64 - n, v, n);
  return true;
}

}  // namespace detail

// OpenSSL's SM2 ciphertext of `msg` to `to`, as the interface's cipher record (the record with
// its Cipher field grown to hold the bytes). Empty when OpenSSL fails.
inline std::vector<uint8_t> Sm2EncryptToRecord(EVP_PKEY* to, const uint8_t* msg, size_t len) {
  std::vector<uint8_t> der, record;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(to, nullptr);
  size_t n = 0;
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &n, msg, len) == 1) {
    der.resize(n);
    if (EVP_PKEY_encrypt(ctx, der.data(), &n, msg, len) == 1)
      der.resize(n);
    else
      der.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  // SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }
  const uint8_t* p = der.data();
  const uint8_t* end = p + der.size();
  const uint8_t *seq = nullptr, *c3 = nullptr, *c2 = nullptr;
  size_t seqLen = 0, c3Len = 0, c2Len = 0;
  if (!detail::DerElement(p, end, 0x30, &seq, &seqLen)) return record;
  p = seq;
  end = seq + seqLen;
  record.assign(offsetof(ECCCIPHERBLOB, Cipher) + len, 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(record.data());
  if (!detail::DerCoordinate(p, end, blob->XCoordinate) || !detail::DerCoordinate(p, end, blob->YCoordinate) ||
      !detail::DerElement(p, end, 0x04, &c3, &c3Len) || c3Len != sizeof blob->HASH ||
      !detail::DerElement(p, end, 0x04, &c2, &c2Len) || c2Len != len || p != end) {
    record.clear();
    return record;
  }
  std::memcpy(blob->HASH, c3, c3Len);
  blob->CipherLen = static_cast<ULONG>(c2Len);
  std::memcpy(blob->Cipher, c2, c2Len);
  return record;
}

// `pair` (an SM2 private key) in an envelope to the signing public key `to`: `blob` receives
// the record (with room for its 16-byte cipher text), `parts` what went into it. False, with
// `blob` empty, when OpenSSL cannot give the private key or encrypt.
inline bool MakeSm2Envelope(EVP_PKEY* to, EVP_PKEY* pair, std::vector<uint8_t>& blob, Sm2EnvelopeParts& parts) {
  blob.clear();
  BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
  bool ok = EVP_PKEY_is_a(pair, "SM2") && EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
            EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
            EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
            BN_bn2binpad(d, parts.privateField + 32, 32) == 32;
  std::vector<uint8_t> record(sizeof(ENVELOPEDKEYBLOB) + 15, 0);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(record.data());
  ok = ok && BN_bn2binpad(x, env->PubKey.XCoordinate + 32, 32) == 32 &&
       BN_bn2binpad(y, env->PubKey.YCoordinate + 32, 32) == 32 && RAND_bytes(parts.symKey, 16) == 1;
  BN_clear_free(d);
  BN_free(x);
  BN_free(y);
  EVP_CIPHER_CTX* ctx = ok ? EVP_CIPHER_CTX_new() : nullptr;
  int n = 0, m = 0;
  ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, parts.symKey, nullptr) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
       EVP_EncryptUpdate(ctx, parts.encryptedField, &n, parts.privateField, 64) == 1 &&
       EVP_EncryptFinal_ex(ctx, parts.encryptedField + n, &m) == 1 && n + m == 64;
  EVP_CIPHER_CTX_free(ctx);
  const std::vector<uint8_t> cipher = ok ? Sm2EncryptToRecord(to, parts.symKey, 16) : std::vector<uint8_t>();
  if (cipher.size() != offsetof(ECCCIPHERBLOB, Cipher) + 16) {
    parts.Wipe();
    return false;
  }
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  std::memcpy(env->cbEncryptedPriKey, parts.encryptedField, 64);
  env->PubKey.BitLen = 256;
  std::memcpy(&env->ECCCipherBlob, cipher.data(), cipher.size());
  blob.swap(record);
  return true;
}

}  // namespace korvex::envelope
