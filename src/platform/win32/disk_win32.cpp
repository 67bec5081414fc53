// The system's disks as token devices on Windows: the present disk interfaces from SetupAPI, a
// disk opened by its interface path, and one SCSI pass-through request per exchange.
#include "platform/win32/disk_win32.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace korvex::platform {

namespace {

// The disk device interface class.
const GUID kDiskInterfaceClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

constexpr DWORD kPresentInterfaces = 0x02 | 0x10;  // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
// A path must be shorter than this, leaving room for the terminator: 259 characters pass, 260 are
// refused.
constexpr size_t kMaxPath = 260;
// An interface path is far below this; a larger size reported by the system is not believed.
constexpr DWORD kMaxDetailSize = 64 * 1024;

#if UINTPTR_MAX == 0xFFFFFFFFu
// SetupAPI checks the cbSize passed to it, so these sizes must hold. The 5 is a 4-byte cbSize plus
// one path character, which needs 1-byte packing; natural alignment would round it up to 8.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "interface record of 32-bit Windows");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "detail record of 32-bit Windows");
#endif
// The parts add up as 0x40000 (device type) + 0xC000 (access) + 0x1014 (function 0x405 shifted
// left by 2).
static_assert(kIoctlScsiPassThroughDirect == 0x4D014);

// Folds only A to Z, whatever the locale; all other bytes must match exactly.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ERROR_NO_SUCH_DEVICE, which not every SDK's headers name.
constexpr DWORD kErrorNoSuchDevice = 433;

class Win32Device final : public IDevice {
 public:
  explicit Win32Device(HANDLE handle) : handle_(handle) {}
  ~Win32Device() override { CloseHandle(handle_); }
  Win32Device(const Win32Device&) = delete;
  Win32Device& operator=(const Win32Device&) = delete;

  bool Exchange(PassThroughRequest& request) override {
    ScsiPassThroughWithSense wire;
    if (!LayOutPassThrough(request, wire)) return false;
    DWORD returned = 0;
    gone_ = false;
    if (!DeviceIoControl(handle_, kIoctlScsiPassThroughDirect, &wire, sizeof wire, &wire, sizeof wire, &returned,
                         nullptr)) {
      const DWORD error = GetLastError();
      gone_ = error == ERROR_DEVICE_NOT_CONNECTED || error == kErrorNoSuchDevice || error == ERROR_DEV_NOT_EXIST;
      return false;
    }
    ReadBackPassThrough(wire, request);
    return true;
  }

  bool Gone() override { return gone_; }

 private:
  HANDLE handle_;
  bool gone_ = false;  // the last request failed because the disk left
};

class Win32Disks final : public IDeviceBackend {
 public:
  // False only when the device set cannot be obtained. True with an empty list is possible, so a
  // caller cannot take true to mean that a disk was found.
  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    HDEVINFO set = SetupDiGetClassDevsA(&kDiskInterfaceClass, nullptr, nullptr, kPresentInterfaces);
    if (set == INVALID_HANDLE_VALUE) return false;
    // Any failure after this ends the walk with the paths found so far.
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA item;
      std::memset(&item, 0, sizeof item);
      item.cbSize = sizeof item;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kDiskInterfaceClass, index, &item)) break;
      DWORD required = 0;
      // The first call only asks for the size and is expected to fail, with `required` filled in.
      // If it fails for another reason, `required` can stay 0 and the range test below ends the
      // walk.
      if (SetupDiGetDeviceInterfaceDetailA(set, &item, nullptr, 0, &required, nullptr)) break;
      if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > kMaxDetailSize) break;
      // DWORD elements keep the record's size field aligned.
      std::vector<DWORD> buffer;
      try {
        // Rounds up to whole DWORDs: 101 bytes give (101 + 3) / 4 = 26 elements, or 104 bytes.
        buffer.resize((required + sizeof(DWORD) - 1) / sizeof(DWORD));
      } catch (const std::bad_alloc&) {
        break;
      }
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
      // The size of the fixed record, not of the buffer; SetupAPI rejects any other value. The
      // buffer's size goes in as `required`.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (!SetupDiGetDeviceInterfaceDetailA(set, &item, detail, required, nullptr, nullptr)) break;
      // Bytes the path can occupy, terminator included: 101 required minus the 4 before DevicePath
      // leaves 97. It bounds the length scan to the buffer.
      const size_t room = required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
      try {
        paths.emplace_back(detail->DevicePath, strnlen(detail->DevicePath, room));
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    // Each break above lands here, which is why failed allocations break instead of leaving the
    // function: the set must be released on those paths too.
    SetupDiDestroyDeviceInfoList(set);
    return true;
  }

  // Only an interface the system lists right now is opened (compared without case, as the
  // token manager upper-cases paths): a forged path names no file or other device.
  std::unique_ptr<IDevice> OpenDevice(const std::string& path) override {
    if (path.empty() || path.size() >= kMaxPath) return nullptr;
    std::vector<std::string> listed;
    try {
      // The result needs no check: on failure the list stays empty, nothing matches and the open
      // is refused.
      EnumerateDiskInterfaces(listed);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    bool known = false;
    for (const std::string& p : listed) known = known || EqualsIgnoringCase(p, path);
    if (!known) return nullptr;
    // Both read and write access are needed, as the pass-through control code demands both.
    // Sharing both lets the open succeed while others, such as a mounted file system, use the
    // disk.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // The nothrow form gives a null to test, so the handle can be closed here. Once the device
    // exists, its destructor does that.
    auto* device = new (std::nothrow) Win32Device(handle);
    if (device == nullptr) {
      CloseHandle(handle);
      return nullptr;
    }
    return std::unique_ptr<IDevice>(device);
  }

  std::unique_ptr<IDeviceWatcher> WatchDevices() override { return WatchWin32Disks(*this); }
};

}  // namespace

