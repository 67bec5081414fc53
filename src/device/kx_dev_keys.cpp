// Key commands: container records, key pairs, certificates, signing and asymmetric
// encryption, session keys, agreement and bulk cryptography.
#include <cstring>
#include <vector>

#include "crypto/secure.h"
#include "device/kx_dev.h"

namespace korvex {

namespace {
// Largest payload sent in one command by methods such as Sign and Verify, which refuse more with
// kHostBadArgument. StreamData instead cuts longer input into pieces of this size.
constexpr uint32_t kCommandBuffer = 2048;

// Turns an empty cache into a null pointer, so the protected calls can tell a missing PIN from a
// cached one. The result points into the cache itself and must be used before the cache changes.
const char* CachedPin(const char* cache) { return cache[0] != 0 ? cache : nullptr; }

// The container-table commands move the whole record.
void ContainerTableCdb(uint8_t cdb[16], uint8_t ins) {
  MakeCdb(cdb, kClaCommand, ins);
  // The record size goes in high byte first: a size of 0x0123 would be stored as 01 23.
  cdb[kCdbAtLength] = static_cast<uint8_t>(kContainerRecordSize >> 8);
  cdb[kCdbAtLength + 1] = static_cast<uint8_t>(kContainerRecordSize);
}

// Joins two bytes, high byte first: 12 34 becomes 0x1234. It checks no length, so callers must
// have made sure that two bytes arrived.
uint16_t KeyIdOf(const uint8_t* reply) { return static_cast<uint16_t>(reply[0] << 8 | reply[1]); }

constexpr uint32_t kSm2SignatureSize = 64;  // r || s
constexpr uint32_t kSm2ZSize = 32;          // an SM3 value

// 0x58 0x20 X[32] 0x59 0x20 Y[32]; `yFirst` for the form that carries Y first.
bool TaggedEccKeyOk(const uint8_t* p, uint32_t n, bool yFirst = false) {
  const uint8_t first = yFirst ? kTagEccY : kTagEccX, second = yFirst ? kTagEccX : kTagEccY;
  // The length comparison stands first because && stops there: on a short buffer none of the tag
  // and length bytes after it are read.
  return n == kTaggedEccKeySize && p[TaggedEccKey::kTagFirst] == first &&
         p[TaggedEccKey::kLenFirst] == kEccCoordinateLen && p[TaggedEccKey::kTagSecond] == second &&
         p[TaggedEccKey::kLenSecond] == kEccCoordinateLen;
}

// The device's public-key replies: 6E len modulus 65 04 exponent (len 0x80 for 128 modulus bytes,
// 0x00 for 256) or a tagged SM2 key. Replies in other forms are left to the caller to judge.
bool PublicKeyReplyOk(const uint8_t* p, uint32_t n) {
  // This reads the first byte without looking at n, so the caller must rule out an empty reply
  // beforehand, as ExportPublicKey does.
  if (p[0] == kTagRsaModulus) {
    // The length byte is only a code, so k holds the real modulus size, and 0 marks an unknown
    // code or a reply of one byte. The full reply is then k + 8 bytes: tag and length, modulus,
    // tag and length, four exponent bytes. That makes 136 bytes for k = 128 and 264 for k = 256.
    const uint32_t k = n >= 2 && p[1] == kRsaLen1024 ? 128 : n >= 2 && p[1] == kRsaLen2048 ? 256 : 0;
    return k != 0 && n == k + 8 && p[k + 2] == kTagRsaExponent && p[k + 3] == kRsaExponentLen;
  }
  if (p[0] == kTagEccX) return TaggedEccKeyOk(p, n);
  if (p[0] == kTagEccY) return TaggedEccKeyOk(p, n, true);
  return true;
}
}  // namespace

// Second half of the commands that create a session key: after the request was written, this
// collects the key number and, if extraLen is not 0, the bytes behind it. With a tagged key of 68
// bytes as the extra part, the reply must be exactly 70 bytes. keyId and extra stay untouched on
// any failure.
uint32_t CKXDev::FetchKeyId(uint32_t capacity, uint16_t* keyId, uint8_t* extra, uint32_t extraLen) {
  uint8_t reply[512];
  uint32_t n = capacity < sizeof reply ? capacity : sizeof reply;
  const uint32_t rv = GetResponse(reply, &n);
  if (rv != 0) return rv;
  // A key number, and exactly the bytes that come with it.
  if (n != 2 + extraLen) return kHostBadReply;
  *keyId = KeyIdOf(reply);
  if (extraLen != 0) std::memcpy(extra, reply + 2, extraLen);
  return 0;
}

uint32_t CKXDev::DeleteContainer(uint16_t container) {
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsDeleteContainer, static_cast<uint8_t>(container));
  // Forgotten before the command goes out, so that a delete that fails halfway cannot leave
  // remembered state that no longer matches the device.
  ForgetContainer();
  return ProtectedWrite(cdb, nullptr, 0, CachedPin(pinCache_));
}

