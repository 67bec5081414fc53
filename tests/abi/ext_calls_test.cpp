// The Ext calls with outside keys, on fresh virtual keys of both families: SM2 verification of
// OpenSSL's signatures (with Z), the raw RSA public operation against OpenSSL's, and the four
// private-key calls, which answer SAR_NOTSUPPORTYETERR once their arguments pass.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "sm2_oracle.h"

namespace korvex::test {
namespace {

// Runs the Ext calls against keys held in the caller's memory, with the device serving only as the
// connection. The fixture makes and connects a new virtual key for each test, and Stale supplies a
// handle that must be refused. The verification and RSA tests let OpenSSL produce the expected
// answer, copy its key into the blob layout and compare what the library returns. The private-key
// tests compare return codes, then search the trace folder for what was and was not written. Plain
// TEST runs once; the TEST_P tests run for family 1 and family 2.
class ExtCalls : public FamilyTest {
 protected:
  void SetUp() override {
    // The family number becomes a digit character, so 2 gives '2', and the same number selects the
    // family in CreateKey.
    serial_ = NextSerial(static_cast<char>('0' + GetParam()));
    VKeyLab::Get().CreateKey(GetParam(), serial_);
    ASSERT_EQ(SKF_ConnectDev(S(serial_), &dev_), SAR_OK);
  }
  void TearDown() override {
    // googletest calls TearDown even after a fatal failure in SetUp, so dev_ may still be null
    // here.
    if (dev_ != nullptr) SKF_DisConnectDev(dev_);
  }
  // A handle that was a device handle once: the handle of another key, disconnected (the
  // connections of one key share one handle).
  DEVHANDLE Stale() {
    std::string other = NextSerial(static_cast<char>('0' + GetParam()));
    VKeyLab::Get().CreateKey(GetParam(), other);
    DEVHANDLE h = nullptr;
    // The ASSERT macros work only in functions returning void, so this helper reports a failure
    // with EXPECT and still returns h.
    EXPECT_EQ(SKF_ConnectDev(S(other), &h), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
    return h;
  }
  std::string serial_;
  DEVHANDLE dev_ = nullptr;
};

// dlopen with a null name gives the running program, so dlsym searches it and the libraries loaded
// with it. dladdr then tells which file holds the address found; a function of the same name in
// another library would resolve but fail the file name check.
TEST(ExtNames, ResolveInTheLibrary) {
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  for (const char* name : {"SKF_GenExtRSAKey", "SKF_ExtRSAPubKeyOperation", "SKF_ExtRSAPriKeyOperation",
                           "SKF_ExtECCSign", "SKF_ExtECCVerify", "SKF_ExtECCDecrypt"}) {
    Dl_info info{};
    void* f = dlsym(self, name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_NE(dladdr(f, &info), 0) << name;
    EXPECT_NE(std::string(info.dli_fname).find("libKorvexSKF.so"), std::string::npos) << info.dli_fname;
  }
  dlclose(self);
}

// OpenSSL signs the message itself (SM3 over Z || M with the default identifier); the key
// verifies the digest a client computes the same way.
TEST_P(ExtCalls, EccVerifyJudgesOpenSslSignatures) {
  Bytes x, y;
  EVP_PKEY* key = Sm2Generate(x, y);
  const std::string id = "1234567812345678";
  const Bytes msg(100, 0x3A);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  ASSERT_EQ(EVP_DigestSignInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr), 1);
  // The identifier goes into Z, so it has to be set before any data is signed, and the same string
  // must reach Sm2Z below or the two digests differ.
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()), 1);
  size_t len = 0;
  // The first call only reports the largest possible length. The second sets len to the real one,
  // which can be smaller because DER integers vary in size, so the parser gets len.
  ASSERT_EQ(EVP_DigestSign(md, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes der(len);
  ASSERT_EQ(EVP_DigestSign(md, der.data(), &len, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(md);
  const unsigned char* p = der.data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  ASSERT_NE(parsed, nullptr);
  ECCSIGNATUREBLOB sig{};
  // The blob's fields are right-aligned: a 256-bit number fills bytes 32 to 63 and the bytes
  // before it stay zero. BN_bn2binpad adds leading zeros, so a short r or s still ends at byte 63.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), sig.r + 32, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), sig.s + 32, 32);
  ECDSA_SIG_free(parsed);

  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  std::memcpy(pub.XCoordinate + 32, x.data(), 32);
  std::memcpy(pub.YCoordinate + 32, y.data(), 32);
  // Repeats by hand what EVP_DigestSign did inside: the digest is SM3 over Z followed by the
  // message, because the export takes a finished digest and not the message.
  Bytes zm = Sm2Z(x, y, id);
  zm.insert(zm.end(), msg.begin(), msg.end());
  Bytes e(32);
  unsigned n = 0;
  ASSERT_EQ(EVP_Digest(zm.data(), zm.size(), e.data(), &n, EVP_sm3(), nullptr), 1);

  EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_OK);
  Bytes other = e;
  // One flipped bit in the digest, and below one in the last byte of r, must each turn the same
  // call from success to failure.
  other[0] ^= 0x01;
  EXPECT_NE(SKF_ExtECCVerify(dev_, &pub, other.data(), 32, &sig), SAR_OK);
  ECCSIGNATUREBLOB altered = sig;
  altered.r[63] ^= 0x80;
  EXPECT_NE(SKF_ExtECCVerify(dev_, &pub, e.data(), 32, &altered), SAR_OK);
  // The arguments are checked as ECCVerify checks them.
  EXPECT_EQ(SKF_ExtECCVerify(dev_, nullptr, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, e.data(), 32, nullptr), SAR_INVALIDPARAMERR);
  // A digest of 33 bytes is answered with a length error, not as a signature that fails to verify.
  EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, Bytes(33).data(), 33, &sig), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ExtECCVerify(Stale(), &pub, e.data(), 32, &sig), SAR_INVALIDHANDLEERR);
  EVP_PKEY_free(key);
}

// Holds one RSA key pair in two forms, OpenSSL's object and the library's public-key blob, so both
// sides compute with the same numbers. It owns the OpenSSL key and frees it in the destructor, so
// pass it by reference.
struct RsaKey {
  EVP_PKEY* key = nullptr;
  RSAPUBLICKEYBLOB blob{};
  explicit RsaKey(int bits) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    BIGNUM *n = nullptr, *e = nullptr;
    // Given a null pointer, OpenSSL allocates the number itself, which is why n and e are freed
    // below.
    EVP_PKEY_get_bn_param(key, "n", &n);
    EVP_PKEY_get_bn_param(key, "e", &e);
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(bits);
    // The modulus is right-aligned in 256 bytes: 1024 bits go to offset 256 - 128 = 128, and 2048
    // bits start at offset 0.
    BN_bn2binpad(n, blob.Modulus + 256 - bits / 8, bits / 8);
    BN_bn2binpad(e, blob.PublicExponent, 4);
    BN_free(n);
    BN_free(e);
  }
  ~RsaKey() { EVP_PKEY_free(key); }
  const uint8_t* Modulus() const { return blob.Modulus + 256 - blob.BitLen / 8; }
  // OpenSSL's raw public operation (no padding).
  Bytes Public(const Bytes& in) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = in.size();
    Bytes out(len);
    const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // A failed operation gives an empty result, which the caller's size check catches before any
    // bytes are compared.
    out.resize(ok ? len : 0);
    return out;
  }
};

