// The catalogue of exported functions: name, parameters and argument names of each, in one
// list that declares the provider's routes and defines the exports.
#pragma once

// clang-format off: one export a line, however long.

#include "korvex/skf.h"

// X(Name, (parameters), (arguments)): the export SKF_<Name> and its route CSKFProvider::Name.
#define KORVEX_EXPORTS(X) \
  X(WaitForDevEvent, (LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent), (szDevName, pulDevNameLen, pulEvent)) \
  X(CancelWaitForDevEvent, (), ()) \
  X(EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG *pulSize), (bPresent, szNameList, pulSize)) \
  X(ConnectDev, (LPSTR szName, DEVHANDLE *phDev), (szName, phDev)) \
  X(DisConnectDev, (DEVHANDLE hDev), (hDev)) \
  X(GetDevState, (LPSTR szDevName, ULONG *pulDevState), (szDevName, pulDevState)) \
  X(SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel)) \
  X(GetDevInfo, (DEVHANDLE hDev, DEVINFO *pDevInfo), (hDev, pDevInfo)) \
  X(LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut)) \
  X(UnlockDev, (DEVHANDLE hDev), (hDev)) \
  X(Transmit, (DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen), (hDev, pbCommand, ulCommandLen, pbData, pulDataLen)) \
  X(ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen)) \
  X(DevAuth, (DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen), (hDev, pbAuthData, ulLen)) \
  X(DevAuthEx, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen)) \
  X(InitDevice, (LPSTR szDevName), (szDevName)) \
  X(VerifyPINEx, (LPSTR szDevName, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount), (szDevName, ulPINType, szPIN, pulRetryCount)) \
  X(CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION *phApplication), (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication)) \
  X(EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize), (hDev, szAppName, pulSize)) \
  X(DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName), (hDev, szAppName)) \
  X(OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication), (hDev, szAppName, phApplication)) \
  X(CloseApplication, (HAPPLICATION hApplication), (hApplication)) \
  X(ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount), (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount)) \
  X(GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount, BOOL *pbDefaultPin), (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin)) \
  X(VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount), (hApplication, ulPINType, szPIN, pulRetryCount)) \
  X(UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount), (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount)) \
  X(ClearSecureState, (HAPPLICATION hApplication), (hApplication)) \
  X(CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights), (hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights)) \
  X(DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName), (hApplication, szFileName)) \
  X(EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize), (hApplication, szFileList, pulSize)) \
  X(GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo), (hApplication, szFileName, pFileInfo)) \
  X(ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen), (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen)) \
  X(WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize), (hApplication, szFileName, ulOffset, pbData, ulSize)) \
  X(CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer)) \
  X(DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), (hApplication, szContainerName)) \
  X(OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer)) \
  X(CloseContainer, (HCONTAINER hContainer), (hContainer)) \
  X(EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize), (hApplication, szContainerName, pulSize)) \
  X(GetContainerType, (HCONTAINER hContainer, ULONG *pulContainerType), (hContainer, pulContainerType)) \
  X(ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen), (hContainer, bSignFlag, pbCert, ulCertLen)) \
  X(ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen), (hContainer, bSignFlag, pbCert, pulCertLen)) \
  X(ImportCACertificate, (HCONTAINER hContainer, BYTE *pbCert, ULONG ulCertLen), (hContainer, pbCert, ulCertLen)) \
  X(ExportCACertificate, (HCONTAINER hContainer, BYTE *pbCert, ULONG *pulCertLen), (hContainer, pbCert, pulCertLen)) \
  X(GenRandom, (DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen), (hDev, pbRandom, ulRandomLen)) \
  X(GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob), (hDev, ulBitsLen, pBlob)) \
  X(GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob), (hContainer, ulBitsLen, pBlob)) \
  X(ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen), (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen)) \
  X(RSASignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen), (hContainer, pbData, ulDataLen, pbSignature, pulSignLen)) \
  X(RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen), (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen)) \
  X(RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey)) \
  X(ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen)) \
  X(ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen)) \
  X(GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob), (hContainer, ulAlgId, pBlob)) \
  X(ImportECCKeyPair, (HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob), (hContainer, pEnvelopedKeyBlob)) \
  X(ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hContainer, pbData, ulDataLen, pSignature)) \
  X(ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature)) \
  X(ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pData, phSessionKey)) \
  X(ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText), (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText)) \
  X(ECCDecrypt, (HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen), (hContainer, pCipherText, pbPlainText, pulPlainTextLen)) \
  X(ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen), (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen)) \
  X(ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature)) \
  X(ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature)) \
  X(GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle), (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle)) \
  X(GenerateAgreementDataAndKeyWithECC, (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle), (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle)) \
  X(GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle), (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle)) \
  X(ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen), (hContainer, bSignFlag, pbBlob, pulBlobLen)) \
  X(ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey), (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey)) \
  X(SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey), (hDev, pbKey, ulAlgID, phKey)) \
  X(EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam), (hKey, EncryptParam)) \
  X(Encrypt, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen)) \
  X(EncryptUpdate, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen)) \
  X(EncryptFinal, (HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen), (hKey, pbEncryptedData, pulEncryptedDataLen)) \
  X(DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam), (hKey, DecryptParam)) \
  X(Decrypt, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen)) \
  X(DecryptUpdate, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen)) \
  X(DecryptFinal, (HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen), (hKey, pbDecryptedData, pulDecryptedDataLen)) \
  X(DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash), (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash)) \
  X(Digest, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen), (hHash, pbData, ulDataLen, pbHashData, pulHashLen)) \
  X(DigestUpdate, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen)) \
  X(DigestFinal, (HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen), (hHash, pHashData, pulHashLen)) \
  X(MacInit, (HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac), (hKey, pMacParam, phMac)) \
  X(Mac, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen), (hMac, pbData, ulDataLen, pbMacData, pulMacLen)) \
  X(MacUpdate, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen)) \
  X(MacFinal, (HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen), (hMac, pbMacData, pulMacDataLen)) \
  X(CloseHandle, (HANDLE hHandle), (hHandle)) \
  X(RSASignDataEx, (LPSTR szDevSN, LPSTR szPIN, BYTE *pbData, ULONG ulDataLen, LPSTR pbSignatureBase64, ULONG *pulSignLen), (szDevSN, szPIN, pbData, ulDataLen, pbSignatureBase64, pulSignLen)) \
  X(SM2SignDataEx, (LPSTR szDevSN, LPSTR szPIN, BYTE *pbData, ULONG ulDataLen, LPSTR pbSignatureBase64, ULONG *pulSignLen), (szDevSN, szPIN, pbData, ulDataLen, pbSignatureBase64, pulSignLen)) \
  X(KX_RSAPrivateRaw, (HCONTAINER hContainer, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hContainer, pbInput, ulInputLen, pbOutput, pulOutputLen))
// clang-format on