uint32_t CKXDev::ReadContainerTable(uint8_t record[kContainerRecordSize]) {
  if (record == nullptr) return kHostBadArgument;
  uint8_t cdb[16], reply[kCommandBuffer];
  ContainerTableCdb(cdb, kInsReadContainerTable);
  uint32_t n = sizeof reply;
  const uint32_t rv = PublicRead(cdb, reply, &n);
  if (rv != 0) return rv;
  if (n != kContainerRecordSize) return kHostBadReply;
  std::memcpy(record, reply, kContainerRecordSize);
  if (known_.container >= 0) {
    std::memcpy(known_.record, reply, kContainerRecordSize);
    known_.haveRecord = true;
  }
  return 0;
}

uint32_t CKXDev::WriteContainerTable(const uint8_t record[kContainerRecordSize]) {
  if (record == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  ContainerTableCdb(cdb, kInsWriteContainerTable);
  known_.haveRecord = false;  // read back when next needed, as the device stored it
  return ProtectedWrite(cdb, record, kContainerRecordSize, CachedPin(pinCache_));
}

uint32_t CKXDev::StreamData(uint8_t p2, const uint8_t* data, uint32_t length, uint32_t expectedOut, uint8_t* out,
                            uint32_t* outCapacity) {
  if ((data == nullptr && length != 0) || (expectedOut != 0 && (out == nullptr || outCapacity == nullptr)))
    return kHostBadArgument;
  // With nothing to send and no reply expected, this succeeds without contacting the device.
  if (length == 0 && expectedOut == 0) return 0;
  uint8_t cdb[16];
  uint32_t sent = 0;
  // The body runs at least once, so an empty input with an expected reply still sends one empty
  // command before GetResponse.
  do {
    // An input of 5000 bytes goes out as 2048, 2048 and 904. Comparing the remainder, not a sum,
    // keeps the arithmetic from overflowing.
    const uint32_t piece = length - sent < kCommandBuffer ? length - sent : kCommandBuffer;
    const bool last = sent + piece == length;
    // The final piece carries kP1StreamLast only if no reply is wanted. Otherwise it is sent like
    // the others, and fetching the reply ends the sequence.
    MakeCdb(cdb, kClaCommand, kInsStreamData, last && expectedOut == 0 ? kP1StreamLast : 0, p2);
    const uint32_t rv = PlainWrite(cdb, data != nullptr ? data + sent : nullptr, piece);
    // A failed piece ends the call at once; the pieces before it have already reached the device.
    if (rv != 0) return rv;
    sent += piece;
  } while (sent < length);
  return expectedOut != 0 ? GetResponse(out, outCapacity) : 0;
}

uint32_t CKXDev::Sign(uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen) {
  if (out == nullptr || outLen == nullptr) return kHostBadArgument;
  // A null pointer is accepted only for kSignDataless with length 0; the other kinds of signing
  // need a buffer.
  if (data == nullptr && !(length == 0 && p2 == kSignDataless)) return kHostBadArgument;
  if (length > kCommandBuffer) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsSign, p1, p2);
  uint32_t rv = PlainWrite(cdb, data, length);
  if (rv != 0) return rv;
  rv = GetResponse(out, outLen);
  if (rv != 0) return rv;
  // A signature is r || s for SM2 and as long as the signed block for RSA; any other length
  // would be taken apart into a wrong signature.
  if (p2 == kSignSm2 && *outLen != kSm2SignatureSize) return kHostBadReply;
  // The length checks run after the reply was stored, so out may hold bytes even when
  // kHostBadReply is returned. Callers must go by the status.
  if (p2 == kSignRsa && *outLen != length) return kHostBadReply;
  return 0;
}

uint32_t CKXDev::Verify(uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length > kCommandBuffer) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsVerify, p1, p2);
  // No reply is fetched: the result of the verification is the status of the write itself.
  return PlainWrite(cdb, data, length);
}

