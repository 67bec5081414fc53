// The virtual key's cryptography on OpenSSL libcrypto. SM2 is written out on the curve arithmetic
// so that the raw forms the command set uses (r and s, C1 C3 C2, the key exchange) need no
// re-encoding; RSA uses the EVP interface.
#include "vkey/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace korvex::vkey::crypto {

namespace {

// Numbers here may be private scalars or nonces, so they are zeroed on release. The same holds for
// points, which can be shared secrets.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

Bn NewBn() { return Bn(BN_new()); }
// Reads big-endian bytes; an empty range gives the number 0, and null means the allocation failed.
Bn BnFrom(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// Pads on the left, so the value 1 becomes 31 zero bytes and 01. It fails when the number needs
// more than 32 bytes.
bool BnTo32(const BIGNUM* b, uint8_t out[32]) { return BN_bn2binpad(b, out, 32) == 32; }

// An empty result is the only sign of failure, so a caller that compares digests has to check the
// size too.
Bytes Digest(const EVP_MD* md, const uint8_t* p, size_t n) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(p, n, out.data(), &len, md, nullptr) != 1) out.clear();
  return out;
}

// The SM2 curve and its constants, built once.
struct Curve {
  EC_GROUP* group = nullptr;
  BIGNUM* order = nullptr;
  // Fixed 32-byte forms of the coefficients and the base point, kept ready because Sm2Z hashes
  // them for every identity.
  uint8_t a[32], b[32], gx[32], gy[32];
  Curve() {
    group = EC_GROUP_new_by_curve_name(NID_sm2);
    order = BN_new();
    BnCtx ctx(BN_CTX_new());
    Bn p = NewBn(), ba = NewBn(), bb = NewBn(), x = NewBn(), y = NewBn();
    EC_GROUP_get_order(group, order, ctx.get());
    EC_GROUP_get_curve(group, p.get(), ba.get(), bb.get(), ctx.get());
    EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x.get(), y.get(), ctx.get());
    BnTo32(ba.get(), a);
    BnTo32(bb.get(), b);
    BnTo32(x.get(), gx);
    BnTo32(y.get(), gy);
  }
  ~Curve() {
    BN_free(order);
    EC_GROUP_free(group);
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
};

// The curve is built on first use. C++ runs the initialisation of a local static once even when
// several threads arrive together, and afterwards the object is only read.
const Curve& Sm2() {
  static const Curve curve;
  return curve;
}

// Points given as coordinates enter the SM2 code through here. Null covers an allocation failure
// as well as coordinates that do not satisfy the curve equation, so callers need a single test
// before multiplying by a private scalar.
Point ToPoint(const EcPoint& p, BN_CTX* ctx) {
  const Curve& c = Sm2();
  Point pt(EC_POINT_new(c.group));
  Bn x = BnFrom(p.x.data(), 32), y = BnFrom(p.y.data(), 32);
  if (!pt || !x || !y) return nullptr;
  if (EC_POINT_set_affine_coordinates(c.group, pt.get(), x.get(), y.get(), ctx) != 1) return nullptr;
  if (EC_POINT_is_on_curve(c.group, pt.get(), ctx) != 1 || EC_POINT_is_at_infinity(c.group, pt.get())) return nullptr;
  return pt;
}

bool FromPoint(const EC_POINT* pt, EcPoint& out, BN_CTX* ctx) {
  const Curve& c = Sm2();
  // The point at infinity has no x and y. Refusing it here makes multiplications that end there
  // fail in all callers.
  if (EC_POINT_is_at_infinity(c.group, pt)) return false;
  Bn x = NewBn(), y = NewBn();
  if (EC_POINT_get_affine_coordinates(c.group, pt, x.get(), y.get(), ctx) != 1) return false;
  return BnTo32(x.get(), out.x.data()) && BnTo32(y.get(), out.y.data());
}

// Random scalar in [1, n-1].
Bn RandomScalar() {
  const Curve& c = Sm2();
  Bn k = NewBn();
  // BN_priv_rand_range draws from 0 to n-1, so only zero has to be drawn again.
  do {
    if (BN_priv_rand_range(k.get(), c.order) != 1) return nullptr;
  } while (BN_is_zero(k.get()));
  return k;
}