TEST_P(ExtCalls, RsaPublicOperationEqualsOpenSsl) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    RsaKey rsa(bits);
    const ULONG k = static_cast<ULONG>(bits / 8);
    for (uint8_t fill : {0x00, 0x01, 0x5A}) {
      Bytes in(k, fill);
      // A first byte one lower than the modulus's makes the whole number smaller, whatever
      // follows. The modulus has its top bit set, so its first byte is at least 0x80 and the
      // subtraction cannot wrap.
      in[0] = static_cast<uint8_t>(rsa.Modulus()[0] - 1);  // below the modulus
      in[k - 1] = 0x77;
      const Bytes want = rsa.Public(in);
      ASSERT_EQ(want.size(), k);
      ULONG outLen = 0;
      // A null output buffer asks for the length only.
      ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, in.data(), k, nullptr, &outLen), SAR_OK);
      EXPECT_EQ(outLen, k);
      // The 0xEE filling shows any stray write. For 1024 bits the buffer has 132 bytes and the
      // call is first offered 127: it must report 128 and leave all 132 untouched.
      Bytes out(k + 4, 0xEE);
      outLen = k - 1;
      EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, in.data(), k, out.data(), &outLen), SAR_BUFFER_TOO_SMALL);
      EXPECT_EQ(outLen, k);
      EXPECT_EQ(out, Bytes(k + 4, 0xEE));
      // Offering more room than needed must still bring outLen back to k.
      outLen = static_cast<ULONG>(out.size());
      ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, in.data(), k, out.data(), &outLen), SAR_OK);
      ASSERT_EQ(outLen, k);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + k), want);
    }
    // The modulus itself, anything above it, and another length are refused.
    Bytes at(rsa.Modulus(), rsa.Modulus() + k), above(k, 0xFF), out(k);
    ULONG outLen = k;
    // RSA input must lie between 0 and the modulus minus one, so the modulus itself is the
    // smallest value refused. The next call shows that a length query checks the value too.
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, at.data(), k, out.data(), &outLen), SAR_INDATAERR);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, above.data(), k, nullptr, &outLen), SAR_INDATAERR);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, above.data(), k - 1, out.data(), &outLen), SAR_INDATALENERR);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, above.data(), k + 1, out.data(), &outLen), SAR_INDATALENERR);
  }
}

