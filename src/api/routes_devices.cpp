// Routes of the exports that take no handle or a device handle, and of the digests.
#include <cstring>
#include <string>
#include <vector>

#include "api/provider.h"
#include "api/route_util.h"
#include "device/device_lock.h"
#include "objects/agreement.h"
#include "objects/application.h"
#include "objects/container.h"
#include "objects/digest.h"
#include "objects/session_key.h"
#include "objects/mac.h"
#include "objects/out_buffer.h"
#include "token/token.h"

namespace korvex {

using api::WithHostObject;
using api::WithObject;

namespace {
// EnumDev answers this fixed size both to a length query and together with SAR_BUFFER_TOO_SMALL,
// so neither answer tells how long the current list is.
constexpr ULONG kNameListBound = 133120;
// Where OpenApplication splits its name argument: the characters before this point are the token's
// serial, the rest is the application.
constexpr size_t kSerialPrefix = 14;
// One less than the 40-byte buffers in OpenApplication, so that the zero they are initialised with
// still ends the longest name. Raising it means enlarging the app buffer too.
constexpr size_t kAppPartMax = 39;
// The states GetDevState reports for a token named by serial. The slot-name branch doesn't use
// them: it passes on the value IsSlotPresent wrote.
constexpr ULONG kDevAbsent = 0, kDevPresent = 1;
}  // namespace

// Its own length rules, on purpose, as callers rely on them: fixed query bound, two closing zeros, first name alone.
uint32_t CSKFProvider::EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
  // The length query is answered before any token is looked for, so it costs no device work and
  // gives the same size whether or not a token is attached.
  if (szNameList == nullptr) {
    *pulSize = kNameListBound;  // an upper bound, not the actual size
    return SAR_OK;
  }
  // The tokens attached now: every listing looks at the disks again (only tokens seen for the
  // first time are asked for their serial numbers). Without bPresent, the tokens known so far.
  std::vector<std::string> names;
  const uint32_t rescan = 1;
  if (bPresent) {
    EnumDevNames(&rescan, names);
  } else {
    // The known names are taken without a rescan, but when there are none the disks are searched
    // after all. Otherwise a process that had not listed tokens yet would get an empty answer with
    // tokens attached.
    ListConnectedNames(names);
    if (names.empty()) EnumDevNames(&rescan, names);
  }
  // No token is a success, not an error: the caller gets an empty string and a size of 0, and has
  // to test the size rather than the return code.
  if (names.empty()) {
    *pulSize = 0;
    szNameList[0] = 0;
    return SAR_OK;
  }
  // The joined text must already contain its closing zeros, because exactly list.size() bytes are
  // copied below and nothing is appended after them.
  const std::string list = JoinNames(names, 2);
  const ULONG need = static_cast<ULONG>(list.size());
  if (*pulSize >= need) {
    std::memcpy(szNameList, list.data(), need);
    *pulSize = need;
    return SAR_OK;
  }
  // The whole list does not fit, so the first name is tried alone. It needs its own length plus
  // two zeros: a 14-character name takes 16 bytes, and a size of 16 passes since 16 > 15, while 15
  // does not. The result is SAR_OK here as well, so success does not prove that the list is
  // complete.
  const ULONG first = static_cast<ULONG>(names[0].size());
  if (*pulSize > first + 1) {
    std::memcpy(szNameList, names[0].data(), first);
    szNameList[first] = 0;
    szNameList[first + 1] = 0;
    *pulSize = first + 2;
    return SAR_OK;
  }
  *pulSize = kNameListBound;
  return SAR_BUFFER_TOO_SMALL;
}

// The record pointer itself is the handle given to the caller. It is stored in phDev before
// RegisterHandle runs, because that reads the handle through the pointer; with a non-zero rv it
// registers nothing.
uint32_t CSKFProvider::ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
  HandleRecord* record = nullptr;
  const uint32_t rv = ConnectByName(szName, &record);
  *phDev = record;
  RegisterHandle(rv, phDev);
  return rv;
}

