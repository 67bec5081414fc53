// Routes of the exports on session keys, MACs and agreements, and of the container exports
// that make session keys and agreements.
#include "api/provider.h"
#include "api/route_util.h"
#include "objects/agreement.h"
#include "objects/container.h"
#include "objects/session_key.h"
#include "objects/mac.h"
#include "token/token.h"

namespace korvex {

using api::WithObject;

// ---- Session keys made by a device or a container ----

uint32_t CSKFProvider::SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  // On a device handle the session key stays on the host; on a container handle it goes into the
  // device.
  const bool onDevice = CheckHandle(hDev, kTagDevice) != nullptr;
  // Either kind of handle may arrive in hDev, whatever its type says. The check above only picks
  // the branch: a live device handle goes to CToken, and anything else is tried as a container, so
  // a handle of neither kind is judged against kTagContainer.
  const uint32_t rv =
      onDevice ? WithObject<CToken>(*this, hDev, kTagDevice,
                                    [&](CToken& t, HandleRecord*) { return t.SetSymmKey(pbKey, ulAlgID, phKey); })
               : WithObject<CContainer>(*this, hDev, kTagContainer, [&](CContainer& c, HandleRecord*) {
                   return c.SetSymmKey(pbKey, ulAlgID, phKey);
                 });
  // Must follow the object call, which is what fills *phKey. CloseHandle answers
  // SAR_INVALIDHANDLEERR for a handle that is not registered, so without this step the caller
  // would hold a key it could neither use nor close.
  RegisterHandle(rv, phKey);
  return rv;
}

// The wrapped key is only input here; the one thing handed back is the new session key's handle,
// which the cipher routes and MacInit below then accept.
uint32_t CSKFProvider::ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                        HANDLE* phKey) {
  const uint32_t rv = WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ImportSessionKey(ulAlgId, pbWrapedData, ulWrapedLen, phKey);
  });
  // This runs on failure too. The result code goes along so that RegisterHandle can tell a call
  // that made a key from one that did not; keep passing rv itself and not a constant.
  RegisterHandle(rv, phKey);
  return rv;
}

// One call yields two results: the session key wrapped for pPubKey's owner, in pData, and a local
// handle to the same key. Only the handle needs registering; the blob belongs to the caller.
uint32_t CSKFProvider::ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                           PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
  const uint32_t rv = WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ECCExportSessionKey(ulAlgId, pPubKey, pData, phSessionKey);
  });
  RegisterHandle(rv, phSessionKey);
  return rv;
}

// The RSA form writes the wrapped key to a plain byte buffer, so it needs a length pointer where
// the ECC form has a structured blob. Both the buffer and the length are left to the container to
// check.
uint32_t CSKFProvider::RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                           BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
  const uint32_t rv = WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.RSAExportSessionKey(ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey);
  });
  RegisterHandle(rv, phSessionKey);
  return rv;
}

// ---- Agreements ----

uint32_t CSKFProvider::GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                    HANDLE* phAgreementHandle) {
  // First step of the side that starts an agreement: it gets a temporary public key to send to the
  // peer, and an agreement handle to keep until the peer's answer arrives. GenerateKeyWithECC then
  // finishes the exchange with that handle.
  const uint32_t rv = WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.GenerateAgreementDataWithECC(ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle);
  });
  RegisterHandle(rv, phAgreementHandle);
  return rv;
}

// The answering side needs only this one call, since it already has the sponsor's identifier and
// both of its public keys. It gives out its own temporary public key and the finished session key
// at once, so no agreement handle is left to close. hContainer is declared as a plain HANDLE but
// is still checked as a container.
uint32_t CSKFProvider::GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                          ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                          ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                          ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                          ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                                          HANDLE* phKeyHandle) {
  const uint32_t rv = WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.GenerateAgreementDataAndKeyWithECC(ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob,
                                                pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen,
                                                phKeyHandle);
  });
  RegisterHandle(rv, phKeyHandle);
  return rv;
}

