// OpenSSL oracle for the virtual key tests.
#include "ossl_oracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace vkeytest {

namespace {

// With pad 0 the result has the shortest length. Otherwise it is filled with leading zeros to
// exactly pad bytes, which must be enough for the number.
Bytes BnBytes(const BIGNUM* b, size_t pad = 0) {
  Bytes out(pad ? pad : static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2binpad(b, out.data(), static_cast<int>(out.size()));
  return out;
}

Bytes GetBn(EVP_PKEY* k, const char* name, size_t pad = 0) {
  // OpenSSL allocates the number because the pointer starts as null, so it has to be freed here
  // after the copy.
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) throw std::runtime_error(name);
  Bytes out = BnBytes(b, pad);
  BN_free(b);
  return out;
}

// Minimal DER: one TLV at p, returns the value and advances p.
Bytes Tlv(const uint8_t*& p, const uint8_t* end, uint8_t tag) {
  if (end - p < 2 || p[0] != tag) throw std::runtime_error("DER tag");
  size_t len = p[1];
  p += 2;
  // In the long form the low seven bits count the length bytes that follow: 82 01 2C gives n = 2
  // and a length of 300.
  if (len & 0x80) {
    size_t n = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | *p++;
  }
  if (static_cast<size_t>(end - p) < len) throw std::runtime_error("DER length");
  Bytes v(p, p + len);
  p += len;
  return v;
}

Bytes Pad32(Bytes v) {
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  // DER integers vary in length: a 33-byte value has lost its sign byte by now, and a 31-byte
  // value gets one zero in front. The number itself must fit in 32 bytes.
  v.insert(v.begin(), 32 - v.size(), 0);
  return v;
}

// Lengths up to 65535 can be written: 100 becomes 64, 200 becomes 81 C8 and 300 becomes 82 01 2C.
Bytes DerLen(size_t n) {
  if (n < 128) return {static_cast<uint8_t>(n)};
  if (n < 256) return {0x81, static_cast<uint8_t>(n)};
  return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes DerInt(const Bytes& v) {
  Bytes t = v;
  while (t.size() > 1 && t[0] == 0 && !(t[1] & 0x80)) t.erase(t.begin());
  // DER integers are signed, so a leading byte of 0x80 or more needs a zero in front or the number
  // would read as negative: 80 becomes 00 80. The loop above leaves such a zero in place. The
  // input must not be empty.
  if (t[0] & 0x80) t.insert(t.begin(), 0);
  return Cat({{0x02}, DerLen(t.size()), t});
}

Bytes DerSeq(const Bytes& body) { return Cat({{0x30}, DerLen(body.size()), body}); }

// Takes over the builder and frees it, also when it throws, so callers must not touch it
// afterwards. The returned key belongs to the caller. The steps are not checked one by one; a key
// that is still null at the end stands for a failure in any of them.
EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, selection, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) throw std::runtime_error("fromdata");
  return key;
}

}  // namespace

// The key structs own their pkey, and the helpers below just borrow it. Freeing null is allowed,
// so a struct that was never filled can be destroyed too.
Sm2Key::~Sm2Key() { EVP_PKEY_free(pkey); }
RsaKey::~RsaKey() { EVP_PKEY_free(pkey); }

