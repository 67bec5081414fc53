// Application objects: PINs, files and container management of one application.
#include "objects/application.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/settings.h"
#include "crypto/secure.h"
#include "device/kx_dev.h"
#include "objects/container.h"
#include "objects/out_buffer.h"

namespace korvex {

namespace {
constexpr ULONG kAdminType = 0, kUserType = 1;
constexpr ULONG kMaxRetry = 8;
// The most tries a PIN of either family can have: the device counts them in four bits (63Cn) and
// an application is made with at most 15.
constexpr ULONG kPinTryLimit = 15;
constexpr size_t kMinPin = 6, kMaxPin = 16;
constexpr size_t kMaxFileName = 32;
// The device's file list comes in one read of at most this many bytes.
constexpr uint32_t kFileListCapacity = 4096;

bool PinOk(const char* pin) {
  if (pin == nullptr) return false;
  const size_t n = strnlen(pin, kMaxPin + 1);
  return n >= kMinPin && n <= kMaxPin;
}

// True when `pin` is the factory value `factory`, compared without a data-dependent time.
bool IsFactoryPin(const char* pin, const std::string& factory) {
  const size_t n = std::strlen(pin);
  return n == factory.size() && crypto::ConstantTimeEqual(pin, factory.data(), n) == 1;
}

bool NamePresent(const char* name) { return name != nullptr && name[0] != 0; }

bool ContainerNameOk(const char* name) {
  return NamePresent(name) && strnlen(name, CContainer::kMaxName + 1) <= CContainer::kMaxName;
}
}  // namespace

CApplication::CApplication(ITokenLink* token, uint16_t index, CHandlePool& pool)
    : device_(token != nullptr ? token->Device() : nullptr), token_(token), index_(index), pool_(pool) {}

CApplication::~CApplication() {
  for (HandleRecord* r : containers_) DestroyContainer(r);
  containers_.clear();
}

void CApplication::DestroyContainer(HandleRecord* record) {
  delete static_cast<CContainer*>(record->object);
  pool_.Free(record);
}

uint32_t CApplication::Select() { return device_->EnsureSelected(index_); }

// ---- PINs ----

uint32_t CApplication::PinStatusToResult(uint32_t status, ULONG* pulRetryCount) {
  uint32_t tries = 0;
  const uint32_t rv = PinFailureCode(status, &tries);
  *pulRetryCount = tries;
  return rv;
}

uint32_t CApplication::VerifyPIN(ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  if (!PinOk(szPIN) || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
  *pulRetryCount = 0;
  if (ulPINType != kAdminType && ulPINType != kUserType) return SAR_USER_TYPE_INVALID;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  rv = device_->VerifyPIN(szPIN, ulPINType == kUserType);
  if (rv != 0) return PinStatusToResult(rv, pulRetryCount);
  *pulRetryCount = kMaxRetry;  // a good PIN reports the interface's usual 8, not the device's count
  return SAR_OK;
}

uint32_t CApplication::ChangePIN(ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
  if (!PinOk(szOldPin) || !PinOk(szNewPin) || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
  *pulRetryCount = 0;
  if (ulPINType != kAdminType && ulPINType != kUserType) return SAR_USER_TYPE_INVALID;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  const bool user = ulPINType == kUserType;
  rv = device_->ChangePIN(szOldPin, szNewPin, user);
  if (rv != 0) return PinStatusToResult(rv, pulRetryCount);
  RecordPinChange(device_, user, szNewPin);
  return SAR_OK;
}

// The command set stores the PIN flags under the PIN cached before the change, so a change
// made without an earlier login leaves the "changed" bit unstored, and it sets the bit even
// for a change back to the factory PIN. The bit is put right here, now that the new PIN is
// cached; it only informs GetPINInfo, so a failure to store it is not the change's failure.
void CApplication::RecordPinChange(CKXDev* device, bool userPin, const char* newPin) {
  const config::Settings& s = device->Settings();
  const bool factory = IsFactoryPin(newPin, userPin ? s.defaultUserPin : s.defaultAdminPin);
  const uint32_t bit = userPin ? kUserPinChanged : kAdminPinChanged;
  TokenInfo info{};
  const uint32_t kind = kTokenInfoKind;
  if (device->GetTokenInfo(info.bytes, &kind) != 0) return;
  const uint32_t flags = info.Flags();
  const uint32_t wanted = factory ? flags & ~bit : flags | bit;
  if (wanted == flags) return;
  info.SetFlags(wanted);
  (void)device->SetTokenInfo(info.bytes, &kind);
}

uint32_t CApplication::UnblockPIN(LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  if (!PinOk(szAdminPIN) || !PinOk(szNewUserPIN) || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
  *pulRetryCount = 0;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  rv = device_->UnblockPIN(szAdminPIN, szNewUserPIN);
  return rv != 0 ? PinStatusToResult(rv, pulRetryCount) : SAR_OK;
}

uint32_t CApplication::GetPINInfo(ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                  BOOL* pbDefaultPin) {
  if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
    return SAR_INVALIDPARAMERR;
  *pulMaxRetryCount = 0;
  *pulRemainRetryCount = 0;
  *pbDefaultPin = 1;
  if (ulPINType != kAdminType && ulPINType != kUserType) return SAR_USER_TYPE_INVALID;
  uint32_t rv = Select();
  if (rv != 0) return FailureOf(rv);
  uint8_t record[kAppRecordSize] = {};
  const uint32_t appKind = kAppRecordKind;
  if ((rv = device_->GetTokenInfo(record, &appKind)) != 0) return FailureOf(rv);
  TokenInfo info{};
  const uint32_t tokenKind = kTokenInfoKind;
  if ((rv = device_->GetTokenInfo(info.bytes, &tokenKind)) != 0) return FailureOf(rv);
  uint32_t tries = 0, maxTries = 0;
  if ((rv = device_->GetPinRetryCount(ulPINType == kUserType, &tries, &maxTries)) != 0) return FailureOf(rv);
  // Each PIN is judged by its own "changed" bit.
  const uint32_t changed = ulPINType == kUserType ? kUserPinChanged : kAdminPinChanged;
  if ((info.Flags() & changed) != 0) *pbDefaultPin = 0;
  // The maximum is the device's where it tells it, else the limit of the counter; never below
  // what is left.
  if (maxTries == 0) maxTries = kPinTryLimit;
  *pulRemainRetryCount = tries;
  *pulMaxRetryCount = maxTries < tries ? tries : maxTries;
  return SAR_OK;
}

uint32_t CApplication::ClearSecureState() {
  uint32_t rv = Select();
  if (rv == 0) rv = device_->ClearSecureState();
  return rv != 0 ? FailureOf(rv) : SAR_OK;
}

// ---- Files ----

uint32_t CApplication::CreateFile(LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) {
  if (!NamePresent(szFileName)) return SAR_INVALIDPARAMERR;
  const uint32_t rv = Select();
  if (rv != 0) return rv;
  return device_->CreateFile(szFileName, ulFileSize, ulReadRights, ulWriteRights);
}

uint32_t CApplication::DeleteFile(LPSTR szFileName) {
  if (!NamePresent(szFileName)) return SAR_INVALIDPARAMERR;
  const uint32_t rv = Select();
  if (rv != 0) return rv;
  return device_->DeleteFile(szFileName);
}

uint32_t CApplication::EnumFiles(LPSTR szFileList, ULONG* pulSize) {
  if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> list(kFileListCapacity);
  uint32_t length = kFileListCapacity;
  uint32_t rv = Select();
  if (rv == 0) rv = device_->EnumFiles(list.data(), &length);
  if (rv != 0 || length > kFileListCapacity) {
    *pulSize = 0;
    return FailureOf(rv);
  }
  return CopyOut(szFileList, pulSize, list.data(), length);
}

uint32_t CApplication::GetFileInfo(LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  if (pFileInfo == nullptr || !NamePresent(szFileName)) return SAR_INVALIDPARAMERR;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  uint32_t size = 0, readRights = 0, writeRights = 0;
  rv = device_->GetFileInfo(szFileName, &size, &readRights, &writeRights);
  if (rv != 0) return rv;
  std::memset(pFileInfo, 0, sizeof *pFileInfo);
  // A 32-character name fills the field without a terminating zero.
  std::memcpy(pFileInfo->FileName, szFileName, strnlen(szFileName, kMaxFileName));
  pFileInfo->FileSize = size;
  pFileInfo->ReadRights = readRights;
  pFileInfo->WriteRights = writeRights;
  return SAR_OK;
}

uint32_t CApplication::ReadFile(LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  // A buffer smaller than the size asked for is a parameter error here, not a too-small answer, as callers know it.
  if (pulOutLen == nullptr || pbOutData == nullptr || !NamePresent(szFileName) || ulSize == 0 || *pulOutLen < ulSize)
    return SAR_INVALIDPARAMERR;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  // The device reads at most the size asked for, even into a larger buffer.
  uint32_t length = ulSize;
  rv = device_->ReadFile(szFileName, ulOffset, ulSize, pbOutData, &length);
  *pulOutLen = length;
  // An offset at or past the end reads nothing; the device refuses such an offset when it falls
  // on a 256-byte step, and between steps the answer is the same refusal.
  if (rv == 0 && length == 0) return DeviceStatus(0x6B, 0x00);
  return rv;
}

uint32_t CApplication::WriteFile(LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  if (pbData == nullptr || !NamePresent(szFileName) || ulSize == 0) return SAR_INVALIDPARAMERR;
  const uint32_t rv = Select();
  if (rv != 0) return rv;
  return device_->WriteFile(szFileName, ulOffset, pbData, ulSize);
}

// ---- Containers ----

bool CApplication::FindContainer(const char* name, uint16_t* containerIndex) {
  *containerIndex = 0;
  const size_t len = std::strlen(name);
  for (uint16_t i = CContainer::kContainerIndex; i < CContainer::kContainerIndex + 1; ++i) {
    uint8_t record[kContainerRecordSize] = {};
    if (device_->OpenContainerRecord(i, record) != 0) continue;
    // A free record names no container, whatever its name bytes hold.
    if (record[ContainerRecord::kState] == ContainerRecord::kStateFree) continue;
    const std::string candidate = CContainer::RecordName(record);
    if (candidate.size() == len && std::memcmp(candidate.data(), name, len) == 0) {
      *containerIndex = i;
      return true;
    }
  }
  return false;
}

uint32_t CApplication::AddContainer(const char* name, uint16_t containerIndex, HCONTAINER* phContainer) {
  CContainer* container = nullptr;
  try {
    container = new CContainer(this, name, containerIndex, pool_);
  } catch (...) {
    return SAR_MEMORYERR;
  }
  HandleRecord* r = pool_.Create(kTagContainer, container, record_);
  if (r == nullptr) {
    delete container;
    return SAR_MEMORYERR;
  }
  try {
    containers_.push_back(r);
  } catch (...) {
    DestroyContainer(r);
    return SAR_MEMORYERR;
  }
  container->SetRecord(r);
  *phContainer = r;
  return SAR_OK;
}

uint32_t CApplication::CreateContainer(LPSTR szContainerName, HCONTAINER* phContainer) {
  if (!ContainerNameOk(szContainerName) || phContainer == nullptr) return SAR_INVALIDPARAMERR;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  uint16_t found = 0;
  if (FindContainer(szContainerName, &found)) return SAR_FILE_ALREADY_EXIST;
  const uint16_t slot = CContainer::kContainerIndex;
  uint8_t record[kContainerRecordSize] = {};
  rv = device_->OpenContainerRecord(slot, record);
  if (rv != 0) return rv;
  if (record[ContainerRecord::kState] != ContainerRecord::kStateFree) return SAR_REACH_MAX_CONTAINER_COUNT;
  std::memset(record, 0, sizeof record);
  std::memcpy(record, szContainerName, std::strlen(szContainerName));
  record[ContainerRecord::kState] = ContainerRecord::kStateCreated;
  rv = device_->WriteContainerTable(record);
  if (rv != 0) return rv;
  return AddContainer(szContainerName, slot, phContainer);
}

uint32_t CApplication::OpenContainer(LPSTR szContainerName, HCONTAINER* phContainer) {
  if (!ContainerNameOk(szContainerName) || phContainer == nullptr) return SAR_INVALIDPARAMERR;
  const uint32_t rv = Select();
  if (rv != 0) return rv;
  uint16_t index = 0;
  if (!FindContainer(szContainerName, &index)) return SAR_FILE_NOT_EXIST;
  return AddContainer(szContainerName, index, phContainer);
}

uint32_t CApplication::DeleteContainer(LPSTR szContainerName) {
  if (!ContainerNameOk(szContainerName)) return SAR_INVALIDPARAMERR;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  uint16_t index = 0;
  if (!FindContainer(szContainerName, &index)) return SAR_FILE_NOT_EXIST;
  rv = device_->DeleteContainer(index);
  if (rv != 0) return rv;
  // Objects opened on the deleted container would act on a free slot: they end with it.
  for (auto it = containers_.begin(); it != containers_.end();) {
    if (static_cast<CContainer*>((*it)->object)->ContainerIndex() != index) {
      ++it;
      continue;
    }
    DestroyContainer(*it);
    it = containers_.erase(it);
  }
  return SAR_OK;
}

uint32_t CApplication::EnumContainer(LPSTR szContainerName, ULONG* pulSize) {
  if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
  uint32_t rv = Select();
  if (rv != 0) return rv;
  std::vector<std::string> names;
  for (uint16_t i = CContainer::kContainerIndex; i < CContainer::kContainerIndex + 1; ++i) {
    uint8_t record[kContainerRecordSize] = {};
    rv = device_->OpenContainerRecord(i, record);
    if (rv != 0) return rv;
    if (record[ContainerRecord::kState] == ContainerRecord::kStateFree) continue;
    names.push_back(CContainer::RecordName(record));
  }
  return CopyNameList(szContainerName, pulSize, names);
}

uint32_t CApplication::CloseContainer(HandleRecord* record) {
  if (record == nullptr || record->tag != kTagContainer) return SAR_INVALIDHANDLEERR;
  for (auto it = containers_.begin(); it != containers_.end(); ++it) {
    if (*it != record) continue;
    containers_.erase(it);
    DestroyContainer(record);
    return SAR_OK;
  }
  return SAR_INVALIDHANDLEERR;
}

}  // namespace korvex
