// Device-level operations of a connected token.
#include "token/token.h"

#include <cstring>
#include <new>
#include <vector>

#include "config/settings.h"
#include "crypto/modexp.h"
#include "crypto/secure.h"
#include "objects/application.h"
#include "objects/digest.h"
#include "objects/session_key.h"
#include "objects/device_forms.h"
#include "objects/out_buffer.h"

namespace korvex {

namespace {
constexpr size_t kMaxAppName = AppRecord::kNameSize;
constexpr uint32_t kSm2ZLength = 32;  // the SM2 pre-hash value: one SM3 digest

bool PinOk(const char* pin) {
  if (pin == nullptr) return false;
  const size_t n = strnlen(pin, 17);
  return n >= 6 && n <= 16;
}

// The name an application record carries: bytes 0-31 as text.
std::string RecordName(const uint8_t* record) {
  return std::string(reinterpret_cast<const char*>(record),
                     strnlen(reinterpret_cast<const char*>(record), kMaxAppName));
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

CToken::CToken(CKXDev* device, CHandlePool& pool) : device_(device), pool_(pool) {}

CToken::~CToken() {
  for (HandleRecord* r : applications_) {
    delete static_cast<CApplication*>(r->object);
    pool_.Free(r);
  }
  applications_.clear();
  for (HandleRecord* r : digests_) {
    delete static_cast<CDigest*>(r->object);
    pool_.Free(r);
  }
  digests_.clear();
  for (HandleRecord* r : hostKeys_) {
    delete static_cast<CKey*>(r->object);
    pool_.Free(r);
  }
  hostKeys_.clear();
  delete device_;
}

template <class T>
uint32_t CToken::CloseChild(std::list<HandleRecord*>& list, uint32_t tag, HandleRecord* record) {
  if (record == nullptr || record->tag != tag) return SAR_INVALIDHANDLEERR;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it != record) continue;
    list.erase(it);
    delete static_cast<T*>(record->object);
    pool_.Free(record);
    return SAR_OK;
  }
  return SAR_INVALIDHANDLEERR;
}

uint32_t CToken::AddChild(std::list<HandleRecord*>& list, uint32_t tag, void* object, HANDLE* out) {
  HandleRecord* r = pool_.Create(tag, object, record_);
  if (r == nullptr) return SAR_MEMORYERR;
  try {
    list.push_back(r);
  } catch (...) {
    pool_.Free(r);
    return SAR_MEMORYERR;
  }
  *out = r;
  return SAR_OK;
}

std::string CToken::ReadSerialNumber() {
  std::string serial;
  return device_->ReadSerialNumber(&serial) == 0 ? serial : std::string();
}

bool CToken::FindApplication(const char* name, uint16_t* index) {
  *index = 0;
  const size_t len = std::strlen(name);
  for (uint16_t i = device_->GetFirstAppIndex(); i < device_->GetAppIndexLimit(); ++i) {
    if (device_->EnsureSelected(i) != 0) continue;
    uint8_t record[kAppRecordSize] = {};
    const uint32_t kind = kAppRecordKind;
    if (device_->GetTokenInfo(record, &kind) != 0) continue;
    // Index 0 is the family-2 token's built-in application: its name is APP0 whatever its record
    // holds.
    const std::string candidate = i == 0 ? std::string("APP0") : RecordName(record);
    if (candidate.size() == len && std::memcmp(candidate.data(), name, len) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

uint32_t CToken::CreateApplication(LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
  if (szAppName == nullptr || szAppName[0] == 0 || strnlen(szAppName, kMaxAppName + 1) > kMaxAppName ||
      !PinOk(szAdminPin) || !PinOk(szUserPin) || dwAdminPinRetryCount > 15 || dwUserPinRetryCount > 15 ||
      phApplication == nullptr)
    return SAR_INVALIDPARAMERR;
  uint16_t found = 0;
  if (FindApplication(szAppName, &found)) return SAR_APPLICATION_EXISTS;
  uint8_t record[kAppRecordSize] = {};
  const uint32_t kind = kAppRecordKind;
  if (device_->SelectAndAuthenticate(1) != 0 || device_->GetTokenInfo(record, &kind) != 0 ||
      record[AppRecord::kName] != AppRecord::kNameFree)
    return SAR_NO_ROOM;
  uint32_t rv = device_->InitApplication(1, dwAdminPinRetryCount, dwUserPinRetryCount, dwCreateFileRights);
  if (rv != 0) return rv;
  rv = device_->SelectAndAuthenticate(1);
  if (rv != 0) return rv;
  // A freshly initialised slot carries the factory PINs; the caller's replace them.
  const config::Settings& s = device_->Settings();
  rv = device_->ChangePIN(s.defaultAdminPin.c_str(), szAdminPin, false);
  if (rv != 0) return rv;
  CApplication::RecordPinChange(device_, false, szAdminPin);
  rv = device_->ChangePIN(s.defaultUserPin.c_str(), szUserPin, true);
  if (rv != 0) return rv;
  CApplication::RecordPinChange(device_, true, szUserPin);
  std::memset(record, 0, kMaxAppName);
  std::memcpy(record, szAppName, strnlen(szAppName, kMaxAppName));
  PutLe32(record + AppRecord::kUserTries, dwUserPinRetryCount);
  PutLe32(record + AppRecord::kAdminTries, dwAdminPinRetryCount);
  rv = device_->SetTokenInfo(record, &kind);
  if (rv != 0) return rv;
  auto* app = new (std::nothrow) CApplication(this, 1, pool_);
  if (app == nullptr) return SAR_MEMORYERR;
  rv = AddChild(applications_, kTagApplication, app, phApplication);
  if (rv != 0) {
    delete app;
    return rv;
  }
  app->SetRecord(static_cast<HandleRecord*>(*phApplication));
  return SAR_OK;
}

uint32_t CToken::DeleteApplication(LPSTR szAppName) {
  if (szAppName == nullptr || szAppName[0] == 0) return SAR_INVALIDPARAMERR;
  uint16_t index = 0;
  if (!FindApplication(szAppName, &index)) return SAR_APPLICATION_NOT_EXISTS;
  // The counts and rights a freed slot is always initialised with; the device marks its record
  // free.
  const uint32_t rv = device_->InitApplication(index, 15, 6, SECURE_USER_ACCOUNT);
  if (rv != 0) return rv;
  // Handles opened on the application would act on a wiped slot: they end with it.
  for (auto it = applications_.begin(); it != applications_.end();) {
    auto* app = static_cast<CApplication*>((*it)->object);
    if (app->Index() != index) {
      ++it;
      continue;
    }
    delete app;
    pool_.Free(*it);
    it = applications_.erase(it);
  }
  return SAR_OK;
}

uint32_t CToken::OpenApplication(LPSTR szAppName, HAPPLICATION* phApplication) {
  // A handle error rather than a parameter error, as existing callers of the open expect.
  if (szAppName == nullptr || phApplication == nullptr) return SAR_INVALIDHANDLEERR;
  uint16_t index = 0;
  if (!FindApplication(szAppName, &index)) return SAR_APPLICATION_NOT_EXISTS;
  auto* app = new (std::nothrow) CApplication(this, index, pool_);
  if (app == nullptr) return SAR_MEMORYERR;
  const uint32_t rv = AddChild(applications_, kTagApplication, app, phApplication);
  if (rv != 0) {
    delete app;
    return rv;
  }
  app->SetRecord(static_cast<HandleRecord*>(*phApplication));
  return SAR_OK;
}

uint32_t CToken::CloseApplication(HandleRecord* record) {
  return CloseChild<CApplication>(applications_, kTagApplication, record);
}

uint32_t CToken::EnumApplication(LPSTR szAppName, ULONG* pulSize) {
  if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
  std::vector<std::string> names;
  for (uint16_t i = device_->GetFirstAppIndex(); i < device_->GetAppIndexLimit(); ++i) {
    // A device that does not have the slot holds no application there; any other failure is
    // reported, so that a device that is gone or failing is never listed as an empty one.
    uint32_t rv = device_->EnsureSelected(i);
    if (rv == kSwAppNotFound) continue;
    if (rv != 0) return rv;
    uint8_t record[kAppRecordSize] = {};
    const uint32_t kind = kAppRecordKind;
    rv = device_->GetTokenInfo(record, &kind);
    if (rv != 0) return rv;
    if (i == 0)
      names.emplace_back("APP0");
    else if (record[AppRecord::kName] != AppRecord::kNameFree && record[AppRecord::kName] != 0)
      names.push_back(RecordName(record));
  }
  return CopyNameList(szAppName, pulSize, names);
}

uint32_t CToken::GetDevInfo(DEVINFO* pDevInfo) {
  if (pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
  // Index 0 still selected and authenticated by this connection needs neither again.
  uint32_t rv = device_->EnsureSelected(0);
  if (rv != 0) return rv;
  TokenInfo info{};
  const uint32_t kind = kTokenInfoKind;
  rv = device_->GetTokenInfo(info.bytes, &kind);
  if (rv != 0) return rv;
  // A device that refuses the free-space query (a status word) is reported with 0 free space, so
  // the rest of its information still reaches the caller; a device that no longer answers, or
  // answers in a form it cannot have, fails the call.
  uint32_t freeSpace = 0;
  rv = device_->GetFreeSpace(&freeSpace);
  if (rv != 0 && !IsDeviceStatus(rv)) return rv;
  if (rv != 0) freeSpace = 0;
  std::memset(pDevInfo, 0, sizeof *pDevInfo);
  std::memcpy(pDevInfo->Manufacturer, info.bytes + TokenInfo::kManufacturer, 32);
  std::memcpy(pDevInfo->Issuer, "Dalmix", 6);  // fixed on purpose, not read from the device
  std::memcpy(pDevInfo->Label, info.bytes + TokenInfo::kLabel, 32);
  for (size_t i = 0; i < 16 && info.bytes[TokenInfo::kSerial + i] != ' '; ++i)
    pDevInfo->SerialNumber[i] = static_cast<CHAR>(info.bytes[TokenInfo::kSerial + i]);
  // The version of the interface these records follow.
  pDevInfo->Version.major = 1;
  pDevInfo->Version.minor = 0;
  pDevInfo->HWVersion.major = 1;
  pDevInfo->HWVersion.minor = 1;
  pDevInfo->FirmwareVersion.major = 1;
  pDevInfo->FirmwareVersion.minor = 0;
  // What a caller can ask for: SKF_SetSymmKey takes SM4 in these three modes (SM1 and SSF33
  // stay inside the key, which refuses them); the key signs with SM2 and RSA, agrees and
  // decrypts with SM2; the host hashes SM3, SHA-1 and SHA-256.
  pDevInfo->AlgSymCap = SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_MAC;
  pDevInfo->AlgAsymCap = SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3 | SGD_RSA;
  pDevInfo->AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
  pDevInfo->DevAuthAlgId = SGD_SM4_ECB;
  // One more than the round figures, as callers have always been told; not a miscount to mend.
  pDevInfo->TotalSpace = 0x00100001;
  pDevInfo->FreeSpace = freeSpace;
  pDevInfo->MaxECCBufferSize = 0x000000A0;
  pDevInfo->MaxBufferSize = 0x00010001;
  return SAR_OK;
}

uint32_t CToken::SetLabel(LPSTR szLabel) {
  if (szLabel == nullptr) return SAR_INVALIDPARAMERR;
  if (strnlen(szLabel, 33) > 32) return SAR_INDATALENERR;
  return device_->SetLabel(szLabel);
}

uint32_t CToken::GenRandom(BYTE* pbRandom, ULONG ulRandomLen) {
  const uint32_t len = ulRandomLen;
  return device_->GenRandomLong(pbRandom, &len);
}

uint32_t CToken::DevAuth(BYTE* pbAuthData, ULONG ulLen) {
  if (pbAuthData == nullptr) return SAR_INVALIDPARAMERR;
  return device_->DevAuth(pbAuthData, ulLen);
}

uint32_t CToken::DevAuthEx(BYTE* pbKeyValue, ULONG ulKeyLen) {
  if (pbKeyValue == nullptr) return SAR_INVALIDPARAMERR;
  return device_->DevAuthWithKey(pbKeyValue, ulKeyLen);
}

uint32_t CToken::ChangeDevAuthKey(BYTE* pbKeyValue, ULONG ulKeyLen) {
  if (pbKeyValue == nullptr) return SAR_INVALIDPARAMERR;
  const uint32_t currentLen = 16, newLen = ulKeyLen;
  return device_->ChangeDevAuthKey(nullptr, &currentLen, pbKeyValue, &newLen);
}

// Raw commands are not passed through, on purpose: the command set and its protection stay inside the library.
uint32_t CToken::Transmit(BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }

uint32_t CToken::DigestInit(ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                            HANDLE* phHash) {
  if (phHash == nullptr) return SAR_INVALIDPARAMERR;
  if (!CDigest::IsKnownAlgorithm(ulAlgID)) return SAR_INVALIDPARAMERR;
  const bool withId = ulAlgID == SGD_SM3 && ulIDLen != 0;
  if (withId && (pucID == nullptr || pPubKey == nullptr)) return SAR_INVALIDPARAMERR;
  auto* digest = new (std::nothrow) CDigest(this, ulAlgID);
  if (digest == nullptr) return SAR_MEMORYERR;
  if (withId) {
    uint8_t z[260] = {};
    uint32_t zLen = sizeof z;
    const auto* blob = reinterpret_cast<const uint8_t*>(pPubKey);
    // Z is one SM3 value: a reply of another length would give a digest of something else.
    const uint32_t rv = device_->PrepareSm2Digest(blob, pucID, ulIDLen, z, &zLen);
    if (rv != 0 || zLen != kSm2ZLength || digest->AbsorbPrefix(z, zLen) != 0) {
      delete digest;
      return FailureOf(rv);
    }
  }
  const uint32_t rv = AddChild(digests_, kTagDigest, digest, phHash);
  if (rv != 0) delete digest;
  return rv;
}

uint32_t CToken::CloseDigest(HandleRecord* record) { return CloseChild<CDigest>(digests_, kTagDigest, record); }

uint32_t CToken::SetSymmKey(BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
  const uint32_t check = CKey::CheckHostAlgorithm(ulAlgID);
  if (check != 0) return check;
  auto* key = new (std::nothrow) CKey(this, pool_, pbKey, ulAlgID);
  if (key == nullptr) return SAR_MEMORYERR;
  const uint32_t rv = AddChild(hostKeys_, kTagSessionKey, key, phKey);
  if (rv != 0) {
    delete key;
    return rv;
  }
  key->SetRecord(static_cast<HandleRecord*>(*phKey));
  return SAR_OK;
}

uint32_t CToken::CloseHostKey(HandleRecord* record) { return CloseChild<CKey>(hostKeys_, kTagSessionKey, record); }

void CToken::WipeHostKeys() {
  for (HandleRecord* r : hostKeys_) static_cast<CKey*>(r->object)->WipeHostKey();
}

uint32_t CToken::ECCVerify(ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           PECCSIGNATUREBLOB pSignature) {
  if (pECCPubKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr || pECCPubKeyBlob->BitLen != 256)
    return SAR_INVALIDPARAMERR;
  if (ulDataLen > 32) return SAR_INDATALENERR;
  // The public key, r, s, the tag, then the digest.
  constexpr size_t kR = kTaggedEccKeySize, kS = kR + 32, kTag = kS + 32, kDigest = kTag + 1;
  uint8_t data[kDigest + 32];
  TaggedEccPublicKey(*pECCPubKeyBlob, data);
  std::memcpy(data + kR, pSignature->r + 32, 32);
  std::memcpy(data + kS, pSignature->s + 32, 32);
  data[kTag] = kTagDigestData;
  std::memcpy(data + kDigest, pbData, ulDataLen);
  return device_->Verify(kP1VerifyGivenKey, 0, data, static_cast<uint32_t>(kDigest + ulDataLen));
}

uint32_t CToken::RSAVerify(RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                           ULONG ulSignLen) {
  if (pRSAPubKeyBlob == nullptr || pbData == nullptr || pbSignature == nullptr) return SAR_INVALIDPARAMERR;
  const ULONG bits = pRSAPubKeyBlob->BitLen;
  if ((bits != 1024 && bits != 2048) || ulSignLen != bits / 8 || ulDataLen > bits / 8 - 11) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> data(bits / 8 + 8 + ulSignLen + 1 + ulDataLen);
  size_t n = TaggedRsaPublicKey(*pRSAPubKeyBlob, data.data());
  std::memcpy(data.data() + n, pbSignature, ulSignLen);
  n += ulSignLen;
  data[n++] = kTagMessageData;
  std::memcpy(data.data() + n, pbData, ulDataLen);
  return device_->Verify(kP1VerifyGivenKey, 0, data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t CToken::ExtECCEncrypt(ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                               PECCCIPHERBLOB pCipherText) {
  if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || pCipherText == nullptr) return SAR_INVALIDPARAMERR;
  // The command is built in 2,048 bytes: a 68-byte public key and at most 1,980 plaintext bytes.
  if (pECCPubKeyBlob->BitLen != 256 || ulPlainTextLen == 0 || ulPlainTextLen > 1980) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> data(kTaggedEccKeySize + ulPlainTextLen);
  TaggedEccPublicKey(*pECCPubKeyBlob, data.data());
  std::memcpy(data.data() + kTaggedEccKeySize, pbPlainText, ulPlainTextLen);
  // The reply is 96 bytes longer than the plaintext, so it can outgrow the command's 2,048.
  std::vector<uint8_t> reply(EccCipherReply::kCipher + 1980);
  uint32_t n = static_cast<uint32_t>(reply.size());
  const uint32_t rv =
      device_->ExtECCEncrypt(kP1ExtEccGivenKey, data.data(), static_cast<uint32_t>(data.size()), reply.data(), &n);
  if (rv != 0) return rv;
  // The caller's blob has room for a ciphertext as long as the plaintext, no more.
  if (n != EccCipherReply::kCipher + ulPlainTextLen || !UnpackEccCipher(reply.data(), n, pCipherText)) return SAR_FAIL;
  return SAR_OK;
}

uint32_t CToken::ExtRSAPubKeyOperation(RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                       BYTE* pbOutput, ULONG* pulOutputLen) {
  if (pRSAPubKeyBlob == nullptr || pbInput == nullptr || pulOutputLen == nullptr) return SAR_INVALIDPARAMERR;
  const ULONG bits = pRSAPubKeyBlob->BitLen;
  if (bits < 1024 || bits > 8 * sizeof pRSAPubKeyBlob->Modulus || bits % 8 != 0) return SAR_INVALIDPARAMERR;
  const ULONG k = bits / 8;
  // The modulus is right-aligned in its field, as the key pair calls return it; its first byte
  // must carry the top bits, or BitLen overstates the key.
  const uint8_t* modulus = pRSAPubKeyBlob->Modulus + sizeof pRSAPubKeyBlob->Modulus - k;
  if (modulus[0] == 0) return SAR_INVALIDPARAMERR;
  if (ulInputLen != k) return SAR_INDATALENERR;
  const uint8_t* e = pRSAPubKeyBlob->PublicExponent;
  const uint32_t exponent = (uint32_t{e[0]} << 24) | (uint32_t{e[1]} << 16) | (uint32_t{e[2]} << 8) | e[3];
  // Computed before the length rule applies, so that a size query already refuses bad input.
  crypto::SecureBuffer<sizeof pRSAPubKeyBlob->Modulus> result;
  switch (crypto::ModExpPublic(modulus, k, exponent, pbInput, result.data())) {
    case crypto::ModExpResult::kOk:
      return CopyOut(pbOutput, pulOutputLen, result.data(), k);
    case crypto::ModExpResult::kInputTooBig:
      return SAR_INDATAERR;
    default:
      return SAR_INVALIDPARAMERR;  // even modulus, zero exponent
  }
}

uint32_t CToken::GenExtRSAKey(ULONG, RSAPRIVATEKEYBLOB* pBlob) {
  return pBlob == nullptr ? SAR_INVALIDPARAMERR : SAR_NOTSUPPORTYETERR;
}

uint32_t CToken::ExtRSAPriKeyOperation(RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG, BYTE*,
                                       ULONG* pulOutputLen) {
  if (pRSAPriKeyBlob == nullptr || pbInput == nullptr || pulOutputLen == nullptr) return SAR_INVALIDPARAMERR;
  return SAR_NOTSUPPORTYETERR;
}

uint32_t CToken::ExtECCSign(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG, PECCSIGNATUREBLOB pSignature) {
  if (pECCPriKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
  return SAR_NOTSUPPORTYETERR;
}

uint32_t CToken::ExtECCDecrypt(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE*,
                               ULONG* pulPlainTextLen) {
  if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr) return SAR_INVALIDPARAMERR;
  return SAR_NOTSUPPORTYETERR;
}

}  // namespace korvex
