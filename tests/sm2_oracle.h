// OpenSSL's SM2 as the tests' independent oracle: public keys from coordinates, verification of
// a signature over a given digest, encryption to the key's raw form (C1 x, C1 y, C3, C2) and Z.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

namespace korvex::test {

using Bytes = std::vector<uint8_t>;

inline EVP_PKEY* Sm2PublicKey(const Bytes& x, const Bytes& y) {
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return key;
}

inline Bytes DerInteger(const Bytes& v) {
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  Bytes t(v.begin() + static_cast<long>(i), v.end());
  if (t[0] & 0x80) t.insert(t.begin(), 0);
  Bytes out{0x02, static_cast<uint8_t>(t.size())};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Verifies r||s (32 bytes each) over the 32-byte value e as given.
inline bool Sm2VerifyDigest(EVP_PKEY* pub, const Bytes& e, const Bytes& rs) {
  Bytes body = DerInteger(Bytes(rs.begin(), rs.begin() + 32));
  Bytes s = DerInteger(Bytes(rs.begin() + 32, rs.end()));
  body.insert(body.end(), s.begin(), s.end());
  Bytes der{0x30, static_cast<uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  const bool ok =
      EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Reads one DER element header at p; returns the content length and advances p past the header.
inline size_t DerHeader(const uint8_t*& p) {
  ++p;  // tag
  size_t len = *p++;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    len = 0;
    while (n--) len = len << 8 | *p++;
  }
  return len;
}

// SM2 encryption by OpenSSL, returned in the key's raw form C1 x, C1 y, C3, C2.
inline Bytes Sm2EncryptRaw(EVP_PKEY* pub, const Bytes& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  size_t n = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &n, msg.data(), msg.size());
  Bytes der(n);
  EVP_PKEY_encrypt(ctx, der.data(), &n, msg.data(), msg.size());
  EVP_PKEY_CTX_free(ctx);
  const uint8_t* p = der.data();
  DerHeader(p);
  auto fixed = [&](size_t width) {
    size_t len = DerHeader(p);
    Bytes v(p, p + len);
    p += len;
    while (v.size() > width && v[0] == 0) v.erase(v.begin());
    while (v.size() < width) v.insert(v.begin(), 0);
    return v;
  };
  Bytes out = fixed(32);
  Bytes y = fixed(32);
  out.insert(out.end(), y.begin(), y.end());
  size_t len = DerHeader(p);
  out.insert(out.end(), p, p + len);  // C3
  p += len;
  len = DerHeader(p);
  out.insert(out.end(), p, p + len);  // C2
  return out;
}

// SM2 decryption by OpenSSL of the key's raw form, with the private key.
inline Bytes Sm2DecryptRaw(EVP_PKEY* priv, const Bytes& raw) {
  Bytes body = DerInteger(Bytes(raw.begin(), raw.begin() + 32));
  Bytes yi = DerInteger(Bytes(raw.begin() + 32, raw.begin() + 64));
  body.insert(body.end(), yi.begin(), yi.end());
  body.push_back(0x04);
  body.push_back(32);
  body.insert(body.end(), raw.begin() + 64, raw.begin() + 96);
  // DER lengths in short form below 128, else in one or two length bytes.
  auto putLength = [](Bytes& to, size_t n) {
    if (n >= 256)
      to.insert(to.end(), {0x82, static_cast<uint8_t>(n >> 8)});
    else if (n >= 128)
      to.push_back(0x81);
    to.push_back(static_cast<uint8_t>(n));
  };
  body.push_back(0x04);
  putLength(body, raw.size() - 96);
  body.insert(body.end(), raw.begin() + 96, raw.end());
  Bytes der{0x30};
  putLength(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  size_t n = 0;
  Bytes out;
  if (EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size()) == 1) {
    out.resize(n);
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1)
      out.resize(n);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A fresh SM2 key pair made by OpenSSL, with its coordinates.
inline EVP_PKEY* Sm2Generate(Bytes& x, Bytes& y) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  uint8_t point[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
  x.assign(point + 1, point + 33);
  y.assign(point + 33, point + 65);
  return key;
}

// The private scalar of an SM2 key as the 64-byte field of the interface's private-key record
// (32 zero bytes, then d); empty when OpenSSL cannot give it.
inline Bytes Sm2PrivateField(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return {};
  Bytes field(64, 0);
  BN_bn2binpad(d, field.data() + 32, 32);
  BN_clear_free(d);
  return field;
}

// An SM2 signature over the 32-byte value e as given, as r||s.
inline Bytes Sm2SignDigest(EVP_PKEY* priv, const Bytes& e) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_sign_init(ctx);
  size_t n = 0;
  EVP_PKEY_sign(ctx, nullptr, &n, e.data(), e.size());
  Bytes der(n);
  EVP_PKEY_sign(ctx, der.data(), &n, e.data(), e.size());
  EVP_PKEY_CTX_free(ctx);
  const uint8_t* p = der.data();
  DerHeader(p);
  Bytes out;
  for (int i = 0; i < 2; ++i) {
    size_t len = DerHeader(p);
    Bytes v(p, p + len);
    p += len;
    while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
    while (v.size() < 32) v.insert(v.begin(), 0);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y) of the SM2 curve.
inline Bytes Sm2Z(const Bytes& x, const Bytes& y, const std::string& id) {
  static const char* kCurve =
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
  Bytes m{static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
  m.insert(m.end(), id.begin(), id.end());
  for (size_t i = 0; i + 1 < std::string(kCurve).size(); i += 2)
    m.push_back(static_cast<uint8_t>(std::stoi(std::string(kCurve).substr(i, 2), nullptr, 16)));
  m.insert(m.end(), x.begin(), x.end());
  m.insert(m.end(), y.begin(), y.end());
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

}  // namespace korvex::test
