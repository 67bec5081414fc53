// Session-key commands of the virtual key: keys set in clear, unwrapped with the container's
// encryption key pair, generated and exported under an external SM2 key, or agreed with SM2
// key exchange; SM4 ECB and CBC ciphering with them. Session keys live in RAM only.
#include <cstring>

#include "vkey/virtual_key.h"

namespace korvex::vkey {

namespace {
constexpr uint8_t kClassSm4 = 1, kClassSsf33 = 2, kClassSm1 = 3;
constexpr size_t kAgreedKeyLen = 16;

// High byte first, so key number 258 is sent as 01 02. The commands that take a key number read it
// back in the same order.
void PutNumber(Bytes& out, uint16_t n) {
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}
}  // namespace

// Returns 0 for a usable class, so callers can pass any nonzero result straight on as the status
// word.
uint16_t CVirtualKey::SymmetricClass(uint8_t code) {
  if (code == kClassSm4) return 0;
  // The virtual key carries no SM1 or SSF33 engine.
  if (code == kClassSm1 || code == kClassSsf33) return kSwNotSupported;
  return kSwWrongP1P2;
}

// The checks of the commands that make a session key from the container's key pairs: no P2,
// a selected container, the user logged in, a symmetric class the virtual key offers.
uint16_t CVirtualKey::ContainerKeyGate(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  if (!UserLoggedIn()) return kSwSecurityStatus;
  return SymmetricClass(c.p1());
}

uint16_t CVirtualKey::CmdImportPlainKey(Ctx& c) {
  if (c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  if (uint16_t sw = SymmetricClass(c.p1())) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  // NewSessionKey receives a bare pointer without a length, so the 16-byte check has to come
  // first; the conditional skips the call for any other size.
  uint16_t number = 0, sw = plain.size() != 16 ? kSwWrongLength : NewSessionKey(c.p1(), plain.data(), number);
  Wipe(plain);
  if (sw) return sw;
  PutNumber(c.out, number);
  return kSwOk;
}

uint16_t CVirtualKey::CmdImportWrappedKey(Ctx& c) {
  if (uint16_t sw = ContainerKeyGate(c)) return sw;
  const KeyPair& enc = Cont()->enc;
  if (enc.alg == kAlgNone) return kSwRefNotFound;
  Bytes key;
  bool ok = enc.alg == kAlgSm2 ? crypto::Sm2Decrypt(enc.priv, c.data, c.len, key)
                               : crypto::RsaDecryptPkcs1(RsaKeyOf(1), enc.priv, c.data, c.len, key);
  uint16_t number = 0, sw = !ok || key.size() != 16 ? kSwWrongData : NewSessionKey(c.p1(), key.data(), number);
  Wipe(key);
  if (sw) return sw;
  PutNumber(c.out, number);
  return kSwOk;
}

// The roles of the parameters differ from the import commands: P1 names the algorithm of the
// external key and P2 the class of the session key. The generated key leaves only encrypted under
// the caller's public key.
uint16_t CVirtualKey::CmdExportSessionKey(Ctx& c) {
  if (c.p1() != kAlgSm2) return kSwWrongP1P2;
  if (uint16_t sw = SymmetricClass(c.p2())) return sw;
  if (c.len != 68) return kSwWrongLength;
  crypto::EcPoint pub;
  if (!ParseTaggedEcc(c.data, pub)) return kSwWrongData;
  uint8_t raw[16];
  if (!crypto::Random(raw, sizeof raw)) return kSwInternalError;
  Bytes key(raw, raw + 16), wrapped;
  bool ok = crypto::Sm2Encrypt(pub, key, wrapped);
  // The key is registered only after wrapping worked, so a failed encryption leaves no session key
  // whose number the host never learns.
  uint16_t number = 0, sw = ok ? NewSessionKey(c.p2(), raw, number) : kSwInternalError;
  Wipe(raw, sizeof raw);
  Wipe(key);
  if (sw) return sw;
  PutNumber(c.out, number);
  // The two-byte number comes first, then 64 + 32 + 16 = 112 bytes of SM2 ciphertext, which adds
  // 114 bytes to the reply.
  c.out.insert(c.out.end(), wrapped.begin(), wrapped.end());
  return kSwOk;
}

uint16_t CVirtualKey::CmdDestroySessionKey(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (c.len != 2) return kSwWrongLength;
  auto it = s_.keys.find(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
  if (it == s_.keys.end()) return kSwRefNotFound;
  // Erasing the entry only releases its memory, so the key bytes are overwritten while the entry
  // still exists.
  Wipe(it->second.key);
  s_.keys.erase(it);
  return kSwOk;
}

// P1 selects ECB (0) or CBC (1), and the key number sits in bytes 4 and 5 of the command header.
// For CBC the first 16 bytes of the unprotected data are the IV.
uint16_t CVirtualKey::CmdEncrypt(Ctx& c) {
  if (c.p1() > 1 || c.cdb[6]) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  auto it = s_.keys.find(static_cast<uint16_t>(c.cdb[4] << 8 | c.cdb[5]));
  if (it == s_.keys.end()) return kSwRefNotFound;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  size_t ivLen = c.p1() == 1 ? 16 : 0;
  uint16_t sw = kSwOk;
  // At least one whole block must follow the IV, since no padding is added. In CBC 48 bytes give
  // 32 bytes of output, while 16 bytes are an IV alone and are refused.
  if (plain.size() <= ivLen || (plain.size() - ivLen) % 16 != 0) {
    sw = kSwWrongLength;
  } else {
    c.out.assign(plain.size() - ivLen, 0);
    bool ok = ivLen ? crypto::Sm4Cbc(it->second.key.data(), plain.data(), true, plain.data() + 16, plain.size() - 16,
                                     c.out.data())
                    : crypto::Sm4Ecb(it->second.key.data(), true, plain.data(), plain.size(), c.out.data());
    if (!ok) sw = kSwInternalError;
  }
  Wipe(plain);
  return sw;
}

// The mirror of CmdEncrypt: the ciphertext arrives as it is and the plaintext goes back through
// ProtectReply. That needs a challenge of the right size, which is checked before any deciphering.
uint16_t CVirtualKey::CmdDecrypt(Ctx& c) {
  if (c.p1() > 1 || c.cdb[6]) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  if (!AnyLoggedIn()) return kSwSecurityStatus;
  if (c.challenge.size() != SmChallengeLen()) return kSwConditions;
  auto it = s_.keys.find(static_cast<uint16_t>(c.cdb[4] << 8 | c.cdb[5]));
  if (it == s_.keys.end()) return kSwRefNotFound;
  size_t ivLen = c.p1() == 1 ? 16 : 0;
  // The ciphertext after the IV may hold at most 65472 / 16 = 4092 blocks. Testing c.len <= ivLen
  // first keeps the unsigned subtraction from wrapping.
  if (c.len <= ivLen || (c.len - ivLen) % 16 != 0 || c.len - ivLen > 65472) return kSwWrongLength;
  Bytes plain(c.len - ivLen);
  bool ok = ivLen ? crypto::Sm4Cbc(it->second.key.data(), c.data, false, c.data + 16, c.len - 16, plain.data())
                  : crypto::Sm4Ecb(it->second.key.data(), false, c.data, c.len, plain.data());
  uint16_t sw = ok ? ProtectReply(c.challenge, plain, c.out) : kSwInternalError;
  Wipe(plain);
  return sw;
}

uint16_t CVirtualKey::CmdAgreementData(Ctx& c) {
  if (c.p1() != kAlgSm2 || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedContainer(true)) return sw;
  // The pair is generated in a local first, so a failure leaves an agreement already pending for
  // this container usable.
  AgreementTemp temp;
  if (!crypto::Sm2Generate(temp.scalar, temp.pub)) return kSwInternalError;
  // Each container has one pending agreement: slot 2, container 3 uses index 2 * 16 + 3 = 35. A
  // repeated call replaces the earlier temporary key, whose scalar is wiped before the move.
  AgreementTemp& slot = s_.agreements[s_.slot * 16 + s_.container];
  Wipe(slot.scalar);
  slot = std::move(temp);
  KeyPair kp;
  kp.alg = kAlgSm2;
  kp.priv = slot.scalar;
  c.out = TaggedPublicKey(kp);
  Wipe(kp.priv);
  return kSwOk;
}

namespace {
// Sponsor ID, responder ID (1 to 32 bytes each, length-prefixed), then two tagged keys.
bool ParseAgreementData(const uint8_t* p, size_t n, Bytes& idA, Bytes& idB, crypto::EcPoint& k1, crypto::EcPoint& k2,
                        uint16_t& sw) {
  sw = kSwWrongLength;
  // This test guarantees that the second length byte at p[1 + lenA] lies inside the data before it
  // is read.
  if (n < 1 || p[0] < 1 || p[0] > 32 || n < 1u + p[0] + 1u) return false;
  size_t lenA = p[0], lenB = p[1 + lenA];
  // The total must match exactly: two 16-byte IDs need 2 + 16 + 16 + 136 = 170 bytes, where 136 is
  // two keys of 68 bytes.
  if (lenB < 1 || lenB > 32 || n != 2 + lenA + lenB + 136) return false;
  idA.assign(p + 1, p + 1 + lenA);
  idB.assign(p + 2 + lenA, p + 2 + lenA + lenB);
  sw = kSwWrongData;
  const uint8_t* keys = p + 2 + lenA + lenB;
  return ParseTaggedEcc(keys, k1) && ParseTaggedEcc(keys + 68, k2);
}
}  // namespace

// The initiator's second step, which needs the temporary key left by CmdAgreementData for the same
// container. Malformed input returns before that key is taken, so the host can send the data
// again.
uint16_t CVirtualKey::CmdAgreementKey(Ctx& c) {
  if (uint16_t sw = ContainerKeyGate(c)) return sw;
  const KeyPair& enc = Cont()->enc;
  if (enc.alg != kAlgSm2) return kSwRefNotFound;
  auto it = s_.agreements.find(s_.slot * 16 + s_.container);
  if (it == s_.agreements.end()) return kSwConditions;
  Bytes idA, idB;
  crypto::EcPoint tempB, pubB, pubA;
  uint16_t sw = kSwOk;
  if (!ParseAgreementData(c.data, c.len, idA, idB, tempB, pubB, sw)) return sw;
  // The initiator's temporary key serves one agreement only.
  AgreementTemp temp = std::move(it->second);
  // Removed before the computation, so a failed exchange uses up the temporary key as well.
  s_.agreements.erase(it);
  Bytes key;
  bool ok =
      crypto::Sm2Public(enc.priv, pubA) &&
      crypto::Sm2Exchange(enc.priv, temp.scalar, temp.pub, pubB, tempB, crypto::Sm2Z(pubA, idA.data(), idA.size()),
                          crypto::Sm2Z(pubB, idB.data(), idB.size()), kAgreedKeyLen, key);
  Wipe(temp.scalar);
  uint16_t number = 0;
  sw = ok ? NewSessionKey(c.p1(), key.data(), number) : kSwWrongData;
  Wipe(key);
  if (sw) return sw;
  PutNumber(c.out, number);
  return kSwOk;
}

// The responder does everything in one call and leaves nothing pending. Its own ID is still the
// second one: both sides must hash the initiator's Z value before the responder's, or their keys
// differ.
uint16_t CVirtualKey::CmdAgreementDataAndKey(Ctx& c) {
  if (uint16_t sw = ContainerKeyGate(c)) return sw;
  const KeyPair& enc = Cont()->enc;
  if (enc.alg != kAlgSm2) return kSwRefNotFound;
  Bytes idA, idB;
  crypto::EcPoint tempA, pubA, pubB;
  uint16_t sw = kSwOk;
  if (!ParseAgreementData(c.data, c.len, idA, idB, tempA, pubA, sw)) return sw;
  AgreementTemp temp;
  Bytes key;
  bool ok =
      crypto::Sm2Generate(temp.scalar, temp.pub) && crypto::Sm2Public(enc.priv, pubB) &&
      crypto::Sm2Exchange(enc.priv, temp.scalar, temp.pub, pubA, tempA, crypto::Sm2Z(pubA, idA.data(), idA.size()),
                          crypto::Sm2Z(pubB, idB.data(), idB.size()), kAgreedKeyLen, key);
  uint16_t number = 0;
  sw = ok ? NewSessionKey(c.p1(), key.data(), number) : kSwWrongData;
  Wipe(key);
  // The temporary public key is returned only when the session key was stored, since the initiator
  // needs it to reach the same key.
  if (sw == 0) {
    KeyPair kp;
    kp.alg = kAlgSm2;
    kp.priv = temp.scalar;
    PutNumber(c.out, number);
    Bytes tagged = TaggedPublicKey(kp);
    c.out.insert(c.out.end(), tagged.begin(), tagged.end());
    Wipe(kp.priv);
  }
  Wipe(temp.scalar);
  return sw;
}

}  // namespace korvex::vkey
