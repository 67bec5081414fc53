// Routes of the exports on application and container handles: PINs, files, containers and
// certificates.
#include "api/provider.h"
#include "api/route_util.h"
#include "objects/application.h"
#include "objects/container.h"

namespace korvex {

using api::WithObject;

namespace {
// Forwards calls on application and container handles to the objects behind them. WithObject takes
// the device lock before it looks the handle up, so a handle closed while the caller waited is
// refused. Routes that hand out a container handle register it after the call, and CloseContainer
// takes it out again. The routes judge the handle only; the other arguments reach the object as
// given. The value 2 goes where the signing flag goes, so the CA routes share their CContainer
// methods with the ordinary certificate routes.
constexpr BOOL kCaCertificateFlag = 2;
}  // namespace

// ---- PINs ----

uint32_t CSKFProvider::ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                 ULONG* pulRetryCount) {
  // Capturing by reference works because WithObject runs the lambda before it returns. When the
  // lock or the handle check fails, the lambda does not run and pulRetryCount keeps the caller's
  // value.
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.ChangePIN(ulPINType, szOldPin, szNewPin, pulRetryCount);
  });
}

uint32_t CSKFProvider::GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                  ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.GetPINInfo(ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
  });
}

uint32_t CSKFProvider::VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.VerifyPIN(ulPINType, szPIN, pulRetryCount);
  });
}

uint32_t CSKFProvider::UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                  ULONG* pulRetryCount) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.UnblockPIN(szAdminPIN, szNewUserPIN, pulRetryCount);
  });
}

uint32_t CSKFProvider::ClearSecureState(HAPPLICATION hApplication) {
  // The host-only option stays off, so this waits for other processes using the device as well as
  // for other threads.
  return WithObject<CApplication>(*this, hApplication, kTagApplication,
                                  [&](CApplication& a, HandleRecord*) { return a.ClearSecureState(); });
}

// ---- Files ----

uint32_t CSKFProvider::CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                  ULONG ulWriteRights) {
  // No handle comes out of this: the later file calls find the file by its name, so there is
  // nothing to register.
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.CreateFile(szFileName, ulFileSize, ulReadRights, ulWriteRights);
  });
}

uint32_t CSKFProvider::DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication,
                                  [&](CApplication& a, HandleRecord*) { return a.DeleteFile(szFileName); });
}

uint32_t CSKFProvider::EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication,
                                  [&](CApplication& a, HandleRecord*) { return a.EnumFiles(szFileList, pulSize); });
}

uint32_t CSKFProvider::GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication,
                                  [&](CApplication& a, HandleRecord*) { return a.GetFileInfo(szFileName, pFileInfo); });
}

uint32_t CSKFProvider::ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                BYTE* pbOutData, ULONG* pulOutLen) {
  // The lock covers this one read. A file read in several calls can be changed by another caller
  // in between, unless the device is held with LockDev.
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.ReadFile(szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
  });
}

uint32_t CSKFProvider::WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                 ULONG ulSize) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.WriteFile(szFileName, ulOffset, pbData, ulSize);
  });
}

// ---- Containers ----

uint32_t CSKFProvider::CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  const uint32_t rv = WithObject<CApplication>(
      *this, hApplication, kTagApplication,
      [&](CApplication& a, HandleRecord*) { return a.CreateContainer(szContainerName, phContainer); });
  // Must follow the call that fills phContainer, since the handle is read through it. With a
  // failed rv or a null pointer it does nothing, so no test is needed here. Without it, later
  // routes would refuse the new handle.
  RegisterHandle(rv, phContainer);
  return rv;
}

uint32_t CSKFProvider::OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  const uint32_t rv = WithObject<CApplication>(
      *this, hApplication, kTagApplication,
      [&](CApplication& a, HandleRecord*) { return a.OpenContainer(szContainerName, phContainer); });
  RegisterHandle(rv, phContainer);
  return rv;
}

uint32_t CSKFProvider::DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  // Works by name and leaves the registry alone. InitDevice counts on this order: it deletes the
  // container first and closes its open handle afterwards.
  return WithObject<CApplication>(*this, hApplication, kTagApplication,
                                  [&](CApplication& a, HandleRecord*) { return a.DeleteContainer(szContainerName); });
}

uint32_t CSKFProvider::CloseContainer(HCONTAINER hContainer) {
  // Written out instead of using WithObject, so that the lock is still held while the handle is
  // unregistered; device is released last, at the end of the route.
  api::DeviceCall device(*this, hContainer);
  if (device.Result() != 0) return device.Result();
  // Looked up under the lock: a second thread closing the same handle waits, then finds it gone
  // and gets SAR_INVALIDHANDLEERR.
  HandleRecord* record = CheckHandle(hContainer, kTagContainer);
  if (record == nullptr || record->object == nullptr) return SAR_INVALIDHANDLEERR;
  // The container is closed by the application that owns it, which has to be fetched through the
  // record before the record is closed.
  const uint32_t rv = static_cast<CContainer*>(record->object)->Application()->CloseContainer(record);
  // Done whatever rv says, so after a failed close the handle is dead for the caller too.
  UnregisterHandle(hContainer);
  return rv;
}

uint32_t CSKFProvider::EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  return WithObject<CApplication>(*this, hApplication, kTagApplication, [&](CApplication& a, HandleRecord*) {
    return a.EnumContainer(szContainerName, pulSize);
  });
}

uint32_t CSKFProvider::GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  // The tag is what makes the cast to CContainer valid: an application handle passed here fails
  // the check instead of being read as a container.
  return WithObject<CContainer>(*this, hContainer, kTagContainer,
                                [&](CContainer& c, HandleRecord*) { return c.GetContainerType(pulContainerType); });
}

uint32_t CSKFProvider::ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
  // The flag is passed on as a number, not reduced to true or false, so a caller giving 2 reaches
  // the same case as ImportCACertificate.
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ImportCertificate(bSignFlag, pbCert, ulCertLen);
  });
}

uint32_t CSKFProvider::ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ExportCertificate(bSignFlag, pbCert, pulCertLen);
  });
}

uint32_t CSKFProvider::ImportCACertificate(HCONTAINER hContainer, BYTE* pbCert, ULONG ulCertLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ImportCertificate(kCaCertificateFlag, pbCert, ulCertLen);
  });
}

uint32_t CSKFProvider::ExportCACertificate(HCONTAINER hContainer, BYTE* pbCert, ULONG* pulCertLen) {
  return WithObject<CContainer>(*this, hContainer, kTagContainer, [&](CContainer& c, HandleRecord*) {
    return c.ExportCertificate(kCaCertificateFlag, pbCert, pulCertLen);
  });
}

}  // namespace korvex
