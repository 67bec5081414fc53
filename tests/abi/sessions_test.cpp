// Session keys, block ciphers, MACs and SM2 key agreement through the exports, against fresh
// virtual keys of both families, checked against OpenSSL's SM4 and SM2.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "abi/envelope.h"
#include "fake_device.h"
#include "sm2_oracle.h"
#include "ossl_oracle.h"

namespace korvex::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Byte i is seed + 7 * i, cut to eight bits, so Pattern(3) is 1, 8, 15. As 7 is odd, the values do
// not repeat within 256 bytes, and swapped, lost or repeated blocks show up in a comparison.
// Pattern(16) ends in 0x6A, which is no valid padding byte.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// PKCS#7 padding to the 16-byte block: p lies between 1 and 16 and is both the count and the value
// of the added bytes. 15 bytes get a single 0x01, 300 bytes get four 0x04, and 16 bytes get a
// whole further block of 0x10, so that unpadding stays unambiguous.
Bytes Pad(Bytes b) {
  const uint8_t p = static_cast<uint8_t>(16 - b.size() % 16);
  b.insert(b.end(), p, p);
  return b;
}

// The IV has to fit the IV field, because its full length is copied unchecked. Tests that want an
// oversized IVLen therefore set that field by hand afterwards.
BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding) {
  BLOCKCIPHERPARAM p{};
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes. The field then stays zero from the initialiser.
  if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// The coordinate fields are 64 bytes wide and the values 32, so the copies start at offset 32 and
// the initialiser supplies the zeros above them. Both x and y must hold at least 32 bytes.
ECCPUBLICKEYBLOB BlobOf(const Bytes& x, const Bytes& y) {
  ECCPUBLICKEYBLOB b{};
  b.BitLen = 256;
  std::memcpy(b.XCoordinate + 32, x.data(), 32);
  std::memcpy(b.YCoordinate + 32, y.data(), 32);
  return b;
}

// A fresh key logged in with one container, and the calls the tests share.
struct Side {
  // The order matters: the device is opened, then logged in to, and then the container is created
  // in its application. A failing ASSERT leaves just the function it stands in, so callers wrap
  // this call in ASSERT_NO_FATAL_FAILURE too, or they would go on with a null container.
  void Prepare(int family, std::string name) {
    ASSERT_NO_FATAL_FAILURE(k_.Open(family));
    ASSERT_NO_FATAL_FAILURE(k_.LogIn());
    ASSERT_EQ(SKF_CreateContainer(k_.app, S(name), &con_), SAR_OK);
  }
  // The caller gets the handle and closes it, or leaves that to the container's close. ASSERT
  // cannot be used in a function that returns a value, so a failure is recorded by EXPECT and the
  // null handle is passed on.
  HANDLE SetKey(ULONG alg, const Bytes& key) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(con_, const_cast<BYTE*>(key.data()), alg, &h), SAR_OK);
    return h;
  }
  // One-shot encryption; empty on failure.
  Bytes EncryptAll(HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& in) {
    // Initialising here lets one handle serve several runs in turn, in either direction.
    if (SKF_EncryptInit(h, p) != SAR_OK) return {};
    ULONG n = 0;
    // The call with a null output asks for the length and leaves the operation open, so the second
    // call can carry it out without another initialisation.
    if (SKF_Encrypt(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), nullptr, &n) != SAR_OK) return {};
    Bytes out(n);
    if (SKF_Encrypt(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &n) != SAR_OK)
      return {};
    // On input n is the capacity, on output the number of bytes written, so the buffer is cut to
    // the latter.
    out.resize(n);
    return out;
  }
  Bytes DecryptAll(HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& in, ULONG* rv = nullptr) {
    EXPECT_EQ(SKF_DecryptInit(h, p), SAR_OK);
    // Removing padding can only shorten the text, so a buffer as long as the ciphertext is enough.
    Bytes out(in.size());
    ULONG n = static_cast<ULONG>(out.size());
    const ULONG r = SKF_Decrypt(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &n);
    // Callers that expect a refusal pass rv and judge the code themselves. For the others a
    // failure shows as an empty result that does not match their plaintext.
    if (rv != nullptr) *rv = r;
    out.resize(r == SAR_OK ? n : 0);
    return out;
  }
  // The container's encryption pair, imported from an OpenSSL key through an envelope to a
  // signature pair the key generated. Null (and the test skipped) while the key-pair exports
  // are not there.
  EVP_PKEY* ImportEncryptionPair(Bytes& x, Bytes& y) {
    ECCPUBLICKEYBLOB signBlob{};
    // The signature pair has to exist first, because the envelope is encrypted to its public key
    // and the container needs the private half to open it.
    if (SKF_GenECCKeyPair(con_, SGD_SM2_1, &signBlob) != SAR_OK) return nullptr;
    // Sm2PublicKey takes bare 32-byte coordinates, hence the lower halves of the 64-byte fields.
    PKey signPub(Sm2PublicKey(Bytes(signBlob.XCoordinate + 32, signBlob.XCoordinate + 64),
                              Bytes(signBlob.YCoordinate + 32, signBlob.YCoordinate + 64)),
                 EVP_PKEY_free);
    // Sm2Generate also fills x and y, which go into the envelope and back to the caller as the
    // public key of the imported pair. The raw pointer is owned here until it is returned, so the
    // failure path below frees it.
    EVP_PKEY* priv = Sm2Generate(x, y);
    Sm2Envelope env = MakeSm2Envelope(signPub.get(), priv, x, y);
    if (env.blob.empty() || SKF_ImportECCKeyPair(con_, env.get()) != SAR_OK) {
      EVP_PKEY_free(priv);
      return nullptr;
    }
    // Ownership passes to the caller, who puts it into a PKey.
    return priv;
  }
  AppKey k_;
  // Set by Prepare, and set again by the handle test, which closes the container and reopens it by
  // name.
  HCONTAINER con_ = nullptr;
  const Bytes key_ = FromHex("9F3A71C2E04B5D86A1F0C37E2B945D18");
  // Runs from 0x90 in steps of 7 to 0xF9, so no two bytes are equal and a misplaced IV byte
  // changes the result.
  const Bytes iv_ = Pattern(16, 0x90);
};

