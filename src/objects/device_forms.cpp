// The device's forms of public keys and ciphertexts.
#include "objects/device_forms.h"

#include <cstring>

namespace korvex {

// Copies keys and ciphertexts between fixed-size blobs and the packed byte layouts given in the
// header, without computing on the key values. An ECC coordinate field in a blob is right-aligned,
// so its 32 value bytes start at offset 32, and packing and unpacking both use that offset. No
// output size is passed in, so the caller provides the room.
void TaggedEccPublicKey(const ECCPUBLICKEYBLOB& blob, uint8_t out[kTaggedEccKeySize]) {
  out[TaggedEccKey::kTagFirst] = kTagEccX;
  out[TaggedEccKey::kLenFirst] = kEccCoordinateLen;
  std::memcpy(out + TaggedEccKey::kFirst, blob.XCoordinate + 32, 32);
  out[TaggedEccKey::kTagSecond] = kTagEccY;
  out[TaggedEccKey::kLenSecond] = kEccCoordinateLen;
  std::memcpy(out + TaggedEccKey::kSecond, blob.YCoordinate + 32, 32);
}

size_t TaggedRsaPublicKey(const RSAPUBLICKEYBLOB& blob, uint8_t* out) {
  const size_t k = blob.BitLen / 8;
  out[0] = kTagRsaModulus;
  // One byte cannot hold 256, so a 2048-bit modulus is written with length 0 and a 1024-bit one
  // with 128.
  out[1] = static_cast<uint8_t>(k % 256);
  // The modulus is right-aligned in 256 bytes, so k = 128 copies from offset 128.
  std::memcpy(out + 2, blob.Modulus + 256 - k, k);
  out[2 + k] = kTagRsaExponent;
  out[3 + k] = kRsaExponentLen;
  std::memcpy(out + 4 + k, blob.PublicExponent, 4);
  return k + 8;
}

bool UnpackEccCipher(const uint8_t* reply, uint32_t length, ECCCIPHERBLOB* blob) {
  if (length < EccCipherReply::kCipher) return false;
  // Every byte of the record is written: the coordinates' upper halves are zero.
  std::memset(blob->XCoordinate, 0, sizeof blob->XCoordinate);
  std::memset(blob->YCoordinate, 0, sizeof blob->YCoordinate);
  std::memcpy(blob->XCoordinate + 32, reply + EccCipherReply::kX, 32);
  std::memcpy(blob->YCoordinate + 32, reply + EccCipherReply::kY, 32);
  std::memcpy(blob->HASH, reply + EccCipherReply::kHash, 32);
  blob->CipherLen = length - EccCipherReply::kCipher;
  std::memcpy(blob->Cipher, reply + EccCipherReply::kCipher, length - EccCipherReply::kCipher);
  return true;
}

void EccBlobFromTagged(const uint8_t tagged[kTaggedEccKeySize], ECCPUBLICKEYBLOB* blob) {
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = 256;
  std::memcpy(blob->XCoordinate + 32, tagged + TaggedEccKey::kFirst, 32);
  std::memcpy(blob->YCoordinate + 32, tagged + TaggedEccKey::kSecond, 32);
}

}  // namespace korvex
