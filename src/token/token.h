// One connected token: the object behind a device handle. It runs the device-level operations
// of the interface and owns the records of the applications, digests and host-held session
// keys made through it, so that disconnecting a token frees everything below it.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "device/kx_dev.h"
#include "korvex/skf.h"
#include "objects/handle_pool.h"
#include "objects/device_forms.h"
#include "objects/token_link.h"

namespace korvex {

class CToken : public ITokenLink {
 public:
  // Takes ownership of the device.
  CToken(CKXDev* device, CHandlePool& pool);
  ~CToken() override;
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  CKXDev* Device() override { return device_; }
  // The record of this token's device handle, the parent of its children's records.
  void SetRecord(HandleRecord* record) { record_ = record; }

  uint32_t CreateApplication(LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                             DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication);
  uint32_t DeleteApplication(LPSTR szAppName);
  uint32_t OpenApplication(LPSTR szAppName, HAPPLICATION* phApplication);
  uint32_t CloseApplication(HandleRecord* record) override;
  uint32_t EnumApplication(LPSTR szAppName, ULONG* pulSize);
  uint32_t GetDevInfo(DEVINFO* pDevInfo);
  uint32_t SetLabel(LPSTR szLabel);
  uint32_t GenRandom(BYTE* pbRandom, ULONG ulRandomLen);
  uint32_t DevAuth(BYTE* pbAuthData, ULONG ulLen);
  uint32_t DevAuthEx(BYTE* pbKeyValue, ULONG ulKeyLen);
  uint32_t ChangeDevAuthKey(BYTE* pbKeyValue, ULONG ulKeyLen);
  uint32_t Transmit(BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
  uint32_t DigestInit(ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
  uint32_t CloseDigest(HandleRecord* record) override;
  // A session key kept on the host (SM4 in the library), for what a caller enciphers before
  // the device is reached, such as the device-authentication cryptogram.
  uint32_t SetSymmKey(BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
  uint32_t CloseHostKey(HandleRecord* record) override;
  // Wipes the bytes of every host-held session key; the objects stay until the token goes.
  void WipeHostKeys();
  uint32_t ECCVerify(ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
  uint32_t RSAVerify(RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                     ULONG ulSignLen);
  uint32_t ExtECCEncrypt(ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                         PECCCIPHERBLOB pCipherText);
  // The raw RSA public operation, computed on the host: the key is public, the key holds no part of it.
  uint32_t ExtRSAPubKeyOperation(RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                 ULONG* pulOutputLen);
  // Calls with a private key in the caller's memory: arguments checked, then
  // SAR_NOTSUPPORTYETERR. The key's bytes are never read.
  uint32_t GenExtRSAKey(ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
  uint32_t ExtRSAPriKeyOperation(RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                 ULONG* pulOutputLen);
  uint32_t ExtECCSign(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
  uint32_t ExtECCDecrypt(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                         ULONG* pulPlainTextLen);
  // The serial number the token reports now; empty when it cannot be read.
  std::string ReadSerialNumber();
  // Looks an application up by name; true with its index when found.
  bool FindApplication(const char* name, uint16_t* index);

 private:
  uint32_t AddChild(std::list<HandleRecord*>& list, uint32_t tag, void* object, HANDLE* out);
  // Removes a record of `tag` held in `list`, deletes its object and frees the record.
  template <class T>
  uint32_t CloseChild(std::list<HandleRecord*>& list, uint32_t tag, HandleRecord* record);

  CKXDev* device_;
  CHandlePool& pool_;
  HandleRecord* record_ = nullptr;
  std::list<HandleRecord*> applications_;
  std::list<HandleRecord*> digests_;
  std::list<HandleRecord*> hostKeys_;
};

}  // namespace korvex
