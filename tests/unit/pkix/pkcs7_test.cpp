// Signed-message builders: byte-exact messages for fixed inputs (expected files made by
// OpenSSL's ASN.1 generator), RSA messages verified by OpenSSL's CMS code against the
// detached content, and SM2 messages parsed by OpenSSL and their signatures verified with its
// SM2 (user identifier "1234567812345678").
#include "pkix/pkcs7.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkix/pkcs1.h"
#include "pkix/x509.h"
#include "pkix_test_util.h"

using namespace korvex::pkix;
using namespace pkixtest;

namespace {

// The content of a Name without its outer SEQUENCE header: one SET of 11 bytes holding countryName
// "CN", 13 bytes in total. The builder adds the header.
const Bytes kIssuer = Hex("31 0B 30 09 06 03 55 04 06 13 02 43 4E");
// The top bit of 81 is set, so as a positive DER INTEGER this becomes 02 03 00 81 02.
const Bytes kSerial = Hex("81 02");
const char kUserId[] = "1234567812345678";

// An empty result means the builder refused the input, and its length output is then checked to be
// 0. Callers vary cap to test the capacity limit.
Bytes BuildRsa(const Bytes& issuer, const Bytes& serial, const Bytes& sig, uint32_t cap = 4096) {
  Bytes out(cap);
  uint32_t len = cap;
  if (!Pkcs7BuildRsaSignedData(issuer.data(), static_cast<uint32_t>(issuer.size()), serial.data(),
                               static_cast<uint32_t>(serial.size()), sig.data(), static_cast<uint32_t>(sig.size()),
                               out.data(), &len)) {
    EXPECT_EQ(len, 0u);
    return {};
  }
  out.resize(len);
  return out;
}

// r and s go in without lengths, so both vectors must hold 32 bytes, leading zeros included.
Bytes BuildSm2(const Bytes& issuer, const Bytes& serial, const Bytes& r, const Bytes& s, uint32_t cap = 4096) {
  Bytes out(cap);
  uint32_t len = cap;
  if (!Pkcs7BuildSm2SignedData(issuer.data(), static_cast<uint32_t>(issuer.size()), serial.data(),
                               static_cast<uint32_t>(serial.size()), r.data(), s.data(), out.data(), &len)) {
    EXPECT_EQ(len, 0u);
    return {};
  }
  out.resize(len);
  return out;
}

// A self-signed certificate for `key` with the given serial content and a UTF-8 name.
Ossl<X509> MakeCert(EVP_PKEY* key, const Bytes& serial, const EVP_MD* md) {
  Ossl<X509> x(X509_new());
  // The field counts from zero: 2 stands for X.509 version 3.
  X509_set_version(x.get(), 2);
  // BN_bin2bn reads the bytes as an unsigned number, so a serial starting with 81 stays positive
  // and gets its zero byte when encoded.
  Ossl<BIGNUM> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn.get(), nullptr);
  X509_set_serialNumber(x.get(), sn);
  // The certificate keeps its own copy of the serial, so this one is freed here.
  ASN1_INTEGER_free(sn);
  // This points at the name inside the certificate, so the entries go straight into the subject.
  // Copying it to the issuer below makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("测试公司"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("签名者 signer"), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
  X509_set_pubkey(x.get(), key);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, hence the test for more than 0.
  EXPECT_GT(X509_sign(x.get(), key, md), 0);
  return x;
}

// Issuer and serial in the form X509GetIssuerAndSerial writes them, which is also the form the
// message builders take.
struct IssuerSerial {
  Bytes issuer, serial;
};

IssuerSerial ReadIssuerSerial(X509* cert) {
  Bytes der = CertDer(cert);
  IssuerSerial out{Bytes(1024), Bytes(1024)};
  // Capacities going in, actual lengths coming out; the buffers are cut to them below.
  uint32_t issuerLen = 1024, serialLen = 1024;
  EXPECT_EQ(X509GetIssuerAndSerial(der.data(), static_cast<uint32_t>(der.size()), out.issuer.data(), &issuerLen,
                                   out.serial.data(), &serialLen),
            1);
  out.issuer.resize(issuerLen);
  out.serial.resize(serialLen);
  return out;
}