// SM3-based key derivation function of the SM2 algorithms.
Bytes Kdf(const Bytes& z, size_t klen) {
  Bytes out;
  // The block counter starts at 1 and is appended as four big-endian bytes, so the first block
  // hashes z followed by 00 00 00 01. Both ends must count alike to get the same bytes.
  uint32_t ct = 1;
  while (out.size() < klen) {
    Bytes in = z;
    for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<uint8_t>(ct >> s));
    Bytes h = Sm3(in);
    // The input carries the secret point coordinates, so every round's copy is wiped.
    Wipe(in);
    Append(out, h.data(), h.size());
    ++ct;
  }
  // Blocks are 32 bytes, so a request for 16 cuts one block in half, and a request for 33 makes
  // two blocks and drops 31 bytes.
  out.resize(klen);
  return out;
}

Pkey LoadRsa(const Bytes& der) {
  // d2i_PrivateKey moves the pointer it is given past the parsed bytes, so it gets a local copy.
  const unsigned char* p = der.data();
  return Pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
}

Pkey RsaPublicKey(const Bytes& modulus, uint32_t exponent) {
  Bn n = BnFrom(modulus.data(), modulus.size());
  Bn e = NewBn();
  if (!n || !e || BN_set_word(e.get(), exponent) != 1) return nullptr;
  // The builder keeps references to the numbers rather than copies, so n and e must live until
  // OSSL_PARAM_BLD_to_param has run. After that the builder can go, but params must last until the
  // key is made.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (params == nullptr || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  OSSL_PARAM_free(params);
  return Pkey(key);
}

bool ToDer(EVP_PKEY* key, Bytes& der) {
  unsigned char* buf = nullptr;
  int len = i2d_PrivateKey(key, &buf);
  if (len <= 0) return false;
  der.assign(buf, buf + len);
  // OpenSSL allocated this buffer and it holds the private key in clear, so it is zeroed as it is
  // freed. The copy in der belongs to the caller.
  OPENSSL_clear_free(buf, static_cast<size_t>(len));
  return true;
}

}  // namespace

Bytes Sm3(const uint8_t* p, size_t n) { return Digest(EVP_sm3(), p, n); }
Bytes Sha1(const uint8_t* p, size_t n) { return Digest(EVP_sha1(), p, n); }

bool Random(uint8_t* out, size_t n) { return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1; }

// Shared by both modes; ECB passes a null IV. Only whole blocks are accepted, and the output is
// exactly as long as the input. Zero bytes succeed without touching out.
static bool Sm4Run(const EVP_CIPHER* cipher, const uint8_t key[16], const uint8_t* iv, bool encrypt, const uint8_t* in,
                   size_t n, uint8_t* out) {
  if (n % 16 != 0) return false;
  if (n == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // Padding must be off: with it, encryption would write an extra block past the n bytes of out,
  // and decryption would hold back the last block and try to strip it.
  return ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + len, &fin) == 1 && static_cast<size_t>(len + fin) == n;
}

bool Sm4Ecb(const uint8_t key[16], bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  return Sm4Run(EVP_sm4_ecb(), key, nullptr, encrypt, in, n, out);
}

bool Sm4Cbc(const uint8_t key[16], const uint8_t iv[16], bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  return Sm4Run(EVP_sm4_cbc(), key, iv, encrypt, in, n, out);
}

// A CBC-MAC: the whole message is enciphered and the first 4 bytes of the last block are kept. For
// 32 bytes of data these are output bytes 16 to 19. Padding is up to the caller, as empty or
// uneven data is refused.
bool Sm4CbcMac4(const uint8_t key[16], const uint8_t iv[16], const Bytes& data, uint8_t mac[4]) {
  if (data.empty() || data.size() % 16 != 0) return false;
  Bytes out(data.size());
  bool ok = Sm4Cbc(key, iv, true, data.data(), data.size(), out.data());
  if (ok) memcpy(mac, out.data() + out.size() - 16, 4);
  Wipe(out);
  return ok;
}

