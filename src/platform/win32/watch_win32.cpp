// Hot-plug notifications on Windows: the configuration manager's notifications for the disk
// interface class, resolved at run time because Windows 7 and Wine 8 do not offer them (a poll
// of the disk list stands in there), and a change notification on a virtual key folder.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // the notification records; the calls themselves are looked up
#endif
#include <windows.h>
#include <cfgmgr32.h>

#include "platform/watchers.h"
#include "platform/win32/disk_win32.h"

namespace korvex::platform {

namespace {

const GUID kDiskInterfaceClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr unsigned kDiskPollMs = 2000;

DWORD Timeout(unsigned milliseconds) { return milliseconds == Monitor::kForever ? INFINITE : milliseconds; }

// Waits on a change handle and the wake event.
WatchResult WaitPair(HANDLE change, HANDLE wake, unsigned milliseconds) {
  HANDLE both[2] = {wake, change};
  const DWORD r = WaitForMultipleObjects(2, both, FALSE, Timeout(milliseconds));
  if (r == WAIT_OBJECT_0) return WatchResult::kWoken;
  if (r == WAIT_OBJECT_0 + 1) return WatchResult::kChanged;
  if (r == WAIT_TIMEOUT) return WatchResult::kTimedOut;
  Sleep(milliseconds == Monitor::kForever ? 1000 : (milliseconds < 1000 ? milliseconds : 1000));  // never spin
  return WatchResult::kTimedOut;
}

using RegisterFn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using UnregisterFn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

// Disk interfaces arriving and leaving, as the configuration manager reports them on its own
// threads; the callback only signals an event that Wait waits on.
class DiskNotifications final : public IDeviceWatcher {
 public:
  static std::unique_ptr<IDeviceWatcher> Make() {
    HMODULE cfg = LoadLibraryA("cfgmgr32.dll");
    if (cfg == nullptr) return nullptr;
    auto reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(cfg, "CM_Register_Notification")));
    auto unreg =
        reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(GetProcAddress(cfg, "CM_Unregister_Notification")));
    if (reg == nullptr || unreg == nullptr) {
      FreeLibrary(cfg);
      return nullptr;
    }
    std::unique_ptr<DiskNotifications> w(new DiskNotifications(cfg, unreg));
    if (w->changed_ == nullptr || w->wake_ == nullptr) return nullptr;
    CM_NOTIFY_FILTER filter;
    ZeroMemory(&filter, sizeof filter);
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = kDiskInterfaceClass;
    if (reg(&filter, w.get(), &DiskNotifications::OnNotify, &w->handle_) != CR_SUCCESS) return nullptr;
    return w;
  }

  ~DiskNotifications() override {
    if (handle_ != nullptr) unregister_(handle_);  // waits for a callback in progress
    if (changed_ != nullptr) CloseHandle(changed_);
    if (wake_ != nullptr) CloseHandle(wake_);
    FreeLibrary(cfg_);
  }

  WatchResult Wait(unsigned milliseconds) override { return WaitPair(changed_, wake_, milliseconds); }
  void Wake() override { SetEvent(wake_); }
  std::string Method() const override { return "configuration manager notifications"; }

 private:
  DiskNotifications(HMODULE cfg, UnregisterFn unregister)
      : cfg_(cfg),
        unregister_(unregister),
        changed_(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
        wake_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

  static DWORD CALLBACK OnNotify(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA,
                                 DWORD) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
      SetEvent(static_cast<DiskNotifications*>(context)->changed_);
    return ERROR_SUCCESS;
  }

  HMODULE cfg_;
  UnregisterFn unregister_;
  HANDLE changed_;
  HANDLE wake_;
  HCMNOTIFICATION handle_ = nullptr;
};

// File names created, deleted or renamed in the virtual key folder, and files written there.
class FolderNotifications final : public IDeviceWatcher {
 public:
  static std::unique_ptr<IDeviceWatcher> Make(const std::string& dir) {
    HANDLE change =
        FindFirstChangeNotificationA(dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (change == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<FolderNotifications> w(new FolderNotifications(change, dir));
    if (w->wake_ == nullptr) return nullptr;
    return w;
  }

  ~FolderNotifications() override {
    FindCloseChangeNotification(change_);
    if (wake_ != nullptr) CloseHandle(wake_);
  }

  WatchResult Wait(unsigned milliseconds) override {
    const WatchResult r = WaitPair(change_, wake_, milliseconds);
    if (r == WatchResult::kChanged) FindNextChangeNotification(change_);
    return r;
  }
  void Wake() override { SetEvent(wake_); }
  std::string Method() const override { return "change notifications on " + dir_; }

 private:
  FolderNotifications(HANDLE change, std::string dir)
      : change_(change), wake_(CreateEventA(nullptr, FALSE, FALSE, nullptr)), dir_(std::move(dir)) {}

  HANDLE change_;
  HANDLE wake_;
  std::string dir_;
};

}  // namespace

std::unique_ptr<IDeviceWatcher> WatchWin32Disks(IDeviceBackend& disks) {
  if (auto w = DiskNotifications::Make()) return w;
  return PollDiskList(disks, kDiskPollMs);
}

std::unique_ptr<IDeviceWatcher> WatchVirtualKeyFolder(const std::string& dir) { return FolderNotifications::Make(dir); }

}  // namespace korvex::platform