// The device's part of an RSA signature: a raw private-key operation on a padded block.
Bytes RawRsaPrivate(EVP_PKEY* key, const Bytes& block) {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  size_t len = 0;
  // The call with a null output asks for the size of the signature; the next one makes it.
  EVP_PKEY_sign(ctx.get(), nullptr, &len, block.data(), block.size());
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, block.data(), block.size()), 1);
  sig.resize(len);
  return sig;
}

// SHA-1 DigestInfo of the data, padded to the key size and signed raw: what the RSA signing
// call asks of the key.
Bytes RsaSignLikeTheKey(EVP_PKEY* key, const Bytes& data) {
  uint8_t digest[20];
  unsigned int digestLen = 0;
  EVP_Digest(data.data(), data.size(), digest, &digestLen, EVP_sha1(), nullptr);
  uint8_t info[64];
  uint32_t infoLen = sizeof info;
  EXPECT_EQ(Pkcs1DigestInfo(kPkcs1Sha1, digest, digestLen, info, &infoLen), 1);
  // A 15-byte prefix and the 20-byte SHA-1 digest.
  EXPECT_EQ(infoLen, 35u);
  uint32_t k = static_cast<uint32_t>(EVP_PKEY_get_size(key));
  // The block must be as long as the modulus for the raw operation. With a 2048-bit key k is 256,
  // and 256 - 3 - 35 = 218 bytes of FF fill the gap.
  Bytes block(k);
  EXPECT_EQ(Pkcs1PadType1(info, infoLen, 1, k, block.data()), 1);
  return RawRsaPrivate(key, block);
}

// Returns 1 when the signature fits the content, 0 when CMS_verify refuses it and -1 when the
// message does not even parse, so a test can tell a bad signature from a bad encoding.
int CmsVerify(const Bytes& message, X509* cert, const Bytes& content) {
  Ossl<BIO> in(BIO_new_mem_buf(message.data(), static_cast<int>(message.size())));
  CMS_ContentInfo* cms = d2i_CMS_bio(in.get(), nullptr);
  if (cms == nullptr) return -1;
  STACK_OF(X509)* certs = sk_X509_new_null();
  // The message carries no certificate, so OpenSSL finds the signer in this list by issuer and
  // serial. The push takes no reference.
  sk_X509_push(certs, cert);
  Ossl<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_NOVERIFY skips the chain check, which a self-signed test certificate would not pass, but
  // the signature is still checked. CMS_BINARY keeps line ends as they are; translating them would
  // change the digest.
  int ok = CMS_verify(cms, certs, nullptr, data.get(), nullptr, CMS_NOVERIFY | CMS_BINARY);
  // Frees the list but not the certificate in it, which belongs to the caller.
  sk_X509_free(certs);
  CMS_ContentInfo_free(cms);
  return ok;
}

}  // namespace

TEST(Pkcs7Fixed, RsaMessageMatchesExpectedFile) {
  Bytes msg = BuildRsa(kIssuer, kSerial, Hex("01 02 03 04 05 06 07 08"));
  ASSERT_EQ(msg.size(), 111u);
  // 30 6d: 109 bytes follow the 2-byte header, 111 in all. Then come the signedData OID, [0] with
  // 96 bytes, a SEQUENCE of 94 and version 1.
  EXPECT_EQ(ToHex(msg).substr(0, 40), "306d06092a864886f70d010702a060305e020101");
  EXPECT_NE(ToHex(msg).find("0203008102"), std::string::npos);
  EXPECT_EQ(ToHex(msg), ToHex(ReadData("rsa_fixed.p7")));
}

TEST(Pkcs7Fixed, Sm2MessageMatchesExpectedFile) {
  Bytes r(32, 0);
  // The top bit makes r a 33-byte INTEGER while s stays at 32.
  r[0] = 0x81;
  Bytes s(32, 0x11);
  Bytes msg = BuildSm2(kIssuer, kSerial, r, s);
  ASSERT_EQ(msg.size(), 185u);
  EXPECT_EQ(ToHex(msg).substr(0, 6), "3081b6");
  // The signature's sizes add up as (2 + 33) + (2 + 32) = 69 = 0x45 inside the SEQUENCE, and 71 =
  // 0x47 inside the OCTET STRING.
  EXPECT_NE(ToHex(msg).find("0447304502210081"), std::string::npos);
  EXPECT_EQ(ToHex(msg), ToHex(ReadData("sm2_fixed.p7")));
}

