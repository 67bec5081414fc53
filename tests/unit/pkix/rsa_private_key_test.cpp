// PKCS#1 RSAPrivateKey reader against keys OpenSSL generates, and refused forms.
#include "pkix/rsa_private_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pkix_test_util.h"

using namespace korvex::pkix;
using namespace pkixtest;

namespace {

// The caller owns the returned key. If generation fails, key stays null and the holder comes back
// empty, so check it before use. The set1 call copies the exponent, which lets exp be freed on
// return.
Ossl<EVP_PKEY> GenerateRsa(int bits, unsigned long e = 65537, int primes = 2) {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits);
  Ossl<BIGNUM> exp(BN_new());
  BN_set_word(exp.get(), e);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exp.get());
  if (primes != 2) EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primes);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_generate(ctx.get(), &key);
  return Ossl<EVP_PKEY>(key);
}

// The key as PKCS#1 RSAPrivateKey DER.
Bytes Pkcs1Der(EVP_PKEY* key) {
  int n = i2d_PrivateKey(key, nullptr);
  Bytes der(static_cast<size_t>(n));
  // i2d_PrivateKey advances the pointer it writes through, so it gets the copy p; the call with
  // null only measured the length.
  unsigned char* p = der.data();
  i2d_PrivateKey(key, &p);
  return der;
}

Bytes Param(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  Bytes out(width);
  // Pads on the left with zeros up to width, because the record right-aligns its numbers: exponent
  // 3 at width 256 becomes 255 zero bytes and then 03.
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  BN_clear_free(bn);
  return out;
}

std::unique_ptr<RsaPrivateKeyRecord> Parse(const Bytes& der, int& ok) {
  auto rec = std::make_unique<RsaPrivateKeyRecord>();
  ok = ParseRsaPrivateKey(der.data(), static_cast<uint32_t>(der.size()), rec.get());
  return rec;
}

// The field widths are fixed at 256 and 128 bytes whatever the key size. For a 1024-bit key the
// comparison therefore also covers the zero padding in front of each number.
void ExpectMatches(EVP_PKEY* key, const RsaPrivateKeyRecord& r, int bits) {
  EXPECT_EQ(r.bits, bits);
  auto field = [](const uint8_t* p, size_t n) { return ToHex(p, n); };
  EXPECT_EQ(field(r.modulus, 256), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_N, 256)));
  EXPECT_EQ(field(r.publicExponent, 256), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_E, 256)));
  EXPECT_EQ(field(r.privateExponent, 256), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_D, 256)));
  EXPECT_EQ(field(r.prime1, 128), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 128)));
  EXPECT_EQ(field(r.prime2, 128), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 128)));
  EXPECT_EQ(field(r.exponent1, 128), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128)));
  EXPECT_EQ(field(r.exponent2, 128), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128)));
  EXPECT_EQ(field(r.coefficient, 128), ToHex(Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128)));
}

// The nine elements of a hand-made RSAPrivateKey: version, n, then seven numbers.
std::vector<Bytes> Elements(const Bytes& n, const Bytes& rest = Hex("01")) {
  // Index 0 is the version, 1 the modulus and 2 to 8 the other numbers; the refusal cases rely on
  // these positions. The numbers form no working RSA key, yet such input is accepted in
  // ModulusSizes, so the reader checks form and not arithmetic.
  std::vector<Bytes> e{Hex("02 01 00"), Tlv(0x02, n)};
  for (int i = 0; i < 7; ++i) e.push_back(Tlv(0x02, rest));
  return e;
}

Bytes Seq(const std::vector<Bytes>& elements, uint8_t tag = 0x30) {
  Bytes content;
  for (const Bytes& e : elements) content = Cat({content, e});
  return Tlv(tag, content);
}

Bytes KeyOf(const Bytes& n, const Bytes& rest = Hex("01")) { return Seq(Elements(n, rest)); }

}  // namespace

TEST(RsaPrivateKey, OpenSslKeysReadIntoRecord) {
  for (int bits : {1024, 2048}) {
    Ossl<EVP_PKEY> key = GenerateRsa(bits);
    ASSERT_TRUE(key);
    Bytes der = Pkcs1Der(key.get());
    int ok = 0;
    auto rec = Parse(der, ok);
    ASSERT_EQ(ok, 1) << bits;
    ExpectMatches(key.get(), *rec, bits);
    // 65537 sits at the end of its field.
    EXPECT_EQ(ToHex(rec->publicExponent + 253, 3), "010001");
  }
}

TEST(RsaPrivateKey, PublicExponentAsTheKeyHoldsIt) {
  // An exponent other than 65537 shows that the field is read from the key; 3 takes one byte, the
  // last of the 256.
  Ossl<EVP_PKEY> key = GenerateRsa(1024, 3);
  ASSERT_TRUE(key);
  int ok = 0;
  auto rec = Parse(Pkcs1Der(key.get()), ok);
  ASSERT_EQ(ok, 1);
  ExpectMatches(key.get(), *rec, 1024);
  EXPECT_EQ(rec->publicExponent[255], 3);
}

