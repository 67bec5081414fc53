// Key pairs through the exports, against fresh virtual keys of both families: generation,
// public-key export and its buffer rules, SM2 and RSA signatures checked by OpenSSL,
// decryption of OpenSSL-made SM2 ciphertext, and the import of OpenSSL-made RSA and SM2 keys.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "abi/envelope.h"
#include "sm2_oracle.h"
#include "ossl_oracle.h"

namespace korvex::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The input goes in whole blocks: the callers below add the padding themselves or pass a multiple
// of 16 bytes.
Bytes Sm4Ecb(const Bytes& key, const Bytes& in) { return Sm4EcbEncrypt(key.data(), in); }

// The blob keeps the modulus right-aligned in a 256-byte field. With k = 128 for a 1024-bit key it
// starts at Modulus + 128; with k = 256 it fills the field. Reading from the front for a short key
// would take the unused leading bytes instead.
PKey RsaPublic(const RSAPUBLICKEYBLOB& blob) {
  const size_t k = blob.BitLen / 8;
  return PKey(RsaPublicKey(blob.Modulus + 256 - k, k, blob.PublicExponent, 4), EVP_PKEY_free);
}

// What an RSA signature holds under PKCS#1 v1.5, as OpenSSL recovers it.
Bytes RsaRecover(EVP_PKEY* key, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Room for twice the largest modulus used here (256 bytes). n goes in as the capacity and comes
  // back as the recovered length.
  Bytes out(512);
  size_t n = out.size();
  const bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, out.data(), &n, signature.data(), signature.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // A failed recovery returns empty bytes, which cannot equal the non-empty messages the tests
  // compare with.
  out.resize(ok ? n : 0);
  return out;
}

// PKCS#1 v1.5 encryption pads with random bytes, so two calls on the same input give different
// blocks; tests can check the size or what the key makes of it, not the bytes. Empty on failure.
Bytes RsaEncrypt(EVP_PKEY* key, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// Every test starts with a fresh key of the family given by the parameter, logged in, holding one
// container without key pairs.
class KeyPairTest : public FamilyTest {
 protected:
  // Logging in comes before the container, because creating one without a verified PIN is refused.
  void SetUp() override {
    key.Open(GetParam());
    key.LogIn();
    std::string name = "KP";
    ASSERT_EQ(SKF_CreateContainer(key.app, S(name), &con), SAR_OK);
  }
  // The check is an EXPECT because gtest's ASSERT macros need a void function; after a failure the
  // test goes on with whatever the blob holds.
  ECCPUBLICKEYBLOB GenSm2() {
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_OK);
    return blob;
  }
  AppKey key;
  HCONTAINER con = nullptr;
};

