// Container commands of the virtual key: container records, the two key pairs of a container
// (generate, import, export the public key), certificates, signing, verification, SM2
// encryption to an external key, private-key decryption and the SM2 pre-hash value Z.
#include <cstring>

#include "vkey/virtual_key.h"

namespace korvex::vkey {

namespace {
// Serves the commands that act on one container of the selected application, or on a public key
// carried in the request. A handler checks the parameter bytes first, then the selection and login
// it needs, then the data, and returns a status word with its reply in c.out. CmdSelectContainer
// sets the session's container, which the record, key and certificate commands then work on;
// CmdVerify and CmdSm2Z need no selection. Imports and key generation build a new pair aside and
// replace the stored one after it is complete. Changes to stored containers end with MarkDirty.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Gives 0 for an algorithm that is not RSA, which CmdSign uses to turn away SM2 and missing pairs.
size_t RsaBytes(uint8_t alg) { return alg == kAlgRsa1024 ? 128 : alg == kAlgRsa2048 ? 256 : 0; }

// Any selector but 0 means the encryption pair, so callers refuse p1 above 1 beforehand. The
// result points into the container itself: writing through it changes the stored pair.
KeyPair* PairOf(Container& c, uint8_t selector) { return selector == 0 ? &c.sign : &c.enc; }
}  // namespace

uint16_t CVirtualKey::CmdSelectContainer(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  // Numbers start at 1 because 0 in s_.container stands for no selection, the value CmdSelectApp
  // leaves there.
  if (c.p1() < 1 || c.p1() > kContainersPerApp) return kSwAppNotFound;
  s_.container = c.p1();
  return kSwOk;
}

// The container to delete is named by p1 and need not be the selected one. The request carries no
// content, yet it still goes through Unprotect, and what comes out must be empty.
uint16_t CVirtualKey::CmdDeleteContainer(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  if (!plain.empty()) return kSwWrongLength;
  if (c.p1() < 1 || c.p1() > kContainersPerApp) return kSwAppNotFound;
  Container& ct = App()->containers[c.p1() - 1u];
  // The private keys are cleared while they are still reachable; the assignment below would drop
  // their buffers without overwriting them.
  Wipe(ct.sign.priv);
  Wipe(ct.enc.priv);
  ct = Container{};
  ct.record.fill(0xFF);
  // Agreements are keyed by slot and container together: slot 2, container 3 is 35. Erasing the
  // entry keeps a later container with the same number from inheriting it.
  s_.agreements.erase(s_.slot * 16 + c.p1());
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdReadContainer(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(false)) return sw;
  // The record is read whole; a request for part of it is refused rather than shortened.
  if (c.len56() != kContainerRecordSize) return kSwWrongLength;
  c.out.assign(Cont()->record.begin(), Cont()->record.end());
  return kSwOk;
}

uint16_t CVirtualKey::CmdWriteContainer(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(false)) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  if (c.len56() != kContainerRecordSize || plain.size() != kContainerRecordSize) return kSwWrongLength;
  // The record the host rewrites after a key generation is often the one stored already: an
  // unchanged record is no change of state, so the file is not rewritten for it.
  if (memcmp(Cont()->record.data(), plain.data(), kContainerRecordSize) == 0) return kSwOk;
  memcpy(Cont()->record.data(), plain.data(), kContainerRecordSize);
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdGenKeyPair(Ctx& c) {
  if (c.p1() > 1 || (c.p2() != kAlgSm2 && c.p2() != kAlgRsa1024 && c.p2() != kAlgRsa2048)) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  if (!UserLoggedIn()) return kSwSecurityStatus;
  KeyPair kp;
  kp.alg = c.p2();
  crypto::EcPoint pub;
  if (kp.alg == kAlgSm2) {
    if (!crypto::Sm2Generate(kp.priv, pub)) return kSwInternalError;
  } else if (!crypto::RsaGenerate(kp.alg == kAlgRsa1024 ? 1024 : 2048, kp.priv)) {
    return kSwInternalError;
  }
  KeyPair* slot = PairOf(*Cont(), c.p1());
  Wipe(slot->priv);
  *slot = std::move(kp);
  MarkDirty();
  // The point just computed serves this reply and the public-key export that follows.
  if (slot->alg == kAlgSm2) Sm2KeyOf(c.p1()).Set(slot->priv, pub);
  c.out = TaggedPublicKey(*slot, &Sm2KeyOf(c.p1()));
  return kSwOk;
}

uint16_t CVirtualKey::CmdExportPublic(Ctx& c) {
  if (c.p1() > 1 || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  KeyPair* kp = PairOf(*Cont(), c.p1());
  if (kp->alg == kAlgNone) return kSwRefNotFound;
  c.out = TaggedPublicKey(*kp, &Sm2KeyOf(c.p1()));
  return c.out.empty() ? kSwInternalError : kSwOk;
}

uint16_t CVirtualKey::CmdImportKeyPair(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  // An SM2 envelope does not pass through Unprotect, so these four header bytes must be zero for
  // it. The RSA import takes the other route and is unprotected in ImportRsa.
  bool macClear = !c.cdb[11] && !c.cdb[12] && !c.cdb[13] && !c.cdb[14];
  if (c.p1() == kAlgSm2) return macClear ? ImportEnvelope(c) : static_cast<uint16_t>(kSwWrongP1P2);
  if (c.p1() == kAlgRsa1024 || c.p1() == kAlgRsa2048) return ImportRsa(c);
  return kSwWrongP1P2;
}

// Opens the envelope with the container's SM2 signing key, which yields a symmetric key, and
// decrypts the new encryption key with that. A signing pair must therefore exist first. The pair
// is stored after its public key has been recomputed and found equal to the one sent.
uint16_t CVirtualKey::ImportEnvelope(Ctx& c) {
  // ENVELOPEDKEYBLOB: Version, ulSymmAlgID, ulBits, cbEncryptedPriKey[64], PubKey (132),
  // ECCCipherBlob (X[64], Y[64], HASH[32], CipherLen, Cipher); sent as 373 + CipherLen bytes.
  constexpr size_t kPub = 76, kCipher = 208, kCipherLen = 368, kCipherData = 372;
  if (uint16_t sw = NeedContainer(true)) return sw;
  if (!UserLoggedIn()) return kSwSecurityStatus;
  // Must come before the length field at 368 is read.
  if (c.len < 373) return kSwWrongLength;
  uint32_t cipherLen = Le32(c.data + kCipherLen);
  if (cipherLen > 2048 || c.len != 373 + size_t{cipherLen}) return kSwWrongLength;
  uint32_t version = Le32(c.data), symAlg = Le32(c.data + 4), bits = Le32(c.data + 8);
  if (symAlg == 0x101 || symAlg == 0x201) return kSwNotSupported;
  if (version != 1 || symAlg != 0x401 || bits != 256 || Le32(c.data + kPub) != 256 || cipherLen != 16)
    return kSwWrongData;
  Container& ct = *Cont();
  if (ct.sign.alg != kAlgSm2) return kSwRefNotFound;
  // Coordinates sit right-aligned in 64-byte fields, so the 32 bytes of X start at 240 and those
  // of Y at 304. The hash follows from 336, then the cipher, giving Sm2Decrypt 32 + 32 + 32 + 16 =
  // 112 bytes.
  Bytes wrapped(c.data + kCipher + 32, c.data + kCipher + 64);
  wrapped.insert(wrapped.end(), c.data + kCipher + 96, c.data + kCipher + 128);
  wrapped.insert(wrapped.end(), c.data + kCipher + 128, c.data + kCipher + 160);
  wrapped.insert(wrapped.end(), c.data + kCipherData, c.data + kCipherData + cipherLen);
  Bytes symKey;
  if (!crypto::Sm2Decrypt(ct.sign.priv, wrapped.data(), wrapped.size(), symKey) || symKey.size() != 16)
    return kSwWrongData;
  uint8_t priv[64];
  bool ok = crypto::Sm4Ecb(symKey.data(), false, c.data + 12, 64, priv);
  Wipe(symKey);
  // A 256-bit key fills the last 32 bytes of its 64-byte field, so a nonzero byte in the first
  // half means the decrypted content is not such a key.
  for (int i = 0; ok && i < 32; ++i) ok = priv[i] == 0;
  KeyPair kp;
  kp.alg = kAlgSm2;
  kp.priv.assign(priv + 32, priv + 64);
  Wipe(priv, sizeof priv);
  crypto::EcPoint pub;
  // The sent public key is right-aligned too: X is compared at 76 + 4 + 32 = 112 and Y at 176.
  // This keeps a private key from being stored beside a public key it does not belong to.
  ok = ok && crypto::Sm2Public(kp.priv, pub) && memcmp(pub.x.data(), c.data + kPub + 4 + 32, 32) == 0 &&
       memcmp(pub.y.data(), c.data + kPub + 4 + 64 + 32, 32) == 0;
  if (!ok) {
    Wipe(kp.priv);
    return kSwWrongData;
  }
  // Reached after every check has passed, so a refused envelope leaves the previous encryption
  // pair usable.
  Wipe(ct.enc.priv);
  ct.enc = std::move(kp);
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::ImportRsa(Ctx& c) {
  if (uint16_t sw = NeedContainer(true)) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  if (!UserLoggedIn()) {
    // Unprotect has already produced the private key in clear, so this early return has to wipe it
    // as well.
    Wipe(plain);
    return kSwSecurityStatus;
  }
  // 6E len n(k), 65 04 e(4), then P, Q, I (coefficient), C (exponent1), D (exponent2), h each.
  size_t k = RsaBytes(c.p1()), h = k / 2;
  // For RSA-1024, k is 128 and h is 64, so the content is 2 + 128 + 6 + 5 * 66 = 466 bytes. The
  // length byte keeps the low 8 bits of k: 0x80 for 128 and 0x00 for 256. Size is tested first so
  // that the indexes after it stay inside the buffer, and a nonzero first byte makes the modulus
  // fill its k bytes.
  bool ok = plain.size() == 2 + k + 6 + 5 * (2 + h) && plain[0] == 0x6E && plain[1] == static_cast<uint8_t>(k & 0xFF) &&
            plain[2 + k] == 0x65 && plain[3 + k] == 0x04 && plain[2] != 0;
  Bytes parts[5];
  const uint8_t tags[5] = {0x50, 0x51, 0x49, 0x43, 0x44};
  size_t at = 2 + k + 6;
  for (int i = 0; ok && i < 5; ++i) {
    // The tags must come in this order, each with length h; the first mismatch ends the loop
    // through ok.
    ok = plain[at] == tags[i] && plain[at + 1] == h;
    if (ok) parts[i].assign(plain.begin() + static_cast<long>(at + 2), plain.begin() + static_cast<long>(at + 2 + h));
    at += 2 + h;
  }
  KeyPair kp;
  kp.alg = c.p1();
  if (ok) {
    Bytes n(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(k));
    uint32_t e =
        (uint32_t{plain[4 + k]} << 24) | (uint32_t{plain[5 + k]} << 16) | (uint32_t{plain[6 + k]} << 8) | plain[7 + k];
    // The parts arrive with the coefficient third, but RsaFromParts takes it last, hence the order
    // 0, 1, 3, 4, 2. The size is checked again on the key that was built.
    ok = crypto::RsaFromParts(n, e, parts[0], parts[1], parts[3], parts[4], parts[2], kp.priv) &&
         crypto::RsaSize(kp.priv) == k;
  }
  // Runs on success and failure alike, since these buffers hold the primes and private exponents.
  Wipe(plain);
  for (Bytes& p : parts) Wipe(p);
  if (!ok) {
    Wipe(kp.priv);
    return kSwWrongData;
  }
  Container& ct = *Cont();
  Wipe(ct.enc.priv);
  ct.enc = std::move(kp);
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdImportCert(Ctx& c) {
  if (c.p1() > 2 || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  if (!UserLoggedIn()) return kSwSecurityStatus;
  if (c.len == 0 || c.len > kMaxCertificateSize) return kSwWrongLength;
  Bytes& cert = Cont()->certs[c.p1()];
  // The certificate being replaced gives its space back first: with 1000 bytes used, 600 of them
  // by the old one, the new one is measured against the capacity less 400.
  if (c.len > kStorageCapacity - (state_.UsedSpace() - cert.size())) return kSwNoSpace;
  cert.assign(c.data, c.data + c.len);
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdExportCert(Ctx& c) {
  if (c.p1() > 2 || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  const Bytes& cert = Cont()->certs[c.p1()];
  if (cert.empty()) return kSwRefNotFound;
  c.out = cert;
  return kSwOk;
}

uint16_t CVirtualKey::CmdSign(Ctx& c) {
  if (c.p1() > 1 || c.p2() > 1) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  if (!UserLoggedIn()) return kSwSecurityStatus;
  KeyPair* kp = PairOf(*Cont(), c.p1());
  if (kp->alg == kAlgNone) return kSwRefNotFound;
  if (c.p2() == 0) {
    if (kp->alg != kAlgSm2) return kSwConditions;
    if (c.len != 33) return kSwWrongLength;
    if (c.data[0] != 0x81) return kSwWrongData;
    uint8_t r[32], s[32];
    if (!crypto::Sm2Sign(kp->priv, c.data + 1, r, s)) return kSwInternalError;
    c.out.assign(r, r + 32);
    c.out.insert(c.out.end(), s, s + 32);
    return kSwOk;
  }
  size_t k = RsaBytes(kp->alg);
  if (k == 0) return kSwConditions;
  if (c.len != k) return kSwWrongLength;
  if (c.p1() == 0) {
    // The signing pair runs the private operation on the block as the host padded it (type-1,
    // PSS or a decryption), so long as it is a number below the modulus.
    Bytes out;
    switch (crypto::RsaPrivateRaw(RsaKeyOf(0), kp->priv, c.data, k, out)) {
      case crypto::RawResult::kOk:
        c.out = std::move(out);
        return kSwOk;
      case crypto::RawResult::kNotBelowModulus:
        return kSwWrongData;
      default:
        return kSwInternalError;
    }
  }
  // The encryption pair signs nothing but a well-formed signature block.
  size_t i = 2;
  while (i < k && c.data[i] == 0xFF) ++i;
  if (c.data[0] != 0x00 || c.data[1] != 0x01 || i < 10 || i >= k || c.data[i] != 0x00) return kSwWrongData;
  Bytes payload(c.data + i + 1, c.data + k), sig;
  if (!crypto::RsaSignPkcs1(RsaKeyOf(c.p1()), kp->priv, payload, sig) || sig.size() != k) return kSwInternalError;
  c.out = std::move(sig);
  return kSwOk;
}

uint16_t CVirtualKey::CmdVerify(Ctx& c) {
  if (c.p1() != 0x10 || c.p2()) return kSwWrongP1P2;
  if (c.len == 0) return kSwWrongLength;
  if (c.data[0] == 0x58) {
    // TaggedEccPublicKey, r, s, 0x81, the signed value (up to 32 bytes).
    if (c.len < 134 || c.len > 165) return kSwWrongLength;
    crypto::EcPoint pub;
    if (!ParseTaggedEcc(c.data, pub) || c.data[132] != 0x81) return kSwWrongData;
    uint8_t e[32] = {};
    size_t n = c.len - 133;
    // Shorter values are right-aligned with leading zeros: 20 bytes land in e[12] to e[31].
    memcpy(e + 32 - n, c.data + 133, n);
    return crypto::Sm2Verify(pub, e, c.data + 68, c.data + 100) ? kSwOk : kSwVerifyFailed;
  }
  if (c.data[0] == 0x6E) {
    // TaggedRsaPublicKey, the signature, 0x82, the signed block's content.
    if (c.len < 2) return kSwWrongLength;
    size_t k = c.data[1] == 0x80 ? 128 : c.data[1] == 0x00 ? 256 : 0;
    if (k == 0) return kSwWrongData;
    // For k = 128 this accepts 265 to 382 bytes: the fixed fields, then content from empty up to k
    // - 11 = 117 bytes, the most a PKCS #1 v1.5 block can hold.
    if (c.len < 2 + k + 6 + k + 1 || c.len > 2 + k + 6 + k + 1 + (k - 11)) return kSwWrongLength;
    if (c.data[2 + k] != 0x65 || c.data[3 + k] != 0x04 || c.data[8 + 2 * k] != 0x82) return kSwWrongData;
    Bytes n(c.data + 2, c.data + 2 + k), sig(c.data + 8 + k, c.data + 8 + 2 * k), payload;
    uint32_t e = (uint32_t{c.data[4 + k]} << 24) | (uint32_t{c.data[5 + k]} << 16) | (uint32_t{c.data[6 + k]} << 8) |
                 c.data[7 + k];
    if (n[0] == 0 || e < 3) return kSwWrongData;
    Bytes data(c.data + 9 + 2 * k, c.data + c.len);
    if (!crypto::RsaVerifyRecover(n, e, sig, payload)) return kSwVerifyFailed;
    return payload == data ? kSwOk : kSwVerifyFailed;
  }
  return kSwWrongData;
}

uint16_t CVirtualKey::CmdExtEccEncrypt(Ctx& c) {
  if (c.p1() != 2 || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  uint16_t sw = kSwOk;
  crypto::EcPoint pub;
  // 68 bytes of public key and at least one byte of message. The branches set sw instead of
  // returning so that plain is wiped on each of them.
  if (plain.size() < 69 || plain.size() > 2048) {
    sw = kSwWrongLength;
  } else if (!ParseTaggedEcc(plain.data(), pub)) {
    sw = kSwWrongData;
  } else {
    Bytes msg(plain.begin() + 68, plain.end());
    if (!crypto::Sm2Encrypt(pub, msg, c.out)) sw = kSwInternalError;
    Wipe(msg);
  }
  Wipe(plain);
  return sw;
}

uint16_t CVirtualKey::CmdPrivateDecrypt(Ctx& c) {
  if (c.p1() > 1 || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  if (!UserLoggedIn()) return kSwSecurityStatus;
  if (c.challenge.size() != SmChallengeLen()) return kSwConditions;
  KeyPair* kp = PairOf(*Cont(), c.p1());
  if (kp->alg == kAlgNone) return kSwRefNotFound;
  Bytes plain;
  bool ok = kp->alg == kAlgSm2 ? crypto::Sm2Decrypt(kp->priv, c.data, c.len, plain)
                               : crypto::RsaDecryptPkcs1(RsaKeyOf(c.p1()), kp->priv, c.data, c.len, plain);
  if (!ok) return kSwWrongData;
  uint16_t sw = ProtectReply(c.challenge, plain, c.out);
  Wipe(plain);
  return sw;
}

uint16_t CVirtualKey::CmdSm2Z(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (c.len < 66) return kSwWrongLength;
  size_t idLen = static_cast<size_t>(c.data[64] << 8 | c.data[65]);
  // The id's length is hashed into Z as a 16-bit count of bits: 8191 bytes are 65528 bits and fit,
  // 8192 would not. The total must match exactly, so stray bytes after the id are refused.
  if (c.len != 66 + idLen || idLen > 8191) return kSwWrongLength;
  crypto::EcPoint pub;
  memcpy(pub.x.data(), c.data, 32);
  memcpy(pub.y.data(), c.data + 32, 32);
  if (!crypto::Sm2PointValid(pub)) return kSwWrongData;
  c.out = crypto::Sm2Z(pub, c.data + 66, idLen);
  return kSwOk;
}

}  // namespace korvex::vkey