// OpenSSL's form of a public-key blob (modulus right-aligned in its 256 bytes).
EVP_PKEY* RsaPublic(const RSAPUBLICKEYBLOB& blob) {
  // For BitLen 1024, k is 128 and the modulus starts at byte 256 - 128 = 128. BitLen must not
  // exceed 2048, or the start would fall before the field.
  const size_t k = blob.BitLen / 8;
  return RsaPublicKey(blob.Modulus + 256 - k, k, blob.PublicExponent, 4);
}

// The first encrypt call, with a null output, gives the size, which is the modulus length: 128
// bytes for the 1024-bit pairs here. PKCS#1 v1.5 padding takes at least 11 bytes, leaving room for
// a message of up to 117, ample for 16-byte keys. The padding is random, so tests check what the
// unwrapped key does and not the wrapped bytes.
Bytes RsaEncrypt(EVP_PKEY* pub, const Bytes& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t n = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &n, msg.data(), msg.size());
  Bytes out(n);
  EVP_PKEY_encrypt(ctx, out.data(), &n, msg.data(), msg.size());
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Side is a base class here, so that tests call its helpers directly, and a class of its own, so
// that the agreement test can set up a second device as the other party.
class SessionTest : public FamilyTest, public Side {
 protected:
  // The container name "S" is used again by the handle test when it reopens the container.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Prepare(GetParam(), "S")); }
};

// ---- One-shot and streamed ciphers against OpenSSL ----

TEST_P(SessionTest, OneShotCipherMatchesOpenSsl) {
  struct Case {
    ULONG alg;
    ULONG padding;
    size_t length;
  };
  // The unpadded cases are whole blocks, as anything else is refused. The padded ones include both
  // sides of a block edge: 15 bytes become 16, while 16 become 32. 300 grows to 304, and 1000 to
  // 1008.
  const Case cases[] = {
      {SGD_SM4_ECB, 0, 16},  {SGD_SM4_ECB, 0, 512}, {SGD_SM4_ECB, 1, 15},   {SGD_SM4_ECB, 1, 16},
      {SGD_SM4_ECB, 1, 300}, {SGD_SM4_CBC, 0, 16},  {SGD_SM4_CBC, 0, 240},  {SGD_SM4_CBC, 0, 496},
      {SGD_SM4_CBC, 1, 1},   {SGD_SM4_CBC, 1, 240}, {SGD_SM4_CBC, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.alg << " padding " << c.padding << " length " << std::dec
                                    << c.length);
    HANDLE h = SetKey(c.alg, key_);
    const bool cbc = c.alg == SGD_SM4_CBC;
    // ECB is given an empty IV, which makes IVLen 0.
    const BLOCKCIPHERPARAM p = Param(cbc ? iv_ : Bytes{}, c.padding);
    const Bytes plain = Pattern(c.length);
    // Padding is added by the test before the oracle runs, so the library's own padding is
    // compared byte for byte as well.
    const Bytes expect =
        Sm4(true, cbc ? "SM4-CBC" : "SM4-ECB", key_, cbc ? iv_ : Bytes{}, c.padding ? Pad(plain) : plain);
    const Bytes ct = EncryptAll(h, p, plain);
    EXPECT_EQ(ct, expect);
    // The same handle now decrypts: DecryptInit starts a new operation on a key that has just
    // finished encrypting.
    EXPECT_EQ(DecryptAll(h, p, ct), plain);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
  // The key set in clear never reaches the trace.
  EXPECT_TRUE(TraceFilesHolding(std::string(key_.begin(), key_.end())).empty());
}

TEST_P(SessionTest, UpdateAndFinalMatchOpenSslAcrossUnevenPieces) {
  // The running totals are 1, 16, 32, 49, 304, 604, 614 and 680. Pieces thus complete a held block
  // exactly, are exactly one block, or leave a remainder behind.
  const size_t cuts[] = {1, 15, 16, 17, 255, 300, 10, 66};  // 680 bytes in all
  Bytes plain;
  for (size_t c : cuts) {
    // The seed follows the running length, so neighbouring pieces do not start with the same
    // bytes.
    const Bytes more = Pattern(c, static_cast<uint8_t>(plain.size()));
    plain.insert(plain.end(), more.begin(), more.end());
  }
  for (ULONG padding : {0u, 1u}) {
    for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC}) {
      SCOPED_TRACE(testing::Message() << std::hex << alg << " padding " << padding);
      const bool cbc = alg == SGD_SM4_CBC;
      HANDLE h = SetKey(alg, key_);
      const BLOCKCIPHERPARAM p = Param(cbc ? iv_ : Bytes{}, padding);
      // 680 leaves 8 over a block. With padding all of it goes in and comes out as 688 bytes;
      // without, the last 8 are dropped and 672 remain.
      const Bytes input = padding ? plain : Bytes(plain.begin(), plain.end() - plain.size() % 16);
      ASSERT_EQ(SKF_EncryptInit(h, p), SAR_OK);
      Bytes ct;
      size_t at = 0;
      for (size_t c : cuts) {
        if (at >= input.size()) break;
        // Shortens the last piece when the input was cut: from 614 on, 58 bytes are left of 672 in
        // place of the 66 listed.
        const size_t n = std::min(c, input.size() - at);
        // Up to 15 bytes may be held back from earlier pieces, so one update can return more than
        // it was given, but less than n + 16.
        Bytes out(n + 16);
        ULONG len = static_cast<ULONG>(out.size());
        ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(input.data() + at), static_cast<ULONG>(n), out.data(), &len),
                  SAR_OK);
        ct.insert(ct.end(), out.begin(), out.begin() + len);
        at += n;
      }
      Bytes last(16);
      ULONG len = 16;
      // With padding this returns the last block, 8 data bytes and eight 0x08. Without, the 672
      // bytes have already come out and the final call adds nothing.
      ASSERT_EQ(SKF_EncryptFinal(h, last.data(), &len), SAR_OK);
      ct.insert(ct.end(), last.begin(), last.begin() + len);
      const Bytes expect =
          Sm4(true, cbc ? "SM4-CBC" : "SM4-ECB", key_, cbc ? iv_ : Bytes{}, padding ? Pad(input) : input);
      EXPECT_EQ(ct, expect);

      // Back through DecryptUpdate in other pieces, then DecryptFinal.
      ASSERT_EQ(SKF_DecryptInit(h, p), SAR_OK);
      Bytes back;
      at = 0;
      // These add up to 690, enough for either ciphertext length; the last piece is cut to 398 or
      // 382 bytes.
      for (size_t c : {7u, 250u, 33u, 400u}) {
        if (at >= ct.size()) break;
        const size_t n = std::min<size_t>(c, ct.size() - at);
        Bytes out(n + 16);
        len = static_cast<ULONG>(out.size());
        ASSERT_EQ(SKF_DecryptUpdate(h, ct.data() + at, static_cast<ULONG>(n), out.data(), &len), SAR_OK);
        back.insert(back.end(), out.begin(), out.begin() + len);
        at += n;
      }
      // Without this check, a change to the piece lengths could leave part of the ciphertext
      // unread and show up later as a confusing mismatch.
      ASSERT_EQ(at, ct.size());
      // The length is both input and output, so the capacity has to be restored after the last
      // call overwrote it.
      len = 16;
      ASSERT_EQ(SKF_DecryptFinal(h, last.data(), &len), SAR_OK);
      back.insert(back.end(), last.begin(), last.begin() + len);
      EXPECT_EQ(back, input);
      EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    }
  }
}

