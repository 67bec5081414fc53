// PKCS#1 v1.5 encodings: DigestInfo prefixes against OpenSSL's own DER of the same structure,
// and block type 1 padding checked by an OpenSSL RSA verification.
#include "pkix/pkcs1.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstring>

#include "pkix_test_util.h"

using namespace korvex::pkix;
using namespace pkixtest;

namespace {

// DER of DigestInfo { AlgorithmIdentifier { oid, NULL }, OCTET STRING digest } by OpenSSL.
Bytes OpenSslDigestInfo(int nid, const Bytes& digest) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* os = nullptr;
  // Both pointers lead into sig itself, so filling them fills the structure, and X509_SIG_free
  // releases them along with it.
  X509_SIG_getm(sig, &alg, &os);
  X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(os, digest.data(), static_cast<int>(digest.size()));
  // With a null output the encoder just returns the length. The second call writes the bytes and
  // moves p forward, so p has to be a separate variable.
  int n = i2d_X509_SIG(sig, nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509_SIG(sig, &p);
  X509_SIG_free(sig);
  return der;
}

// An empty result stands for failure, after checking that the library set the length to 0. cap is
// both the buffer size and the capacity passed in, so tests can probe the exact limit.
Bytes DigestInfo(uint32_t alg, const Bytes& digest, uint32_t cap = 128) {
  Bytes out(cap);
  uint32_t len = cap;
  if (!Pkcs1DigestInfo(alg, digest.data(), static_cast<uint32_t>(digest.size()), out.data(), &len)) {
    EXPECT_EQ(len, 0u);
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace

TEST(Pkcs1DigestInfo, Sha1Vector) {
  Bytes digest(20);
  for (int i = 0; i < 20; ++i) digest[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  Bytes info = DigestInfo(kPkcs1Sha1, digest);
  ASSERT_EQ(info.size(), 35u);
  // 30 21 announces 33 bytes after a 2-byte header, and 04 14 a 20-byte digest: 15 + 20 = 35.
  EXPECT_EQ(ToHex(info), "3021300906052b0e03021a05000414" + ToHex(digest));
}

TEST(Pkcs1DigestInfo, EveryHashMatchesOpenSsl) {
  struct Case {
    uint32_t selector;
    int nid;
    size_t size;
    // Bytes ahead of the digest. For SHA-1: outer header 2, algorithm header 2, OID element 7,
    // NULL 2, OCTET STRING header 2, which makes 15.
    size_t prefix;
  } cases[] = {
      {kPkcs1Md2, NID_md2, 16, 18},       {kPkcs1Md4, NID_md4, 16, 18},       {kPkcs1Md5, NID_md5, 16, 18},
      {kPkcs1Sha1, NID_sha1, 20, 15},     {kPkcs1Sha256, NID_sha256, 32, 19}, {kPkcs1Sha384, NID_sha384, 48, 19},
      {kPkcs1Sha512, NID_sha512, 64, 19},
  };
  for (const Case& c : cases) {
    Bytes digest(c.size, 0xA5);
    Bytes ours = DigestInfo(c.selector, digest);
    EXPECT_EQ(ours.size(), c.prefix + c.size) << c.selector;
    EXPECT_EQ(ToHex(ours), ToHex(OpenSslDigestInfo(c.nid, digest))) << c.selector;
  }
}

TEST(Pkcs1DigestInfo, UnknownSelectorAndFailures) {
  Bytes digest = Hex("01 02 03");
  // A selector that names no hash passes the bytes through without a prefix.
  EXPECT_EQ(ToHex(DigestInfo(0x404, digest)), "010203");
  EXPECT_EQ(ToHex(DigestInfo(0, digest)), "010203");
  // The digest length is not compared with the hash's size.
  EXPECT_EQ(DigestInfo(kPkcs1Sha1, digest).size(), 18u);
  // One byte short of 15 + 20 fails; exactly 35 succeeds.
  EXPECT_TRUE(DigestInfo(kPkcs1Sha1, Bytes(20, 1), 34).empty());
  EXPECT_EQ(DigestInfo(kPkcs1Sha1, Bytes(20, 1), 35).size(), 35u);
  uint8_t out[64];
  uint32_t len = sizeof out;
  EXPECT_EQ(Pkcs1DigestInfo(kPkcs1Sha1, nullptr, 20, out, &len), 0);
  EXPECT_EQ(len, 0u);
  // The failed call left 0 here, so the capacity is restored; otherwise the null output would not
  // be the one reason to fail.
  len = sizeof out;
  EXPECT_EQ(Pkcs1DigestInfo(kPkcs1Sha1, digest.data(), 3, nullptr, &len), 0);
  EXPECT_EQ(Pkcs1DigestInfo(kPkcs1Sha1, digest.data(), 3, out, nullptr), 0);
}

TEST(Pkcs1PadType1, BlockLayout) {
  Bytes data(117, 0x42);
  // The 0xEE fill would show up in the comparison if a byte of the block were left unwritten.
  Bytes block(128, 0xEE);
  // The tightest fit: 2 leading bytes, 8 of FF, a zero and 117 of data make 128.
  ASSERT_EQ(Pkcs1PadType1(data.data(), 117, 1, 128, block.data()), 1);
  EXPECT_EQ(ToHex(block), "0001ffffffffffffffff00" + ToHex(data));
  EXPECT_EQ(Pkcs1PadType1(data.data(), 118, 1, 128, block.data()), 0);  // k < L + 11
  EXPECT_EQ(Pkcs1PadType1(data.data(), 117, 2, 128, block.data()), 0);  // block type 2
  EXPECT_EQ(Pkcs1PadType1(data.data(), 117, 0, 128, block.data()), 0);
  EXPECT_EQ(Pkcs1PadType1(data.data(), 117, 1, 128, nullptr), 0);
  // In 32 bits 0xFFFFFFFF + 11 wraps to 10, so a plain sum compared with k = 10 would let this
  // length pass.
  EXPECT_EQ(Pkcs1PadType1(data.data(), 0xFFFFFFFF, 1, 10, block.data()), 0);
  Bytes empty(11);
  // A null pointer is accepted when the length is 0; the block is then padding alone.
  ASSERT_EQ(Pkcs1PadType1(nullptr, 0, 1, 11, empty.data()), 1);
  EXPECT_EQ(ToHex(empty), "0001ffffffffffffffff00");
}

TEST(Pkcs1PadType1, RawSignatureVerifiesWithOpenSsl) {
  Ossl<EVP_PKEY> key(EVP_RSA_gen(1024));
  ASSERT_TRUE(key);
  const Bytes data = Ascii("pad me");
  uint8_t digest[32];
  unsigned int digestLen = 0;
  EVP_Digest(data.data(), data.size(), digest, &digestLen, EVP_sha256(), nullptr);
  uint8_t info[64];
  uint32_t infoLen = sizeof info;
  ASSERT_EQ(Pkcs1DigestInfo(kPkcs1Sha256, digest, digestLen, info, &infoLen), 1);
  Bytes block(128);
  // The DigestInfo takes 19 + 32 = 51 bytes, which leaves 128 - 3 - 51 = 74 bytes of FF.
  ASSERT_EQ(Pkcs1PadType1(info, infoLen, 1, 128, block.data()), 1);

  Ossl<EVP_PKEY_CTX> sign(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_sign_init(sign.get());
  // Without padding OpenSSL applies the private key to the block as it stands, which must be
  // exactly as long as the modulus.
  EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_NO_PADDING);
  Bytes sig(128);
  size_t sigLen = sig.size();
  ASSERT_EQ(EVP_PKEY_sign(sign.get(), sig.data(), &sigLen, block.data(), block.size()), 1);

  Ossl<EVP_PKEY_CTX> verify(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_verify_init(verify.get());
  // The verifier checks the padding and the DigestInfo by its own rules, so an error in either
  // builder makes this fail.
  EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sigLen, digest, digestLen), 1);
}