TEST(RsaPrivateKey, RefusedKeys) {
  Ossl<EVP_PKEY> big = GenerateRsa(3072);
  Ossl<EVP_PKEY> multi = GenerateRsa(2048, 65537, 3);
  ASSERT_TRUE(big);
  ASSERT_TRUE(multi);
  std::vector<Bytes> base = Elements(Cat({Hex("00"), Bytes(256, 0xC1)}));
  Bytes good = Seq(base);
  // Each change works on its own copy of base, so a case differs from the accepted key only by its
  // own edit.
  auto with = [&](auto change) {
    std::vector<Bytes> e = base;
    change(e);
    return Seq(e);
  };
  // Skips the outer header: the content is 3 + 261 + 7 * 3 = 285 bytes, which needs the four-byte
  // header 30 82 01 1D.
  Bytes content(good.begin() + 4, good.end());
  // The modulus case has 257 bytes left after its sign byte, one more than the field holds. In the
  // 129-byte case all seven numbers have that length; the exponents still fit 256 bytes, but the
  // primes do not fit 128.
  struct Case {
    const char* name;
    Bytes der;
  } cases[] = {
      {"3072-bit key", Pkcs1Der(big.get())},
      {"three primes", Pkcs1Der(multi.get())},
      {"modulus of 258 bytes", KeyOf(Cat({Hex("00 01"), Bytes(256, 0xC1)}))},
      {"prime of 129 bytes", KeyOf(Bytes(128, 0xC1), Cat({Hex("01"), Bytes(128, 0x11)}))},
      {"element after the coefficient", with([](auto& e) { e.push_back(Hex("02 01 01")); })},
      {"coefficient missing", with([](auto& e) { e.pop_back(); })},
      {"empty INTEGER", KeyOf(Bytes(128, 0xC1), Bytes{})},
      {"OCTET STRING in place of an INTEGER", with([](auto& e) { e[2] = Hex("04 01 05"); })},
      {"BOOLEAN as the version", with([](auto& e) { e[0] = Hex("01 01 00"); })},
      {"not a SEQUENCE", Seq(base, 0x31)},
      {"indefinite length", Cat({Hex("30 80"), content, Hex("00 00")})},
      {"inner length past the SEQUENCE", with([](auto& e) { e.back() = Hex("02 05 01"); })},
      {"length past the buffer", Bytes(good.begin(), good.end() - 1)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    int ok = 1;
    auto rec = Parse(c.der, ok);
    EXPECT_EQ(ok, 0) << c.name;
    RsaPrivateKeyRecord zero{};
    // Compares the whole record, so a number stored before the failing element must be gone as
    // well.
    EXPECT_EQ(std::memcmp(rec.get(), &zero, sizeof zero), 0) << c.name << ": record wiped";
  }
}

TEST(RsaPrivateKey, ModulusSizes) {
  int ok = 0;
  auto r2048 = Parse(KeyOf(Cat({Hex("00"), Bytes(256, 0xC1)})), ok);  // sign byte and 256 bytes
  ASSERT_EQ(ok, 1);
  // The leading 00 only keeps the INTEGER positive and is not counted: 256 * 8 = 2048.
  EXPECT_EQ(r2048->bits, 2048);
  EXPECT_EQ(r2048->modulus[0], 0xC1);
  auto r1024 = Parse(KeyOf(Cat({Hex("00"), Bytes(128, 0x91)})), ok);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(r1024->bits, 1024);
  // A 128-byte modulus fills the second half of the field, so index 127 is the last padding byte
  // and 128 the first of the number.
  EXPECT_EQ(r1024->modulus[127], 0);
  EXPECT_EQ(r1024->modulus[128], 0x91);
  // The content is as long as in the accepted 2048-bit case; only the nonzero first byte makes it
  // too large.
  auto tooLong = Parse(KeyOf(Bytes(257, 0x41)), ok);  // 257 bytes without a sign byte
  EXPECT_EQ(ok, 0);
}

TEST(RsaPrivateKey, EveryTruncationRefused) {
  Ossl<EVP_PKEY> key = GenerateRsa(1024);
  Bytes der = Pkcs1Der(key.get());
  for (size_t n = 0; n < der.size(); ++n) {
    int ok = 1;
    Parse(Bytes(der.begin(), der.begin() + static_cast<long>(n)), ok);
    ASSERT_EQ(ok, 0) << n;
  }
  Bytes over = der;
  // A complete key followed by zeros up to 4,097 bytes must fail too.
  over.resize(4097, 0);
  int ok = 1;
  Parse(over, ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(ParseRsaPrivateKey(der.data(), static_cast<uint32_t>(der.size()), nullptr), 0);
}