TEST_P(KeyPairTest, Sm2GenerationExportAndSignature) {
  ECCPUBLICKEYBLOB none{};
  // SGD_SM2_3 is the encryption identifier; this call makes signature pairs and takes SGD_SM2_1.
  EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_3, &none), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
  const ECCPUBLICKEYBLOB blob = GenSm2();
  EXPECT_EQ(blob.BitLen, 256u);
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(con, &type), SAR_OK);
  // The container's type tells the kind of its pair: 0 while empty, 1 for RSA, 2 for SM2.
  EXPECT_EQ(type, 2u);

  // Export: the length query, a too-small buffer, and the same key as generated (any
  // non-zero flag is the signature key).
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, nullptr, &len), SAR_OK);
  // 132 bytes is the whole blob: 4 for BitLen and 64 for each coordinate.
  EXPECT_EQ(len, 132u);
  ECCPUBLICKEYBLOB out{};
  len = 100;
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&out), &len), SAR_BUFFER_TOO_SMALL);
  // The refused call still writes the needed size over the 100 passed in, so a caller can allocate
  // and try again.
  EXPECT_EQ(len, 132u);
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&out), nullptr), SAR_INVALIDPARAMERR);
  len = sizeof out;
  ASSERT_EQ(SKF_ExportPublicKey(con, 2, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
  EXPECT_EQ(0, std::memcmp(&out, &blob, sizeof blob));
  // No encryption key pair yet.
  len = sizeof out;
  EXPECT_NE(SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);

  // A 256-bit coordinate sits in the last 32 bytes of its 64-byte field, hence the offsets 32 to
  // 64.
  const Bytes x(blob.XCoordinate + 32, blob.XCoordinate + 64), y(blob.YCoordinate + 32, blob.YCoordinate + 64);
  PKey pub(Sm2PublicKey(x, y), EVP_PKEY_free);
  ASSERT_TRUE(pub);
  Bytes e(32);
  RAND_bytes(e.data(), 32);
  ECCSIGNATUREBLOB sig{};
  // The call signs a finished 32-byte digest and does not hash, so a 20-byte one is refused, not
  // padded.
  EXPECT_EQ(SKF_ECCSignData(con, e.data(), 20, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignData(con, e.data(), 32, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_ECCSignData(con, e.data(), 32, &sig), SAR_OK);
  // r and s are right-aligned like the coordinates; their last 32 bytes, joined, make the 64-byte
  // r||s the OpenSSL check takes.
  Bytes rs(sig.r + 32, sig.r + 64);
  rs.insert(rs.end(), sig.s + 32, sig.s + 64);
  EXPECT_TRUE(Sm2VerifyDigest(pub.get(), e, rs));
  // The library's own verification agrees.
  EXPECT_EQ(SKF_ECCVerify(key.dev, const_cast<ECCPUBLICKEYBLOB*>(&blob), e.data(), 32, &sig), SAR_OK);
  // Signing needs the user to be logged in.
  ASSERT_EQ(SKF_ClearSecureState(key.app), SAR_OK);
  EXPECT_NE(SKF_ECCSignData(con, e.data(), 32, &sig), SAR_OK);
}

// A digest passed with a wrong length: the bytes after the caller's 32 never reach the trace,
// and a huge length is refused with a code before anything reads it.
TEST_P(KeyPairTest, WrongDigestLengthsNeverCopyTheCallersNeighboursIntoTheTrace) {
  // With a signing pair in place, the refusals below can only come from the length, and the last
  // call can sign.
  GenSm2();
  // Both members are byte arrays, so the marker follows the digest with no gap: reading 48 bytes
  // from digest would take in exactly the 16 marker bytes.
  struct {
    BYTE digest[32];
    BYTE marker[16];
  } buffer;
  std::memset(buffer.digest, 0x3C, sizeof buffer.digest);
  // Random on each run, so a trace file left by an earlier run cannot hold it.
  RAND_bytes(buffer.marker, sizeof buffer.marker);
  const std::string marker(reinterpret_cast<const char*>(buffer.marker), sizeof buffer.marker);
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ECCSignData(con, buffer.digest, 48, &sig), SAR_INVALIDPARAMERR);
  // 0x7FFFFFFF is the 2147483647 looked for in the trace below. 0xFFFFFFFF is the largest 32-bit
  // length, where adding anything would wrap round to a small number.
  EXPECT_EQ(SKF_ECCSignData(con, buffer.digest, 0x7FFFFFFF, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignData(con, buffer.digest, 0xFFFFFFFF, &sig), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(TraceFilesHolding(marker).empty());
  // These lines prove the refused calls were traced; without them, the marker's absence could just
  // mean that nothing was written.
  EXPECT_FALSE(TraceFilesHolding("SignData : 48 bytes, not shown").empty());
  EXPECT_FALSE(TraceFilesHolding("SignData : 2147483647 bytes, not shown").empty());
  // The right length still signs and is dumped whole.
  ASSERT_EQ(SKF_ECCSignData(con, buffer.digest, 32, &sig), SAR_OK);
  // Finding the digest shows that dumped bytes can be found by this search, which gives the
  // marker's absence its meaning.
  EXPECT_FALSE(TraceFilesHolding(std::string(reinterpret_cast<const char*>(buffer.digest), 32)).empty());
  EXPECT_TRUE(TraceFilesHolding(marker).empty());
}

TEST_P(KeyPairTest, RsaGenerationAndSignature) {
  RSAPUBLICKEYBLOB blob{};
  EXPECT_EQ(SKF_GenRSAKeyPair(con, 1536, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRSAKeyPair(con, 1024, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 1024, &blob), SAR_OK);
  EXPECT_EQ(blob.AlgID, static_cast<ULONG>(SGD_RSA));
  EXPECT_EQ(blob.BitLen, 1024u);
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(con, &type), SAR_OK);
  EXPECT_EQ(type, 1u);

  ULONG len = 0;
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, nullptr, &len), SAR_OK);
  // 268 = 4 for AlgID + 4 for BitLen + 256 for the modulus field + 4 for the exponent, whatever
  // the key size.
  EXPECT_EQ(len, 268u);
  RSAPUBLICKEYBLOB out{};
  len = 267;
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&out), &len), SAR_BUFFER_TOO_SMALL);
  // The next export relies on this: it passes len as the refused call left it.
  EXPECT_EQ(len, 268u);
  ASSERT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
  EXPECT_EQ(0, std::memcmp(&out, &blob, sizeof blob));
  PKey pub = RsaPublic(blob);
  ASSERT_TRUE(pub);

  // Length query, data too long for the block, too small an output, null length.
  Bytes data(117, 0x5A);
  // 117 bytes is the most a 1024-bit block can sign: 128 less the 11 bytes PKCS#1 v1.5 padding
  // needs at least.
  ULONG sigLen = 0;
  EXPECT_EQ(SKF_RSASignData(con, data.data(), 117, nullptr, &sigLen), SAR_OK);
  EXPECT_EQ(sigLen, 128u);
  Bytes sig(200, 0xEE);
  sigLen = 200;
  // One byte over the limit, with ample output room, so the data alone is at fault.
  EXPECT_EQ(SKF_RSASignData(con, data.data(), 118, sig.data(), &sigLen), SAR_INDATAERR);
  sigLen = 127;
  EXPECT_EQ(SKF_RSASignData(con, data.data(), 117, sig.data(), &sigLen), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(sigLen, 128u);
  // Neither refused call may have touched the output: all 200 filler bytes are intact.
  EXPECT_EQ(sig, Bytes(200, 0xEE));
  EXPECT_EQ(SKF_RSASignData(con, data.data(), 117, sig.data(), nullptr), SAR_INVALIDPARAMERR);

  // The shortest message, one in between and the longest that fits.
  for (size_t n : {size_t{1}, size_t{35}, size_t{117}}) {
    Bytes msg(n);
    RAND_bytes(msg.data(), static_cast<int>(n));
    sigLen = 200;
    ASSERT_EQ(SKF_RSASignData(con, msg.data(), static_cast<ULONG>(n), sig.data(), &sigLen), SAR_OK);
    ASSERT_EQ(sigLen, 128u);
    // Recovery strips the padding and gives back the message itself, so the call pads its input
    // but neither hashes it nor wraps it in a DigestInfo.
    EXPECT_EQ(RsaRecover(pub.get(), Bytes(sig.begin(), sig.begin() + 128)), msg) << n;
    EXPECT_EQ(sig[128], 0xEE);  // nothing past the signature
  }
  // The library's own verification agrees.
  Bytes msg(35, 0x42);
  sigLen = 200;
  ASSERT_EQ(SKF_RSASignData(con, msg.data(), 35, sig.data(), &sigLen), SAR_OK);
  EXPECT_EQ(SKF_RSAVerify(key.dev, &blob, msg.data(), 35, sig.data(), 128), SAR_OK);
}