// ---- Lengths, padding and state ----

TEST_P(SessionTest, EncryptLengthsPaddingAndState) {
  HANDLE h = SetKey(SGD_SM4_ECB, key_);
  const Bytes b15 = Pattern(15), b16 = Pattern(16);
  ULONG n = 0;
  ASSERT_EQ(SKF_EncryptInit(h, Param({}, 1)), SAR_OK);
  // Length queries answer for the input given to them and can be repeated with another length
  // under one initialisation: 15 bytes need 16, and 16 need 32 because of the full padding block.
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b15.data()), 15, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b16.data()), 16, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 32u);
  // A short buffer gets the needed length and keeps the operation.
  Bytes out(32);
  n = 31;
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b16.data()), 16, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  n = 32;
  ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b16.data()), 16, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, Sm4(true, "SM4-ECB", key_, {}, Pad(b16)));
  // Finished: the key must be initialised again.
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b16.data()), 16, out.data(), &n), SAR_NOTINITIALIZEERR);

  ASSERT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
  n = 32;
  // Unlike a short buffer, a wrong input length ends the operation, so the valid call after it is
  // refused until the key is initialised again. The null input below has the same effect.
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b15.data()), 15, out.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b16.data()), 16, out.data(), &n), SAR_NOTINITIALIZEERR);
  ASSERT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
  EXPECT_EQ(SKF_Encrypt(h, nullptr, 16, out.data(), &n), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b16.data()), 16, out.data(), &n), SAR_NOTINITIALIZEERR);

  // Update holds back, a second update completes a block, the final block carries the padding.
  ASSERT_EQ(SKF_EncryptInit(h, Param({}, 1)), SAR_OK);
  const Bytes ten = Pattern(10, 3);
  n = 32;
  ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(ten.data()), 10, out.data(), &n), SAR_OK);
  // Ten bytes do not fill a block, so all of them are held and nothing comes out.
  EXPECT_EQ(n, 0u);
  // Too short for the block that would come out: nothing is taken in, the call can be repeated.
  n = 15;
  // The 10 held bytes and these 10 make 20: one block to return and 4 bytes to hold.
  EXPECT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(ten.data()), 10, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  n = 32;
  ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(ten.data()), 10, out.data(), &n), SAR_OK);
  ASSERT_EQ(n, 16u);
  // What the key should have taken in: the ten bytes twice, not three times, as the refused update
  // must not count. The first 16 are compared now, the last 4 after the final call.
  Bytes joined = ten;
  joined.insert(joined.end(), ten.begin(), ten.end());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16),
            Sm4(true, "SM4-ECB", key_, {}, Bytes(joined.begin(), joined.begin() + 16)));
  // A one-shot call is refused once updates have been used.
  EXPECT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(b16.data()), 16, out.data(), &n), SAR_NOTSUPPORTYETERR);
  n = 8;
  EXPECT_EQ(SKF_EncryptFinal(h, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  n = 16;
  ASSERT_EQ(SKF_EncryptFinal(h, out.data(), &n), SAR_OK);
  ASSERT_EQ(n, 16u);
  // Decrypting the final block shows its parts: the 4 held bytes, then 12 padding bytes of value
  // 0x0C.
  const Bytes tail = Sm4(false, "SM4-ECB", key_, {}, Bytes(out.begin(), out.begin() + 16));
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 4), Bytes(joined.begin() + 16, joined.end()));
  EXPECT_EQ(Bytes(tail.begin() + 4, tail.end()), Bytes(12, 0x0C));
  EXPECT_EQ(SKF_EncryptFinal(h, out.data(), &n), SAR_NOTINITIALIZEERR);

  // Without padding an incomplete block left at the end is an error.
  ASSERT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
  n = 32;
  ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(ten.data()), 10, out.data(), &n), SAR_OK);
  // The 10 held bytes cannot be enciphered without padding. The error also ends the operation, as
  // the next call shows.
  EXPECT_EQ(SKF_EncryptFinal(h, out.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_EncryptFinal(h, out.data(), &n), SAR_NOTINITIALIZEERR);
}

