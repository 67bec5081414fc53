// The key pairs of a container: generation, import, public-key export, signing, decryption.
// Not built yet: every operation answers "not supported".
#include "objects/container.h"

namespace korvex {

uint32_t CContainer::GenECCKeyPair(ULONG, ECCPUBLICKEYBLOB*) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::GenRSAKeyPair(ULONG, RSAPUBLICKEYBLOB*) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::ImportECCKeyPair(PENVELOPEDKEYBLOB) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::ImportRSAKeyPair(ULONG, BYTE*, ULONG, BYTE*, ULONG) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::ExportPublicKey(BOOL, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::ECCSignData(BYTE*, ULONG, PECCSIGNATUREBLOB) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::RSASignData(BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::ECCDecrypt(PECCCIPHERBLOB, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }

}  // namespace korvex
