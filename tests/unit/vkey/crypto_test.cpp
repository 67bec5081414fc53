// Containers, key pairs, certificates and cryptography of the virtual key, with every result
// checked by OpenSSL: signatures verify, ciphertexts decrypt, agreed keys match.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "ossl_oracle.h"
#include "raw_client.h"

using namespace vkeytest;

namespace {

// The lowest byte goes first: 0x401 is stored as 01 04 00 00. The caller must leave four bytes of
// room at the offset.
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes Rand(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// An ENVELOPEDKEYBLOB carrying `enc` for a container whose signature key is (sx, sy).
Bytes Envelope(const Bytes& sx, const Bytes& sy, const Sm2Key& enc, uint32_t symAlg = 0x401) {
  Bytes sym = Rand(16);
  // The private key sits right-aligned in a 64-byte field, so 32 zero bytes go in front before the
  // whole field is encrypted with the one-time key.
  Bytes encPriv = Sm4(sym, Cat({Bytes(32, 0), enc.d}), true);
  EVP_PKEY* signPub = Sm2Public(sx, sy);
  // The one-time key is encrypted to the container's signature key, so the device needs that
  // private key to open the envelope. The result is 112 bytes: x, y and C3 of 32 bytes each, then
  // 16 bytes of C2.
  Bytes wrapped = OsslSm2Encrypt(signPub, sym);
  EVP_PKEY_free(signPub);
  // The last copy fills bytes 372 to 387 and byte 388 stays zero. The length must still be the
  // full 389, since the import refuses a blob one byte shorter.
  Bytes blob(373 + 16, 0);
  PutLe32(blob, 0, 1);
  PutLe32(blob, 4, symAlg);
  PutLe32(blob, 8, 256);
  memcpy(&blob[12], encPriv.data(), 64);
  PutLe32(blob, 76, 256);
  // Coordinates also have 64-byte fields with the value in the upper half: the field for x starts
  // at 80, so its 32 bytes go to 112. The same shift gives 176, 240 and 304, while the hash at 336
  // has no padding.
  memcpy(&blob[112], enc.x.data(), 32);
  memcpy(&blob[176], enc.y.data(), 32);
  memcpy(&blob[240], &wrapped[0], 32);
  memcpy(&blob[304], &wrapped[32], 32);
  memcpy(&blob[336], &wrapped[64], 32);
  PutLe32(blob, 368, 16);
  memcpy(&blob[372], &wrapped[96], 16);
  return blob;
}

// A container with both SM2 pairs. The device generates the signature pair, so the test knows just
// its public half. The encryption pair comes from OpenSSL and is imported, so the test holds its
// private half and can check both directions. The signature pair must come first because the
// envelope is encrypted to it. Failures throw, since the ASSERT macros cannot be used in a
// constructor.
struct Sm2Container {
  RawClient key;
  Bytes sx, sy;
  Sm2Key enc;
  explicit Sm2Container(const std::string& serial, uint8_t family = 1) : key(family, serial, true) {
    // Family 2 has application index 0 and no index 1.
    uint8_t app = family == 1 ? 1 : 0;
    key.ReadyApp(app);
    key.CreateContainer(1, "SM2C");
    Result gen = key.Read(Cdb(0x1C, 0, 0x41));
    if (gen.sw != 0x9000) throw std::runtime_error("gen");
    sx.assign(gen.data.begin() + 2, gen.data.begin() + 34);
    sy.assign(gen.data.begin() + 36, gen.data.end());
    MakeSm2(enc);
    if (key.Write(Cdb(0x1B, 0x41), Envelope(sx, sy, enc)).sw != 0x9000) throw std::runtime_error("envelope");
  }
};

}  // namespace

TEST(VKeyContainer, RecordsAndFreeState) {
  RawClient k(1, "KX100000000001", true);
  k.ReadyApp(1);
  // The two length bytes 0x01 0x09 make 265, the exact size of a container record. A request for
  // 264 is refused further down.
  EXPECT_EQ(k.Read(Cdb(0x0F, 0, 0, 0x01, 0x09)).sw, 0x6985);  // no container selected
  EXPECT_EQ(k.Read(Cdb(0x0D, 5)).sw, 0x6A82);
  ASSERT_EQ(k.Read(Cdb(0x0D, 1)).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x0F, 0, 0, 0x01, 0x09)).data, Bytes(265, 0xFF));
  EXPECT_EQ(k.Read(Cdb(0x0F, 0, 0, 0x01, 0x08)).sw, 0x6700);
  EXPECT_EQ(k.Read(Cdb(0x1C, 0, 0x41)).sw, 0x6985);  // a free container holds no keys
  k.CreateContainer(1, "C");
  EXPECT_EQ(k.Read(Cdb(0x1C, 0, 0x44)).sw, 0x6A86);
  // The container exists now but has no key pair yet, which gives 0x6A88, unlike the 0x6985 of a
  // free container.
  EXPECT_EQ(k.Read(Cdb(0x1D, 0)).sw, 0x6A88);
  ASSERT_EQ(k.Read(Cdb(0x1C, 0, 0x41)).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x1D, 0)).data.size(), 68u);
  EXPECT_EQ(k.Write(Cdb(0x19, 3), Str("x")).sw, 0x6A86);
  ASSERT_EQ(k.Write(Cdb(0x19, 2), Str("CA-CERT")).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x1A, 2)).data, Str("CA-CERT"));
  EXPECT_EQ(k.Read(Cdb(0x1A, 0)).sw, 0x6A88);
  // Deleting the container returns its record to 0xFF and takes the certificate with it. The
  // certificate read then fails with the status of a free container, not with that of an empty
  // certificate slot.
  ASSERT_EQ(k.Protected(Cdb(0x0E, 1), {}, k.userPin()).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x0F, 0, 0, 0x01, 0x09)).data, Bytes(265, 0xFF));
  EXPECT_EQ(k.Read(Cdb(0x1A, 2)).sw, 0x6985);
}