TEST_P(KeyPairTest, Rsa2048Signature) {
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 2048, &blob), SAR_OK);
  EXPECT_EQ(blob.BitLen, 2048u);
  PKey pub = RsaPublic(blob);
  // 245 = 256 - 11, the longest message for a 2048-bit key.
  Bytes msg(245, 0x17), sig(256);
  ULONG sigLen = 256;
  ASSERT_EQ(SKF_RSASignData(con, msg.data(), 245, sig.data(), &sigLen), SAR_OK);
  EXPECT_EQ(sigLen, 256u);
  EXPECT_EQ(RsaRecover(pub.get(), sig), msg);
}

// The raw private operation of the signing pair: OpenSSL's public operation on the result gives
// the block back; wrong lengths, blocks not below the modulus, short buffers, SM2 and empty
// containers and a logged-out user are refused.
TEST_P(KeyPairTest, RsaPrivateRawIsTheInverseOfThePublicOperation) {
  // Sized for the larger key: 256 bytes of input, and an output with room to spare so that an
  // overrun shows in the 0xEE filler.
  Bytes block(256), out(300, 0xEE);
  ULONG outLen = 300;
  EXPECT_EQ(SKF_KX_RSAPrivateRaw(con, block.data(), 128, out.data(), &outLen), SAR_KEYNOTFOUNTERR);  // no pair
  // The smaller size must come first: the check of out[k] needs untouched filler at out[128],
  // which a 256-byte result would already have overwritten. The second pass generates its pair
  // over the first in the same container.
  for (unsigned bits : {1024u, 2048u}) {
    RSAPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenRSAKeyPair(con, bits, &blob), SAR_OK);
    PKey pub = RsaPublic(blob);
    const ULONG k = bits / 8;
    // Points into this pass's blob, at the first significant byte of the right-aligned modulus.
    const BYTE* modulus = blob.Modulus + 256 - k;
    outLen = 0;
    // With a null output only the length is asked for, so a null, empty input is accepted too.
    EXPECT_EQ(SKF_KX_RSAPrivateRaw(con, nullptr, 0, nullptr, &outLen), SAR_OK);
    EXPECT_EQ(outLen, k);
    for (int round = 0; round < 3; ++round) {
      // Random blocks below the modulus: its first byte is never 0, a block starting 0 is below it.
      RAND_bytes(block.data(), static_cast<int>(k));
      // A full-length modulus has its top bit set, so its first byte is at least 0x80 and
      // subtracting 1 cannot wrap: 0xC5 gives 0xC4, below the modulus whatever follows. Round 0
      // also checks that a leading zero byte survives the round trip.
      block[0] = round == 0 ? 0 : static_cast<BYTE>(modulus[0] - 1);
      outLen = 300;
      ASSERT_EQ(SKF_KX_RSAPrivateRaw(con, block.data(), k, out.data(), &outLen), SAR_OK) << bits;
      ASSERT_EQ(outLen, k);
      EXPECT_EQ(out[k], 0xEE);
      // The public operation without padding undoes the private one, so all k bytes must come
      // back, leading zeros included.
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
      Bytes back(k);
      size_t n = k;
      ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, back.data(), &n, out.data(), k) == 1);
      EVP_PKEY_CTX_free(ctx);
      EXPECT_EQ(back, Bytes(block.begin(), block.begin() + k)) << bits;
    }
    // Wrong lengths and too large values have different codes. The k + 1 case is all zeros, so its
    // value is below the modulus and only its length is wrong; the modulus itself is the smallest
    // value refused. The length is a separate field so that the empty case can pass a valid
    // pointer with length 0.
    const struct {
      const char* what;
      Bytes input;
      ULONG length;
      ULONG rv;
    } refused[] = {
        {"one byte short", Bytes(k - 1, 1), k - 1, SAR_INDATALENERR},
        {"one byte long", Bytes(k + 1, 0), k + 1, SAR_INDATALENERR},
        {"empty", Bytes(1, 0), 0, SAR_INDATALENERR},
        {"the modulus itself", Bytes(modulus, modulus + k), k, SAR_INDATAERR},
        {"all ones", Bytes(k, 0xFF), k, SAR_INDATAERR},
    };
    for (const auto& c : refused) {
      outLen = 300;
      Bytes in = c.input;
      EXPECT_EQ(SKF_KX_RSAPrivateRaw(con, in.data(), c.length, out.data(), &outLen), c.rv) << c.what << " " << bits;
    }
    // Makes the block valid again, leaving the short buffer as the only reason to refuse.
    block[0] = 0;
    outLen = k - 1;
    EXPECT_EQ(SKF_KX_RSAPrivateRaw(con, block.data(), k, out.data(), &outLen), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, k);
    EXPECT_EQ(SKF_KX_RSAPrivateRaw(con, block.data(), k, out.data(), nullptr), SAR_INVALIDPARAMERR);
    // A null input passes only as part of a length query; with a real output buffer it is an
    // error.
    EXPECT_EQ(SKF_KX_RSAPrivateRaw(con, nullptr, k, out.data(), &outLen), SAR_INVALIDPARAMERR);
  }
  EXPECT_EQ(SKF_KX_RSAPrivateRaw(nullptr, block.data(), 256, out.data(), &outLen), SAR_INVALIDHANDLEERR);
  // As for SKF_RSASignData, the user must be logged in.
  ASSERT_EQ(SKF_ClearSecureState(key.app), SAR_OK);
  // The container still holds the 2048-bit pair of the last pass, so 256 bytes is a valid length
  // and only the missing login stands in the way.
  block[0] = 0;
  outLen = 300;
  const ULONG loggedOut = SKF_KX_RSAPrivateRaw(con, block.data(), 256, out.data(), &outLen);
  outLen = 300;
  Bytes digestInfo(35, 0x30);
  // The two calls are compared with each other, so they must refuse with the same code, whichever
  // it is.
  EXPECT_EQ(loggedOut, SKF_RSASignData(con, digestInfo.data(), 35, out.data(), &outLen));
  EXPECT_NE(loggedOut, SAR_OK);
  // An SM2 container (in place of this one: an application holds one) answers as SKF_RSASignData
  // does on it.
  key.LogIn();
  // The login just above is needed again: the secure state was cleared, and deleting and creating
  // containers both need a PIN.
  std::string name = "KP";
  ASSERT_EQ(SKF_CloseContainer(con), SAR_OK);
  ASSERT_EQ(SKF_DeleteContainer(key.app, S(name)), SAR_OK);
  con = nullptr;
  HCONTAINER sm2 = nullptr;
  ASSERT_EQ(SKF_CreateContainer(key.app, S(name), &sm2), SAR_OK);
  ECCPUBLICKEYBLOB ecc{};
  ASSERT_EQ(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &ecc), SAR_OK);
  outLen = 300;
  // The same code as for a container with no pair at all: an SM2 pair does not count as a key
  // here.
  EXPECT_EQ(SKF_KX_RSAPrivateRaw(sm2, block.data(), 256, out.data(), &outLen), SAR_KEYNOTFOUNTERR);
  outLen = 300;
  EXPECT_EQ(SKF_RSASignData(sm2, digestInfo.data(), 35, out.data(), &outLen), SAR_KEYNOTFOUNTERR);
  SKF_CloseContainer(sm2);
}