// Accepts two kinds of name: a slot name, which is the prefix plus two characters, or a token's
// serial. The output is written only when the lookup succeeds, so on an error the caller's
// variable keeps its old value.
uint32_t CSKFProvider::GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  if (szDevName == nullptr || pulDevState == nullptr) return SAR_INVALIDPARAMERR;
  static const char kPrefix[] = "SKF_SMARTKEY_READER";
  // At most kMaxName + 1 characters are read, so an overlong name ends up with a size above
  // kMaxName and is refused below without being scanned to its end. The upper-case copy serves
  // only the prefix comparison; the lookups use the name as the caller wrote it.
  std::string upper(szDevName, strnlen(szDevName, kMaxName + 1));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The prefix has 19 characters, so a slot name is exactly 21 long, with the slot number at
  // offsets 19 and 20. Upper and lower case are treated alike.
  if (upper.size() != 21 || upper.find(kPrefix) == std::string::npos) {
    // A name as SKF_EnumDev gives it: the serial number of a token.
    if (upper.empty() || upper.size() > kMaxName) return SAR_INVALIDPARAMERR;
    uint32_t present = 0;
    const uint32_t rv = IsSerialPresent(szDevName, &present);
    if (rv == 0) *pulDevState = present != 0 ? kDevPresent : kDevAbsent;
    return rv;
  }
  // The slot number in the last two characters, read as text-to-integer reads it.
  const char* p = szDevName + 19;
  const char* end = szDevName + 21;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Parsing stops at the first character that is no digit: "07" gives 7, " 5" gives 5, "3x" gives
  // 3 and "ab" gives 0. With two characters at most, the value cannot overflow.
  int32_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
  // A minus sign wraps around in the unsigned index: "-1" becomes 4294967295. It is left to
  // IsSlotPresent to judge such an index.
  const uint32_t index = static_cast<uint32_t>(negative ? -value : value);
  uint32_t present = 0;
  const uint32_t rv = IsSlotPresent(&index, &present);
  if (rv == 0) *pulDevState = present;
  return rv;
}

// The pattern of the device routes: WithObject takes the device's lock, then checks the handle,
// then runs the lambda. As the check comes after the wait, a handle closed in the meantime is
// refused. The lambda may capture by reference because it has finished before the route returns.
// Arguments are not examined here; that is left to the token.
uint32_t CSKFProvider::SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) { return t.SetLabel(szLabel); });
}

uint32_t CSKFProvider::GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) { return t.GetDevInfo(pDevInfo); });
}

// The device is held for the device record, so every handle of that connection may use it and
// every other caller waits; the hold ends with UnlockDev, the last disconnect or an unplug.
uint32_t CSKFProvider::LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  // Checked without allowUnbound, so a device record not yet bound to a token is refused: there
  // would be no device to hold.
  if (CheckHandle(hDev, kTagDevice) == nullptr) return SAR_INVALIDHANDLEERR;
  void* deviceLock = nullptr;
  const HandleRecord* root = nullptr;
  if (!DeviceLockOf(hDev, &deviceLock, &root) || deviceLock == nullptr) return SAR_INVALIDHANDLEERR;
  auto* lock = static_cast<CDeviceLock*>(deviceLock);
  // Hold is called directly instead of through a DeviceCall, whose destructor would leave the lock
  // at the end of this route, whereas a hold has to outlast it. The wait is the caller's
  // ulTimeOut, not the keyWaitMs setting used by the other routes.
  const uint32_t rv = lock->Hold(hDev, ulTimeOut);
  if (rv != 0) return rv;
  // Disconnected or unplugged while we waited: a hold nobody can give back must not stay.
  if (CheckHandle(hDev, kTagDevice) == nullptr) {
    lock->Unhold(hDev);
    return SAR_INVALIDHANDLEERR;
  }
  return 0;
}

uint32_t CSKFProvider::UnlockDev(DEVHANDLE hDev) {
  if (CheckHandle(hDev, kTagDevice) == nullptr) return SAR_INVALIDHANDLEERR;
  void* lock = nullptr;
  const HandleRecord* root = nullptr;
  if (!DeviceLockOf(hDev, &lock, &root) || lock == nullptr) return SAR_INVALIDHANDLEERR;
  // The hold is given back under the same device handle it was taken with in LockDev.
  static_cast<CDeviceLock*>(lock)->Unhold(hDev);
  return 0;
}

// The device lock covers this single command only. A caller whose commands must follow one another
// without others in between has to put LockDev and UnlockDev around them.
uint32_t CSKFProvider::Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  return WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.Transmit(pbCommand, ulCommandLen, pbData, pulDataLen);
  });
}

uint32_t CSKFProvider::ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return WithObject<CToken>(*this, hDev, kTagDevice,
                            [&](CToken& t, HandleRecord*) { return t.ChangeDevAuthKey(pbKeyValue, ulKeyLen); });
}