TEST_P(SessionTest, DecryptLengthsPaddingAndState) {
  HANDLE h = SetKey(SGD_SM4_ECB, key_);
  Bytes out(64);
  ULONG n = 64;
  EXPECT_EQ(SKF_Decrypt(h, out.data(), 16, out.data(), &n), SAR_NOTINITIALIZEERR);

  // Last byte 0x11 is no padding; 0x00 removes nothing.
  ULONG rv = 0;
  Bytes bad = Pattern(16);
  // 0x11 is 17, one more than the longest possible padding.
  bad[15] = 0x11;
  EXPECT_TRUE(DecryptAll(h, Param({}, 1), Sm4(true, "SM4-ECB", key_, {}, bad), &rv).empty());
  EXPECT_EQ(rv, SAR_DECRYPTPADERR);
  Bytes zero = Pattern(16);
  zero[15] = 0;
  // A last byte of zero is accepted as it is, and the whole 16 bytes come back.
  EXPECT_EQ(DecryptAll(h, Param({}, 1), Sm4(true, "SM4-ECB", key_, {}, zero)), zero);
  // Finished after success; a second call needs a new initialisation.
  EXPECT_EQ(SKF_Decrypt(h, out.data(), 16, out.data(), &n), SAR_NOTINITIALIZEERR);

  const Bytes plain = Pattern(20);
  const Bytes ct = Sm4(true, "SM4-ECB", key_, {}, Pad(plain));  // 32 bytes
  ASSERT_EQ(SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
  n = 0;
  // The answer is the ciphertext length and not the 20 bytes of plaintext, because the padding is
  // unknown until the last block is decrypted. For the same reason 31 bytes are refused below,
  // although the result would fit.
  EXPECT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(ct.data()), 32, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 32u);
  n = 31;
  EXPECT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(ct.data()), 32, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  // 31 is no whole number of blocks, and this error ends the operation, unlike the short buffer
  // before it.
  EXPECT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(ct.data()), 31, out.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(ct.data()), 32, out.data(), &n), SAR_NOTINITIALIZEERR);

  // With padding, an update of exactly 32 bytes gives 16 and holds the last block.
  ASSERT_EQ(SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
  n = 8;  // too short: the needed length, nothing taken in
  // With padding the last whole block has to wait, since it may be the one that carries the
  // padding. Of 32 bytes just 16 are therefore due, and that is the length reported.
  EXPECT_EQ(SKF_DecryptUpdate(h, const_cast<BYTE*>(ct.data()), 32, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  n = 64;
  ASSERT_EQ(SKF_DecryptUpdate(h, const_cast<BYTE*>(ct.data()), 32, out.data(), &n), SAR_OK);
  ASSERT_EQ(n, 16u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));
  n = 0;
  // The final query also reports a full block, though 4 bytes will come out, and a capacity of 15
  // is refused on the same ground.
  EXPECT_EQ(SKF_DecryptFinal(h, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 16u);
  n = 15;
  EXPECT_EQ(SKF_DecryptFinal(h, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(SKF_DecryptFinal(h, out.data(), &n), SAR_OK);
  // The second block holds the plaintext's last 4 bytes and 12 of padding, so n is 4 here.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(plain.begin() + 16, plain.end()));

  // An incomplete block at the final call.
  ASSERT_EQ(SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
  n = 64;
  // With 20 bytes in, more data follows the first block, so that block cannot be the last and is
  // returned at once. The 4 bytes left over make the final call fail.
  ASSERT_EQ(SKF_DecryptUpdate(h, const_cast<BYTE*>(ct.data()), 20, out.data(), &n), SAR_OK);
  EXPECT_EQ(n, 16u);
  n = 16;
  EXPECT_EQ(SKF_DecryptFinal(h, out.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DecryptFinal(h, out.data(), &n), SAR_NOTINITIALIZEERR);
  // A bad padding at the final call.
  ASSERT_EQ(SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
  const Bytes badCt = Sm4(true, "SM4-ECB", key_, {}, bad);
  n = 64;
  // The single block is held as a possible last one, so its bad padding goes unnoticed until the
  // final call.
  ASSERT_EQ(SKF_DecryptUpdate(h, const_cast<BYTE*>(badCt.data()), 16, out.data(), &n), SAR_OK);
  EXPECT_EQ(n, 0u);
  n = 16;
  EXPECT_EQ(SKF_DecryptFinal(h, out.data(), &n), SAR_DECRYPTPADERR);
}

TEST_P(SessionTest, KeyCreationAndInitialisationChecks) {
  HANDLE h = nullptr;
  BYTE key[16] = {1};
  EXPECT_EQ(SKF_SetSymmKey(con_, key, 0x403, &h), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_SetSymmKey(con_, key, 0x801, &h), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_SetSymmKey(con_, nullptr, SGD_SM4_ECB, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(con_, key, SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(k_.app, key, SGD_SM4_ECB, &h), SAR_INVALIDHANDLEERR);
  // SM1 is known to the library, refused by this key.
  EXPECT_NE(SKF_SetSymmKey(con_, key, SGD_SM1_ECB, &h), SAR_OK);
  // Holds for all the refused calls above that were given &h: none of them wrote a handle.
  EXPECT_EQ(h, nullptr);

  HANDLE cbc = SetKey(SGD_SM4_CBC, key_);
  BLOCKCIPHERPARAM p = Param(iv_, 0);
  p.PaddingType = 2;
  EXPECT_EQ(SKF_EncryptInit(cbc, p), SAR_INVALIDPARAMERR);
  p = Param(iv_, 0);
  // Just the length field is changed; the IV itself still holds 16 bytes, so nothing is overrun in
  // the test.
  p.IVLen = 33;  // longer than the IV field
  EXPECT_EQ(SKF_EncryptInit(cbc, p), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptInit(cbc, p), SAR_INVALIDPARAMERR);
  p.IVLen = 8;  // CBC chains whole blocks
  EXPECT_EQ(SKF_EncryptInit(cbc, p), SAR_INVALIDPARAMERR);
  HANDLE ecb = SetKey(SGD_SM4_ECB, key_);
  p.IVLen = 32;  // ECB has no use for the IV and takes any that fits
  EXPECT_EQ(SKF_EncryptInit(ecb, p), SAR_OK);
  HANDLE mac = SetKey(SGD_SM4_MAC, key_);
  // A MAC key serves MacInit and not the ciphers, just as MacInit below refuses a cipher key.
  EXPECT_EQ(SKF_EncryptInit(mac, Param(iv_, 0)), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_DecryptInit(mac, Param(iv_, 0)), SAR_KEYINFOTYPEERR);
  // A container handle is valid in itself but of the wrong kind, which gives the same code as an
  // unknown handle.
  EXPECT_EQ(SKF_EncryptInit(con_, Param(iv_, 0)), SAR_INVALIDHANDLEERR);

  // RSA export is not offered and registers nothing.
  RSAPUBLICKEYBLOB rsa{};
  BYTE data[256];
  ULONG len = sizeof data;
  h = nullptr;
  EXPECT_EQ(SKF_RSAExportSessionKey(con_, SGD_SM4_ECB, &rsa, data, &len, &h), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(h, nullptr);
  // Without a key pair the container has nothing to unwrap with.
  std::vector<uint8_t> blob = CipherBlob(Bytes(112, 1));
  EXPECT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &h),
            SAR_KEYNOTFOUNTERR);
  // The algorithm is judged before the key pair is looked for, or this would report the missing
  // pair as well.
  EXPECT_EQ(SKF_ImportSessionKey(con_, 0x403, blob.data(), static_cast<ULONG>(blob.size()), &h), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_ECB, nullptr, 100, &h), SAR_INVALIDPARAMERR);
}

// ---- MAC ----

TEST_P(SessionTest, MacMatchesOpenSslCbcMac) {
  HANDLE key = SetKey(SGD_SM4_MAC, key_);
  // A CBC-MAC is the last block of the CBC ciphertext. No padding is added, so data must be a
  // non-empty multiple of 16 bytes.
  auto cbcMac = [&](const Bytes& data) {
    const Bytes c = Sm4(true, "SM4-CBC", key_, iv_, data);
    return Bytes(c.end() - 16, c.end());
  };
  BLOCKCIPHERPARAM p = Param(iv_, 0);
  HANDLE mac = nullptr;
  // MacInit returns a handle of its own beside the key's. The key handle stays usable and starts
  // further MACs below.
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  const Bytes d32 = Pattern(32), d512 = Pattern(512, 9);
  Bytes out(16);
  ULONG n = 0;
  EXPECT_EQ(SKF_Mac(mac, const_cast<BYTE*>(d32.data()), 32, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 16u);
  n = 15;
  // The refusal sets n to 16, which then serves as the capacity of the next call.
  EXPECT_EQ(SKF_Mac(mac, const_cast<BYTE*>(d32.data()), 32, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE*>(d32.data()), 32, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, cbcMac(d32));
  // Finished: refused until closed.
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &n), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);

  // Updates in uneven pieces, longer than a piece of the key.
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  size_t at = 0;
  // The totals are 16 after two pieces, then 316, 317 and 512, so blocks are completed from held
  // bytes as well as from whole input.
  for (size_t c : {7u, 9u, 300u, 1u, 195u}) {
    ASSERT_EQ(SKF_MacUpdate(mac, const_cast<BYTE*>(d512.data() + at), static_cast<ULONG>(c)), SAR_OK);
    at += c;
  }
  ASSERT_EQ(at, 512u);
  // Refused once updates have begun, but without harm to the stream: the final value still equals
  // the MAC of all 512 bytes.
  EXPECT_EQ(SKF_Mac(mac, const_cast<BYTE*>(d32.data()), 32, out.data(), &n), SAR_NOTSUPPORTYETERR);
  n = 16;
  ASSERT_EQ(SKF_MacFinal(mac, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, cbcMac(d512));
  EXPECT_EQ(SKF_MacUpdate(mac, out.data(), 16), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);

  // No data: the IV. An incomplete block at the end, or in a one-shot call: an error.
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  // The chaining value starts as the IV and no block has changed it.
  ASSERT_EQ(SKF_MacFinal(mac, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, iv_);
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  // One block is taken and 4 bytes stay over. A MAC has no padding to complete them with, so the
  // final call fails.
  ASSERT_EQ(SKF_MacUpdate(mac, const_cast<BYTE*>(d32.data()), 20), SAR_OK);
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  // The length error ends the operation, so even a valid call afterwards is refused.
  EXPECT_EQ(SKF_Mac(mac, const_cast<BYTE*>(d32.data()), 20, out.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Mac(mac, const_cast<BYTE*>(d32.data()), 32, out.data(), &n), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);

  // Refusals at the start.
  HANDLE ecb = SetKey(SGD_SM4_ECB, key_);
  EXPECT_EQ(SKF_MacInit(ecb, &p, &mac), SAR_OBJERR);
  BLOCKCIPHERPARAM p8 = Param(Bytes(8, 1), 0);
  EXPECT_EQ(SKF_MacInit(key, &p8, &mac), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacInit(key, nullptr, &mac), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacInit(key, &p, nullptr), SAR_INVALIDPARAMERR);
  // The key's handle is not a MAC handle, even for a key made for MACs.
  EXPECT_EQ(SKF_Mac(key, const_cast<BYTE*>(d32.data()), 32, out.data(), &n), SAR_INVALIDHANDLEERR);
}

// ---- Handles ----

TEST_P(SessionTest, HandlesCloseThroughCloseHandleAndTheirContainer) {
  // Each closed key is released on the key, which holds 64 at most: 70 in turn all succeed.
  for (int i = 0; i < 70; ++i) {
    HANDLE h = SetKey(SGD_SM4_ECB, key_);
    ASSERT_NE(h, nullptr) << i;
    ASSERT_EQ(SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
  }
  // A MAC goes with its key.
  HANDLE key = SetKey(SGD_SM4_MAC, key_);
  BLOCKCIPHERPARAM p = Param(iv_, 0);
  HANDLE mac = nullptr, mac2 = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  // Two MACs run on one key at once. Closing the second leaves the first in place until the key
  // itself is closed.
  ASSERT_EQ(SKF_MacInit(key, &p, &mac2), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(mac2), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(mac2), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(SKF_CloseHandle(key), SAR_OK);
  ULONG n = 16;
  BYTE out[16];
  EXPECT_EQ(SKF_MacFinal(mac, out, &n), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_INVALIDHANDLEERR);

  // The container's close frees its keys and releases them: 64 keys twice over.
  std::vector<HANDLE> keys;
  // The handles opened above are closed by now, so these 64 fill the key completely and one more
  // must be refused.
  for (int i = 0; i < 64; ++i) keys.push_back(SetKey(SGD_SM4_ECB, key_));
  HANDLE extra = nullptr;
  EXPECT_NE(SKF_SetSymmKey(con_, const_cast<BYTE*>(key_.data()), SGD_SM4_ECB, &extra), SAR_OK);
  ASSERT_EQ(SKF_MacInit(keys[0], &p, &mac), SAR_OBJERR);
  ASSERT_EQ(SKF_CloseContainer(con_), SAR_OK);
  // The first and the last handle stand for the whole set freed with the container.
  EXPECT_EQ(SKF_EncryptInit(keys[0], Param({}, 0)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(keys[63]), SAR_INVALIDHANDLEERR);
  std::string name = "S";
  ASSERT_EQ(SKF_OpenContainer(k_.app, S(name), &con_), SAR_OK);
  // These fit only if the container's close released the earlier 64 on the key too, and not just
  // their handles in the library.
  for (int i = 0; i < 64; ++i) ASSERT_NE(SetKey(SGD_SM4_ECB, key_), nullptr) << i;
  // A container handle is not closed through SKF_CloseHandle.
  EXPECT_EQ(SKF_CloseHandle(con_), SAR_INVALIDHANDLEERR);
}

// ---- Session keys under outside SM2 keys ----

TEST_P(SessionTest, EccExportedKeyDecryptsWithOpenSslAndEnciphersAlike) {
  Bytes x, y;
  PKey outside(Sm2Generate(x, y), EVP_PKEY_free);
  ECCPUBLICKEYBLOB pub = BlobOf(x, y);
  // The structure already counts the first Cipher byte, so 15 more make room for the 16-byte
  // wrapped key.
  std::vector<uint8_t> buf(sizeof(ECCCIPHERBLOB) + 15, 0xEE);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_ECCExportSessionKey(con_, SGD_SM4_MAC, &pub, blob, &h), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_ECCExportSessionKey(con_, SGD_SM4_ECB, nullptr, blob, &h), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_ECCExportSessionKey(con_, SGD_SM4_CBC, &pub, blob, &h), SAR_OK);
  ASSERT_EQ(blob->CipherLen, 16u);
  // Builds the form Sm2DecryptRaw reads: x, y, hash, then ciphertext, with the zero upper halves
  // of the coordinates left out.
  Bytes raw(blob->XCoordinate + 32, blob->XCoordinate + 64);
  raw.insert(raw.end(), blob->YCoordinate + 32, blob->YCoordinate + 64);
  raw.insert(raw.end(), blob->HASH, blob->HASH + 32);
  raw.insert(raw.end(), blob->Cipher, blob->Cipher + 16);
  EXPECT_EQ(Bytes(blob->XCoordinate, blob->XCoordinate + 32), Bytes(32, 0));
  const Bytes sessionKey = Sm2DecryptRaw(outside.get(), raw);
  ASSERT_EQ(sessionKey.size(), 16u);
  const Bytes plain = Pattern(64);
  // The session key was made inside the export call and the test knows it just through the outside
  // private key. Equal ciphertexts show that the handle and the wrapped blob hold the same key.
  EXPECT_EQ(EncryptAll(h, Param(iv_, 0), plain), Sm4(true, "SM4-CBC", sessionKey, iv_, plain));
}

TEST_P(SessionTest, ImportedKeyWrappedByOpenSslEnciphersAsOpenSsl) {
  Bytes x, y;
  EVP_PKEY* raw = ImportEncryptionPair(x, y);
  if (raw == nullptr) GTEST_SKIP() << "key-pair exports not available";
  // Takes ownership only after the null check, so the skip above has nothing to free.
  PKey enc(raw, EVP_PKEY_free);
  const Bytes sessionKey = Pattern(16, 0x33);
  std::vector<uint8_t> blob = CipherBlob(Sm2EncryptRaw(enc.get(), sessionKey));
  HANDLE h = nullptr;
  // The blob must hold the Cipher bytes its CipherLen claims.
  EXPECT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_ECB, blob.data(), 170, &h), SAR_INDATAERR);
  ASSERT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &h), SAR_OK);
  const Bytes plain = Pattern(48);
  EXPECT_EQ(EncryptAll(h, Param({}, 0), plain), Sm4(true, "SM4-ECB", sessionKey, {}, plain));
  // A blob that does not unwrap to a key is refused and registers nothing.
  HANDLE h2 = nullptr;
  // One flipped bit in the last ciphertext byte changes the decrypted key, so it no longer matches
  // the hash in the blob.
  blob[offsetof(ECCCIPHERBLOB, Cipher) + 15] ^= 1;
  EXPECT_NE(SKF_ImportSessionKey(con_, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &h2), SAR_OK);
  EXPECT_EQ(h2, nullptr);
}

TEST_P(SessionTest, ImportedKeyWrappedByOpenSslToAnRsaPairEnciphersAsOpenSsl) {
  // The encryption pair: an OpenSSL key imported under a signature pair the key generated.
  RSAPUBLICKEYBLOB signBlob{};
  if (SKF_GenRSAKeyPair(con_, 1024, &signBlob) != SAR_OK) GTEST_SKIP() << "key-pair exports not available";
  PKey signPub(RsaPublic(signBlob), EVP_PKEY_free);
  PKey rsa(EVP_RSA_gen(1024), EVP_PKEY_free);
  unsigned char* der = nullptr;
  // With a null pointer, i2d_PrivateKey allocates the buffer itself, so it has to be released
  // through OpenSSL, which also wipes the private key.
  const int derLen = i2d_PrivateKey(rsa.get(), &der);
  ASSERT_GT(derLen, 0);
  Bytes plain = Pad(Bytes(der, der + derLen));
  OPENSSL_clear_free(der, static_cast<size_t>(derLen));
  const Bytes pairKey = Pattern(16, 0x61);
  // The pair is wrapped in two layers: its DER form under a one-time SM4 key, and that key under
  // the signature pair's public key. The DER is padded first, as ECB takes whole blocks.
  Bytes encrypted = Sm4(true, "SM4-ECB", pairKey, {}, plain);
  Bytes wrappedPair = RsaEncrypt(signPub.get(), pairKey);
  ASSERT_EQ(SKF_ImportRSAKeyPair(con_, SGD_SM4_ECB, wrappedPair.data(), static_cast<ULONG>(wrappedPair.size()),
                                 encrypted.data(), static_cast<ULONG>(encrypted.size())),
            SAR_OK);

  const Bytes sessionKey = FromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  // Session keys are wrapped to the imported encryption pair, not to the signature pair that
  // protected its import.
  Bytes wrapped = RsaEncrypt(rsa.get(), sessionKey);
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_CBC, wrapped.data(), 0, &h), SAR_INDATALENERR);
  Bytes big(2049, 1);
  EXPECT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_CBC, big.data(), 2049, &h), SAR_INDATALENERR);
  ASSERT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_CBC, wrapped.data(), static_cast<ULONG>(wrapped.size()), &h), SAR_OK);
  const Bytes data = Pattern(300);
  // Comparing against the session key chosen above proves the unwrapping: the import returns a
  // handle and no key bytes. 300 bytes are padded to 304.
  EXPECT_EQ(EncryptAll(h, Param(iv_, 1), data), Sm4(true, "SM4-CBC", sessionKey, iv_, Pad(data)));
}

// ---- Agreement ----

TEST_P(SessionTest, AgreementArgumentChecks) {
  ECCPUBLICKEYBLOB temp{};
  // Really 33 bytes long, so the oversized length below still describes memory that exists.
  BYTE id[33] = {'A'};
  HANDLE ag = nullptr;
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, &temp, id, 33, &ag), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, &temp, id, 0, &ag), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_MAC, &temp, id, 8, &ag), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, nullptr, id, 8, &ag), SAR_INVALIDPARAMERR);
  HANDLE key = nullptr;
  // The first identity has a valid length and the second does not, which shows that both are
  // checked.
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(con_, SGD_SM4_ECB, &temp, &temp, &temp, id, 8, id, 33, &key),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(con_, 0x402 | 0x800, &temp, &temp, &temp, id, 8, id, 8, &key),
            SAR_KEYINFOTYPEERR);
  // The first argument must be an agreement handle; a container does not do.
  EXPECT_EQ(SKF_GenerateKeyWithECC(con_, &temp, &temp, id, 8, &key), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(ag, nullptr);
  EXPECT_EQ(key, nullptr);
}