// The one SignerInfo is the last element of the message, so the separately built one must equal
// the message's final bytes. An error in either path shows as a difference.
TEST(Pkcs7Fixed, SignerInfoIsTheMessageTail) {
  Bytes sig = Hex("01 02 03 04 05 06 07 08");
  uint8_t info[2048];
  uint32_t len = sizeof info;
  ASSERT_EQ(Pkcs7BuildRsaSignerInfo(kIssuer.data(), 13, kSerial.data(), 2, sig.data(), 8, info, &len), 1);
  Bytes msg = BuildRsa(kIssuer, kSerial, sig);
  ASSERT_GT(msg.size(), len);
  // Two hex digits stand for a byte, so the tail starts at twice its byte offset.
  EXPECT_EQ(ToHex(info, len), ToHex(msg).substr(2 * (msg.size() - len)));

  Bytes r(32, 0x22), s(32, 0x33);
  // The call above replaced the capacity with the length it wrote.
  len = sizeof info;
  ASSERT_EQ(Pkcs7BuildSm2SignerInfo(kIssuer.data(), 13, kSerial.data(), 2, r.data(), s.data(), info, &len), 1);
  Bytes sm2 = BuildSm2(kIssuer, kSerial, r, s);
  EXPECT_EQ(ToHex(info, len), ToHex(sm2).substr(2 * (sm2.size() - len)));
}

TEST(Pkcs7Fixed, CapacityAndMissingInputs) {
  Bytes sig(8, 1);
  // 111 is the exact size of this message, as in the fixed test; one byte less must fail.
  EXPECT_EQ(BuildRsa(kIssuer, kSerial, sig, 111).size(), 111u);
  EXPECT_TRUE(BuildRsa(kIssuer, kSerial, sig, 110).empty());
  EXPECT_TRUE(BuildRsa(kIssuer, Bytes{}, sig).empty());  // an INTEGER needs a byte
  Bytes r(32, 1);
  size_t sm2Size = BuildSm2(kIssuer, kSerial, r, r).size();
  ASSERT_GT(sm2Size, 0u);
  EXPECT_EQ(BuildSm2(kIssuer, kSerial, r, r, static_cast<uint32_t>(sm2Size)).size(), sm2Size);
  EXPECT_TRUE(BuildSm2(kIssuer, kSerial, r, r, static_cast<uint32_t>(sm2Size - 1)).empty());

  uint8_t out[512];
  uint32_t len = sizeof out;
  EXPECT_EQ(Pkcs7BuildRsaSignedData(nullptr, 0, kSerial.data(), 2, sig.data(), 8, out, &len), 0);
  // Restored before the next call, because a failed call sets it to 0 and a zero capacity could
  // hide the null check under test.
  len = sizeof out;
  EXPECT_EQ(Pkcs7BuildRsaSignedData(kIssuer.data(), 13, nullptr, 2, sig.data(), 8, out, &len), 0);
  len = sizeof out;
  EXPECT_EQ(Pkcs7BuildRsaSignedData(kIssuer.data(), 13, kSerial.data(), 2, nullptr, 8, out, &len), 0);
  len = sizeof out;
  EXPECT_EQ(Pkcs7BuildRsaSignedData(kIssuer.data(), 13, kSerial.data(), 2, sig.data(), 8, nullptr, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Pkcs7BuildRsaSignedData(kIssuer.data(), 13, kSerial.data(), 2, sig.data(), 8, out, nullptr), 0);
  len = sizeof out;
  EXPECT_EQ(Pkcs7BuildSm2SignedData(kIssuer.data(), 13, kSerial.data(), 2, nullptr, r.data(), out, &len), 0);
  len = sizeof out;
  EXPECT_EQ(Pkcs7BuildSm2SignerInfo(kIssuer.data(), 13, kSerial.data(), 2, r.data(), nullptr, out, &len), 0);
}

TEST(Pkcs7Fixed, WorkingBufferLimits) {
  // The SignerInfo is built in 2,048 bytes: a signature that would not fit there fails.
  EXPECT_FALSE(BuildRsa(kIssuer, kSerial, Bytes(512, 7)).empty());
  // The output buffer of 4,096 bytes would hold this, so the working buffer is what refuses it.
  EXPECT_TRUE(BuildRsa(kIssuer, kSerial, Bytes(2100, 7)).empty());
  Bytes bigIssuer = Bytes(1900, 0x31);
  // Neither part exceeds 2,048 bytes alone, but 1,900 + 256 = 2,156 does.
  EXPECT_TRUE(BuildRsa(bigIssuer, kSerial, Bytes(256, 7)).empty());
}

TEST(Pkcs7Sm2, MinimalIntegersForLeadingZeros) {
  // DER wants the shortest INTEGER. r drops two bytes and takes 30; s drops one, leaving 31, and
  // gains a sign byte for 32. With headers that is 32 + 34 = 66 = 0x42, and 0x44 with the SEQUENCE
  // header.
  Bytes r(32, 0), s(32, 0);
  r[2] = 0x7F;  // two zero bytes, then a positive value
  s[1] = 0x80;  // one zero byte, then a value that needs its sign byte back
  Bytes msg = BuildSm2(kIssuer, kSerial, r, s);
  ASSERT_FALSE(msg.empty());
  // The encryptedDigest closes the message: OCTET STRING { SEQUENCE { r: 30 bytes, s: 32 } }.
  size_t at = ToHex(msg).rfind("04443042") / 2 + 2;
  // Halving turns the hex position into a byte offset, and 2 more skip the OCTET STRING header, so
  // at points to the SEQUENCE. If the pattern is missing, npos gives a huge offset and this check
  // stops the test.
  ASSERT_LT(at, msg.size());
  const unsigned char* p = msg.data() + at;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(msg.size() - at));
  ASSERT_NE(sig, nullptr) << "padded INTEGERs are refused by OpenSSL";
  uint8_t rr[32], ss[32];
  // Pads on the left back to 32 bytes, so the values can be compared with the inputs, zeros
  // included.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rr, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), ss, 32);
  EXPECT_EQ(ToHex(rr, 32), ToHex(r));
  EXPECT_EQ(ToHex(ss, 32), ToHex(s));
  ECDSA_SIG_free(sig);
  // The decoder moved p past what it read, so reaching the end shows that nothing follows the
  // signature.
  EXPECT_EQ(p, msg.data() + msg.size());
}