// Hashes the text followed by a 32-byte chain, both mapped through a table mixed from a and b; six
// characters give 38 hashed bytes. The result has the digest's length, 16 bytes for requests up to
// 16 and 32 above that, so a request for 24 returns 32. Empty text gives an empty result.
Bytes DeriveKey(const std::string& text, uint8_t chainStart, const std::array<uint8_t, 256>& a,
                const std::array<uint8_t, 256>& b, size_t requested) {
  if (text.empty()) return {};
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(a[i] ^ b[255 - i]);
  uint8_t chain[32];
  // The chain walks through table a: each byte is the index of the next, so chainStart fixes all
  // 32 values.
  chain[0] = a[chainStart];
  for (int k = 1; k < 32; ++k) chain[k] = a[chain[k - 1]];
  Bytes m;
  // Reserving the full size keeps the vector from growing by reallocation, which would leave
  // copies of the mapped text in freed memory that the wipe below cannot reach.
  m.reserve(text.size() + 32);
  for (unsigned char t : text) m.push_back(s[t]);
  for (uint8_t c : chain) m.push_back(s[c]);
  Bytes out = requested > 16 ? Digest(EVP_sha256(), m.data(), m.size()) : Digest(EVP_md5(), m.data(), m.size());
  Wipe(m);
  Wipe(s, sizeof s);
  Wipe(chain, sizeof chain);
  return out;
}

bool Sm2PointValid(const EcPoint& p) {
  BnCtx ctx(BN_CTX_new());
  return ctx && ToPoint(p, ctx.get()) != nullptr;
}

// Also serves as the validity check for a private scalar: it must be 32 bytes long and in range,
// otherwise no public key is produced.
bool Sm2Public(const Bytes& scalar, EcPoint& pub) {
  const Curve& c = Sm2();
  BnCtx ctx(BN_CTX_new());
  Bn d = BnFrom(scalar.data(), scalar.size());
  Bn limit(BN_dup(c.order));
  if (!ctx || !d || !limit || scalar.size() != 32) return false;
  // With limit = n-1, the >= comparison below refuses n-1 itself, for which 1 + d would be 0 mod
  // n.
  BN_sub_word(limit.get(), 1);
  // The signature needs (1 + d) invertible: d must lie in [1, n-2].
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0) return false;
  Point q(EC_POINT_new(c.group));
  return q && EC_POINT_mul(c.group, q.get(), d.get(), nullptr, nullptr, ctx.get()) == 1 &&
         FromPoint(q.get(), pub, ctx.get());
}

bool Sm2Key::Public(const Bytes& scalar, EcPoint& pub) {
  if (scalar_.empty() || scalar_.size() != scalar.size() ||
      CRYPTO_memcmp(scalar_.data(), scalar.data(), scalar.size()) != 0) {
    Clear();
    if (!Sm2Public(scalar, pub_)) return false;
    scalar_ = scalar;
  }
  pub = pub_;
  return true;
}

void Sm2Key::Set(const Bytes& scalar, const EcPoint& pub) {
  Clear();
  scalar_ = scalar;
  pub_ = pub;
}

void Sm2Key::Clear() {
  Wipe(scalar_);
  pub_ = EcPoint{};
}

bool Sm2Generate(Bytes& scalar, EcPoint& pub) {
  // RandomScalar can return n-1, which Sm2Public refuses, so another draw is made. That is
  // extremely rare, and eight failures in a row point to a different fault.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Bn d = RandomScalar();
    if (!d) return false;
    scalar.assign(32, 0);
    if (!BnTo32(d.get(), scalar.data())) return false;
    if (Sm2Public(scalar, pub)) return true;
  }
  return false;
}