TEST(VKeySm2, SignVerifyEncryptAndDecryptAgreeWithOpenSsl) {
  Sm2Container c("KX100000000002");
  RawClient& k = c.key;
  EVP_PKEY* signPub = Sm2Public(c.sx, c.sy);
  // The digest is signed as it stands, with no identity hash mixed in. The device and the OpenSSL
  // helpers must both be given this same value.
  Bytes e = Sm3(Str("message"));

  Result sig = k.WriteFetch(Cdb(0x12, 0, 0), Cat({{0x81}, e}));
  ASSERT_EQ(sig.sw, 0x9000);
  ASSERT_EQ(sig.data.size(), 64u);
  EXPECT_TRUE(OsslSm2Verify(signPub, e, sig.data));
  EXPECT_EQ(k.Write(Cdb(0x12, 0, 0), Cat({{0x80}, e})).sw, 0x6A80);
  EXPECT_EQ(k.Write(Cdb(0x12, 0, 0), Cat({{0x81}, e, {0}})).sw, 0x6700);
  EXPECT_EQ(k.Write(Cdb(0x12, 0, 1), Cat({{0x81}, e})).sw, 0x6985);  // not an RSA pair

  // Verification of an OpenSSL signature; a changed digest fails.
  Bytes osig = OsslSm2Sign(c.enc.pkey, e);
  // That is 68 bytes of tagged key, 64 of signature, the tag 0x81 and 32 of digest, 165 in all.
  Bytes verify = Cat({TaggedEcc(c.enc.x, c.enc.y), osig, {0x81}, e});
  EXPECT_EQ(k.Write(Cdb(0x13, 0x10), verify).sw, 0x9000);
  verify.back() ^= 1;
  EXPECT_EQ(k.Write(Cdb(0x13, 0x10), verify).sw, 0x6300);
  // The data still holds the spoiled digest, yet the answer is 0x6A86 and not 0x6300, so P1 is
  // judged before the signature.
  EXPECT_EQ(k.Write(Cdb(0x13, 0x11), verify).sw, 0x6A86);

  // External encryption (protected command) decrypts with OpenSSL.
  Bytes msg = Str("secret for an outside key");
  Result ct = k.Protected(Cdb(0x14, 2), Cat({TaggedEcc(c.enc.x, c.enc.y), msg}), k.userPin(), true);
  ASSERT_EQ(ct.sw, 0x9000);
  // The 96 extra bytes are x, y and C3. The 25-byte message therefore gives 121 bytes.
  EXPECT_EQ(ct.data.size(), 96 + msg.size());
  EXPECT_EQ(OsslSm2Decrypt(c.enc.pkey, ct.data), msg);

  // Decryption with the imported encryption pair; the reply is protected.
  Bytes oct = OsslSm2Encrypt(c.enc.pkey, msg);
  Result pt = k.ProtectedReply(Cdb(0x15, 1), oct, k.userPin());
  ASSERT_EQ(pt.sw, 0x9000);
  EXPECT_EQ(pt.data, msg);
  oct[70] ^= 1;  // C3 no longer matches
  EXPECT_EQ(k.ProtectedReply(Cdb(0x15, 1), oct, k.userPin()).sw, 0x6A80);
  EXPECT_EQ(k.Read(Cdb(0x1D, 1)).data, TaggedEcc(c.enc.x, c.enc.y));
  EVP_PKEY_free(signPub);
}

