// One container of an application, behind a container handle: its 265-byte record on the
// key, its type and its certificates. The key-pair, session-key and agreement operations of
// a container build on Prepare, which puts the device in this container's place first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "device/kx_dev.h"
#include "korvex/skf.h"
#include "objects/handle_pool.h"

namespace korvex {

class CApplication;

class CContainer {
 public:
  // The one container slot the library uses in each application.
  static constexpr uint16_t kContainerIndex = 1;
  static constexpr size_t kMaxName = ContainerRecord::kNameSize;
  // Largest certificate the device's import command takes; export reads as much back.
  static constexpr uint32_t kMaxCertificate = 8192;

  CContainer(CApplication* application, const std::string& name, uint16_t containerIndex, CHandlePool& pool);
  virtual ~CContainer();
  CContainer(const CContainer&) = delete;
  CContainer& operator=(const CContainer&) = delete;

  CApplication* Application() const { return application_; }
  CKXDev* Device() const { return device_; }
  const std::string& Name() const { return name_; }
  uint16_t AppIndex() const { return appIndex_; }
  uint16_t ContainerIndex() const { return containerIndex_; }
  CHandlePool& Pool() const { return pool_; }
  // The record of this container's own handle, the parent of its children's records.
  void SetRecord(HandleRecord* record) { record_ = record; }
  HandleRecord* Record() const { return record_; }

  // Selects this container's application and the container itself, reads the record into
  // `record` and checks that it is still this container (SAR_FILE_NOT_EXIST when it was deleted).
  uint32_t Prepare(uint8_t record[kContainerRecordSize]);

  uint32_t GetContainerType(ULONG* pulContainerType);

  // ---- Key pairs, signing and decryption (container_keypairs.cpp) ----
  uint32_t GenECCKeyPair(ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
  uint32_t GenRSAKeyPair(ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
  uint32_t ImportECCKeyPair(PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
  uint32_t ImportRSAKeyPair(ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                            ULONG ulEncryptedDataLen);
  uint32_t ExportPublicKey(BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
  uint32_t ECCSignData(BYTE* pbDigest, ULONG ulDigestLen, PECCSIGNATUREBLOB pSignature);
  uint32_t RSASignData(BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
  // The signing pair's raw private operation on a block of the modulus length (the library's own).
  uint32_t RSAPrivateRaw(BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
  uint32_t ECCDecrypt(PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);

  // ---- Session keys and agreements (container_sessions.cpp) ----
  uint32_t SetSymmKey(BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
  uint32_t ImportSessionKey(ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
  uint32_t ECCExportSessionKey(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData, HANDLE* phSessionKey);
  uint32_t RSAExportSessionKey(ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                               HANDLE* phSessionKey);
  uint32_t GenerateAgreementDataWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                        HANDLE* phAgreementHandle);
  uint32_t GenerateAgreementDataAndKeyWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                              BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
  // Adds a session-key record (tag 5) made elsewhere (an agreement's key) to this container.
  uint32_t AddKey(HandleRecord* record);
  // Closes a session-key or agreement record held by this container (SKF_CloseHandle).
  uint32_t CloseChild(HandleRecord* record);
  uint32_t ImportCertificate(BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
  uint32_t ExportCertificate(BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

  // The certificate selector of a bSignFlag: FALSE the encryption certificate, 2 the CA
  // certificate, anything else the signature certificate.
  static uint8_t CertificateKind(BOOL bSignFlag);
  // The name a record carries (bytes 0-63 as text).
  static std::string RecordName(const uint8_t record[kContainerRecordSize]);

 private:
  CApplication* application_;
  CKXDev* device_;
  std::string name_;
  uint16_t appIndex_;
  uint16_t containerIndex_;
  CHandlePool& pool_;
  HandleRecord* record_ = nullptr;
  // Children owned by this container: session keys (tag 5) and agreements (tag 7).
  std::list<HandleRecord*> keys_;
  std::list<HandleRecord*> agreements_;
};

}  // namespace korvex