TEST_P(KeyPairTest, ImportRsaKeyPairWrappedUnderTheSignatureKey) {
  // The signature pair has to exist first: the session key is encrypted to its public half, and
  // only the key holds the private half that unwraps it.
  RSAPUBLICKEYBLOB signBlob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 1024, &signBlob), SAR_OK);
  PKey signPub = RsaPublic(signBlob);
  // The imported key's size is independent of the signing key's: a 2048-bit pair goes in under a
  // 1024-bit one, and the second import replaces the first.
  for (unsigned bits : {1024u, 2048u}) {
    PKey rsa(EVP_RSA_gen(bits), EVP_PKEY_free);
    ASSERT_TRUE(rsa);
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(rsa.get(), &der);
    ASSERT_GT(derLen, 0);
    Bytes plain(der, der + derLen);
    // i2d_PrivateKey allocated this buffer because der was null; it holds a private key, so it is
    // wiped as it is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(derLen));
    // Always 1 to 16 bytes, each holding the count: 610 bytes get 14 of value 14 to make 624, and
    // a length already a multiple of 16 gets a whole block more.
    const size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
    Bytes sessionKey(16);
    RAND_bytes(sessionKey.data(), 16);
    Bytes encrypted = Sm4Ecb(sessionKey, plain);
    Bytes wrapped = RsaEncrypt(signPub.get(), sessionKey);
    // The wrapped key is as long as the 1024-bit signing modulus, whatever bits is; an empty
    // result from a failed RsaEncrypt stops here too.
    ASSERT_EQ(wrapped.size(), 128u);

    EXPECT_EQ(SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, wrapped.data(), 64, encrypted.data(),
                                   static_cast<ULONG>(encrypted.size())),
              SAR_INDATALENERR);
    // CBC is refused as an invalid parameter here, while SKF_ImportECCKeyPair answers it with
    // SAR_KEYINFOTYPEERR.
    EXPECT_EQ(SKF_ImportRSAKeyPair(con, SGD_SM4_CBC, wrapped.data(), 128, encrypted.data(),
                                   static_cast<ULONG>(encrypted.size())),
              SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, wrapped.data(), 128, encrypted.data(),
                                   static_cast<ULONG>(encrypted.size())),
              SAR_OK)
        << bits;
    // It became the encryption key pair: its public key is OpenSSL's.
    RSAPUBLICKEYBLOB enc{};
    ULONG len = sizeof enc;
    ASSERT_EQ(SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&enc), &len), SAR_OK);
    EXPECT_EQ(enc.BitLen, bits);
    // EVP_PKEY_eq compares the public parts, so a public-only key can equal the full pair it came
    // from.
    EXPECT_EQ(EVP_PKEY_eq(RsaPublic(enc).get(), rsa.get()), 1);

    // Data that does not decrypt to a key is refused; so is more than 2,048 bytes.
    Bytes junk = Sm4Ecb(sessionKey, Bytes(64, 0x10));
    // The 64 bytes end in a well-formed padding block of sixteen 0x10, so what fails is the 48
    // bytes left, which are no DER key.
    EXPECT_NE(SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, wrapped.data(), 128, junk.data(), 64), SAR_OK);
    // 2064 = 129 * 16, the first whole-block length above 2048, so the size and not the alignment
    // is what is wrong.
    Bytes big(2064, 0);
    EXPECT_EQ(SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, wrapped.data(), 128, big.data(), 2064), SAR_INDATALENERR);
  }
}