// Signs e32 as given; the caller has already hashed the message and whatever precedes it. With x1
// from the point k*G, r is e + x1 mod n. r32 and s32 are written only at the end, after all the
// checks on r and s.
bool Sm2Sign(const Bytes& scalar, const uint8_t e32[32], uint8_t r32[32], uint8_t s32[32]) {
  const Curve& c = Sm2();
  BnCtx ctx(BN_CTX_new());
  Bn d = BnFrom(scalar.data(), scalar.size()), e = BnFrom(e32, 32);
  Bn r = NewBn(), s = NewBn(), t = NewBn(), x1 = NewBn(), inv = NewBn();
  Point kg(EC_POINT_new(c.group));
  if (!ctx || !d || !e || !r || !s || !t || !x1 || !inv || !kg) return false;
  // (1 + d)^-1 mod n
  if (BN_copy(t.get(), d.get()) == nullptr || BN_add_word(t.get(), 1) != 1 ||
      BN_mod_inverse(inv.get(), t.get(), c.order, ctx.get()) == nullptr)
    return false;
  // A draw of k that leads to an unusable r or s is dropped and a fresh one taken; an arithmetic
  // failure ends the call at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bn k = RandomScalar();
    if (!k || EC_POINT_mul(c.group, kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(c.group, kg.get(), x1.get(), nullptr, ctx.get()) != 1)
      return false;
    if (BN_mod_add(r.get(), e.get(), x1.get(), c.order, ctx.get()) != 1) return false;
    if (BN_is_zero(r.get())) continue;
    if (BN_add(t.get(), r.get(), k.get()) != 1) return false;
    // If r + k = n, then s comes out as n - r, and the verifier's r + s would be 0 mod n. Both
    // numbers lie in 1 to n-1, so n is the only multiple their sum can reach and a plain
    // comparison is enough.
    if (BN_cmp(t.get(), c.order) == 0) continue;
    // s = (1 + d)^-1 * (k - r * d) mod n
    if (BN_mod_mul(t.get(), r.get(), d.get(), c.order, ctx.get()) != 1 ||
        BN_mod_sub(t.get(), k.get(), t.get(), c.order, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), inv.get(), t.get(), c.order, ctx.get()) != 1)
      return false;
    if (BN_is_zero(s.get())) continue;
    return BnTo32(r.get(), r32) && BnTo32(s.get(), s32);
  }
  return false;
}

