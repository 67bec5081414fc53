// The session keys and agreements of a container. Not built yet: every operation answers
// "not supported", and a container holds no child of these kinds.
#include "objects/container.h"

namespace korvex {

uint32_t CContainer::SetSymmKey(BYTE*, ULONG, HANDLE*) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::ImportSessionKey(ULONG, BYTE*, ULONG, HANDLE*) { return SAR_NOTSUPPORTYETERR; }
uint32_t CContainer::ECCExportSessionKey(ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB, HANDLE*) {
  return SAR_NOTSUPPORTYETERR;
}
uint32_t CContainer::RSAExportSessionKey(ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*) {
  return SAR_NOTSUPPORTYETERR;
}
uint32_t CContainer::GenerateAgreementDataWithECC(ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) {
  return SAR_NOTSUPPORTYETERR;
}
uint32_t CContainer::GenerateAgreementDataAndKeyWithECC(ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                                        BYTE*, ULONG, BYTE*, ULONG, HANDLE*) {
  return SAR_NOTSUPPORTYETERR;
}
uint32_t CContainer::AddKey(HandleRecord*) { return SAR_OK; }
uint32_t CContainer::CloseChild(HandleRecord*) { return SAR_INVALIDHANDLEERR; }

}  // namespace korvex