TEST_P(KeyPairTest, ImportSm2EnvelopeThenDecrypt) {
  // The envelope's SM4 key is encrypted to this signature key, so the pair must be in the
  // container before the import.
  const ECCPUBLICKEYBLOB signBlob = GenSm2();
  PKey signPub(Sm2PublicKey(Bytes(signBlob.XCoordinate + 32, signBlob.XCoordinate + 64),
                            Bytes(signBlob.YCoordinate + 32, signBlob.YCoordinate + 64)),
               EVP_PKEY_free);
  Bytes x, y;
  PKey priv(Sm2Generate(x, y), EVP_PKEY_free);
  Sm2Envelope envelope = MakeSm2Envelope(signPub.get(), priv.get(), x, y);
  ASSERT_FALSE(envelope.blob.empty());
  // Points into the envelope's own bytes: the edits to ulSymmAlgID below change the very blob that
  // is imported, and the right identifier is put back before the import that must succeed.
  ENVELOPEDKEYBLOB* env = envelope.get();
  ASSERT_EQ(env->ECCCipherBlob.CipherLen, 16u);  // the SM4 key, wrapped

  EXPECT_EQ(SKF_ImportECCKeyPair(con, nullptr), SAR_INVALIDPARAMERR);
  env->ulSymmAlgID = SGD_SM4_CBC;
  EXPECT_EQ(SKF_ImportECCKeyPair(con, env), SAR_KEYINFOTYPEERR);
  env->ulSymmAlgID = 0x801;
  EXPECT_EQ(SKF_ImportECCKeyPair(con, env), SAR_KEYINFOTYPEERR);
  env->ulSymmAlgID = SGD_SM4_ECB;
  ASSERT_EQ(SKF_ImportECCKeyPair(con, env), SAR_OK);

  ECCPUBLICKEYBLOB enc{};
  ULONG len = sizeof enc;
  ASSERT_EQ(SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&enc), &len), SAR_OK);
  EXPECT_EQ(Bytes(enc.XCoordinate + 32, enc.XCoordinate + 64), x);
  EXPECT_EQ(Bytes(enc.YCoordinate + 32, enc.YCoordinate + 64), y);

  // OpenSSL encrypts to the imported key; the key decrypts it.
  const Bytes secret = {'s', 'e', 'a', 'l', 'e', 'd', ' ', 'b', 'y', ' ', 'O', 'p', 'e', 'n', 'S', 'S', 'L'};
  std::vector<uint8_t> ct = CipherBlob(Sm2EncryptRaw(priv.get(), secret));
  // The ciphertext follows the header in one variable-length block, so the blob is a view into ct,
  // which must outlive it and not be resized.
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(ct.data());
  Bytes plain(64, 0xCC);
  // The plaintext is 17 bytes; with room for 4 the call must report 17 and write nothing, not a
  // truncated piece.
  len = 4;
  EXPECT_EQ(SKF_ECCDecrypt(con, blob, plain.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, secret.size());
  EXPECT_EQ(plain, Bytes(64, 0xCC));
  EXPECT_EQ(SKF_ECCDecrypt(con, blob, plain.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCDecrypt(con, nullptr, plain.data(), &len), SAR_INVALIDPARAMERR);
  len = static_cast<ULONG>(plain.size());
  ASSERT_EQ(SKF_ECCDecrypt(con, blob, plain.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), secret);
  // A damaged ciphertext is refused and reports no plaintext.
  blob->Cipher[0] ^= 1;
  len = static_cast<ULONG>(plain.size());
  EXPECT_NE(SKF_ECCDecrypt(con, blob, plain.data(), &len), SAR_OK);
  EXPECT_EQ(len, 0u);
  // A length the key's command cannot carry.
  blob->CipherLen = 0x7FFFFFFF;
  len = static_cast<ULONG>(plain.size());
  EXPECT_EQ(SKF_ECCDecrypt(con, blob, plain.data(), &len), SAR_INDATALENERR);
}

TEST_P(KeyPairTest, StaleAndWrongHandles) {
  ECCPUBLICKEYBLOB blob{};
  // A live handle of the wrong kind: an application where a container is expected.
  EXPECT_EQ(SKF_GenECCKeyPair(key.app, SGD_SM2_1, &blob), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(SKF_CloseContainer(con), SAR_OK);
  // Once closed, the handle is refused as invalid even though the container itself is still on the
  // key.
  EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_INVALIDHANDLEERR);
  con = nullptr;
}

// Each test runs once per family; the value reaches SetUp through GetParam and chooses the kind of
// key opened.
INSTANTIATE_TEST_SUITE_P(Families, KeyPairTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