TEST(VKeySm2, EnvelopeImportChecksAndPrivateUseNeedsTheUser) {
  Sm2Container c("KX100000000003", 2);
  RawClient& k = c.key;
  Sm2Key other;
  MakeSm2(other);
  EXPECT_EQ(k.Write(Cdb(0x1B, 0x41), Envelope(c.sx, c.sy, other, 0x101)).sw, 0x6A81);  // SM1
  Bytes bad = Envelope(c.sx, c.sy, other);
  // Byte 120 lies in the x coordinate, which fills 112 to 143. The encrypted private key is
  // untouched, so the import has to compare the two halves to notice.
  bad[120] ^= 1;  // public key does not match the private key
  EXPECT_EQ(k.Write(Cdb(0x1B, 0x41), bad).sw, 0x6A80);
  bad = Envelope(c.sx, c.sy, other);
  bad.pop_back();
  EXPECT_EQ(k.Write(Cdb(0x1B, 0x41), bad).sw, 0x6700);
  ASSERT_EQ(k.Read(Cdb(0x2F)).sw, 0x9000);  // log out
  // The request is well formed and the key pair exists, so the missing login is the sole reason
  // for the refusal.
  EXPECT_EQ(k.Write(Cdb(0x12, 0, 0), Cat({{0x81}, Bytes(32, 1)})).sw, 0x6982);
  EXPECT_EQ(k.Read(Cdb(0x1C, 0, 0x41)).sw, 0x6982);
  EXPECT_EQ(k.Write(Cdb(0x1B, 0x41), Envelope(c.sx, c.sy, other)).sw, 0x6982);
}

