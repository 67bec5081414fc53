// Routes whose operations are not built yet. Those that take a handle still refuse one that
// is not a live handle of the right kind; all of them answer "not supported" otherwise.
#include "api/provider.h"

namespace korvex {

namespace {
uint32_t Pending(const void* handle, uint32_t tag, bool allowUnbound = false) {
  return CSKFProvider::Instance().CheckHandle(handle, tag, allowUnbound) == nullptr ? SAR_INVALIDHANDLEERR
                                                                                 : SAR_NOTSUPPORTYETERR;
}
}  // namespace

uint32_t CSKFProvider::WaitForDevEvent(LPSTR, ULONG *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::CancelWaitForDevEvent() { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::RSAExportSessionKey(HCONTAINER hContainer, ULONG, RSAPUBLICKEYBLOB *, BYTE *, ULONG *, HANDLE *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::ECCExportSessionKey(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB *, PECCCIPHERBLOB, HANDLE *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *, BYTE *, ULONG, BYTE *, ULONG, HANDLE *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *) { return Pending(hAgreementHandle, kTagAgreement); }
uint32_t CSKFProvider::ImportSessionKey(HCONTAINER hContainer, ULONG, BYTE *, ULONG, HANDLE *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::SetSymmKey(HCONTAINER hContainer, BYTE *, ULONG, HANDLE *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::Encrypt(HANDLE hKey, BYTE *, ULONG, BYTE *, ULONG *) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::EncryptUpdate(HANDLE hKey, BYTE *, ULONG, BYTE *, ULONG *) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::EncryptFinal(HANDLE hKey, BYTE *, ULONG *) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::Decrypt(HANDLE hKey, BYTE *, ULONG, BYTE *, ULONG *) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::DecryptUpdate(HANDLE hKey, BYTE *, ULONG, BYTE *, ULONG *) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::DecryptFinal(HANDLE hKey, BYTE *, ULONG *) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::MacInit(HANDLE hKey, BLOCKCIPHERPARAM *, HANDLE *) { return Pending(hKey, kTagSessionKey); }
uint32_t CSKFProvider::Mac(HANDLE hMac, BYTE *, ULONG, BYTE *, ULONG *) { return Pending(hMac, kTagMac); }
uint32_t CSKFProvider::MacUpdate(HANDLE hMac, BYTE *, ULONG) { return Pending(hMac, kTagMac); }
uint32_t CSKFProvider::MacFinal(HANDLE hMac, BYTE *, ULONG *) { return Pending(hMac, kTagMac); }

}  // namespace korvex