TEST(Pkcs7Rsa, VerifiesWithOpenSslCms) {
  const Bytes data = Ascii("detached content signed by the key\n");
  // The two key sizes give signatures of 128 and 256 bytes, which need different DER length forms:
  // 81 80 and 82 01 00.
  struct Case {
    int bits;
    Bytes serial;
  } cases[] = {
      {1024, Hex("81 02 03 04")},  // top bit set: DER keeps a zero byte
      {2048, Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14")},
      {2048, Hex("FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01")},
  };
  for (const Case& c : cases) {
    Ossl<EVP_PKEY> key(EVP_RSA_gen(static_cast<unsigned>(c.bits)));
    ASSERT_TRUE(key);
    Ossl<X509> cert = MakeCert(key.get(), c.serial, EVP_sha256());
    // The names are taken from the encoded certificate, so the message identifies the signer just
    // as the certificate does.
    IssuerSerial is = ReadIssuerSerial(cert.get());
    Bytes msg = BuildRsa(is.issuer, is.serial, RsaSignLikeTheKey(key.get(), data));
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(CmsVerify(msg, cert.get(), data), 1) << c.bits;
    Bytes other = data;
    other[0] ^= 1;
    // The message is unchanged and still parses, so the result is 0 and not -1.
    EXPECT_EQ(CmsVerify(msg, cert.get(), other), 0) << "a changed content must not verify";
    // The PKCS7 reading of the same message names the same signer.
    const unsigned char* p = msg.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(msg.size()));
    ASSERT_NE(p7, nullptr);
    EXPECT_TRUE(PKCS7_type_is_signed(p7));
    // Detached means the inner content is absent, so the verifier has to be given the data
    // separately.
    EXPECT_TRUE(PKCS7_get_detached(p7));
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(cert.get())), 0);
    EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(cert.get())), 0);
    PKCS7_free(p7);
  }
}

