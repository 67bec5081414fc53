// Command blocks, the exchange patterns and the protection of commands and replies.
#include <cstring>
#include <vector>

#include "crypto/protect.h"
#include "crypto/secure.h"
#include "crypto/sha1.h"
#include "crypto/sm3.h"
#include "device/kx_dev.h"

namespace korvex {

namespace {

// The message key: H(H(pin)[0..16) || serial || challenge)[0..16), with H = SM3 or SHA-1.
void MessageKey(bool sm3, const char* pin, const char* serial, const uint8_t* challenge, uint32_t challengeLen,
                uint8_t key[16]) {
  // Holds the PIN digest and then the final one: 32 bytes for SM3, 20 for SHA-1. The second round
  // reads its first 16 bytes before Final overwrites them.
  crypto::SecureBuffer<32> h;
  const auto* p = reinterpret_cast<const uint8_t*>(pin);
  const auto* s = reinterpret_cast<const uint8_t*>(serial);
  const auto pinLen = static_cast<uint32_t>(std::strlen(pin));
  const auto serialLen = static_cast<uint32_t>(std::strlen(serial));
  if (sm3) {
    crypto::CSM3 ctx;
    uint32_t len = 32;
    ctx.Update(p, pinLen);
    ctx.Final(h.data(), &len);
    // The context is reused, so it has to start afresh or the PIN would be hashed into the second
    // round as well.
    ctx.Init();
    ctx.Update(h.data(), 16);
    ctx.Update(s, serialLen);
    ctx.Update(challenge, challengeLen);
    len = 32;
    ctx.Final(h.data(), &len);
    crypto::SecureWipe(&ctx, sizeof ctx);
  } else {
    crypto::CSHA1 ctx;
    ctx.Update(p, pinLen);
    ctx.Final(h.data());
    ctx.Init();
    ctx.Update(h.data(), 16);
    ctx.Update(s, serialLen);
    ctx.Update(challenge, challengeLen);
    ctx.Final(h.data());
    crypto::SecureWipe(&ctx, sizeof ctx);
  }
  // Both digests are longer than an SM4 key, so only their first 16 bytes are used.
  std::memcpy(key, h.data(), 16);
}

}  // namespace

// Lowest byte first, whatever the host's byte order: 0D 04 00 00 reads as 0x040D. SetFlags is the
// inverse.
uint32_t TokenInfo::Flags() const {
  return static_cast<uint32_t>(bytes[kFlags]) | static_cast<uint32_t>(bytes[kFlags + 1]) << 8 |
         static_cast<uint32_t>(bytes[kFlags + 2]) << 16 | static_cast<uint32_t>(bytes[kFlags + 3]) << 24;
}

void TokenInfo::SetFlags(uint32_t flags) {
  for (int i = 0; i < 4; ++i) bytes[kFlags + i] = static_cast<uint8_t>(flags >> (8 * i));
}

// Clears all 16 bytes before filling in the header, so length and MAC fields must be written after
// this call.
void MakeCdb(uint8_t cdb[16], uint8_t cls, uint8_t ins, uint8_t p1, uint8_t p2) {
  std::memset(cdb, 0, kCdbSize);
  cdb[0] = kCdbOperation;
  cdb[kCdbAtClass] = cls;
  cdb[kCdbAtIns] = ins;
  cdb[kCdbAtP1] = p1;
  cdb[kCdbAtP2] = p2;
}

// A zero first byte in serial_ or pinCache_ is how the other methods recognise that no serial or
// PIN is held.
CKXDev::CKXDev(const config::Settings& settings) : settings_(settings) {
  std::memset(devicePath_, 0, sizeof devicePath_);
  std::memset(serial_, 0, sizeof serial_);
  std::memset(pinCache_, 0, sizeof pinCache_);
}

CKXDev::~CKXDev() {
  crypto::SecureWipe(devicePath_, sizeof devicePath_);
  crypto::SecureWipe(serial_, sizeof serial_);
  crypto::SecureWipe(pinCache_, sizeof pinCache_);
}

// The old PIN is wiped before the new one is copied, so pin must not point into pinCache_, and a
// shorter PIN leaves no tail of the old one. A null pin just clears it. The last byte is kept for
// the terminator.
void CKXDev::SetPinCache(const char* pin) {
  crypto::SecureWipe(pinCache_, sizeof pinCache_);
  if (pin == nullptr) return;
  const size_t n = strnlen(pin, sizeof pinCache_ - 1);
  std::memcpy(pinCache_, pin, n);
}

void CKXDev::ClearPinCache() { crypto::SecureWipe(pinCache_, sizeof pinCache_); }

// Takes the bytes up to the first zero or until only the terminator's place is left. The source
// must not be serial_ itself, which is cleared first.
void CKXDev::SetSerial(const uint8_t* bytes, size_t length) {
  std::memset(serial_, 0, sizeof serial_);
  size_t n = 0;
  while (n < length && n < sizeof serial_ - 1 && bytes[n] != 0) ++n;
  std::memcpy(serial_, bytes, n);
}

// Direction 0 sends to the device. SendSCSI takes a mutable buffer pointer, hence the cast, and a
// command without data gets the address of a dummy byte instead of null.
uint32_t CKXDev::PlainWrite(uint8_t cdb[16], const uint8_t* data, uint32_t length) {
  uint8_t none = 0;
  const uint32_t cdbLen = kCdbSize, direction = 0;
  uint32_t len = length;
  return SendSCSI(cdb, &cdbLen, &direction, data != nullptr ? const_cast<uint8_t*>(data) : &none, &len);
}

uint32_t CKXDev::PlainRead(uint8_t cdb[16], uint8_t* buffer, uint32_t* length) {
  const uint32_t cdbLen = kCdbSize, direction = 1;
  return SendSCSI(cdb, &cdbLen, &direction, buffer, length);
}

// Second half of a two-step exchange: a PlainWrite carries the request, then this fetches its
// answer. On entry *capacity is the room, afterwards the received length.
uint32_t CKXDev::GetResponse(uint8_t* buffer, uint32_t* capacity) {
  if (buffer == nullptr || capacity == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsGetResponse);
  return PlainRead(cdb, buffer, capacity);
}

uint32_t CKXDev::Challenge(uint8_t challenge[16]) {
  // With 8-byte challenges the upper half must be zero, because UnwrapResponse puts all 16 bytes
  // into the key.
  std::memset(challenge, 0, 16);
  return GenRandom(challenge, static_cast<uint32_t>(ChallengeLength()));
}

// Encrypts data in place and writes a MAC into cdb. The buffer needs room for *dataLen + 18 bytes,
// and the block must be complete before the call, since the MAC covers it and a later change would
// no longer match.
uint32_t CKXDev::WrapCommand(const char* pin, const char* serial, const uint8_t challenge[16], uint8_t cdb[16],
                             uint8_t* data, uint32_t* dataLen) const {
  if (serial == nullptr || serial[0] == 0) return kSwConditions;
  if (pin == nullptr) return kSwNotLoggedIn;
  if (cdb == nullptr || data == nullptr || dataLen == nullptr || *dataLen > 65533) return kHostBadArgument;
  crypto::SecureBuffer<16> key;
  MessageKey(family_ == 1, pin, serial, challenge, static_cast<uint32_t>(ChallengeLength()), key.data());
  uint32_t capacity = *dataLen + 18;
  if (!crypto::Sm4WrapRecord(key.data(), data, *dataLen, data, &capacity)) return kHostBadArgument;
  // The MAC also covers its own field, which therefore has to be zero during the computation. The
  // ciphertext follows the block.
  std::memset(cdb + kCdbAtMac, 0, kCdbMacSize);
  crypto::CSm4CbcMac mac(key.data(), challenge);
  uint8_t tag[kCdbMacSize];
  if (!mac.Update(cdb, kCdbSize) || !mac.Update(data, capacity) || !mac.Final(tag)) return kHostBadArgument;
  std::memcpy(cdb + kCdbAtMac, tag, kCdbMacSize);
  *dataLen = capacity;
  return 0;
}

// Expects ciphertext followed by a 4-byte MAC and leaves the plaintext in reply, with its length
// in *replyLen.
uint32_t CKXDev::UnwrapResponse(const char* pin, const char* serial, const uint8_t challenge[16], uint8_t* reply,
                                uint32_t* replyLen) const {
  if (reply == nullptr || replyLen == nullptr) return kHostBadArgument;
  const uint32_t r = *replyLen;
  // The least is one block and the MAC, 20 bytes; 36 means two blocks. Testing the minimum first
  // keeps r - 4 from wrapping below zero.
  if (r < 4 + 16 || (r - 4) % 16 != 0) return kHostBadReply;
  if (serial == nullptr || serial[0] == 0) return kSwConditions;
  if (pin == nullptr) return kSwNotLoggedIn;
  // Replies are always keyed with SM3 and the whole 16-byte challenge buffer (for 8-byte
  // challenges, the random bytes followed by zeros).
  crypto::SecureBuffer<16> key;
  MessageKey(true, pin, serial, challenge, 16, key.data());
  // The MAC is checked before decryption, so altered bytes never reach Sm4UnwrapRecord.
  if (!crypto::Sm4Mac4Verify(key.data(), challenge, reply, r - 4, reply + r - 4)) return kHostBadReply;
  std::vector<uint8_t> plain(r - 4);
  uint32_t n = r - 4;
  const int ok = crypto::Sm4UnwrapRecord(key.data(), reply, r - 4, plain.data(), &n);
  if (!ok) {
    crypto::SecureWipe(plain.data(), plain.size());
    return kHostBadReply;  // the length inside reaches past the reply
  }
  std::memcpy(reply, plain.data(), n);
  crypto::SecureWipe(plain.data(), plain.size());
  *replyLen = n;
  return 0;
}

// Takes a fresh challenge, wraps a copy of the data and sends it, leaving the caller's data
// unchanged. The caller's cdb does change, as it receives the MAC.
uint32_t CKXDev::ProtectedWrite(uint8_t cdb[16], const uint8_t* data, uint32_t length, const char* pin) {
  if (serial_[0] == 0) return kSwConditions;
  if (pin == nullptr || pin[0] == 0) return kSwNotLoggedIn;
  if (length > 65533 || (data == nullptr && length != 0)) return kHostBadArgument;
  uint8_t challenge[16];
  uint32_t rv = Challenge(challenge);
  if (rv != 0) return rv;
  // The 18 extra bytes are the room WrapCommand requires; 20 bytes of data get a buffer of 38.
  std::vector<uint8_t> buf(length + 18);
  if (length != 0) std::memcpy(buf.data(), data, length);
  uint32_t len = length;
  rv = WrapCommand(pin, serial_, challenge, cdb, buf.data(), &len);
  if (rv == 0) rv = PlainWrite(cdb, buf.data(), len);
  crypto::SecureWipe(buf.data(), buf.size());
  return rv;
}

// The command goes out unprotected and only the reply is protected. The challenge is fetched
// before the command because the same one is needed to unwrap the answer. localCapacity has to
// cover the ciphertext and its MAC, not just the plaintext.
uint32_t CKXDev::ProtectedReply(uint8_t cdb[16], const uint8_t* data, uint32_t length, uint8_t* reply,
                                uint32_t* replyLen, uint32_t localCapacity) {
  if (serial_[0] == 0) return kSwConditions;
  if (pinCache_[0] == 0) return kSwNotLoggedIn;
  uint8_t challenge[16];
  uint32_t rv = Challenge(challenge);
  if (rv != 0) return rv;
  rv = PlainWrite(cdb, data, length);
  if (rv != 0) return rv;
  std::vector<uint8_t> local(localCapacity);
  uint32_t n = localCapacity;
  rv = GetResponse(local.data(), &n);
  if (rv == 0) rv = UnwrapResponse(pinCache_, serial_, challenge, local.data(), &n);
  if (rv == 0) {
    // Plaintext that does not fit is not delivered at all; *replyLen tells its length.
    if (n > *replyLen)
      rv = kHostReplyTooLong;
    else if (n != 0)
      std::memcpy(reply, local.data(), n);
    *replyLen = n;
  }
  // Reached on failures after the fetch too, so no decrypted bytes stay in the local buffer.
  crypto::SecureWipe(local.data(), local.size());
  return rv;
}

}  // namespace korvex