uint32_t CKXDev::ExtECCEncrypt(uint8_t p1, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen) {
  if (data == nullptr || out == nullptr || outLen == nullptr || length > kCommandBuffer) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsExtEccEncrypt, p1);
  // Only the request uses the cached PIN; the result is then collected with an ordinary
  // GetResponse. ECCDecrypt differs in that ProtectedReply handles request and reply in one call.
  const uint32_t rv = ProtectedWrite(cdb, data, length, CachedPin(pinCache_));
  return rv != 0 ? rv : GetResponse(out, outLen);
}

uint32_t CKXDev::ECCDecrypt(uint8_t p1, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen) {
  if (data == nullptr || out == nullptr || outLen == nullptr || length > kCommandBuffer) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsEccDecrypt, p1);
  return ProtectedReply(cdb, data, length, out, outLen, kCommandBuffer);
}

uint32_t CKXDev::ImportEnvelopedKeyPair(const uint8_t* blob, uint32_t length) {
  if (serial_[0] == 0) return kSwConditions;
  // PlainWrite takes no PIN, so the login is checked here on the host before the blob is sent.
  // ImportKeyPair has no such check and hands the cached PIN to ProtectedWrite.
  if (pinCache_[0] == 0) return kSwNotLoggedIn;
  if (blob == nullptr || length > kCommandBuffer) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsImportKeyPair, kAlgSm2);
  ForgetContainerContents();
  return PlainWrite(cdb, blob, length);
}

uint32_t CKXDev::ImportKeyPair(uint8_t keySlot, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length > kCommandBuffer) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsImportKeyPair, keySlot);
  // Forgotten before the write, whatever its outcome, so that ExportPublicKey cannot answer with
  // the key pair that was just replaced.
  ForgetContainerContents();
  return ProtectedWrite(cdb, data, length, CachedPin(pinCache_));
}

uint32_t CKXDev::GenKeyPair(uint8_t p1, uint8_t p2) {
  uint8_t cdb[16], reply[kCommandBuffer];
  MakeCdb(cdb, kClaCommand, kInsGenKeyPair, p1, p2);
  uint32_t n = sizeof reply;
  ForgetContainerContents();
  // The reply is read but thrown away. Callers get the new public key through ExportPublicKey,
  // which has to ask the device because the kept replies were forgotten above.
  return PlainRead(cdb, reply, &n);
}

uint32_t CKXDev::ExportPublicKey(uint8_t p1, uint8_t* out, uint32_t* outLen) {
  if (out == nullptr || outLen == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  // The key pairs of a container change only through this connection while it is the
  // device's last user, and every such change forgets the replies kept here.
  const size_t which = p1 == kSelectorSign ? 0 : 1;
  const bool keep = p1 == kSelectorSign || p1 == kSelectorEnc;
  if (keep && SelectedContainer() >= 0 && known_.publicLen[which] != 0 && known_.publicLen[which] <= *outLen) {
    *outLen = known_.publicLen[which];
    std::memcpy(out, known_.publicKey[which], *outLen);
    return 0;
  }
  MakeCdb(cdb, kClaCommand, kInsExportPublicKey, p1);
  const uint32_t rv = PublicRead(cdb, out, outLen);
  if (rv != 0) return rv;
  // An empty reply holds no key: the same answer as the device's own "not found".
  if (*outLen == 0) return kSwNotFound;
  if (!PublicKeyReplyOk(out, *outLen)) return kHostBadReply;
  if (keep && known_.container >= 0 && *outLen <= kPublicKeyMax) {
    std::memcpy(known_.publicKey[which], out, *outLen);
    known_.publicLen[which] = *outLen;
  }
  return 0;
}

uint32_t CKXDev::ImportCertificate(uint8_t p1, const uint8_t* cert, uint32_t length) {
  if (cert == nullptr || length > 8192) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsImportCertificate, p1);
  ForgetContainerContents();
  return PublicWrite(cdb, cert, length);
}

uint32_t CKXDev::ExportCertificate(uint8_t p1, uint8_t* out, uint32_t* outLen) {
  if (out == nullptr || outLen == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsExportCertificate, p1);
  const uint32_t rv = PublicRead(cdb, out, outLen);
  if (rv != 0) return rv;
  // An empty reply is no certificate, answered as the device answers for an empty slot.
  return *outLen == 0 ? kSwNotFound : 0;
}

uint32_t CKXDev::ImportSessionKey(uint8_t p1, bool plainForm, const uint8_t* data, uint32_t length, uint16_t* keyId) {
  if (serial_[0] == 0) return kSwConditions;
  if (pinCache_[0] == 0) return kSwNotLoggedIn;
  if (data == nullptr || keyId == nullptr || length > kCommandBuffer) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, plainForm ? kInsImportWrappedKey : kInsImportSessionKey, p1);
  // plainForm selects the transport here and the matching instruction above; the two must stay in
  // step. pinCache_ can be passed directly because the empty case has already returned.
  const uint32_t rv = plainForm ? PlainWrite(cdb, data, length) : ProtectedWrite(cdb, data, length, pinCache_);
  return rv != 0 ? rv : FetchKeyId(256, keyId);
}

