// The key's forms of public keys and ciphertexts.
#include "objects/key_forms.h"

#include <cstring>

namespace korvex {

// Packs and unpacks key and cipher layouts with literal offsets: a tag, a length byte and 32 value
// bytes put the second ECC tag at 34 and end the key at 68. Coordinates sit in the last 32 bytes
// of their blob fields, hence the + 32 on the blob side.
void TaggedEccPublicKey(const ECCPUBLICKEYBLOB& blob, uint8_t out[kTaggedEccKeySize]) {
  out[0] = 0x58;
  out[1] = 0x20;
  std::memcpy(out + 2, blob.XCoordinate + 32, 32);
  out[34] = 0x59;
  out[35] = 0x20;
  std::memcpy(out + 36, blob.YCoordinate + 32, 32);
}

size_t TaggedRsaPublicKey(const RSAPUBLICKEYBLOB& blob, uint8_t* out) {
  const size_t k = blob.BitLen / 8;
  out[0] = 0x6E;
  out[1] = static_cast<uint8_t>(k % 256);
  std::memcpy(out + 2, blob.Modulus + 256 - k, k);
  // The exponent follows the modulus directly: for 1024 bits k is 128, its tag lands at 130 and
  // the total is 136.
  out[2 + k] = 0x65;
  out[3 + k] = 0x04;
  std::memcpy(out + 4 + k, blob.PublicExponent, 4);
  return k + 8;
}

bool UnpackEccCipher(const uint8_t* reply, uint32_t length, ECCCIPHERBLOB* blob) {
  // A reply of exactly 96 bytes is accepted and gives CipherLen 0.
  if (length < 96) return false;
  // Every byte of the record is written: the coordinates' upper halves are zero.
  std::memset(blob->XCoordinate, 0, sizeof blob->XCoordinate);
  std::memset(blob->YCoordinate, 0, sizeof blob->YCoordinate);
  std::memcpy(blob->XCoordinate + 32, reply, 32);
  std::memcpy(blob->YCoordinate + 32, reply + 32, 32);
  std::memcpy(blob->HASH, reply + 64, 32);
  blob->CipherLen = length - 96;
  std::memcpy(blob->Cipher, reply + 96, length - 96);
  return true;
}

void EccBlobFromTagged(const uint8_t tagged[68], ECCPUBLICKEYBLOB* blob) {
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = 256;
  std::memcpy(blob->XCoordinate + 32, tagged + 2, 32);
  std::memcpy(blob->YCoordinate + 32, tagged + 36, 32);
}

}  // namespace korvex