TEST(Pkcs7Rsa, VerifiesWithOpenSslCommandLine) {
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  namespace fs = std::filesystem;
  korvex::test::TempDir tmp;  // its own folder: runs of several builds at once must not meet
  const fs::path dir = tmp.path();
  Ossl<EVP_PKEY> key(EVP_RSA_gen(2048));
  // The number drops the leading zero and the encoding puts it back, since C0 has its top bit set.
  Ossl<X509> cert = MakeCert(key.get(), Hex("00 C0 FF EE"), EVP_sha256());
  const Bytes data = Ascii("content for the command line\n");
  IssuerSerial is = ReadIssuerSerial(cert.get());
  Bytes msg = BuildRsa(is.issuer, is.serial, RsaSignLikeTheKey(key.get(), data));
  auto write = [&](const char* name, const Bytes& b) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command reads it.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  write("msg.p7", msg);
  write("data.bin", data);
  write("cert.der", CertDer(cert.get()));
  std::string d = dir.string();
  // The certificate is first converted to PEM for -certfile. The steps are joined by &&, so a
  // failure in one ends the chain with a nonzero status. The log collects the error stream of the
  // verify step, where the command reports its verdict.
  std::string cmd = "cd '" + d +
                    "' && openssl x509 -inform DER -in cert.der -out cert.pem && "
                    "openssl cms -verify -binary -noverify -inform DER -in msg.p7 -content data.bin "
                    "-certfile cert.pem -out /dev/null 2> verify.log";
  int rc = std::system(cmd.c_str());
  std::ifstream log(dir / "verify.log");
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Verification successful"), std::string::npos) << text;
}

namespace {

Ossl<EVP_PKEY> Sm2Key() { return Ossl<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// An SM2 signature over the data with SM3 and the default user identifier, as r and s.
void Sm2Sign(EVP_PKEY* key, const Bytes& data, Bytes& r, Bytes& s) {
  // ASSERT macros return without a value, so this helper has to be void and hands r and s back
  // through references.
  Ossl<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  ASSERT_EQ(EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr), 1);
  // The identifier is hashed ahead of the message, so it must be set before any data goes in. 16
  // is its length without the final zero. pctx belongs to md and is not freed here.
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, kUserId, 16), 1);
  size_t len = 0;
  // Gives an upper bound. The DER signature can be shorter, so the decoding below uses the updated
  // len, not the buffer's size.
  EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size());
  Bytes der(len);
  ASSERT_EQ(EVP_DigestSign(md.get(), der.data(), &len, data.data(), data.size()), 1);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  ASSERT_NE(sig, nullptr);
  r.assign(32, 0);
  s.assign(32, 0);
  // A value with leading zero bytes is padded back to 32, the fixed width the SM2 builder reads.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), 32);
  ECDSA_SIG_free(sig);
}

int Sm2Verify(EVP_PKEY* key, const Bytes& data, const unsigned char* sig, size_t sigLen) {
  Ossl<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr) != 1) return -1;
  // Must match the identifier used for signing, or the digest differs and a good signature is
  // refused.
  EVP_PKEY_CTX_set1_id(pctx, kUserId, 16);
  return EVP_DigestVerify(md.get(), sig, sigLen, data.data(), data.size());
}