// Rebuilds the signer's point without k: s*G + (r+s)*P equals k*G for a genuine signature, so e
// plus its x coordinate must give r again.
bool Sm2Verify(const EcPoint& pub, const uint8_t e32[32], const uint8_t r32[32], const uint8_t s32[32]) {
  const Curve& c = Sm2();
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return false;
  Point p = ToPoint(pub, ctx.get());
  Bn e = BnFrom(e32, 32), r = BnFrom(r32, 32), s = BnFrom(s32, 32), t = NewBn(), x1 = NewBn(), v = NewBn();
  Point sum(EC_POINT_new(c.group));
  if (!p || !e || !r || !s || !t || !x1 || !v || !sum) return false;
  // Values outside 1 to n-1 are refused rather than reduced, so r + n cannot pass as a second form
  // of r.
  if (BN_is_zero(r.get()) || BN_cmp(r.get(), c.order) >= 0 || BN_is_zero(s.get()) || BN_cmp(s.get(), c.order) >= 0)
    return false;
  if (BN_mod_add(t.get(), r.get(), s.get(), c.order, ctx.get()) != 1 || BN_is_zero(t.get())) return false;
  if (EC_POINT_mul(c.group, sum.get(), s.get(), p.get(), t.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(c.group, sum.get()) ||
      EC_POINT_get_affine_coordinates(c.group, sum.get(), x1.get(), nullptr, ctx.get()) != 1)
    return false;
  if (BN_mod_add(v.get(), e.get(), x1.get(), c.order, ctx.get()) != 1) return false;
  return BN_cmp(v.get(), r.get()) == 0;
}

// Writes C1 as bare x and y without a format byte, then the 32-byte hash, then the masked message,
// so the output is 96 bytes longer than msg. An empty message is refused.
bool Sm2Encrypt(const EcPoint& pub, const Bytes& msg, Bytes& out) {
  const Curve& c = Sm2();
  BnCtx ctx(BN_CTX_new());
  if (!ctx || msg.empty()) return false;
  Point p = ToPoint(pub, ctx.get());
  if (!p) return false;
  Point c1(EC_POINT_new(c.group)), kp(EC_POINT_new(c.group));
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bn k = RandomScalar();
    EcPoint c1xy, xy2;
    // c1 is k*G and goes to the receiver; kp is k*P, which the receiver recovers as d*c1. The mask
    // and the hash both come from kp.
    if (!k || EC_POINT_mul(c.group, c1.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_mul(c.group, kp.get(), nullptr, p.get(), k.get(), ctx.get()) != 1 ||
        !FromPoint(c1.get(), c1xy, ctx.get()) || !FromPoint(kp.get(), xy2, ctx.get()))
      return false;
    Bytes z;
    Append(z, xy2.x.data(), xy2.x.size());
    Append(z, xy2.y.data(), xy2.y.size());
    Bytes t = Kdf(z, msg.size());
    bool allZero = true;
    for (uint8_t b : t) allZero = allZero && b == 0;
    // An all-zero mask would send the message unchanged, so a new k is drawn. For a one-byte
    // message this happens about once in 256 tries, so the loop matters for short input.
    if (allZero) continue;
    Bytes h;
    Append(h, xy2.x.data(), xy2.x.size());
    Append(h, msg.data(), msg.size());
    Append(h, xy2.y.data(), xy2.y.size());
    Bytes c3 = Sm3(h);
    out.assign(c1xy.x.begin(), c1xy.x.end());
    Append(out, c1xy.y.data(), c1xy.y.size());
    Append(out, c3.data(), c3.size());
    for (size_t i = 0; i < msg.size(); ++i) out.push_back(static_cast<uint8_t>(msg[i] ^ t[i]));
    Wipe(z);
    Wipe(t);
    Wipe(h);
    return true;
  }
  return false;
}

bool Sm2Decrypt(const Bytes& scalar, const uint8_t* in, size_t n, Bytes& msg) {
  const Curve& c = Sm2();
  // 64 bytes of C1 and 32 of hash come before the text, so 97 bytes is the shortest valid input.
  // This also covers the fixed-offset reads below.
  if (n <= 96) return false;
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return false;
  EcPoint c1xy;
  memcpy(c1xy.x.data(), in, 32);
  memcpy(c1xy.y.data(), in + 32, 32);
  // C1 comes from outside and is multiplied by the private scalar, so it must first prove to be on
  // the curve.
  Point c1 = ToPoint(c1xy, ctx.get());
  Bn d = BnFrom(scalar.data(), scalar.size());
  Point s(EC_POINT_new(c.group));
  EcPoint xy2;
  if (!c1 || !d || !s || EC_POINT_mul(c.group, s.get(), nullptr, c1.get(), d.get(), ctx.get()) != 1 ||
      !FromPoint(s.get(), xy2, ctx.get()))
    return false;
  size_t mlen = n - 96;
  Bytes z;
  Append(z, xy2.x.data(), xy2.x.size());
  Append(z, xy2.y.data(), xy2.y.size());
  Bytes t = Kdf(z, mlen);
  bool allZero = true;
  for (uint8_t b : t) allZero = allZero && b == 0;
  Bytes m(mlen);
  for (size_t i = 0; i < mlen; ++i) m[i] = static_cast<uint8_t>(in[96 + i] ^ t[i]);
  Bytes h;
  Append(h, xy2.x.data(), xy2.x.size());
  Append(h, m.data(), m.size());
  Append(h, xy2.y.data(), xy2.y.size());
  Bytes c3 = Sm3(h);
  // The size test catches a failed digest, which is empty, before 32 bytes are read from it.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  bool ok = !allZero && c3.size() == 32 && CRYPTO_memcmp(c3.data(), in + 64, 32) == 0;
  Wipe(z);
  Wipe(t);
  Wipe(h);
  // msg receives the text only after the hash matched; otherwise it keeps its old content and the
  // unverified text is wiped.
  if (ok)
    msg = std::move(m);
  else
    Wipe(m);
  return ok;
}

// Binds an identity to its public key and the curve. The ID's length goes in as bits in two bytes,
// so 16 bytes become 00 80; the field holds IDs of up to 8191 bytes.
Bytes Sm2Z(const EcPoint& pub, const uint8_t* id, size_t idLen) {
  const Curve& c = Sm2();
  uint32_t bits = static_cast<uint32_t>(idLen * 8);
  Bytes in;
  in.push_back(static_cast<uint8_t>(bits >> 8));
  in.push_back(static_cast<uint8_t>(bits));
  if (idLen > 0) Append(in, id, idLen);
  Append(in, c.a, 32);
  Append(in, c.b, 32);
  Append(in, c.gx, 32);
  Append(in, c.gy, 32);
  Append(in, pub.x.data(), pub.x.size());
  Append(in, pub.y.data(), pub.y.size());
  return Sm3(in);
}

// Works for either side: own and peer follow the caller, but za belongs to the initiator and zb to
// the responder whoever calls. Each side reaches the same point from its two private scalars and
// the other's two public points.
bool Sm2Exchange(const Bytes& ownScalar, const Bytes& ownTempScalar, const EcPoint& ownTempPub, const EcPoint& peerPub,
                 const EcPoint& peerTempPub, const Bytes& za, const Bytes& zb, size_t klen, Bytes& key) {
  const Curve& c = Sm2();
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return false;
  Point pb = ToPoint(peerPub, ctx.get()), rb = ToPoint(peerTempPub, ctx.get());
  Bn d = BnFrom(ownScalar.data(), ownScalar.size()), r = BnFrom(ownTempScalar.data(), ownTempScalar.size());
  Bn x1 = BnFrom(ownTempPub.x.data(), 32), x2 = BnFrom(peerTempPub.x.data(), 32), t = NewBn();
  if (!pb || !rb || !d || !r || !x1 || !x2 || !t) return false;
  // x-bar = 2^w + (x mod 2^w) with w = 127 for the 256-bit order.
  for (BIGNUM* x : {x1.get(), x2.get()}) {
    // BN_mask_bits can report an error when the number is already shorter than the mask, so it is
    // called only for longer ones. If the low 127 bits are 5, the result after setting bit 127 is
    // 2^127 + 5.
    if (BN_num_bits(x) > 127 && BN_mask_bits(x, 127) != 1) return false;
    if (BN_set_bit(x, 127) != 1) return false;
  }
  // t = d + x1-bar * r mod n joins the long-term and the temporary scalar, so the shared key
  // depends on both.
  if (BN_mod_mul(t.get(), x1.get(), r.get(), c.order, ctx.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), d.get(), c.order, ctx.get()) != 1)
    return false;
  Point sum(EC_POINT_new(c.group)), u(EC_POINT_new(c.group));
  EcPoint uv;
  // Computes t * (P + x2-bar * R) from the peer's long-term point P and temporary point R. A
  // result at infinity fails in FromPoint.
  if (!sum || !u || EC_POINT_mul(c.group, sum.get(), nullptr, rb.get(), x2.get(), ctx.get()) != 1 ||
      EC_POINT_add(c.group, sum.get(), sum.get(), pb.get(), ctx.get()) != 1 ||
      EC_POINT_mul(c.group, u.get(), nullptr, sum.get(), t.get(), ctx.get()) != 1 || !FromPoint(u.get(), uv, ctx.get()))
    return false;
  Bytes z;
  Append(z, uv.x.data(), uv.x.size());
  Append(z, uv.y.data(), uv.y.size());
  Append(z, za.data(), za.size());
  Append(z, zb.data(), zb.size());
  key = Kdf(z, klen);
  Wipe(z);
  // True means a key was derived, not that the peer holds the same one; no confirmation hash is
  // computed here.
  return key.size() == klen;
}