bool LayOutPassThrough(const PassThroughRequest& request, ScsiPassThroughWithSense& wire) {
  // Zeroing comes before the length check, so `wire` is cleared even when false is returned. It
  // also keeps stale stack bytes in padding, sense and unused command bytes from reaching the
  // driver.
  std::memset(&wire, 0, sizeof wire);
  if (request.cdbLength == 0 || request.cdbLength > sizeof wire.sptd.Cdb) return false;
  ScsiPassThroughDirect& s = wire.sptd;
  s.Length = static_cast<uint16_t>(sizeof(ScsiPassThroughDirect));
  s.ScsiStatus = request.scsiStatus;
  s.PathId = request.pathId;
  s.TargetId = request.targetId;
  s.Lun = request.lun;
  s.CdbLength = request.cdbLength;
  // Never offers more sense room than `wire` has: a request for 252 bytes becomes 96, one for 18
  // stays 18.
  s.SenseInfoLength =
      request.senseInfoLength < sizeof wire.sense ? request.senseInfoLength : static_cast<uint8_t>(sizeof wire.sense);
  s.DataIn = request.dataIn != 0 ? 1 : 0;  // SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT
  s.DataTransferLength = request.dataTransferLength;
  s.TimeOutValue = request.timeOutValue;
  s.DataBuffer = request.dataBuffer;
  // The driver writes sense data at this distance from the start of the structure, so it must
  // point at the sense array inside the same buffer.
  s.SenseInfoOffset = static_cast<uint32_t>(offsetof(ScsiPassThroughWithSense, sense));
  std::memcpy(s.Cdb, request.cdb, request.cdbLength);
  return true;
}

void ReadBackPassThrough(const ScsiPassThroughWithSense& wire, PassThroughRequest& request) {
  // Repeats the clamp of LayOutPassThrough, so the request must still hold the length it was sent
  // with; hence this is worked out before the field is overwritten. With 252 asked for, a reported
  // 18 gives 18 and a reported 200 gives 96.
  const uint8_t offered =
      request.senseInfoLength < sizeof wire.sense ? request.senseInfoLength : static_cast<uint8_t>(sizeof wire.sense);
  request.scsiStatus = wire.sptd.ScsiStatus;
  request.senseInfoLength = wire.sptd.SenseInfoLength < offered ? wire.sptd.SenseInfoLength : offered;
  // The buffer is copied whole whatever the length; senseInfoLength tells how much of it counts.
  std::memcpy(request.sense, wire.sense, sizeof request.sense);
  if (wire.sptd.DataTransferLength < request.dataTransferLength)
    request.dataTransferLength = wire.sptd.DataTransferLength;
}

namespace {

// Where the system backend lives: built by PrepareSystemDeviceBackend (or on first use), torn
// down in the reverse order of that.
struct SystemBackendSlot {
  SystemBackendSlot() {}  // not constant-initialized: its teardown is placed when it is built
  std::unique_ptr<Win32Disks> backend;
};

SystemBackendSlot& SystemSlot() {
  static SystemBackendSlot slot;
  return slot;
}

}  // namespace

void PrepareSystemDeviceBackend() { (void)SystemSlot(); }

IDeviceBackend& SystemDeviceBackend() {
  static IDeviceBackend& chosen = []() -> IDeviceBackend& {
    std::unique_ptr<Win32Disks>& backend = SystemSlot().backend;
    backend = std::make_unique<Win32Disks>();
    return *backend;
  }();
  return chosen;
}

}  // namespace korvex::platform
