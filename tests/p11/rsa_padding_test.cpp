// The module's host hashes and RSA encodings on their own, with OpenSSL as the judge: digests of
// many lengths and in pieces; type-2 and OAEP blocks that OpenSSL's private key decrypts; PSS
// encodings that OpenSSL verifies and OpenSSL's PSS signatures that the module's check accepts;
// and the decodings of decrypted blocks against a table of malformed ones.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_hash.h"
#include "rsa_padding.h"

namespace korvex::p11 {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The default branch stands for SHA-512, so a HashAlg value added later would silently be judged
// against SHA-512 until it gets its own case here.
const EVP_MD* MdOf(HashAlg a) {
  switch (a) {
    case HashAlg::kSha1:
      return EVP_sha1();
    case HashAlg::kSha256:
      return EVP_sha256();
    case HashAlg::kSha384:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}
// Drives the digest and PSS tests. The OAEP encryption test names its own shorter list, so a hash
// added here is not covered there.
const HashAlg kAll[] = {HashAlg::kSha1, HashAlg::kSha256, HashAlg::kSha384, HashAlg::kSha512};

// Zero is a valid length and gives an empty vector, which the tests use for empty messages.
Bytes Rand(size_t n) {
  Bytes b(n);
  if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Lets the module's encoders draw salts, seeds and padding from OpenSSL. RAND_bytes reports
// success only as 1 and failure as 0 or -1, so the result is compared with 1 and not taken as a
// truth value.
class OpenSslRandom : public RandomSource {
 public:
  bool Fill(uint8_t* out, size_t n) override { return RAND_bytes(out, static_cast<int>(n)) == 1; }
};

// One RSA key for the whole file: generation is the slow part.
EVP_PKEY* Key2048() {
  // Made on the first call and then shared by the tests, which borrow the pointer and must not
  // free it.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

// The result is big-endian without leading zero bytes, because BN_num_bytes gives the minimal
// length. OpenSSL allocates the number when handed a null pointer, so it is freed here.
Bytes Modulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  Bytes m(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, m.data());
  BN_free(n);
  return m;
}

// The bare RSA operation with OpenSSL: public (e) or private (d) on k bytes.
Bytes RawRsa(EVP_PKEY* key, const Bytes& in, bool priv) {
  Ctx c(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  Bytes out(in.size());
  size_t n = out.size();
  // Without padding the input must be exactly as long as the modulus and, as a number, below it.
  // The private side goes through the decrypt call, since the bare exponentiation with d is the
  // same for decrypting and signing; the PSS test makes its signatures this way.
  const bool ok =
      priv ? EVP_PKEY_decrypt_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING) == 1 &&
                 EVP_PKEY_decrypt(c.get(), out.data(), &n, in.data(), in.size()) == 1
           : EVP_PKEY_encrypt_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING) == 1 &&
                 EVP_PKEY_encrypt(c.get(), out.data(), &n, in.data(), in.size()) == 1;
  // A failure comes back as an empty vector, where success gives as many bytes as went in.
  if (!ok) out.clear();
  return out;
}

TEST(HostHash, MatchesOpenSslAtEveryBlockBoundary) {
  const Bytes data = Rand(700);
  for (HashAlg a : kAll) {
    // The lengths sit around the points where the final padding spills into another block. With
    // 64-byte blocks, 55 bytes plus the 0x80 byte and an 8-byte length fill one block exactly and
    // 56 need a second; 119 is the same edge one block later. With 128-byte blocks and a 16-byte
    // length the edge lies between 111 and 112.
    for (size_t n : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{111},
                     size_t{112}, size_t{119}, size_t{127}, size_t{128}, size_t{129}, size_t{255}, size_t{700}}) {
      // Sized to the exact digest length, so the vector comparison checks the module's output
      // length as well as its bytes.
      Bytes want(EVP_MD_get_size(MdOf(a)));
      unsigned len = 0;
      EVP_Digest(data.data(), n, want.data(), &len, MdOf(a), nullptr);
      EXPECT_EQ(HashOf(a, data.data(), n), want) << static_cast<int>(a) << " " << n;
      // In uneven pieces, the same.
      HostHash h(a);
      // The pieces run 1, 4, 13, 40, 24, 73 and so on, so the fifth, from offset 58, straddles a
      // 64-byte block edge. The final +1 keeps the step from becoming zero, which would loop
      // forever, and the min cuts the last piece to what is left. For n = 0 Update is not called
      // at all.
      for (size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 97 + 1)
        h.Update(data.data() + at, std::min(step, n - at));
      EXPECT_EQ(h.Final(), want) << static_cast<int>(a) << " " << n << " in pieces";
    }
  }
}

TEST(RsaPadding, EncryptionBlocksDecryptWithOpenSsl) {
  EVP_PKEY* key = Key2048();
  const size_t k = 256;
  OpenSslRandom random;
  // A type-2 block spends 11 bytes on 00 02, at least eight padding bytes and the zero separator,
  // so k - 11 = 245 is the longest message that fits.
  for (size_t n : {size_t{0}, size_t{1}, size_t{48}, k - 11}) {
    const Bytes msg = Rand(n);
    Bytes em(k);
    ASSERT_TRUE(Pkcs1Type2Block(msg.data(), n, k, random, em.data()));
    Ctx c(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // The module has already padded the block, so only the bare public operation is applied; the
    // padded decryption below then judges the module's padding.
    const Bytes ct = RawRsa(key, em, false);
    Bytes out(k);
    // Goes in as the capacity of the buffer and comes out as the message length.
    size_t len = k;
    ASSERT_TRUE(EVP_PKEY_decrypt_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_decrypt(c.get(), out.data(), &len, ct.data(), ct.size()) == 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);
  }
  Bytes em(k);
  // 246 bytes would leave room for only seven padding bytes, so the encoder has to refuse.
  EXPECT_FALSE(Pkcs1Type2Block(em.data(), k - 10, k, random, em.data()));
  const std::string label = "a label";
  for (HashAlg a : {HashAlg::kSha1, HashAlg::kSha256}) {
    const size_t max = OaepMaxMessage(a, k);
    // The overhead is the leading zero byte, the seed and the label hash of one digest length
    // each, and the 01 marker: 256 - 40 - 2 = 214 for SHA-1 and 256 - 64 - 2 = 190 for SHA-256.
    EXPECT_EQ(max, k - 2 * HashSize(a) - 2);
    // At max there are no zero bytes between the label hash and the marker.
    for (size_t n : {size_t{0}, size_t{17}, max}) {
      const Bytes msg = Rand(n);
      ASSERT_TRUE(OaepEncode(a, a, reinterpret_cast<const uint8_t*>(label.data()), label.size(), msg.data(), n, k,
                             random, em.data()));
      const Bytes ct = RawRsa(key, em, false);
      Ctx c(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
      Bytes out(k);
      size_t len = k;
      // The set0 call below takes ownership of the label and frees it with OpenSSL's allocator, so
      // it needs a heap copy and not the string's own storage.
      char* l = static_cast<char*>(OPENSSL_memdup(label.data(), label.size()));
      ASSERT_TRUE(
          EVP_PKEY_decrypt_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
          EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), MdOf(a)) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), MdOf(a)) == 1 &&
          EVP_PKEY_CTX_set0_rsa_oaep_label(c.get(), l, static_cast<int>(label.size())) == 1 &&
          EVP_PKEY_decrypt(c.get(), out.data(), &len, ct.data(), ct.size()) == 1);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);
    }
    EXPECT_FALSE(OaepEncode(a, a, nullptr, 0, em.data(), max + 1, k, random, em.data()));
  }
}

