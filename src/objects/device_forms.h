// The device's own forms of public keys and SM2 ciphertexts, and their standard blobs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/kx_dev.h"
#include "korvex/skf.h"

namespace korvex {

// 0x58 0x20 X 0x59 0x20 Y from the last 32 bytes of each coordinate field.
void TaggedEccPublicKey(const ECCPUBLICKEYBLOB& blob, uint8_t out[kTaggedEccKeySize]);
// The blob of a tagged key: BitLen 256, coordinates right-aligned.
void EccBlobFromTagged(const uint8_t tagged[kTaggedEccKeySize], ECCPUBLICKEYBLOB* blob);
// 0x6E len modulus 0x65 0x04 exponent; returns its length (BitLen/8 + 8).
size_t TaggedRsaPublicKey(const RSAPUBLICKEYBLOB& blob, uint8_t* out);
// Unpacks a reply C1 x, C1 y, C3, C2 into a cipher blob (Cipher receives length - 96 bytes),
// the coordinates right-aligned in zeroed fields.
bool UnpackEccCipher(const uint8_t* reply, uint32_t length, ECCCIPHERBLOB* blob);

}  // namespace korvex
