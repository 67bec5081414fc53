// The PIN extension and the device set-up call: each drives the library's own exports, frames
// included, so every inner call writes its trace lines between the outer ones.
#include <cstring>
#include <string>

#include "api/export_defs.h"
#include "api/provider.h"
#include "config/settings.h"
#include "crypto/secure.h"
#include "trace/trace_log.h"

// Runs two composite operations, a PIN check by device name and a device set-up, as chains of
// calls back through the export frame, so each step sees the return codes a host program would
// get. Both chains go from the connection to an application and hand back what they opened in
// reverse order. Handles pass between steps through the registry: opening routes register them and
// later routes refuse unknown ones. The device lock is taken inside the inner routes, not across a
// chain.
#define KORVEX_SKF(Name, ...) api::Dispatch<api::Def_SKF_##Name>(&CSKFProvider::Name, __VA_ARGS__)

namespace korvex {

namespace {

// EnumDev falls back to the first name alone when the whole list does not fit, and that one name
// is enough here.
constexpr uint32_t kDevListSize = 7940;
constexpr uint32_t kAppListSize = 2048;
constexpr size_t kSerialLength = 14;
constexpr size_t kMinPin = 6;
constexpr ULONG kInitTries = 8;
constexpr ULONG kUserAccountRights = 0x10;

// The failure texts of the set-up call in the GBK code page ("\xca\xa7\xb0\xdc": failed).
#define KORVEX_FAILED " \xca\xa7\xb0\xdc"

}  // namespace

uint32_t CSKFProvider::VerifyPINEx(LPSTR szDevName, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  if (szPIN == nullptr || std::strlen(szPIN) < kMinPin || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
  DEVHANDLE dev = nullptr;
  uint32_t rv;
  if (szDevName != nullptr && szDevName[0] != 0) {
    if (std::strlen(szDevName) != kSerialLength) return SAR_INVALIDPARAMERR;
    rv = KORVEX_SKF(ConnectDev, szDevName, &dev);
  } else {
    char list[kDevListSize] = {};
    ULONG size = kDevListSize;
    // An empty listing succeeds with size 0, so the size test is what catches that no token is
    // attached.
    if (KORVEX_SKF(EnumDev, TRUE, list, &size) != SAR_OK || size < kSerialLength) return SAR_DEVICE_REMOVED;
    char name[kSerialLength + 1] = {};
    std::memcpy(name, list, kSerialLength);
    rv = KORVEX_SKF(ConnectDev, name, &dev);
  }
  if (rv != SAR_OK) return rv;

  char apps[kAppListSize] = {};
  ULONG size = kAppListSize;
  // The result is not looked at: a buffer left empty is reported below as a missing application.
  KORVEX_SKF(EnumApplication, dev, apps, &size);
  apps[kAppListSize - 1] = 0;
  HAPPLICATION app = nullptr;
  if (apps[0] == 0) {
    rv = SAR_APPLICATION_NOT_EXISTS;
  } else {
    rv = KORVEX_SKF(OpenApplication, dev, apps, &app);
    if (rv == SAR_OK) {
      rv = KORVEX_SKF(VerifyPIN, app, ulPINType, szPIN, pulRetryCount);
      // The results of the closing calls are dropped, so they cannot hide the code of VerifyPIN.
      KORVEX_SKF(CloseApplication, app);
    }
  }
  KORVEX_SKF(DisConnectDev, dev);
  return rv;
}

uint32_t CSKFProvider::InitDevice(LPSTR szDevName) {
  CTraceCall call;
  TraceText(3, "SKF_InitDevice Enter", szDevName != nullptr ? szDevName : "");
  const config::Settings& settings = Settings();
  // The settings' secrets copied into writable buffers for the calls, wiped when done.
  auto authKey = crypto::SecureBuffer<>::FromText(settings.defaultDevAuthKey);
  auto adminPin = crypto::SecureBuffer<>::FromText(settings.defaultAdminPin);
  auto userPin = crypto::SecureBuffer<>::FromText(settings.defaultUserPin);
  char appName[] = "SM2";
  char containerName[] = "SM2CONTAINER0002";

  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  const char* failure = nullptr;
  int level = 3;
  uint32_t rv = KORVEX_SKF(ConnectDev, szDevName, &dev);
  ULONG retry = 0;
  if (rv != SAR_OK) {
    dev = nullptr;
    failure = "SKF_ConnectDev" KORVEX_FAILED;
  } else if ((rv = KORVEX_SKF(DevAuthEx, dev, authKey.data(), static_cast<ULONG>(authKey.size() - 1))) != SAR_OK) {
    failure = "SKF_DevAuthEx" KORVEX_FAILED;
  } else {
    // From here on a failure is traced at level 1, where connection and authentication failures
    // use level 3.
    level = 1;
    bool fresh = false;
    // Whatever the reason for a failed open, creating the application is tried next.
    if (KORVEX_SKF(OpenApplication, dev, appName, &app) != SAR_OK) {
      app = nullptr;
      rv = KORVEX_SKF(CreateApplication, dev, appName, adminPin.chars(), kInitTries, userPin.chars(), kInitTries,
                      kUserAccountRights, &app);
      if (rv != SAR_OK) {
        app = nullptr;
        failure = "SKF_CreateApplication" KORVEX_FAILED;
      }
      fresh = true;
    }
    if (failure == nullptr && (rv = KORVEX_SKF(VerifyPIN, app, USER_TYPE, userPin.chars(), &retry)) != SAR_OK)
      failure = "SKF_VerifyPIN" KORVEX_FAILED;
    bool create = failure == nullptr;
    if (failure == nullptr && !fresh && KORVEX_SKF(OpenContainer, app, containerName, &container) == SAR_OK) {
      // An old container of that name goes: the call leaves a fresh, empty one.
      rv = KORVEX_SKF(DeleteContainer, app, containerName);
      KORVEX_SKF(CloseContainer, container);
      // A failed delete is traced here and leaves failure null, so it is not traced twice, yet rv
      // still carries its code to the caller.
      if (rv != SAR_OK) {
        TraceValue(1, "SKF_DeleteContainer" KORVEX_FAILED, rv);
        create = false;
      }
    }
    if (create) {
      rv = KORVEX_SKF(CreateContainer, app, containerName, &container);
      if (rv == SAR_OK) {
        KORVEX_SKF(CloseContainer, container);
      } else {
        failure = "SKF_CreateContainer" KORVEX_FAILED;
      }
    }
  }
  if (failure != nullptr) TraceValue(level, failure, rv);
  if (app != nullptr) KORVEX_SKF(CloseApplication, app);
  if (dev != nullptr) KORVEX_SKF(DisConnectDev, dev);
  TraceText(3, "SKF_InitDevice Leave", szDevName != nullptr ? szDevName : "");
  call.End(rv);
  return rv;
}

}  // namespace korvex