bool RsaGenerate(int bits, Bytes& privDer) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  return key && ToDer(key.get(), privDer);
}

// Both outputs stay unchanged on failure. The exponent must fit four bytes, as 65537 does with
// three; a larger one is refused rather than cut.
bool RsaPublicOf(const Bytes& privDer, Bytes& modulus, uint32_t& exponent) {
  Pkey key = LoadRsa(privDer);
  if (!key) return false;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_num_bytes(e) <= 4;
  if (ok) {
    modulus.assign(static_cast<size_t>(BN_num_bytes(n)), 0);
    BN_bn2bin(n, modulus.data());
    exponent = static_cast<uint32_t>(BN_get_word(e));
  }
  // EVP_PKEY_get_bn_param allocated these numbers for the caller. One that was not fetched is
  // still null, which BN_free accepts.
  BN_free(n);
  BN_free(e);
  return ok;
}

// The modulus length in bytes, 256 for a 2048-bit key, or 0 when the DER cannot be read.
size_t RsaSize(const Bytes& privDer) {
  Pkey key = LoadRsa(privDer);
  return key ? static_cast<size_t>(EVP_PKEY_get_size(key.get())) : 0;
}

EVP_PKEY* RsaKey::Get(const Bytes& privDer) {
  if (key_ != nullptr && der_.size() == privDer.size() && CRYPTO_memcmp(der_.data(), privDer.data(), der_.size()) == 0)
    return key_;
  Clear();
  Pkey key = LoadRsa(privDer);
  if (!key) return nullptr;
  BIGNUM* n = nullptr;
  const int k = EVP_PKEY_get_size(key.get());
  if (k <= 0 || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return nullptr;
  modulus_.assign(static_cast<size_t>(k), 0);
  const bool ok = BN_bn2binpad(n, modulus_.data(), k) == k;
  BN_free(n);
  if (!ok) return nullptr;
  der_ = privDer;
  key_ = key.release();
  return key_;
}

void RsaKey::Clear() {
  EVP_PKEY_free(key_);  // clears the private numbers
  key_ = nullptr;
  Wipe(der_);
  der_.clear();
  modulus_.clear();
}

namespace {
bool SignWith(EVP_PKEY* key, const Bytes& payload, Bytes& sig) {
  if (key == nullptr) return false;
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  sig.assign(len, 0);
  bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_sign(ctx.get(), sig.data(), &len, payload.data(), payload.size()) == 1;
  sig.resize(ok ? len : 0);
  return ok;
}

bool DecryptWith(EVP_PKEY* key, const uint8_t* in, size_t n, Bytes& out) {
  if (key == nullptr || n != static_cast<size_t>(EVP_PKEY_get_size(key))) return false;
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = n;
  out.assign(len, 0);
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, n) == 1;
  if (ok)
    out.resize(len);
  else
    Wipe(out);
  return ok;
}
}  // namespace