TEST_P(SessionTest, AgreementBetweenTwoContainersGivesOneKey) {
  // The initiator: this container; the responder: a container on a second key.
  Bytes ix, iy;
  EVP_PKEY* iraw = ImportEncryptionPair(ix, iy);
  if (iraw == nullptr) GTEST_SKIP() << "key-pair exports not available";
  PKey initiatorPair(iraw, EVP_PKEY_free);
  // Opens a second device of the same family, so the two parties share no container or key.
  Side other;
  ASSERT_NO_FATAL_FAILURE(other.Prepare(GetParam(), "R"));
  Bytes rx, ry;
  PKey responderPair(other.ImportEncryptionPair(rx, ry), EVP_PKEY_free);
  // The first device has shown that the exports work, so a null here is a failure and no reason to
  // skip.
  ASSERT_NE(responderPair.get(), nullptr);

  ECCPUBLICKEYBLOB initiatorPub = BlobOf(ix, iy), responderPub = BlobOf(rx, ry);
  std::string initiatorId = "alice@example", responderId = "bob@example";
  ECCPUBLICKEYBLOB initiatorTemp{}, responderTemp{};
  HANDLE ag = nullptr;
  // The initiator's first step gives a temporary public key and an agreement handle, but no
  // session key yet: that needs the responder's temporary key.
  ASSERT_EQ(
      SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, &initiatorTemp, reinterpret_cast<BYTE*>(initiatorId.data()),
                                       static_cast<ULONG>(initiatorId.size()), &ag),
      SAR_OK);
  EXPECT_EQ(initiatorTemp.BitLen, 256u);
  HANDLE responderKey = nullptr;
  // The responder finishes in one call, since it already has both of the initiator's public keys.
  // It passes its own identity first and the other party's second, and returns its temporary key
  // for the initiator.
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(
                other.con_, SGD_SM4_ECB, &initiatorPub, &initiatorTemp, &responderTemp,
                reinterpret_cast<BYTE*>(responderId.data()), static_cast<ULONG>(responderId.size()),
                reinterpret_cast<BYTE*>(initiatorId.data()), static_cast<ULONG>(initiatorId.size()), &responderKey),
            SAR_OK);
  HANDLE initiatorKey = nullptr;
  // A refused argument does not use up the agreement, as the same handle succeeds in the next
  // call.
  EXPECT_EQ(SKF_GenerateKeyWithECC(ag, &responderPub, &responderTemp, nullptr, 4, &initiatorKey), SAR_INVALIDPARAMERR);
  // Just the responder's identity is passed, because the initiator's own was given when the
  // agreement was started.
  ASSERT_EQ(SKF_GenerateKeyWithECC(ag, &responderPub, &responderTemp, reinterpret_cast<BYTE*>(responderId.data()),
                                   static_cast<ULONG>(responderId.size()), &initiatorKey),
            SAR_OK);
  // One key per agreement.
  HANDLE again = nullptr;
  EXPECT_EQ(SKF_GenerateKeyWithECC(ag, &responderPub, &responderTemp, reinterpret_cast<BYTE*>(responderId.data()),
                                   static_cast<ULONG>(responderId.size()), &again),
            SAR_NOTINITIALIZEERR);
  // Both sides hold the same key: what one enciphers the other deciphers.
  const Bytes plain = Pattern(80);
  const Bytes ct = EncryptAll(initiatorKey, Param({}, 1), plain);
  ASSERT_FALSE(ct.empty());
  // Neither side reveals its key, so equality is shown by use: 80 bytes become 96 on one device
  // and come back whole on the other.
  EXPECT_EQ(other.DecryptAll(responderKey, Param({}, 1), ct), plain);
  EXPECT_NE(ct, Sm4(true, "SM4-ECB", Bytes(16, 0), {}, Pad(plain)));
  // The agreement closes through SKF_CloseHandle; the key it made stays.
  EXPECT_EQ(SKF_CloseHandle(ag), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(ag), SAR_INVALIDHANDLEERR);
  // ECB has no IV, so the same key and plaintext must give the same ciphertext as before the
  // close.
  EXPECT_EQ(EncryptAll(initiatorKey, Param({}, 1), plain), ct);
}

// The values 1 and 2 reach Prepare through GetParam and select the device family, so each test
// above runs once per family.
INSTANTIATE_TEST_SUITE_P(Families, SessionTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
