// Routes of the exports on a container's key pairs: generation, import, public-key export,
// signing and decryption.
#include "api/provider.h"
#include "api/route_util.h"
#include "objects/container.h"

namespace korvex {

using api::WithObject;

// Each route in this file works the same way: WithObject locks the container's device, confirms
// that the handle is a registered container, and calls the matching CContainer method under that
// lock. The method's result is returned unchanged; a lock timeout or a refused handle returns
// before it is called.
uint32_t CSKFProvider::GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer,
                                [&](CContainer& c, HandleRecord*) { return c.GenECCKeyPair(ulAlgId, pBlob); });
}

uint32_t CSKFProvider::GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer,
                                [&](CContainer& c, HandleRecord*) { return c.GenRSAKeyPair(ulBitsLen, pBlob); });
}

uint32_t CSKFProvider::ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer,
                                [&](CContainer& c, HandleRecord*) { return c.ImportECCKeyPair(pEnvelopedKeyBlob); });
}

uint32_t CSKFProvider::ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                        ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ImportRSAKeyPair(ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen);
  });
}

// The blob is passed as plain bytes, so the caller must supply a buffer of the type that fits the
// key. SignDataEx, for instance, passes an ECCPUBLICKEYBLOB with its size for the SM2 container.
uint32_t CSKFProvider::ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ExportPublicKey(bSignFlag, pbBlob, pulBlobLen);
  });
}

// Takes a finished digest, not the message: SignDataEx first runs DigestInit with the signer's
// public key and then Digest, and passes that result in.
uint32_t CSKFProvider::ECCSignData(HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen,
                                   PECCSIGNATUREBLOB pSignature) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ECCSignData(pbDigest, ulDigestLen, pSignature);
  });
}

// SignDataEx passes a PKCS#1 DigestInfo here, not the message. pulSignLen holds the buffer's
// capacity on entry and the signature's length afterwards.
uint32_t CSKFProvider::RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                   ULONG* pulSignLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.RSASignData(pbData, ulDataLen, pbSignature, pulSignLen);
  });
}

// The exported name differs from the container's method: this one ends in RSAPrivateRaw.
uint32_t CSKFProvider::KX_RSAPrivateRaw(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                        ULONG* pulOutputLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.RSAPrivateRaw(pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

// Decrypts with a key of the container, so no private key passes through the caller as it does in
// ExtECCDecrypt.
uint32_t CSKFProvider::ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                  ULONG* pulPlainTextLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ECCDecrypt(pCipherText, pbPlainText, pulPlainTextLen);
  });
}

}  // namespace korvex