TEST(VKeyRsa, SignVerifyImportAndDecryptAgreeWithOpenSsl) {
  RawClient k(1, "KX100000000004", true);
  k.ReadyApp(1);
  k.CreateContainer(1, "RSA");
  Result gen = k.Read(Cdb(0x1C, 0, 0x42));
  ASSERT_EQ(gen.sw, 0x9000);
  ASSERT_EQ(gen.data.size(), 2u + 128 + 6);
  EXPECT_EQ(gen.data[0], 0x6E);
  EXPECT_EQ(gen.data[1], 0x80);
  Bytes n(gen.data.begin() + 2, gen.data.begin() + 130), e(gen.data.begin() + 132, gen.data.end());
  EVP_PKEY* pub = RsaPublic(n, e);

  Bytes payload = Str("digest-info-bytes");
  Bytes block = {0x00, 0x01};
  block.resize(128 - payload.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), payload.begin(), payload.end());
  Result sig = k.WriteFetch(Cdb(0x12, 0, 1), block);
  ASSERT_EQ(sig.sw, 0x9000);
  EXPECT_TRUE(OsslRsaVerify(pub, payload, sig.data));
  // The signing pair runs its private key on any block below the modulus (the host pads PSS and
  // decryption blocks): OpenSSL's public operation gives the block back.
  Bytes raw = block;
  raw[1] = 0x02;
  Result rawSig = k.WriteFetch(Cdb(0x12, 0, 1), raw);
  ASSERT_EQ(rawSig.sw, 0x9000);
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    Bytes back(128);
    size_t len = back.size();
    ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                EVP_PKEY_encrypt(ctx, back.data(), &len, rawSig.data.data(), rawSig.data.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(back, raw);
  }
  EXPECT_EQ(k.Write(Cdb(0x12, 0, 1), n).sw, 0x6A80);                 // the modulus itself
  EXPECT_EQ(k.Write(Cdb(0x12, 0, 1), Bytes(128, 0xFF)).sw, 0x6A80);  // above it
  EXPECT_EQ(k.Write(Cdb(0x12, 0, 1), Bytes(127, 0x00)).sw, 0x6700);

  // The key verifies an OpenSSL signature (tagged key, signature, 0x82, content).
  RsaKey other;
  MakeRsa(1024, other);
  Bytes osig = OsslRsaSign(other.pkey, payload);
  Bytes v = Cat({{0x6E, 0x80}, other.n, {0x65, 0x04}, other.e, osig, {0x82}, payload});
  EXPECT_EQ(k.Write(Cdb(0x13, 0x10), v).sw, 0x9000);
  v.back() ^= 1;
  EXPECT_EQ(k.Write(Cdb(0x13, 0x10), v).sw, 0x6300);

  // Import of an OpenSSL key as the encryption pair ('C' exponent1, 'D' exponent2).
  size_t h = 64;
  auto part = [&](uint8_t tag, const Bytes& b) { return Cat({{tag, static_cast<uint8_t>(h)}, b}); };
  Bytes blob = Cat({{0x6E, 0x80},
                    other.n,
                    {0x65, 0x04},
                    other.e,
                    part(0x50, other.p),
                    part(0x51, other.q),
                    part(0x49, other.qinv),
                    part(0x43, other.dp),
                    part(0x44, other.dq)});
  Bytes swapped = Cat({{0x6E, 0x80},
                       other.n,
                       {0x65, 0x04},
                       other.e,
                       part(0x50, other.p),
                       part(0x51, other.q),
                       part(0x49, other.qinv),
                       part(0x43, other.dq),
                       part(0x44, other.dp)});
  EXPECT_EQ(k.Protected(Cdb(0x1B, 0x42), swapped, k.userPin()).sw, 0x6A80);
  EXPECT_EQ(k.Protected(Cdb(0x1B, 0x43), blob, k.userPin()).sw, 0x6A80);  // wrong size code
  ASSERT_EQ(k.Protected(Cdb(0x1B, 0x42), blob, k.userPin()).sw, 0x9000);
  Bytes secret = Rand(16);
  Result pt = k.ProtectedReply(Cdb(0x15, 1), OsslRsaEncrypt(other.pkey, secret), k.userPin());
  ASSERT_EQ(pt.sw, 0x9000);
  EXPECT_EQ(pt.data, secret);
  EXPECT_EQ(k.Read(Cdb(0x1D, 1)).data, Cat({{0x6E, 0x80}, other.n, {0x65, 0x04}, other.e}));
  // The encryption pair still signs only a well-formed signature block.
  EXPECT_EQ(k.Write(Cdb(0x12, 1, 1), raw).sw, 0x6A80);
  ASSERT_EQ(k.WriteFetch(Cdb(0x12, 1, 1), block).sw, 0x9000);
  EVP_PKEY_free(pub);
}