std::string ObjText(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument asks for dotted numbers, so the text does not depend on which names OpenSSL
  // knows.
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// Reads the SM2 message with OpenSSL's PKCS#7 types and checks what it says; returns the
// result of verifying its signature over `data`.
int CheckSm2Message(const Bytes& msg, X509* cert, EVP_PKEY* key, const Bytes& data) {
  const unsigned char* p = msg.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(msg.size()));
  EXPECT_NE(p7, nullptr);
  // EXPECT does not stop the function, so a null pointer needs its own return before it is used.
  if (p7 == nullptr) return -1;
  EXPECT_EQ(p, msg.data() + msg.size());
  EXPECT_EQ(ObjText(p7->type), "1.2.156.10197.6.1.4.2.2");
  // The GM/T content type is not one OpenSSL knows: it keeps the [0] content as it stands.
  EXPECT_NE(p7->d.other, nullptr);
  EXPECT_EQ(p7->d.other->type, V_ASN1_SEQUENCE);
  const ASN1_STRING* seq = p7->d.other->value.sequence;
  // A SEQUENCE kept in an ASN1_TYPE includes its own header, so it can be decoded directly as
  // SignedData.
  const unsigned char* q = ASN1_STRING_get0_data(seq);
  PKCS7_SIGNED* sd = d2i_PKCS7_SIGNED(nullptr, &q, ASN1_STRING_length(seq));
  EXPECT_NE(sd, nullptr);
  // Stays -1 if the inner structure does not parse, apart from the 0 of a signature that does not
  // match.
  int verified = -1;
  if (sd != nullptr) {
    EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);
    EXPECT_EQ(sk_X509_ALGOR_num(sd->md_algs), 1);
    EXPECT_EQ(ObjText(sk_X509_ALGOR_value(sd->md_algs, 0)->algorithm), "1.2.156.10197.1.401");
    EXPECT_EQ(ObjText(sd->contents->type), "1.2.156.10197.6.1.4.2.1");
    EXPECT_EQ(sd->cert, nullptr);
    EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(sd->signer_info), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
    if (si == nullptr) {
      // sd was decoded separately from p7, so both are freed on this path as well.
      PKCS7_SIGNED_free(sd);
      PKCS7_free(p7);
      return -1;
    }
    EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(cert)), 0);
    EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(ObjText(si->digest_alg->algorithm), "1.2.156.10197.1.401");
    EXPECT_EQ(ObjText(si->digest_enc_alg->algorithm), "1.2.156.10197.1.501");
    // Without signed attributes the signature covers the content itself, so data goes to the
    // verifier directly below.
    EXPECT_EQ(si->auth_attr, nullptr);
    EXPECT_EQ(si->unauth_attr, nullptr);
    // enc_digest holds the DER SEQUENCE of r and s, the form OpenSSL's verifier expects.
    verified = Sm2Verify(key, data, si->enc_digest->data, static_cast<size_t>(si->enc_digest->length));
    PKCS7_SIGNED_free(sd);
  }
  PKCS7_free(p7);
  return verified;
}

}  // namespace

TEST(Pkcs7Sm2, ParsesAndVerifiesWithOpenSsl) {
  Ossl<EVP_PKEY> key = Sm2Key();
  // Key generation gives null if OpenSSL has no SM2; the test then stops here.
  ASSERT_TRUE(key);
  Ossl<X509> cert = MakeCert(key.get(), Hex("00 9A BC DE F0 12 34 56 78"), EVP_sm3());
  IssuerSerial is = ReadIssuerSerial(cert.get());
  const Bytes data = Ascii("SM2 detached content");
  Bytes r, s;
  Sm2Sign(key.get(), data, r, s);
  Bytes msg = BuildSm2(is.issuer, is.serial, r, s);
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(CheckSm2Message(msg, cert.get(), key.get(), data), 1);
  Bytes other = data;
  other.push_back('!');
  // The structure is intact and its checks pass again; the signature alone no longer fits, hence
  // 0.
  EXPECT_EQ(CheckSm2Message(msg, cert.get(), key.get(), other), 0);
}

TEST(Pkcs7Sm2, SignaturesWithLeadingZeroBytesVerify) {
  // About one signature in 128 has r or s below 2^248; both must still verify.
  Ossl<EVP_PKEY> key = Sm2Key();
  Ossl<X509> cert = MakeCert(key.get(), Hex("05"), EVP_sm3());
  IssuerSerial is = ReadIssuerSerial(cert.get());
  const Bytes data = Ascii("message");
  int found = 0;
  // At about one hit in 128, 20,000 tries bring some 156, so two are practically certain, while
  // the limit keeps the loop from running on without end.
  for (int i = 0; i < 20000 && found < 2; ++i) {  // each signature draws a fresh nonce
    Bytes r, s;
    Sm2Sign(key.get(), data, r, s);
    // Goes on only with signatures where r or s starts with a zero byte.
    if (r[0] != 0 && s[0] != 0) continue;
    ++found;
    Bytes msg = BuildSm2(is.issuer, is.serial, r, s);
    EXPECT_EQ(CheckSm2Message(msg, cert.get(), key.get(), data), 1);
  }
  // Without this the test would pass even if no such signature had come up.
  EXPECT_EQ(found, 2);
}
