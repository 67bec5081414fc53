// The key pairs of a container: generation, import, public-key export, signing, decryption.
// The private keys stay on the device; the host only converts between the interface's blobs and
// the device's tagged forms, pads RSA blocks and, for the RSA import, unwraps the private key.
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/secure.h"
#include "device/status.h"
#include "objects/container.h"
#include "objects/out_buffer.h"
#include "pkix/pkcs1.h"
#include "pkix/rsa_private_key.h"

namespace korvex {

namespace {

constexpr uint32_t kReplySize = 2048;
// The device's command buffer bounds what one command carries.
constexpr uint32_t kCommandLimit = 2048;
constexpr uint32_t kRsaBlobSize = sizeof(RSAPUBLICKEYBLOB), kEccBlobSize = sizeof(ECCPUBLICKEYBLOB);

// An ECC public key reply: X first after a 0x58 tag, Y first after 0x59; no other form.
uint32_t FillEccBlob(const uint8_t* reply, uint32_t length, ECCPUBLICKEYBLOB* blob) {
  if (length != kTaggedEccKeySize || (reply[0] != kTagEccX && reply[0] != kTagEccY)) return SAR_KEYNOTFOUNTERR;
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = 256;
  const bool xFirst = reply[0] == kTagEccX;
  std::memcpy((xFirst ? blob->XCoordinate : blob->YCoordinate) + 32, reply + TaggedEccKey::kFirst, 32);
  std::memcpy((xFirst ? blob->YCoordinate : blob->XCoordinate) + 32, reply + TaggedEccKey::kSecond, 32);
  return SAR_OK;
}

// An RSA public key reply (6E len modulus 65 04 e) of k modulus bytes into a blob.
uint32_t FillRsaBlob(const uint8_t* reply, uint32_t length, uint32_t k, RSAPUBLICKEYBLOB* blob) {
  if (length != k + 8) return SAR_KEYNOTFOUNTERR;  // also a key of another size than asked
  std::memset(blob, 0, sizeof *blob);
  blob->AlgID = SGD_RSA;
  blob->BitLen = k * 8;
  // A 1024-bit modulus sits right-aligned in the 256-byte field.
  std::memcpy(blob->Modulus + (k == 128 ? 128 : 0), reply + 2, k);
  std::memcpy(blob->PublicExponent, reply + k + 4, 4);
  return SAR_OK;
}

// The device's class code of a symmetric algorithm identifier; 0 when unknown.
uint8_t SymmetricClass(ULONG algId) {
  switch (algId & 0xFFFFFF00u) {
    case 0x100:
      return kSymSm1;
    case 0x200:
      return kSymSsf33;
    case 0x400:
      return kSymSm4;
    default:
      return 0;
  }
}

// Removes PKCS#7 padding of 16-byte blocks; false when it is malformed.
bool Unpad(const uint8_t* data, uint32_t length, uint32_t* plainLen) {
  if (length == 0 || length % 16 != 0) return false;
  const uint8_t pad = data[length - 1];
  if (pad == 0 || pad > 16) return false;
  uint8_t bad = 0;
  for (uint32_t i = length - pad; i < length; ++i) bad |= static_cast<uint8_t>(data[i] ^ pad);
  if (bad != 0) return false;
  *plainLen = length - pad;
  return true;
}

// Appends a tag, a length byte and the last `size` bytes of a right-aligned field.
uint8_t* PutElement(uint8_t* out, uint8_t tag, uint8_t lengthByte, const uint8_t* field, size_t fieldSize,
                    size_t size) {
  *out++ = tag;
  *out++ = lengthByte;
  std::memcpy(out, field + fieldSize - size, size);
  return out + size;
}

uint32_t UpdateRecord(CKXDev* device, size_t typeAt, uint8_t type, size_t algAt, uint8_t alg, size_t stateAt,
                      size_t usageAt) {
  uint8_t record[kContainerRecordSize];
  uint32_t rv = device->ReadContainerTable(record);
  if (rv != 0) return rv;
  record[ContainerRecord::kState] = ContainerRecord::kStateKeyPair;
  record[typeAt] = type;
  record[algAt] = alg;
  record[stateAt] = ContainerRecord::kStateKeyPair;
  record[usageAt] = ContainerRecord::kKeyUsage;
  return device->WriteContainerTable(record);
}

}  // namespace

uint32_t CContainer::GenECCKeyPair(ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  if ((ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_2) || pBlob == nullptr) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  rv = device_->GenKeyPair(kSelectorSign, kAlgSm2);
  if (rv != 0) return rv;
  uint8_t reply[kReplySize] = {};
  uint32_t length = kReplySize;
  rv = device_->ExportPublicKey(kSelectorSign, reply, &length);
  if (rv != 0) return rv;
  rv = FillEccBlob(reply, length, pBlob);
  if (rv != 0) return rv;
  return UpdateRecord(device_, ContainerRecord::kType, ContainerRecord::kTypeEcc, ContainerRecord::kSignAlg, kAlgSm2,
                      ContainerRecord::kSignState, ContainerRecord::kSignUsage);
}

uint32_t CContainer::GenRSAKeyPair(ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  // Only the two sizes the device makes; any other would be generated as 1024 bits unasked.
  if (pBlob == nullptr || (ulBitsLen != 1024 && ulBitsLen != 2048)) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  const uint8_t alg = ulBitsLen == 2048 ? kAlgRsa2048 : kAlgRsa1024;
  rv = device_->GenKeyPair(kSelectorSign, alg);
  if (rv != 0) return rv;
  uint8_t reply[kReplySize] = {};
  uint32_t length = kReplySize;
  rv = device_->ExportPublicKey(kSelectorSign, reply, &length);
  if (rv != 0) return rv;
  if (reply[0] != kTagRsaModulus) return SAR_KEYNOTFOUNTERR;
  rv = FillRsaBlob(reply, length, ulBitsLen / 8, pBlob);
  if (rv != 0) return rv;
  return UpdateRecord(device_, ContainerRecord::kType, ContainerRecord::kTypeRsa, ContainerRecord::kSignAlg, alg,
                      ContainerRecord::kSignState, ContainerRecord::kSignUsage);
}

uint32_t CContainer::ImportECCKeyPair(PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
  const ULONG symAlg = pEnvelopedKeyBlob->ulSymmAlgID;
  if (SymmetricClass(symAlg) == 0 || (symAlg & 0xFF) != 0x01) return SAR_KEYINFOTYPEERR;
  // The device takes the blob's fixed part and CipherLen bytes of Cipher, which run on past the
  // declared one-byte field: 373 + CipherLen bytes in all.
  const uint32_t cipherLen = pEnvelopedKeyBlob->ECCCipherBlob.CipherLen;
  constexpr uint32_t kFixed = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher);
  if (cipherLen == 0 || cipherLen > kCommandLimit - sizeof(ENVELOPEDKEYBLOB)) return SAR_INDATALENERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  const uint32_t total = static_cast<uint32_t>(sizeof(ENVELOPEDKEYBLOB)) + cipherLen;
  std::vector<uint8_t> command(total, 0);
  // Only the bytes the caller's blob holds are read; the device's last byte stays zero.
  std::memcpy(command.data(), pEnvelopedKeyBlob, kFixed);
  std::memcpy(command.data() + kFixed, pEnvelopedKeyBlob->ECCCipherBlob.Cipher, cipherLen);
  rv = device_->ImportEnvelopedKeyPair(command.data(), total);
  crypto::SecureWipe(command.data(), command.size());
  // The signing pair unwraps the envelope: without one the key answers "not found".
  return ObjectReadCode(rv, ObjectRead::kKeyPair);
}