TEST(VKeySession, CipherModesMatchOpenSsl) {
  RawClient k(2, "KX100000000005", true);
  k.ReadyApp(0);
  Bytes key = Rand(16);
  // The reply is a two-byte key identifier, which later commands carry in P2 and the byte after
  // it. P1 of those commands chooses the mode: 0 for ECB, 1 for CBC with the IV in front of the
  // data.
  Result id = k.Protected(Cdb(0x16, 1), key, k.userPin(), true);
  ASSERT_EQ(id.sw, 0x9000);
  ASSERT_EQ(id.data.size(), 2u);
  uint8_t hi = id.data[0], lo = id.data[1];
  // Four whole blocks, because the cipher commands add no padding: 15 bytes are refused below and
  // the output is compared at equal length.
  Bytes plain = Rand(64), iv = Rand(16);

  Result ecb = k.Protected(Cdb(0x17, 0, hi, lo), plain, k.userPin(), true);
  ASSERT_EQ(ecb.sw, 0x9000);
  EXPECT_EQ(ecb.data, Sm4(key, plain, true));
  Result cbc = k.Protected(Cdb(0x17, 1, hi, lo), Cat({iv, plain}), k.userPin(), true);
  ASSERT_EQ(cbc.sw, 0x9000);
  EXPECT_EQ(cbc.data, Sm4(key, plain, true, iv));  // its last block is the CBC MAC
  Result dec = k.ProtectedReply(Cdb(0x18, 1, hi, lo), Cat({iv, cbc.data}), k.userPin());
  ASSERT_EQ(dec.sw, 0x9000);
  EXPECT_EQ(dec.data, plain);
  EXPECT_EQ(k.ProtectedReply(Cdb(0x18, 0, hi, lo), ecb.data, k.userPin()).data, plain);

  EXPECT_EQ(k.Protected(Cdb(0x17, 0, hi, lo), Bytes(15, 0), k.userPin(), true).sw, 0x6700);
  EXPECT_EQ(k.Protected(Cdb(0x17, 2, hi, lo), plain, k.userPin(), true).sw, 0x6A86);
  EXPECT_EQ(k.Protected(Cdb(0x16, 3), key, k.userPin(), true).sw, 0x6A81);  // SM1
  EXPECT_EQ(k.Protected(Cdb(0x16, 2), key, k.userPin(), true).sw, 0x6A81);  // SSF33
  EXPECT_EQ(k.Protected(Cdb(0x16, 1), Bytes(8, 0), k.userPin(), true).sw, 0x6700);
  // The protected command before this one used up its challenge, so the plain write finds none.
  // With a fresh challenge the next attempt gets as far as the MAC check and fails there.
  EXPECT_EQ(k.Write(Cdb(0x17, 0, hi, lo), plain).sw, 0x6985);  // no challenge
  k.Random(8);
  EXPECT_EQ(k.Write(Cdb(0x17, 0, hi, lo), plain).sw, 0x6988);  // no MAC
  EXPECT_EQ(k.Write(Cdb(0x24), {hi, lo}).sw, 0x9000);
  // The identifier is dead after the first deletion, both for deleting again and for encrypting.
  EXPECT_EQ(k.Write(Cdb(0x24), {hi, lo}).sw, 0x6A88);
  EXPECT_EQ(k.Protected(Cdb(0x17, 0, hi, lo), plain, k.userPin(), true).sw, 0x6A88);
}

