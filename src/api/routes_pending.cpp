// Routes whose operations are not built yet. Those that take a handle still refuse one that
// is not a live handle of the right kind; all of them answer "not supported" otherwise.
#include "api/provider.h"

namespace korvex {

namespace {
[[maybe_unused]] uint32_t Pending(const void* handle, uint32_t tag, bool allowUnbound = false) {
  return CSKFProvider::Instance().CheckHandle(handle, tag, allowUnbound) == nullptr ? SAR_INVALIDHANDLEERR
                                                                                 : SAR_NOTSUPPORTYETERR;
}
}  // namespace

uint32_t CSKFProvider::WaitForDevEvent(LPSTR, ULONG *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::CancelWaitForDevEvent() { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::InitDevice(LPSTR) { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::VerifyPINEx(LPSTR, ULONG, LPSTR, ULONG *) { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::GenRSAKeyPair(HCONTAINER hContainer, ULONG, RSAPUBLICKEYBLOB *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::ImportRSAKeyPair(HCONTAINER hContainer, ULONG, BYTE *, ULONG, BYTE *, ULONG) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::RSASignData(HCONTAINER hContainer, BYTE *, ULONG, BYTE *, ULONG *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::GenECCKeyPair(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::ECCSignData(HCONTAINER hContainer, BYTE *, ULONG, PECCSIGNATUREBLOB) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB, BYTE *, ULONG *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::ExportPublicKey(HCONTAINER hContainer, BOOL, BYTE *, ULONG *) { return Pending(hContainer, kTagContainer); }
uint32_t CSKFProvider::RSASignDataEx(LPSTR, LPSTR, BYTE *, ULONG, LPSTR, ULONG *) { return SAR_NOTSUPPORTYETERR; }
uint32_t CSKFProvider::SM2SignDataEx(LPSTR, LPSTR, BYTE *, ULONG, LPSTR, ULONG *) { return SAR_NOTSUPPORTYETERR; }

}  // namespace korvex