uint32_t CKXDev::ExportSessionKey(uint8_t p2, uint8_t p1, const uint8_t* data, uint32_t length, uint8_t* out,
                                  uint32_t* outLen, uint16_t* keyId) {
  if (data == nullptr || out == nullptr || outLen == nullptr || keyId == nullptr || length > 512)
    return kHostBadArgument;
  uint8_t cdb[16];
  // The method receives p2 before p1, while MakeCdb takes p1 first. Swapping them would compile
  // without complaint, since both are bytes.
  MakeCdb(cdb, kClaCommand, kInsExportSessionKey, p1, p2);
  uint32_t rv = PlainWrite(cdb, data, length);
  if (rv != 0) return rv;
  // The reply starts with the key number, so it is taken apart in a local buffer. A reply of 130
  // bytes gives a key number and 128 bytes for out.
  uint8_t reply[512];
  uint32_t n = sizeof reply;
  rv = GetResponse(reply, &n);
  if (rv != 0) return rv;
  // This must come before the subtraction below: n is unsigned, and n - 2 would wrap to a huge
  // value for a reply of 0 or 1 bytes.
  if (n < 2) return kHostBadReply;
  if (n - 2 > *outLen) return kHostReplyTooLong;
  *keyId = KeyIdOf(reply);
  std::memcpy(out, reply + 2, n - 2);
  *outLen = n - 2;
  return 0;
}

uint32_t CKXDev::DestroySessionKey(uint16_t keyId) {
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsDestroySessionKey);
  // High byte first, the same order in which KeyIdOf reads the number.
  const uint8_t data[2] = {static_cast<uint8_t>(keyId >> 8), static_cast<uint8_t>(keyId)};
  return PlainWrite(cdb, data, 2);
}

uint32_t CKXDev::GenAgreementData(uint8_t* out, uint32_t* outLen) {
  if (out == nullptr || outLen == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsGenAgreementData, kAlgSm2);
  const uint32_t rv = PublicRead(cdb, out, outLen);
  if (rv != 0) return rv;
  return TaggedEccKeyOk(out, *outLen) ? 0 : kHostBadReply;  // the temporary public key
}

namespace {
// The limit of 32 lets each length fit the single byte that AgreementData writes for it, and
// bounds the whole block at 2 + 64 + 136 = 202 bytes.
bool IdOk(const uint8_t* id, uint32_t len) { return id != nullptr && len >= 1 && len <= 32; }

// [len][first id][len][second id][key][key]
std::vector<uint8_t> AgreementData(const uint8_t* id1, uint32_t len1, const uint8_t* id2, uint32_t len2,
                                   const uint8_t* key1, const uint8_t* key2) {
  // Sized exactly for the writes below: two 16-byte ids give 2 + 32 + 136 = 170 bytes. Lengths
  // must have passed IdOk, and each key must hold kTaggedEccKeySize bytes.
  std::vector<uint8_t> d(2 + len1 + len2 + 2 * kTaggedEccKeySize);
  uint8_t* p = d.data();
  *p++ = static_cast<uint8_t>(len1);
  std::memcpy(p, id1, len1);
  p += len1;
  *p++ = static_cast<uint8_t>(len2);
  std::memcpy(p, id2, len2);
  p += len2;
  std::memcpy(p, key1, kTaggedEccKeySize);
  std::memcpy(p + kTaggedEccKeySize, key2, kTaggedEccKeySize);
  return d;
}
}  // namespace

uint32_t CKXDev::GenKeyWithAgreement(uint8_t algorithm, const uint8_t* sponsorId, uint32_t sponsorIdLen,
                                     const uint8_t* responderId, uint32_t responderIdLen, const uint8_t* responderKey,
                                     const uint8_t* responderTempKey, uint16_t* keyId) {
  if (!IdOk(sponsorId, sponsorIdLen) || !IdOk(responderId, responderIdLen) || responderKey == nullptr ||
      responderTempKey == nullptr || keyId == nullptr)
    return kHostBadArgument;
  // The temporary key goes in front of the permanent one, the reverse of the parameter order.
  std::vector<uint8_t> d =
      AgreementData(sponsorId, sponsorIdLen, responderId, responderIdLen, responderTempKey, responderKey);
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsGenKeyWithAgreement, algorithm);
  const uint32_t rv = PlainWrite(cdb, d.data(), static_cast<uint32_t>(d.size()));
  return rv != 0 ? rv : FetchKeyId(128, keyId);
}