TEST(VKeySession, ExportedAndUnwrappedKeysAreTheKeysOpenSslSees) {
  Sm2Container c("KX100000000006");
  RawClient& k = c.key;
  Sm2Key peer;
  MakeSm2(peer);
  Result ex = k.WriteFetch(Cdb(0x20, 0x41, 1), TaggedEcc(peer.x, peer.y));
  ASSERT_EQ(ex.sw, 0x9000);
  ASSERT_EQ(ex.data.size(), 2u + 96 + 16);
  // The reply is the identifier and a 112-byte ciphertext for the peer. The peer recovers the key
  // from it, and encrypting one block on both sides shows that the identifier names that same key.
  Bytes key = OsslSm2Decrypt(peer.pkey, Bytes(ex.data.begin() + 2, ex.data.end()));
  ASSERT_EQ(key.size(), 16u);
  Bytes block = Rand(16);
  Result enc = k.Protected(Cdb(0x17, 0, ex.data[0], ex.data[1]), block, k.userPin(), true);
  EXPECT_EQ(enc.data, Sm4(key, block, true));
  EXPECT_EQ(k.Write(Cdb(0x20, 0x41, 3), TaggedEcc(peer.x, peer.y)).sw, 0x6A81);

  // A key wrapped by OpenSSL for the container's encryption key.
  Bytes wrappedKey = Rand(16);
  Result id = k.WriteFetch(Cdb(0x1F, 1), OsslSm2Encrypt(c.enc.pkey, wrappedKey));
  ASSERT_EQ(id.sw, 0x9000);
  enc = k.Protected(Cdb(0x17, 0, id.data[0], id.data[1]), block, k.userPin(), true);
  EXPECT_EQ(enc.data, Sm4(wrappedKey, block, true));
  // The wrapping is valid, but what it yields is 15 bytes, not a 16-byte key.
  EXPECT_EQ(k.Write(Cdb(0x1F, 1), OsslSm2Encrypt(c.enc.pkey, Rand(15))).sw, 0x6A80);
}

TEST(VKeyAgreement, BothSidesAgreeOnTheSameKey) {
  // The two sides are of different families, so the agreement is also tested across them.
  Sm2Container a("KX100000000007"), b("KX100000000008", 2);
  Bytes idA = Str("alice@example"), idB = Str("bob");
  Result tempA = a.key.Read(Cdb(0x21, 0x41));
  ASSERT_EQ(tempA.sw, 0x9000);
  ASSERT_EQ(tempA.data.size(), 68u);
  // Each identity follows its one-byte length. Both sides get the initiator's identity first,
  // whichever side they are, since the order enters the derived key.
  Bytes ids = Cat({{static_cast<uint8_t>(idA.size())}, idA, {static_cast<uint8_t>(idB.size())}, idB});
  Result respB = b.key.WriteFetch(Cdb(0x23, 1), Cat({ids, tempA.data, TaggedEcc(a.enc.x, a.enc.y)}));
  ASSERT_EQ(respB.sw, 0x9000);
  // The responder finishes in one step: two bytes of key identifier, then its 68-byte temporary
  // public key for the initiator.
  ASSERT_EQ(respB.data.size(), 70u);
  Bytes tempB(respB.data.begin() + 2, respB.data.end());
  Result keyA = a.key.WriteFetch(Cdb(0x22, 1), Cat({ids, tempB, TaggedEcc(b.enc.x, b.enc.y)}));
  ASSERT_EQ(keyA.sw, 0x9000);
  ASSERT_EQ(keyA.data.size(), 2u);
  // Neither side reveals the agreed key, so equality is shown by encrypting the same data under
  // both identifiers.
  Bytes block = Rand(32);
  Result ea = a.key.Protected(Cdb(0x17, 0, keyA.data[0], keyA.data[1]), block, a.key.userPin(), true);
  Result eb = b.key.Protected(Cdb(0x17, 0, respB.data[0], respB.data[1]), block, b.key.userPin(), true);
  ASSERT_EQ(ea.sw, 0x9000);
  EXPECT_EQ(ea.data, eb.data);
  // The initiator's temporary key was used up; a second agreement needs new data.
  EXPECT_EQ(a.key.Write(Cdb(0x22, 1), Cat({ids, tempB, TaggedEcc(b.enc.x, b.enc.y)})).sw, 0x6985);
  // The leading zero reads as an empty first identity and the 13 as the length of the second. That
  // leaves 72 bytes where two tagged keys need 136.
  EXPECT_EQ(b.key.Write(Cdb(0x23, 1), Cat({{0}, ids, tempA.data})).sw, 0x6700);
  EXPECT_EQ(b.key.Write(Cdb(0x23, 3), Cat({ids, tempA.data, TaggedEcc(a.enc.x, a.enc.y)})).sw, 0x6A81);
}