uint32_t CContainer::ImportRSAKeyPair(ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                      BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  if (ulWrappedKeyLen != 128 && ulWrappedKeyLen != 256) return SAR_INDATALENERR;
  if (pbWrappedKey == nullptr || pbEncryptedData == nullptr || ulEncryptedDataLen == 0) return SAR_INVALIDPARAMERR;
  // The private key decrypts into at most 2,048 bytes; more is not a key of ours.
  if (ulEncryptedDataLen > kReplySize || ulEncryptedDataLen % 16 != 0) return SAR_INDATALENERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;

  crypto::SecureBuffer<128> unwrapped;
  uint32_t length = unwrapped.size();
  rv = device_->ECCDecrypt(kSelectorSign, pbWrappedKey, ulWrappedKeyLen, unwrapped.data(), &length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  if (length < 16) return SAR_INDATAERR;
  if ((ulSymAlgId & 0x0F) != 0x01) return SAR_INVALIDPARAMERR;
  const uint8_t symClass = SymmetricClass(ulSymAlgId);
  if (symClass == 0) return SAR_KEYINFOTYPEERR;

  // A temporary session key on the device, released on every path below.
  uint16_t keyId = 0;
  rv = device_->ImportSessionKey(symClass, false, unwrapped.data(), 16, &keyId);
  if (rv != 0) return rv;
  struct Release {
    CKXDev* device;
    uint16_t id;
    ~Release() { device->DestroySessionKey(id); }
  } release{device_, keyId};

  crypto::SecureBuffer<> plain(kReplySize);
  length = kReplySize;
  rv = device_->DecryptData(0, pbEncryptedData, ulEncryptedDataLen, keyId, plain.data(), &length);
  if (rv != 0) return rv;
  uint32_t derLen = 0;
  if (length != ulEncryptedDataLen || !Unpad(plain.data(), length, &derLen)) return SAR_DECRYPTPADERR;

  crypto::SecureBuffer<sizeof(pkix::RsaPrivateKeyRecord)> keyBytes;
  pkix::RsaPrivateKeyRecord& key = keyBytes.As<pkix::RsaPrivateKeyRecord>();
  if (pkix::ParseRsaPrivateKey(plain.data(), derLen, &key) != 1) return SAR_FAIL;
  if (key.bits != 1024 && key.bits != 2048) return SAR_FAIL;
  const size_t k = key.bits / 8, h = k / 2;
  const uint8_t alg = key.bits == 2048 ? kAlgRsa2048 : kAlgRsa1024;

  crypto::SecureBuffer<> blob(2 + k + 6 + 5 * (2 + h));
  const uint8_t half = static_cast<uint8_t>(h);
  uint8_t* at = blob.data();
  at = PutElement(at, kTagRsaModulus, static_cast<uint8_t>(k & 0xFF), key.modulus, sizeof key.modulus, k);
  at = PutElement(at, kTagRsaExponent, kRsaExponentLen, key.publicExponent, sizeof key.publicExponent, 4);
  at = PutElement(at, kTagRsaPrime1, half, key.prime1, sizeof key.prime1, h);
  at = PutElement(at, kTagRsaPrime2, half, key.prime2, sizeof key.prime2, h);
  at = PutElement(at, kTagRsaCoefficient, half, key.coefficient, sizeof key.coefficient, h);
  at = PutElement(at, kTagRsaExponent1, half, key.exponent1, sizeof key.exponent1, h);
  PutElement(at, kTagRsaExponent2, half, key.exponent2, sizeof key.exponent2, h);
  rv = device_->ImportKeyPair(alg, blob.data(), static_cast<uint32_t>(blob.size()));
  if (rv != 0) return rv;
  return UpdateRecord(device_, ContainerRecord::kType, ContainerRecord::kTypeRsa, ContainerRecord::kEncAlg, alg,
                      ContainerRecord::kEncState, ContainerRecord::kEncUsage);
}

uint32_t CContainer::ExportPublicKey(BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  if (pulBlobLen == nullptr) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t reply[kReplySize] = {};
  uint32_t length = kReplySize;
  rv = device_->ExportPublicKey(bSignFlag != 0 ? kSelectorSign : kSelectorEnc, reply, &length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  if (reply[0] == kTagRsaModulus) {
    if (!OutputRoom(pbBlob, pulBlobLen, kRsaBlobSize, rv)) return rv;
    const uint32_t k = reply[1] == kRsaLen1024 ? 128 : reply[1] == kRsaLen2048 ? 256 : 0;
    if (k == 0) return SAR_KEYNOTFOUNTERR;
    rv = FillRsaBlob(reply, length, k, reinterpret_cast<RSAPUBLICKEYBLOB*>(pbBlob));
    if (rv != 0) return rv;
    *pulBlobLen = kRsaBlobSize;
    return SAR_OK;
  }
  if (reply[0] == kTagEccX) {
    if (!OutputRoom(pbBlob, pulBlobLen, kEccBlobSize, rv)) return rv;
    rv = FillEccBlob(reply, length, reinterpret_cast<ECCPUBLICKEYBLOB*>(pbBlob));
    if (rv != 0) return rv;
    *pulBlobLen = kEccBlobSize;
    return SAR_OK;
  }
  return SAR_KEYNOTFOUNTERR;
}

uint32_t CContainer::ECCSignData(BYTE* pbDigest, ULONG ulDigestLen, PECCSIGNATUREBLOB pSignature) {
  // The whole record is written whatever happens, so neither the caller nor the trace of the
  // call ever reads bytes the signature did not set: r and s sit right-aligned in zeros.
  if (pSignature != nullptr) std::memset(pSignature, 0, sizeof *pSignature);
  if (pbDigest == nullptr || ulDigestLen != 32 || pSignature == nullptr) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t command[33];
  command[0] = kTagDigestData;
  std::memcpy(command + 1, pbDigest, 32);
  uint8_t reply[kReplySize] = {};
  uint32_t length = kReplySize;
  rv = device_->Sign(kSelectorSign, kSignSm2, command, sizeof command, reply, &length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  if (length < 64) return SAR_FAIL;
  std::memcpy(pSignature->r + 32, reply, 32);
  std::memcpy(pSignature->s + 32, reply + 32, 32);
  return SAR_OK;
}

uint32_t CContainer::RSASignData(BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
  if (pulSignLen == nullptr || (pbData == nullptr && ulDataLen != 0)) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t reply[kReplySize] = {};
  uint32_t length = kReplySize;
  rv = device_->ExportPublicKey(kSelectorSign, reply, &length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  if (reply[0] != kTagRsaModulus) return SAR_KEYNOTFOUNTERR;
  const uint32_t k = reply[1] == kRsaLen2048 ? 256 : 128;
  // A length query is answered whatever the data; a short buffer only once the data passes.
  if (pbSignature != nullptr && ulDataLen > k - 11) return SAR_INDATAERR;
  // The device writes k bytes: a smaller buffer is refused before anything is signed.
  if (!OutputRoom(pbSignature, pulSignLen, k, rv)) return rv;
  uint8_t block[256];
  if (pkix::Pkcs1PadType1(pbData, ulDataLen, 1, k, block) != 1) return SAR_INDATAERR;
  uint8_t signature[kReplySize];
  length = kReplySize;
  rv = device_->Sign(kSelectorSign, kSignRsa, block, k, signature, &length);
  crypto::SecureWipe(block, sizeof block);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  if (length != k) return SAR_FAIL;
  std::memcpy(pbSignature, signature, k);
  *pulSignLen = k;
  return SAR_OK;
}

uint32_t CContainer::RSAPrivateRaw(BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  if (pulOutputLen == nullptr || (pbInput == nullptr && pbOutput != nullptr)) return SAR_INVALIDPARAMERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  uint8_t reply[kReplySize] = {};
  uint32_t length = kReplySize;
  rv = device_->ExportPublicKey(kSelectorSign, reply, &length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  if (reply[0] != kTagRsaModulus) return SAR_KEYNOTFOUNTERR;
  const uint32_t k = reply[1] == kRsaLen2048 ? 256 : 128;
  if (length < k + 2) return SAR_KEYNOTFOUNTERR;
  if (pbOutput == nullptr) {
    *pulOutputLen = k;
    return SAR_OK;
  }
  if (ulInputLen != k) return SAR_INDATALENERR;
  // The block must be a number below the modulus; both are big-endian of the same length, so
  // the first differing byte decides.
  if (std::memcmp(pbInput, reply + 2, k) >= 0) return SAR_INDATAERR;
  if (!OutputRoom(pbOutput, pulOutputLen, k, rv)) return rv;
  // The result may be a decrypted message: the reply buffer is wiped when it goes.
  crypto::SecureBuffer<> result;
  if (!result.Allocate(kReplySize)) return SAR_NO_ROOM;
  length = kReplySize;
  rv = device_->Sign(kSelectorSign, kSignRsa, pbInput, k, result.data(), &length);
  if (rv != 0) return ObjectReadCode(rv, ObjectRead::kKeyPair);
  if (length != k) return SAR_FAIL;
  std::memcpy(pbOutput, result.data(), k);
  *pulOutputLen = k;
  return SAR_OK;
}

uint32_t CContainer::ECCDecrypt(PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  if (pCipherText == nullptr || pbPlainText == nullptr || pulPlainTextLen == nullptr) return SAR_INVALIDPARAMERR;
  const uint32_t cipherLen = pCipherText->CipherLen;
  if (cipherLen == 0 || cipherLen > kCommandLimit - 96) return SAR_INDATALENERR;
  uint8_t record[kContainerRecordSize];
  uint32_t rv = Prepare(record);
  if (rv != 0) return rv;
  const uint32_t size = 96 + cipherLen;
  std::vector<uint8_t> command;
  crypto::SecureBuffer<> reply;
  try {
    command.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return SAR_NO_ROOM;
  }
  if (!reply.Allocate(size)) return SAR_NO_ROOM;
  std::memcpy(command.data(), pCipherText->XCoordinate + 32, 32);
  std::memcpy(command.data() + 32, pCipherText->YCoordinate + 32, 32);
  std::memcpy(command.data() + 64, pCipherText->HASH, 32);
  std::memcpy(command.data() + 96, pCipherText->Cipher, cipherLen);
  uint32_t length = size;
  rv = device_->ECCDecrypt(kSelectorEnc, command.data(), size, reply.data(), &length);
  if (rv != 0) {
    *pulPlainTextLen = 0;
    return ObjectReadCode(rv, ObjectRead::kKeyPair);
  }
  return CopyOut(pbPlainText, pulPlainTextLen, reply.data(), length);
}

}  // namespace korvex