TEST(RsaPadding, PssEncodingsAndOpenSslSignaturesAgree) {
  EVP_PKEY* key = Key2048();
  const Bytes n = Modulus(key);
  const size_t bits = ModulusBits(n.data(), n.size());
  // The buffer sizes and salt limits below are written with 256 bytes and hold only for a 2048-bit
  // modulus.
  ASSERT_EQ(bits, 2048u);
  OpenSslRandom random;
  const Bytes msg = Rand(333);
  for (HashAlg a : kAll) {
    // The mask hash is varied apart from the message hash, to show that the two parameters are not
    // mixed up. For SHA-1 both entries are the same.
    for (HashAlg mgf : {HashAlg::kSha1, a}) {
      // The last value is the longest salt that fits beside the hash, the 01 marker and the
      // trailer byte: 222 for SHA-256, 190 for SHA-512. One byte more is refused after this loop.
      for (size_t salt : {size_t{0}, HashSize(a), size_t{256 - HashSize(a) - 2}}) {
        const Bytes h = HashOf(a, msg);
        Bytes em(256);
        ASSERT_TRUE(PssEncode(a, mgf, h.data(), salt, bits, random, em.data()));
        EXPECT_TRUE(PssVerify(a, mgf, h.data(), salt, bits, em.data()));
        // OpenSSL's verification of the signature the private operation makes of it.
        const Bytes sig = RawRsa(key, em, true);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // Set by the init call and owned by the digest context, so it must not be freed
        // separately.
        EVP_PKEY_CTX* pc = nullptr;
        ASSERT_EQ(EVP_DigestVerifyInit(m.get(), &pc, MdOf(a), nullptr, key), 1);
        EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING);
        // OpenSSL would otherwise use the signature's digest for the mask, which is wrong whenever
        // mgf differs from a.
        EVP_PKEY_CTX_set_rsa_mgf1_md(pc, MdOf(mgf));
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, static_cast<int>(salt));
        EXPECT_EQ(EVP_DigestVerify(m.get(), sig.data(), sig.size(), msg.data(), msg.size()), 1)
            << static_cast<int>(a) << " " << static_cast<int>(mgf) << " " << salt;
        // Another salt length or a changed hash does not pass.
        EXPECT_FALSE(PssVerify(a, mgf, h.data(), salt + 1, bits, em.data()));
        Bytes other = h;
        other[0] ^= 1;
        EXPECT_FALSE(PssVerify(a, mgf, other.data(), salt, bits, em.data()));
      }
      const Bytes h = HashOf(a, msg);
      Bytes em(256);
      EXPECT_FALSE(PssEncode(a, mgf, h.data(), 256 - HashSize(a) - 1, bits, random, em.data()));  // no room
    }
  }
  // An OpenSSL signature, recovered with the public operation, passes the module's check.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pc = nullptr;
  ASSERT_EQ(EVP_DigestSignInit(m.get(), &pc, EVP_sha256(), nullptr, key), 1);
  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING);
  // The mask hash is left at its default, the signature's digest, which is why the check below
  // passes SHA-256 for both hashes.
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, 32);
  Bytes sig(256);
  size_t sigLen = sig.size();
  ASSERT_EQ(EVP_DigestSign(m.get(), sig.data(), &sigLen, msg.data(), msg.size()), 1);
  const Bytes h = HashOf(HashAlg::kSha256, msg);
  EXPECT_TRUE(PssVerify(HashAlg::kSha256, HashAlg::kSha256, h.data(), 32, bits, RawRsa(key, sig, false).data()));
}

