// One application on a token, behind an application handle: its PINs, its files and its
// containers. It owns the records of the containers opened through it.
//
// The device has one current selection. Before each operation that reaches the device the
// application makes sure the device has its own index selected (selecting and authenticating it
// again when another operation left a different one), so no operation runs under another
// application's selection. The login reached by a PIN belongs to the device and stays with the
// application there until ClearSecureState; the object keeps no PIN.
#pragma once

#include <cstdint>
#include <list>

#include "korvex/skf.h"
#include "objects/handle_pool.h"
#include "objects/token_link.h"

namespace korvex {

class CContainer;

class CApplication {
 public:
  CApplication(ITokenLink* token, uint16_t index, CHandlePool& pool);
  virtual ~CApplication();
  CApplication(const CApplication&) = delete;
  CApplication& operator=(const CApplication&) = delete;

  ITokenLink* Token() const { return token_; }
  CKXDev* Device() const { return device_; }
  uint16_t Index() const { return index_; }
  // The record of this application's own handle, the parent of its containers' records.
  void SetRecord(HandleRecord* record) { record_ = record; }
  HandleRecord* Record() const { return record_; }

  // Selects this application on the device when the device's selection is another one.
  uint32_t Select();

  // ---- PINs ----
  uint32_t VerifyPIN(ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
  uint32_t ChangePIN(ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount);
  uint32_t UnblockPIN(LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount);
  uint32_t GetPINInfo(ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
  uint32_t ClearSecureState();

  // ---- Files ----
  uint32_t CreateFile(LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
  uint32_t DeleteFile(LPSTR szFileName);
  uint32_t EnumFiles(LPSTR szFileList, ULONG* pulSize);
  uint32_t GetFileInfo(LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
  uint32_t ReadFile(LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
  uint32_t WriteFile(LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);

  // ---- Containers ----
  uint32_t CreateContainer(LPSTR szContainerName, HCONTAINER* phContainer);
  uint32_t OpenContainer(LPSTR szContainerName, HCONTAINER* phContainer);
  uint32_t DeleteContainer(LPSTR szContainerName);
  uint32_t EnumContainer(LPSTR szContainerName, ULONG* pulSize);
  uint32_t CloseContainer(HandleRecord* record);
  // Looks a container up by name in the selected application; true with its index when found.
  bool FindContainer(const char* name, uint16_t* containerIndex);

  // The mapping of a failed verify, change or unblock to a result; fills *pulRetryCount.
  static uint32_t PinStatusToResult(uint32_t status, ULONG* pulRetryCount);
  // After a successful PIN change with `newPin` cached: stores the PIN's "changed" flag as
  // the new PIN makes it (clear for the factory PIN, set otherwise), which the command set
  // may have left unstored. Also for the PIN changes that create an application.
  static void RecordPinChange(CKXDev* device, bool userPin, const char* newPin);

  // Number of open container objects (for tests).
  size_t ContainerCount() const { return containers_.size(); }

 private:
  uint32_t AddContainer(const char* name, uint16_t containerIndex, HCONTAINER* phContainer);
  void DestroyContainer(HandleRecord* record);

  CKXDev* device_;
  ITokenLink* token_;
  uint16_t index_;
  CHandlePool& pool_;
  HandleRecord* record_ = nullptr;
  std::list<HandleRecord*> containers_;
};

}  // namespace korvex