TEST_P(ExtCalls, RsaPublicOperationRefusesBadKeysAndArguments) {
  RsaKey rsa(1024);
  Bytes in(128, 0x01), out(256);
  ULONG outLen = 256;
  // Each case spoils one property of a good key. inputLen follows the spoiled BitLen (512 / 8 =
  // 64, 1032 / 8 = 129), so that the key and not the input length is what gets refused. With
  // BitLen 1032 the modulus would start one byte early, on a zero byte.
  struct Case {
    const char* what;
    void (*spoil)(RSAPUBLICKEYBLOB&);
    ULONG inputLen;
  } cases[] = {
      {"even modulus", [](RSAPUBLICKEYBLOB& b) { b.Modulus[255] &= 0xFE; }, 128},
      {"zero exponent", [](RSAPUBLICKEYBLOB& b) { std::memset(b.PublicExponent, 0, 4); }, 128},
      {"BitLen not whole bytes", [](RSAPUBLICKEYBLOB& b) { b.BitLen = 1028; }, 128},
      {"BitLen below 1024", [](RSAPUBLICKEYBLOB& b) { b.BitLen = 512; }, 64},
      {"BitLen past the record", [](RSAPUBLICKEYBLOB& b) { b.BitLen = 4096; }, 512},
      {"BitLen above the modulus", [](RSAPUBLICKEYBLOB& b) { b.BitLen = 1032; }, 129},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one case's damage out of the next.
    RSAPUBLICKEYBLOB blob = rsa.blob;
    c.spoil(blob);
    Bytes input(c.inputLen, 0x01);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &blob, input.data(), c.inputLen, out.data(), &outLen),
              SAR_INVALIDPARAMERR)
        << c.what;
  }
  // The address of a local variable is a non-null pointer that never was a handle.
  int notAHandle = 0;
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(nullptr, &rsa.blob, in.data(), 128, out.data(), &outLen), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(&notAHandle, &rsa.blob, in.data(), 128, out.data(), &outLen),
            SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(Stale(), &rsa.blob, in.data(), 128, out.data(), &outLen), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, nullptr, in.data(), 128, out.data(), &outLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, nullptr, 128, out.data(), &outLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &rsa.blob, in.data(), 128, out.data(), nullptr), SAR_INVALIDPARAMERR);
}