uint32_t CKXDev::GenAgreementDataAndKey(uint8_t algorithm, const uint8_t* responderId, uint32_t responderIdLen,
                                        const uint8_t* sponsorId, uint32_t sponsorIdLen, const uint8_t* sponsorKey,
                                        const uint8_t* sponsorTempKey, uint8_t tempKeyOut[kTaggedEccKeySize],
                                        uint16_t* keyId) {
  if (!IdOk(sponsorId, sponsorIdLen) || !IdOk(responderId, responderIdLen) || sponsorKey == nullptr ||
      sponsorTempKey == nullptr || tempKeyOut == nullptr || keyId == nullptr)
    return kHostBadArgument;
  // The sponsor's id comes first here too, although this method takes the responder's first. Both
  // sides of the agreement thus send the ids in the same order.
  std::vector<uint8_t> d =
      AgreementData(sponsorId, sponsorIdLen, responderId, responderIdLen, sponsorTempKey, sponsorKey);
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsGenAgreementDataAndKey, algorithm);
  uint32_t rv = PlainWrite(cdb, d.data(), static_cast<uint32_t>(d.size()));
  if (rv == 0) rv = FetchKeyId(128, keyId, tempKeyOut, kTaggedEccKeySize);
  // By now the key number and temporary key have been written to the caller's variables, so they
  // count only if 0 is returned.
  if (rv == 0 && !TaggedEccKeyOk(tempKeyOut, kTaggedEccKeySize)) rv = kHostBadReply;
  return rv;
}

uint32_t CKXDev::EncryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t keyId, uint8_t* out,
                             uint32_t* outLen) {
  if (data == nullptr || out == nullptr || outLen == nullptr || length > 65533) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsEncrypt, mode, static_cast<uint8_t>(keyId >> 8));
  // The key number is split over P2 and this byte, which holds the record length in the container
  // commands. Key 0x0102 gives P2 = 01 and 02 here.
  cdb[kCdbAtLength] = static_cast<uint8_t>(keyId);
  const uint32_t rv = ProtectedWrite(cdb, data, length, CachedPin(pinCache_));
  return rv != 0 ? rv : GetResponse(out, outLen);
}

uint32_t CKXDev::DecryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t keyId, uint8_t* out,
                             uint32_t* outLen) {
  if (data == nullptr || out == nullptr || outLen == nullptr || length > 65536) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsDecrypt, mode, static_cast<uint8_t>(keyId >> 8));
  cdb[kCdbAtLength] = static_cast<uint8_t>(keyId);
  // The key number travels as in EncryptData, but the plaintext comes back through ProtectedReply
  // rather than GetResponse.
  return ProtectedReply(cdb, data, length, out, outLen, 65536);
}

uint32_t CKXDev::PrepareSm2Digest(const uint8_t* eccPublicKeyBlob, const uint8_t* id, uint32_t idLen, uint8_t* out,
                                  uint32_t* outLen) {
  if (eccPublicKeyBlob == nullptr || (id == nullptr && idLen != 0) || out == nullptr || outLen == nullptr)
    return kHostBadArgument;
  // Keeps the 66 fixed bytes plus the id within one command, so the longest id is 1982 bytes. It
  // also stops the sum below from overflowing.
  if (idLen > kCommandBuffer - 66) return kHostBadArgument;
  std::vector<uint8_t> d(66 + idLen);
  std::memcpy(d.data(), eccPublicKeyBlob + EccBlobCoordinates::kX, 32);
  std::memcpy(d.data() + 32, eccPublicKeyBlob + EccBlobCoordinates::kY, 32);
  // The block is X, Y, the id length with its high byte first, then the id. An id of 16 bytes is
  // written as 00 10 and gives 82 bytes in total.
  d[64] = static_cast<uint8_t>(idLen >> 8);
  d[65] = static_cast<uint8_t>(idLen);
  if (idLen != 0) std::memcpy(d.data() + 66, id, idLen);
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsSm2Digest);
  uint32_t rv = PlainWrite(cdb, d.data(), static_cast<uint32_t>(d.size()));
  if (rv == 0) rv = GetResponse(out, outLen);
  // Z is one SM3 value; anything else would start the digest from the wrong prefix.
  if (rv == 0 && *outLen != kSm2ZSize) rv = kHostBadReply;
  return rv;
}

}  // namespace korvex