// Expects a struct without a pkey, since the pointer is simply overwritten.
void MakeSm2(Sm2Key& key) {
  key.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  key.d = GetBn(key.pkey, OSSL_PKEY_PARAM_PRIV_KEY, 32);
  // An uncompressed point is the byte 0x04, then x and y of 32 bytes each, so the copies start at
  // 1 and 33.
  uint8_t pub[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key.pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  key.x.assign(pub + 1, pub + 33);
  key.y.assign(pub + 33, pub + 65);
}

EVP_PKEY* Sm2Public(const Bytes& x, const Bytes& y) {
  Bytes pub = Cat({{0x04}, x, y});
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  return FromParams("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

bool OsslSm2Verify(EVP_PKEY* pub, const Bytes& e, const Bytes& rs) {
  // The device gives r and s as 64 raw bytes, while OpenSSL expects a DER sequence of two
  // integers.
  Bytes der = DerSeq(Cat({DerInt(Bytes(rs.begin(), rs.begin() + 32)), DerInt(Bytes(rs.begin() + 32, rs.end()))}));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  // Verification can return 0 for a bad signature and a negative value for an error, so success is
  // tested as exactly 1.
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Bytes OsslSm2Sign(EVP_PKEY* priv, const Bytes& e) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  // Ample room: two 33-byte integers with their headers and the sequence header take 72 bytes. The
  // call replaces len with the size really used.
  Bytes der(128);
  size_t len = der.size();
  if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, der.data(), &len, e.data(), e.size()) != 1)
    throw std::runtime_error("sm2 sign");
  EVP_PKEY_CTX_free(ctx);
  const uint8_t* p = der.data();
  Bytes seq = Tlv(p, der.data() + len, 0x30);
  const uint8_t* q = seq.data();
  Bytes r = Tlv(q, seq.data() + seq.size(), 0x02), s = Tlv(q, seq.data() + seq.size(), 0x02);
  return Cat({Pad32(r), Pad32(s)});
}

Bytes OsslSm2Encrypt(EVP_PKEY* pub, const Bytes& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  size_t len = 0;
  EVP_PKEY_encrypt_init(ctx);
  // With a null output the call reports an upper bound for the size. The second call sets len to
  // the true size, which the parser then uses as its end.
  EVP_PKEY_encrypt(ctx, nullptr, &len, msg.data(), msg.size());
  Bytes der(len);
  if (EVP_PKEY_encrypt(ctx, der.data(), &len, msg.data(), msg.size()) != 1) throw std::runtime_error("sm2 encrypt");
  EVP_PKEY_CTX_free(ctx);
  const uint8_t* p = der.data();
  Bytes seq = Tlv(p, der.data() + len, 0x30);
  const uint8_t* q = seq.data();
  const uint8_t* end = seq.data() + seq.size();
  // Each call moves q on, so the order of the declarations must match the order in the sequence:
  // x, y, hash, ciphertext.
  Bytes x = Tlv(q, end, 0x02), y = Tlv(q, end, 0x02), c3 = Tlv(q, end, 0x04), c2 = Tlv(q, end, 0x04);
  return Cat({Pad32(x), Pad32(y), c3, c2});
}

Bytes OsslSm2Decrypt(EVP_PKEY* priv, const Bytes& raw) {
  // The reverse of the cuts made after encryption. The input must have at least the 96 bytes in
  // front of the ciphertext.
  Bytes x(raw.begin(), raw.begin() + 32), y(raw.begin() + 32, raw.begin() + 64), c3(raw.begin() + 64, raw.begin() + 96),
      c2(raw.begin() + 96, raw.end());
  Bytes der = DerSeq(Cat({DerInt(x), DerInt(y), {0x04}, DerLen(32), c3, {0x04}, DerLen(c2.size()), c2}));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  Bytes out(raw.size());
  size_t len = out.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Failure gives an empty result instead of an exception, so a comparison with the expected text
  // fails in the test itself.
  if (!ok) return {};
  out.resize(len);
  return out;
}

// Length byte 0x20 is 32, so the result is 68 bytes for 32-byte coordinates, the same form in
// which the device returns its public keys.
Bytes TaggedEcc(const Bytes& x, const Bytes& y) { return Cat({{0x58, 0x20}, x, {0x59, 0x20}, y}); }

void MakeRsa(int bits, RsaKey& key) {
  key.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  // For 1024 bits k is 128 and h is 64. The parts are padded to these widths because the tagged
  // blocks carry fixed lengths; the exponent 65537 becomes 00 01 00 01.
  size_t k = static_cast<size_t>(bits / 8), h = k / 2;
  key.n = GetBn(key.pkey, OSSL_PKEY_PARAM_RSA_N, k);
  key.e = GetBn(key.pkey, OSSL_PKEY_PARAM_RSA_E, 4);
  key.p = GetBn(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
  key.q = GetBn(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
  key.dp = GetBn(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
  key.dq = GetBn(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
  key.qinv = GetBn(key.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
}

EVP_PKEY* RsaPublic(const Bytes& n, const Bytes& e) {
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  // The numbers are freed after this call because the builder keeps pointers to them until the
  // parameters are made.
  EVP_PKEY* k = FromParams("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  BN_free(bn);
  BN_free(be);
  return k;
}

bool OsslRsaVerify(EVP_PKEY* pub, const Bytes& payload, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  // No digest is set, so OpenSSL compares the unpadded content directly with the payload and
  // expects no DigestInfo around it.
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), payload.data(), payload.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Bytes OsslRsaSign(EVP_PKEY* priv, const Bytes& payload) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  // Enough for keys up to 4096 bits. The final resize cuts it to the modulus size, 128 bytes for a
  // 1024-bit key.
  Bytes sig(512);
  size_t len = sig.size();
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  if (EVP_PKEY_sign(ctx, sig.data(), &len, payload.data(), payload.size()) != 1) throw std::runtime_error("rsa sign");
  EVP_PKEY_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

Bytes OsslRsaEncrypt(EVP_PKEY* pub, const Bytes& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  Bytes out(512);
  size_t len = out.size();
  EVP_PKEY_encrypt_init(ctx);
  // This padding is random, so encrypting the same message twice gives different bytes. Tests have
  // to compare what is decrypted, not the ciphertext.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  if (EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()) != 1) throw std::runtime_error("rsa encrypt");
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

}  // namespace vkeytest