// The private-key calls: good arguments meet SAR_NOTSUPPORTYETERR, a foreign handle
// SAR_INVALIDHANDLEERR (checked first), a null pointer SAR_INVALIDPARAMERR.
TEST_P(ExtCalls, PrivateKeyCallsAreRefused) {
  RSAPRIVATEKEYBLOB rsaKey{};
  rsaKey.AlgID = SGD_RSA;
  rsaKey.BitLen = 1024;
  ECCPRIVATEKEYBLOB eccKey{};
  eccKey.BitLen = 256;
  BYTE in[256] = {1}, out[256];
  // Shared by the calls below and compared with 256 at the end, so a length written back by a
  // refused call would show.
  ULONG outLen = sizeof out;
  ECCSIGNATUREBLOB sig{};
  std::vector<uint8_t> cipherBuf = CipherBlob(Bytes(96 + 16, 0x11));
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherBuf.data());
  int notAHandle = 0;
  const DEVHANDLE stale = Stale();
  // Each flag nulls one argument. The last case combines a stale handle with a null key and
  // expects the handle's error, which fixes the order of the checks.
  struct Case {
    const char* what;
    DEVHANDLE h;
    bool nullKey, nullData, nullOut;
    ULONG expected;
  };
  const DEVHANDLE d = dev_;
  const Case cases[] = {
      {"good arguments", d, false, false, false, SAR_NOTSUPPORTYETERR},
      {"null key", d, true, false, false, SAR_INVALIDPARAMERR},
      {"null data", d, false, true, false, SAR_INVALIDPARAMERR},
      {"null result", d, false, false, true, SAR_INVALIDPARAMERR},
      {"null handle", nullptr, false, false, false, SAR_INVALIDHANDLEERR},
      {"not a handle", &notAHandle, false, false, false, SAR_INVALIDHANDLEERR},
      {"disconnected handle", stale, false, false, false, SAR_INVALIDHANDLEERR},
      {"disconnected handle, null key", stale, true, false, false, SAR_INVALIDHANDLEERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RSAPRIVATEKEYBLOB* rk = c.nullKey ? nullptr : &rsaKey;
    ECCPRIVATEKEYBLOB* ek = c.nullKey ? nullptr : &eccKey;
    BYTE* data = c.nullData ? nullptr : in;
    // GenExtRSAKey has no input: its only pointer is the key it would return.
    EXPECT_EQ(SKF_GenExtRSAKey(c.h, 1024, c.nullKey || c.nullOut ? nullptr : &rsaKey),
              c.nullData ? SAR_NOTSUPPORTYETERR : c.expected);
    // nullOut drops the length pointer here and in the decryption, and the signature in
    // ExtECCSign; the output buffer itself stays valid in this loop.
    EXPECT_EQ(SKF_ExtRSAPriKeyOperation(c.h, rk, data, 128, out, c.nullOut ? nullptr : &outLen), c.expected);
    EXPECT_EQ(SKF_ExtECCSign(c.h, ek, data, 32, c.nullOut ? nullptr : &sig), c.expected);
    EXPECT_EQ(SKF_ExtECCDecrypt(c.h, ek, c.nullData ? nullptr : cipher, out, c.nullOut ? nullptr : &outLen),
              c.expected);
  }
  // A null output buffer is a length query, not a null pointer: still not supported.
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &rsaKey, in, 128, nullptr, &outLen), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_ExtECCDecrypt(dev_, &eccKey, cipher, nullptr, &outLen), SAR_NOTSUPPORTYETERR);
  // Nothing was written back.
  EXPECT_EQ(outLen, sizeof out);
}

// The calls are traced like their neighbours, and the private keys handed to them never reach
// the trace: the library does not even read them.
TEST_P(ExtCalls, PrivateKeysStayOutOfTheTrace) {
  const std::string secret = "Private-Key-Not-For-The-Trace-25";  // 32 bytes
  RSAPRIVATEKEYBLOB rsaKey{};
  rsaKey.BitLen = 1024;
  // Fills the private exponent with whole copies of the marker, so a trace of any longer stretch
  // of it would contain the text.
  for (size_t at = 0; at + secret.size() <= sizeof rsaKey.Modulus; at += secret.size())
    std::memcpy(rsaKey.PrivateExponent + at, secret.data(), secret.size());
  std::memcpy(rsaKey.Prime1, secret.data(), secret.size());
  ECCPRIVATEKEYBLOB eccKey{};
  eccKey.BitLen = 256;
  // Bytes 32 to 63 are where a right-aligned 256-bit private key lies.
  std::memcpy(eccKey.PrivateKey + 32, secret.data(), secret.size());
  BYTE in[128] = {}, out[256];
  ULONG outLen = sizeof out;
  ECCSIGNATUREBLOB sig{};
  std::vector<uint8_t> cipherBuf = CipherBlob(Bytes(96 + 16, 0x11));
  // The key is this call's output, yet it is passed in already filled, so tracing the caller's
  // buffer would show as well.
  EXPECT_EQ(SKF_GenExtRSAKey(dev_, 1024, &rsaKey), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &rsaKey, in, 128, out, &outLen), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_ExtECCSign(dev_, &eccKey, in, 32, &sig), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_ExtECCDecrypt(dev_, &eccKey, reinterpret_cast<ECCCIPHERBLOB*>(cipherBuf.data()), out, &outLen),
            SAR_NOTSUPPORTYETERR);
  // Without the folder and the four call names in it, finding no secret would prove nothing, so
  // both are checked first.
  ASSERT_TRUE(std::filesystem::exists(TraceDir())) << TraceDir();
  for (const char* name : {"SKF_GenExtRSAKey", "SKF_ExtRSAPriKeyOperation", "SKF_ExtECCSign", "SKF_ExtECCDecrypt"})
    EXPECT_FALSE(TraceFilesHolding(name).empty()) << name << " is not traced";
  const std::vector<std::string> hits = TraceFilesHolding(secret);
  // The message is built only when the expectation fails, so front() is reached only with at least
  // one hit.
  EXPECT_TRUE(hits.empty()) << "private key bytes in " << hits.front();
}

INSTANTIATE_TEST_SUITE_P(Families, ExtCalls, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