uint32_t CSKFProvider::DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return WithObject<CToken>(*this, hDev, kTagDevice,
                            [&](CToken& t, HandleRecord*) { return t.DevAuth(pbAuthData, ulLen); });
}

uint32_t CSKFProvider::DevAuthEx(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return WithObject<CToken>(*this, hDev, kTagDevice,
                            [&](CToken& t, HandleRecord*) { return t.DevAuthEx(pbKeyValue, ulKeyLen); });
}

uint32_t CSKFProvider::CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                         LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                         HAPPLICATION* phApplication) {
  const uint32_t rv = WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.CreateApplication(szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                               dwCreateFileRights, phApplication);
  });
  // The new handle becomes usable only through this registration, since the other routes refuse an
  // unregistered one. When rv is not 0, or phApplication is null, nothing is registered.
  RegisterHandle(rv, phApplication);
  return rv;
}

uint32_t CSKFProvider::EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return WithObject<CToken>(*this, hDev, kTagDevice,
                            [&](CToken& t, HandleRecord*) { return t.EnumApplication(szAppName, pulSize); });
}

uint32_t CSKFProvider::DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return WithObject<CToken>(*this, hDev, kTagDevice,
                            [&](CToken& t, HandleRecord*) { return t.DeleteApplication(szAppName); });
}

uint32_t CSKFProvider::OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  // Registration first: nothing behind an unknown handle is read.
  HandleRecord* record = CheckHandle(hDev, kTagDevice, /*allowUnbound=*/true);
  if (record == nullptr) return SAR_INVALIDHANDLEERR;
  if (szAppName == nullptr || phApplication == nullptr) return SAR_INVALIDHANDLEERR;
  // "<14-character serial><application>" or a plain application name of up to 14 characters,
  // each part in its own 40-byte buffer.
  const size_t len = std::strlen(szAppName);
  char serial[40] = {}, app[40] = {};
  // A name of exactly 14 characters still counts as a plain application name, leaving serial
  // empty. With 18 characters, the first 14 go to serial and the last 4 to app. The longest
  // accepted total is 14 + 39 = 53.
  if (len <= kSerialPrefix) {
    std::memcpy(app, szAppName, len);
  } else {
    if (len - kSerialPrefix > kAppPartMax) return SAR_INVALIDPARAMERR;
    std::memcpy(serial, szAppName, kSerialPrefix);
    std::memcpy(app, szAppName + kSerialPrefix, len - kSerialPrefix);
  }
  // On purpose a bound handle ignores the serial part: only an unbound one needs it to find its
  // token.
  if (record->object == nullptr) {
    // An empty serial means the name was short, so there is nothing to find a token by.
    if (serial[0] == 0) return SAR_INVALIDHANDLEERR;
    // On success the record has been bound to a token, which the code below depends on when it
    // uses record->object. Whatever error OpenBySerial gives, the caller sees SAR_FAIL.
    if (OpenBySerial(serial, record) != 0 || record->object == nullptr) return SAR_FAIL;
  }
  uint32_t rv = 0;
  {
    // The inner block ends the lock before the handle is registered. The handle is checked again
    // once the lock is held, this time without allowUnbound, because it may have been disconnected
    // during the wait.
    api::DeviceCall device(*this, hDev);
    rv = device.Result();
    if (rv == 0)
      rv = CheckHandle(hDev, kTagDevice) != nullptr
               ? static_cast<CToken*>(record->object)->OpenApplication(app, phApplication)
               : SAR_INVALIDHANDLEERR;
  }
  RegisterHandle(rv, phApplication);
  return rv;
}

// Written out instead of using WithObject because the registry entry has to go as well. The handle
// is unregistered whatever the token's close answered, so a failed close cannot be repeated with
// it. The lock is held over both steps.
uint32_t CSKFProvider::CloseApplication(HAPPLICATION hApplication) {
  api::DeviceCall device(*this, hApplication);
  if (device.Result() != 0) return device.Result();
  HandleRecord* record = CheckHandle(hApplication, kTagApplication);
  if (record == nullptr) return SAR_INVALIDHANDLEERR;
  const uint32_t rv = static_cast<CApplication*>(record->object)->Token()->CloseApplication(record);
  UnregisterHandle(hApplication);
  return rv;
}

uint32_t CSKFProvider::GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return WithObject<CToken>(*this, hDev, kTagDevice,
                            [&](CToken& t, HandleRecord*) { return t.GenRandom(pbRandom, ulRandomLen); });
}