// A type-2 block of k bytes: 00 02, then `ps` nonzero bytes, a zero, the message.
Bytes Type2(size_t k, size_t ps, uint8_t first = 0x00, uint8_t type = 0x02) {
  Bytes b(k);
  b[0] = first;
  b[1] = type;
  // The remainder is 0 to 254, so adding 1 gives 1 to 255 and never a zero that would end the
  // padding early. For i = 2 it is 1 + 74 = 75.
  for (size_t i = 2; i < 2 + ps; ++i) b[i] = static_cast<uint8_t>(1 + (i * 37) % 255);
  // With ps = k - 2 the padding fills the block and there is no place for a separator; the guard
  // keeps the write inside the buffer.
  if (2 + ps < k) b[2 + ps] = 0x00;
  for (size_t i = 3 + ps; i < k; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(RsaPadding, Type2DecodingTellsGoodFromMalformedBlocks) {
  const size_t k = 128;
  struct Case {
    const char* what;
    Bytes block;
    bool good;
    // Expected message length, k - 3 - ps for a block from Type2; with ps = 100 that is 25. It is
    // compared only for good blocks.
    size_t len;
  };
  Bytes noSeparator = Type2(k, k - 2);
  Bytes zeroInPadding = Type2(k, 20);
  zeroInPadding[7] = 0x00;  // the separator then comes after 5 bytes of padding
  const Case cases[] = {
      {"eight bytes of padding, the longest message", Type2(k, 8), true, k - 11},
      {"padding to the end, an empty message", Type2(k, k - 3), true, 0},
      {"a usual block", Type2(k, 100), true, k - 103},
      {"first byte not zero", Type2(k, 50, 0x01), false, 0},
      {"block type 1", Type2(k, 50, 0x00, 0x01), false, 0},
      {"block type 0", Type2(k, 50, 0x00, 0x00), false, 0},
      {"no zero separator", noSeparator, false, 0},
      {"separator right after the type: too long a message", Type2(k, 0), false, 0},
      {"separator too early: seven bytes of padding", Type2(k, 7), false, 0},
      {"a zero inside the padding", zeroInPadding, false, 0},
  };
  for (const Case& c : cases) {
    // Room for the longest message, 117 bytes. The filler makes any write by a failed decoding
    // visible.
    Bytes out(k - 11, 0xEE);
    // An arbitrary start value no case expects, so a good decoding that left the length unset
    // would fail the comparison.
    size_t len = 12345;
    const size_t good = Pkcs1Type2Unpad(c.block.data(), k, out.data(), &len);
    // The result is a mask, all ones for a good block and zero for a bad one, not a plain true or
    // false.
    EXPECT_EQ(good, c.good ? ~size_t{0} : 0u) << c.what;
    if (c.good) {
      EXPECT_EQ(len, c.len) << c.what;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(c.block.end() - len, c.block.end())) << c.what;
    } else {
      EXPECT_EQ(out, Bytes(k - 11, 0xEE)) << c.what << ": nothing reaches the output";
    }
  }
}

TEST(RsaPadding, OaepDecodingTellsGoodFromMalformedBlocks) {
  const size_t k = 256;
  OpenSslRandom random;
  const Bytes msg = Rand(40);
  const std::string label = "label";
  const auto* l = reinterpret_cast<const uint8_t*>(label.data());
  Bytes em(k);
  ASSERT_TRUE(
      OaepEncode(HashAlg::kSha256, HashAlg::kSha256, l, label.size(), msg.data(), msg.size(), k, random, em.data()));
  const size_t max = OaepMaxMessage(HashAlg::kSha256, k);
  Bytes out(max, 0);
  size_t len = 0;
  ASSERT_EQ(OaepDecode(HashAlg::kSha256, HashAlg::kSha256, l, label.size(), em.data(), k, out.data(), &len),
            ~size_t{0});
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);
  // A damaged block of each kind: the first byte, the label's hash, the 01 marker and padding.
  // The seed and DB are masked, so each is damaged through its decoded form and encoded back.
  auto reencode = [&](auto damage) {
    // Works on a copy, so em stays valid for the other cases and the last check.
    Bytes b = em;
    uint8_t* seed = b.data() + 1;
    // With SHA-256 the seed takes bytes 1 to 32, and DB the remaining 223 bytes from 33 on.
    uint8_t* db = b.data() + 33;
    const size_t dbLen = k - 33;
    // Encoding masks DB first and then the seed from the masked DB, so the seed must be uncovered
    // first; only the clear seed yields the mask for DB. XOR undoes itself, so the same call masks
    // and unmasks.
    Mgf1Xor(HashAlg::kSha256, db, dbLen, seed, 32);
    Mgf1Xor(HashAlg::kSha256, seed, 32, db, dbLen);
    damage(b, db, dbLen);
    // The masks go back in encoding order, so that the damage is the only difference the decoder
    // finds.
    Mgf1Xor(HashAlg::kSha256, seed, 32, db, dbLen);
    Mgf1Xor(HashAlg::kSha256, db, dbLen, seed, 32);
    return b;
  };
  // 256 - 33 - 40 - 1 = 182. The label hash fills DB bytes 0 to 31, zeros run from 32 to 181 and
  // the message starts at 183, so one - 3 falls in the zeros and index 5 in the hash.
  const size_t one = k - 33 - msg.size() - 1;  // index of the 01 marker in DB
  struct Case {
    const char* what;
    Bytes block;
  } cases[] = {
      {"first byte not zero", reencode([](Bytes& b, uint8_t*, size_t) { b[0] = 1; })},
      {"another label's hash", reencode([](Bytes&, uint8_t* db, size_t) { db[5] ^= 0x40; })},
      {"no 01 marker", reencode([&](Bytes&, uint8_t* db, size_t) { db[one] = 0; })},
      {"a nonzero byte in the padding", reencode([&](Bytes&, uint8_t* db, size_t) { db[one - 3] = 7; })},
      {"marker 02", reencode([&](Bytes&, uint8_t* db, size_t) { db[one] = 2; })},
  };
  for (const Case& c : cases) {
    Bytes o(max, 0xEE);
    EXPECT_EQ(OaepDecode(HashAlg::kSha256, HashAlg::kSha256, l, label.size(), c.block.data(), k, o.data(), &len), 0u)
        << c.what;
    EXPECT_EQ(o, Bytes(max, 0xEE)) << c.what;
  }
  // The right block under another label fails too.
  EXPECT_EQ(OaepDecode(HashAlg::kSha256, HashAlg::kSha256, nullptr, 0, em.data(), k, out.data(), &len), 0u);
}

}  // namespace
}  // namespace korvex::p11