// Second step of the starting side, fed with the peer's two public keys and identifier. No
// container is passed: what the first step produced is reached through the agreement object. The
// agreement handle is not unregistered here, so the caller still ends it with CloseHandle,
// separately from the new key.
uint32_t CSKFProvider::GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                          ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                          HANDLE* phKeyHandle) {
  const uint32_t rv = WithObject<CAgreement>(*this, hAgreementHandle, kTagAgreement, [&](CAgreement& a, HandleRecord*) {
    return a.GenerateKeyWithECC(pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle);
  });
  RegisterHandle(rv, phKeyHandle);
  return rv;
}

// ---- Block ciphers ----

uint32_t CSKFProvider::EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  // The parameter block arrives by value, and the lambda refers to this function's own copy, which
  // lives until WithObject has returned.
  return WithObject<CKey>(*this, hKey, kTagSessionKey,
                          [&](CKey& k, HandleRecord*) { return k.EncryptInit(EncryptParam); });
}

// The one-shot form, for a message held in one piece; longer input goes through EncryptUpdate and
// EncryptFinal. The routes keep no cipher state themselves, so calls belonging to one message must
// use the same key handle, after EncryptInit.
uint32_t CSKFProvider::Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
  return WithObject<CKey>(*this, hKey, kTagSessionKey, [&](CKey& k, HandleRecord*) {
    return k.Encrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  });
}

uint32_t CSKFProvider::EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                     ULONG* pulEncryptedLen) {
  return WithObject<CKey>(*this, hKey, kTagSessionKey, [&](CKey& k, HandleRecord*) {
    return k.EncryptUpdate(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  });
}

// Ends a run of EncryptUpdate calls. It takes no input but can still have output, so the caller
// has to supply a buffer and length here as well.
uint32_t CSKFProvider::EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return WithObject<CKey>(*this, hKey, kTagSessionKey,
                          [&](CKey& k, HandleRecord*) { return k.EncryptFinal(pbEncryptedData, pulEncryptedDataLen); });
}

// Decryption has its own init with its own parameters; the handle is the same kind of session key
// as for encryption.
uint32_t CSKFProvider::DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return WithObject<CKey>(*this, hKey, kTagSessionKey,
                          [&](CKey& k, HandleRecord*) { return k.DecryptInit(DecryptParam); });
}

uint32_t CSKFProvider::Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                               ULONG* pulDataLen) {
  return WithObject<CKey>(*this, hKey, kTagSessionKey, [&](CKey& k, HandleRecord*) {
    return k.Decrypt(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

uint32_t CSKFProvider::DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                     ULONG* pulDataLen) {
  return WithObject<CKey>(*this, hKey, kTagSessionKey, [&](CKey& k, HandleRecord*) {
    return k.DecryptUpdate(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

uint32_t CSKFProvider::DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return WithObject<CKey>(*this, hKey, kTagSessionKey,
                          [&](CKey& k, HandleRecord*) { return k.DecryptFinal(pbDecryptedData, pulDecryptedDataLen); });
}

// ---- MACs ----

uint32_t CSKFProvider::MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  // The call starts on a session key but yields another kind of object: hKey is checked as
  // kTagSessionKey, while the handle put in *phMac is for the routes that require kTagMac. The
  // parameters come by pointer here, and the route passes that pointer on unchecked.
  const uint32_t rv = WithObject<CKey>(*this, hKey, kTagSessionKey,
                                       [&](CKey& k, HandleRecord*) { return k.MacInit(pMacParam, phMac); });
  RegisterHandle(rv, phMac);
  return rv;
}

// Takes the MAC handle from MacInit, not the key handle, which would fail the tag check.
uint32_t CSKFProvider::Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  return WithObject<CMac>(*this, hMac, kTagMac,
                          [&](CMac& m, HandleRecord*) { return m.Mac(pbData, ulDataLen, pbMacData, pulMacLen); });
}

// Only absorbs data, hence no output arguments; the value comes from MacFinal.
uint32_t CSKFProvider::MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return WithObject<CMac>(*this, hMac, kTagMac, [&](CMac& m, HandleRecord*) { return m.MacUpdate(pbData, ulDataLen); });
}

uint32_t CSKFProvider::MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return WithObject<CMac>(*this, hMac, kTagMac,
                          [&](CMac& m, HandleRecord*) { return m.MacFinal(pbMacData, pulMacDataLen); });
}

}  // namespace korvex