uint32_t CSKFProvider::RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                 BYTE* pbSignature, ULONG ulSignLen) {
  return WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.RSAVerify(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
  });
}

uint32_t CSKFProvider::ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                 PECCSIGNATUREBLOB pSignature) {
  return WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.ECCVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
  });
}

// The same verification as ECCVerify: the key judges a signature under the public key given.
uint32_t CSKFProvider::ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                    PECCSIGNATUREBLOB pSignature) {
  return ECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

// Host-only: the operation never reaches the key, so it waits for no other process.
uint32_t CSKFProvider::ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                             ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return WithHostObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

// The device handle only selects the token object; the lock is entered in its host-only form, so
// key generation does not wait for other processes.
uint32_t CSKFProvider::GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  return WithHostObject<CToken>(*this, hDev, kTagDevice,
                                [&](CToken& t, HandleRecord*) { return t.GenExtRSAKey(ulBitsLen, pBlob); });
}

uint32_t CSKFProvider::ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                             ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return WithHostObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

uint32_t CSKFProvider::ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                  PECCSIGNATUREBLOB pSignature) {
  return WithHostObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature);
  });
}

// The private key comes from the caller's blob, not from a container, which is why the host-only
// route is enough. ECCDecrypt is the counterpart for a key in a container.
uint32_t CSKFProvider::ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                                     BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return WithHostObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
  });
}

// Unlike ExtECCDecrypt, this goes through WithObject and enters the device lock in full, so it may
// have to wait for another process.
uint32_t CSKFProvider::ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                     ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  return WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
  });
}

// Starting a digest takes the full device lock, while the calls that feed and finish it use the
// host-only form. The handle written to phHash is registered here and ends through CloseHandle.
uint32_t CSKFProvider::DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                  ULONG ulIDLen, HANDLE* phHash) {
  const uint32_t rv = WithObject<CToken>(*this, hDev, kTagDevice, [&](CToken& t, HandleRecord*) {
    return t.DigestInit(ulAlgID, pPubKey, pucID, ulIDLen, phHash);
  });
  RegisterHandle(rv, phHash);
  return rv;
}

uint32_t CSKFProvider::Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  return WithHostObject<CDigest>(*this, hHash, kTagDigest, [&](CDigest& d, HandleRecord*) {
    // The cast relies on ULONG being 32 bits wide, as it is on Windows; the digest object reads
    // and writes the length as uint32_t.
    return d.Digest(pbData, ulDataLen, pbHashData, reinterpret_cast<uint32_t*>(pulHashLen));
  });
}

uint32_t CSKFProvider::DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return WithHostObject<CDigest>(*this, hHash, kTagDigest,
                                 [&](CDigest& d, HandleRecord*) { return d.DigestUpdate(pbData, ulDataLen); });
}

uint32_t CSKFProvider::DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return WithHostObject<CDigest>(*this, hHash, kTagDigest, [&](CDigest& d, HandleRecord*) {
    return d.DigestFinal(pHashData, reinterpret_cast<uint32_t*>(pulHashLen));
  });
}

// Digests and host-held session keys are closed by the token that made them; the other kinds by
// their containers and session keys.
uint32_t CSKFProvider::CloseChildHandle(HandleRecord* record) {
  // CloseHandle has already unregistered the handle and holds the device lock when it calls this,
  // so the registry can't be asked here and the record's own fields decide. Without an object
  // there is no owner to find.
  if (record->object == nullptr) return SAR_INVALIDHANDLEERR;
  switch (record->tag) {
    case kTagDigest:
      return static_cast<CDigest*>(record->object)->Token()->CloseDigest(record);
    case kTagSessionKey: {
      auto* key = static_cast<CKey*>(record->object);
      // A host-held key goes back to its token, any other to the container it belongs to. Sending
      // it to the wrong one would hand the record to an object that did not make it.
      return key->OnHost() ? key->Token()->CloseHostKey(record) : key->Container()->CloseChild(record);
    }
    case kTagAgreement:
      return static_cast<CAgreement*>(record->object)->Container()->CloseChild(record);
    case kTagMac:
      return static_cast<CMac*>(record->object)->Key()->CloseMac(record);
    // Devices, applications and containers have closing routes of their own. A new child kind
    // needs a case both here and in CloseHandle, which lets only the four kinds above through.
    default:
      return SAR_INVALIDHANDLEERR;
  }
}

}  // namespace korvex