bool RsaSignPkcs1(const Bytes& privDer, const Bytes& payload, Bytes& sig) {
  Pkey key = LoadRsa(privDer);
  return SignWith(key.get(), payload, sig);
}

bool RsaSignPkcs1(RsaKey& cache, const Bytes& privDer, const Bytes& payload, Bytes& sig) {
  return SignWith(cache.Get(privDer), payload, sig);
}

RawResult RsaPrivateRaw(RsaKey& cache, const Bytes& privDer, const uint8_t* in, size_t n, Bytes& out) {
  EVP_PKEY* key = cache.Get(privDer);
  if (key == nullptr || n != cache.Modulus().size()) return RawResult::kFailed;
  // Both big-endian of the same length: the first differing byte decides.
  if (std::memcmp(in, cache.Modulus().data(), n) >= 0) return RawResult::kNotBelowModulus;
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = n;
  out.assign(len, 0);
  // Without padding the private-key "decryption" is the bare c^d mod n, blinded by OpenSSL.
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, n) == 1 && len == n;
  if (!ok) Wipe(out);
  return ok ? RawResult::kOk : RawResult::kFailed;
}

// Returns what the signature contains instead of a verdict on a message. Success means the padding
// was well formed; the caller must still compare payload with what it expects.
bool RsaVerifyRecover(const Bytes& modulus, uint32_t exponent, const Bytes& sig, Bytes& payload) {
  Pkey key = RsaPublicKey(modulus, exponent);
  if (!key) return false;
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t len = modulus.size();
  payload.assign(len, 0);
  bool ok = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_verify_recover(ctx.get(), payload.data(), &len, sig.data(), sig.size()) == 1;
  payload.resize(ok ? len : 0);
  return ok;
}

