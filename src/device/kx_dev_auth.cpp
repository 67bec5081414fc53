// Key derivation from the serial number, internal authentication with automatic
// re-provisioning, and the change of the device-authentication key.
#include <cstring>

#include "config/settings.h"
#include "crypto/md5.h"
#include "crypto/protect.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "crypto/sm4.h"
#include "device/kx_dev.h"

namespace korvex {

namespace {
// The longest text DeriveKey accepts; its message buffer adds 32 bytes for the chained part, 512
// in all.
constexpr uint32_t kMaxDerivationText = 480;

// [0x00 0x10][16-byte key][0x80 0 ... 0] encrypted under `under`, then its 4-byte MAC chained
// from the challenge: the 36 bytes that carry a new key to the device.
bool DeviceTransport(const uint8_t under[16], const uint8_t newKey[16], const uint8_t challenge[16], uint8_t out[36]) {
  // The two SM4 blocks are filled exactly: 2 leading bytes, 16 of key, the 0x80 and 13 zeros make
  // 32.
  uint8_t block[32] = {0x00, 0x10};
  std::memcpy(block + 2, newKey, 16);
  block[18] = 0x80;
  const uint32_t encrypt = 1, len = 32;
  // The MAC runs over the ciphertext already in out, so it has to follow the encryption, and &&
  // skips it when the encryption fails.
  const bool ok = crypto::Sm4EcbCrypt(&encrypt, under, block, &len, out) == 1 &&
                  crypto::Sm4Mac4(under, challenge, out, 32, out + 32) == 1;
  crypto::SecureWipe(block, sizeof block);
  return ok;
}
}  // namespace

// Hashes the substituted text followed by 32 bytes drawn from a walk through table A. *outLen is
// read as a capacity and picks the hash: up to 16 gives MD5 and 16 bytes, anything above gives
// SHA-256, so a capacity of 20 still needs room for 32 bytes.
uint32_t DeriveKey(const config::Settings& s, const uint8_t* text, const uint32_t* textLen, const uint8_t* chainStart,
                   uint8_t* out, uint32_t* outLen) {
  if (text == nullptr || textLen == nullptr || *textLen == 0 || *textLen > kMaxDerivationText) return 4;
  if (chainStart == nullptr || out == nullptr || outLen == nullptr) return 4;
  uint8_t subst[256];
  for (int i = 0; i < 256; ++i) subst[i] = s.derivationTableA[i] ^ s.derivationTableB[255 - i];
  uint8_t message[kMaxDerivationText + 32];
  for (uint32_t i = 0; i < *textLen; ++i) message[i] = subst[text[i]];
  // The walk starts at A[*chainStart] and moves on by c = A[c]. For a start of 5 it visits A[5],
  // A[A[5]] and so on, and each stop enters the message through subst.
  uint8_t c = s.derivationTableA[*chainStart];
  for (uint32_t k = 0; k < 32; ++k) {
    if (k > 0) c = s.derivationTableA[c];
    message[*textLen + k] = subst[c];
  }
  const uint32_t mlen = *textLen + 32;
  if (*outLen > 16) {
    crypto::CSHA256 sha;
    sha.Update(message, mlen);
    sha.Final(out);
    *outLen = 32;
  } else {
    crypto::Md5Digest(message, mlen, out);
    *outLen = 16;
  }
  crypto::SecureWipe(message, sizeof message);
  crypto::SecureWipe(subst, sizeof subst);
  return 0;
}

uint32_t CKXDev::InternalAuth(const uint8_t key[16]) {
  if (serial_[0] == 0) return kSwConditions;
  if (key == nullptr) return kHostBadArgument;
  return AnswerChallenge(kInsInternalAuth, key);
}

// The challenge fetched here chains the MAC, so the 36 bytes belong to this one call and cannot be
// prepared ahead of it.
uint32_t CKXDev::ResetInternalAuthKey(const uint8_t provisioningKey[16], const uint8_t newKey[16]) {
  if (serial_[0] == 0) return kSwConditions;
  if (provisioningKey == nullptr || newKey == nullptr) return kHostBadArgument;
  uint8_t challenge[16] = {};
  uint32_t rv = GenRandom(challenge, 16);
  if (rv != 0) return rv;
  uint8_t data[36];
  if (!DeviceTransport(provisioningKey, newKey, challenge, data)) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsResetInternalAuthKey);
  return PlainWrite(cdb, data, sizeof data);
}

// Works from serial_, so the serial has to be read first; with an empty one InternalAuth stops at
// kSwConditions before sending. A keyLen of 16 selects the MD5 branch of DeriveKey. Only a status
// that IsWrongPinWord accepts leads to provisioning; other errors return as they are, and
// authentication is repeated once at most.
uint32_t CKXDev::AutoInternalAuth() {
  uint8_t key[32] = {};
  uint32_t keyLen = 16;
  const uint32_t serialLen = static_cast<uint32_t>(strnlen(serial_, sizeof serial_));
  const uint8_t start = settings_.derivationChainStart;
  (void)DeriveKey(settings_, reinterpret_cast<const uint8_t*>(serial_), &serialLen, &start, key, &keyLen);
  uint32_t rv = InternalAuth(key);
  if (IsWrongPinWord(StatusWord(rv))) {
    // The device does not hold the derived key yet: install it, authorised by the provisioning key.
    const std::string& p = settings_.provisioningKey;
    // A provisioning key shorter than 16 bytes is filled up with zeros and a longer one is cut.
    uint8_t provisioning[16] = {};
    std::memcpy(provisioning, p.data(), p.size() < 16 ? p.size() : 16);
    rv = ResetInternalAuthKey(provisioning, key);
    crypto::SecureWipe(provisioning, sizeof provisioning);
    if (rv == 0) rv = InternalAuth(key);
  }
  crypto::SecureWipe(key, sizeof key);
  return rv;
}

uint32_t CKXDev::ChangeDevAuthKey(const uint8_t* currentKey, const uint32_t* currentLen, const uint8_t* newKey,
                                  const uint32_t* newLen) {
  if (currentLen == nullptr || newLen == nullptr || *currentLen != 16 || *newLen != 16 || serial_[0] == 0)
    return kSwConditions;
  if (newKey == nullptr) return kHostBadArgument;
  uint8_t challenge[16] = {};
  uint32_t rv = GenRandom(challenge, 16);
  if (rv != 0) return rv;
  uint8_t current[32] = {};
  // Without a current key from the caller, the one derived from the serial is used, with the same
  // inputs as in AutoInternalAuth.
  if (currentKey != nullptr) {
    std::memcpy(current, currentKey, 16);
  } else {
    uint32_t len = 16;
    const uint32_t serialLen = static_cast<uint32_t>(strnlen(serial_, sizeof serial_));
    const uint8_t start = settings_.derivationChainStart;
    (void)DeriveKey(settings_, reinterpret_cast<const uint8_t*>(serial_), &serialLen, &start, current, &len);
  }
  uint8_t data[36];
  const bool ok = DeviceTransport(current, newKey, challenge, data);
  crypto::SecureWipe(current, sizeof current);
  if (!ok) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsChangeDevAuthKey);
  return PlainWrite(cdb, data, sizeof data);
}

}  // namespace korvex