bool RsaDecryptPkcs1(const Bytes& privDer, const uint8_t* in, size_t n, Bytes& out) {
  Pkey key = LoadRsa(privDer);
  return DecryptWith(key.get(), in, n, out);
}

bool RsaDecryptPkcs1(RsaKey& cache, const Bytes& privDer, const uint8_t* in, size_t n, Bytes& out) {
  return DecryptWith(cache.Get(privDer), in, n, out);
}

// Rebuilds a full private key from its CRT parts, checking that they fit together before deriving
// d. With p = 5, q = 11 and e = 3, n = 55, dp = 3, dq = 7 and qinv = 1 pass.
bool RsaFromParts(const Bytes& nb, uint32_t eword, const Bytes& pb, const Bytes& qb, const Bytes& dpb, const Bytes& dqb,
                  const Bytes& qinvb, Bytes& privDer) {
  BnCtx ctx(BN_CTX_new());
  Bn n = BnFrom(nb.data(), nb.size()), e = NewBn(), p = BnFrom(pb.data(), pb.size()), q = BnFrom(qb.data(), qb.size()),
     dp = BnFrom(dpb.data(), dpb.size()), dq = BnFrom(dqb.data(), dqb.size()),
     qinv = BnFrom(qinvb.data(), qinvb.size());
  Bn t = NewBn(), p1 = NewBn(), q1 = NewBn(), g = NewBn(), l = NewBn(), d = NewBn();
  if (!ctx || !n || !e || !p || !q || !dp || !dq || !qinv || !t || !p1 || !q1 || !g || !l || !d) return false;
  // p-1 and q-1 are even for odd primes, so an even exponent has no inverse and could not give a
  // d.
  if (eword < 3 || (eword & 1) == 0 || BN_set_word(e.get(), eword) != 1) return false;
  // A factor of 1 would make p-1 or q-1 zero, and zero cannot serve as a modulus in the checks
  // below.
  if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get())) return false;
  // n = p q, e dp = 1 mod (p-1), e dq = 1 mod (q-1), q qinv = 1 mod p.
  if (BN_mul(t.get(), p.get(), q.get(), ctx.get()) != 1 || BN_cmp(t.get(), n.get()) != 0) return false;
  if (BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1) return false;
  if (BN_mod_mul(t.get(), e.get(), dp.get(), p1.get(), ctx.get()) != 1 || !BN_is_one(t.get())) return false;
  if (BN_mod_mul(t.get(), e.get(), dq.get(), q1.get(), ctx.get()) != 1 || !BN_is_one(t.get())) return false;
  if (BN_mod_mul(t.get(), q.get(), qinv.get(), p.get(), ctx.get()) != 1 || !BN_is_one(t.get())) return false;
  // d = e^-1 mod lcm(p-1, q-1)
  if (BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) != 1 || BN_mul(t.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(l.get(), nullptr, t.get(), g.get(), ctx.get()) != 1 ||
      BN_mod_inverse(d.get(), e.get(), l.get(), ctx.get()) == nullptr)
    return false;
  // As in RsaPublicKey, the builder only refers to the eight numbers, so they must outlive the
  // conversion to params. In the small example the lcm of 4 and 10 is 20, and d is 7 because 3 * 7
  // = 21.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return false;
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  Pctx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  bool ok = params != nullptr && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
            EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params) == 1;
  OSSL_PARAM_free(params);
  // Takes ownership before the export, so the key is freed whether or not ToDer succeeds. ToDer is
  // skipped when the import failed and key may be null.
  Pkey owned(key);
  return ok && ToDer(key, privDer);
}

}  // namespace korvex::vkey::crypto
