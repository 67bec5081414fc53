// The Linux USB transport's view of a fake sysfs laid out as the bench's real kernel showed it:
// which Bulk-Only interfaces are listed, that a key has the same path through its USB device as
// through its disk (with the disk there, gone with a memory of it, or gone without), and the
// capability test that picks the transport.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/linux/disk_linux.h"

using namespace korvex::platform;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// /sys/devices/platform/vhci_hcd.0/usb1/<port> for each device, linked from /sys/bus/usb/devices
// (device and interface) and, while it has its disk, from /sys/block.
class FakeUsb {
 public:
  FakeUsb() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("usbtest-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "bus/usb/devices");
    fs::create_directories(root_ / "block");
  }
  ~FakeUsb() { fs::remove_all(root_); }
  std::string Sys() const { return root_.string(); }

  struct Device {
    std::string port;  // "1-1"
    std::string manufacturer = {}, product = {}, bcd = "0100";
    std::string vendor = {}, model = {}, rev = "1.00";  // the disk's inquiry fields
    std::string disk = {};                              // block name, empty: no disk
    std::string cls = "08", sub = "06", proto = "50";
    unsigned devnum = 2;
  };

  void Add(const Device& d) {
    const fs::path dev = root_ / "devices/platform/vhci_hcd.0/usb1" / d.port;
    Write(dev / "busnum", "1");
    Write(dev / "devnum", std::to_string(d.devnum));
    Write(dev / "dev", "189:" + std::to_string(d.devnum - 1));
    Write(dev / "manufacturer", d.manufacturer);
    Write(dev / "product", d.product);
    Write(dev / "bcdDevice", d.bcd);
    const std::string ifName = d.port + ":1.0";
    const fs::path itf = dev / ifName;
    Write(itf / "bInterfaceClass", d.cls);
    Write(itf / "bInterfaceSubClass", d.sub);
    Write(itf / "bInterfaceProtocol", d.proto);
    Write(itf / "bInterfaceNumber", "00");
    fs::create_directory_symlink(fs::relative(dev, root_ / "bus/usb/devices"), root_ / "bus/usb/devices" / d.port);
    fs::create_directory_symlink(fs::relative(itf, root_ / "bus/usb/devices"), root_ / "bus/usb/devices" / ifName);
    if (!d.disk.empty()) AddDisk(d);
  }

  void AddDisk(const Device& d) {
    const fs::path scsi =
        root_ / "devices/platform/vhci_hcd.0/usb1" / d.port / (d.port + ":1.0") / "host0/target0:0:0/0:0:0:0";
    Write(scsi / "vendor", d.vendor);
    Write(scsi / "model", d.model);
    Write(scsi / "rev", d.rev);
    const fs::path block = scsi / "block" / d.disk;
    Write(block / "dev", "8:0");
    fs::create_directory_symlink("../../../0:0:0:0", block / "device");
    fs::create_directory_symlink(fs::relative(block, root_ / "block"), root_ / "block" / d.disk);
  }

  // The kernel's storage driver let go of the interface: its SCSI host and disk are gone.
  void RemoveDisk(const Device& d) {
    fs::remove_all(root_ / "devices/platform/vhci_hcd.0/usb1" / d.port / (d.port + ":1.0") / "host0");
    fs::remove(root_ / "block" / d.disk);
  }

 private:
  fs::path root_;
};

const FakeUsb::Device kKey1{.port = "1-1",
                            .manufacturer = "VELDRANA",
                            .product = "KORVEX",
                            .vendor = "VELDRANA",
                            .model = "KORVEX          ",
                            .disk = "sda"};
const FakeUsb::Device kKey2{.port = "1-2",
                            .manufacturer = "TALOM",
                            .product = "RMX-01",
                            .vendor = "TALOM   ",
                            .model = "RMX-01          ",
                            .disk = "sdb",
                            .devnum = 3};

std::vector<std::string> UsbPaths(const FakeUsb& f) {
  std::vector<std::string> paths;
  for (const auto& s : EnumerateLinuxUsbStorage(f.Sys(), nullptr)) paths.push_back(s.interfacePath);
  return paths;
}

std::vector<std::string> DiskPaths(const FakeUsb& f) {
  std::vector<std::string> paths;
  for (const auto& d : EnumerateLinuxDisks(f.Sys(), f.Sys() + "/dev")) paths.push_back(d.interfacePath);
  return paths;
}

}  // namespace

TEST(LinuxUsb, AKeyHasTheSamePathThroughItsUsbDeviceAsThroughItsDisk) {
  FakeUsb f;
  f.Add(kKey1);
  f.Add(kKey2);
  const auto usb = EnumerateLinuxUsbStorage(f.Sys(), nullptr);
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(usb[0].port, "1-1");
  EXPECT_EQ(usb[0].busnum, 1u);
  EXPECT_EQ(usb[0].devnum, 2u);
  EXPECT_EQ(usb[0].major, 189u);
  EXPECT_TRUE(usb[0].diskAttached);
  EXPECT_EQ(UsbPaths(f), DiskPaths(f));
}

TEST(LinuxUsb, AKeyWhoseDiskIsGoneKeepsItsPath) {
  FakeUsb f;
  // The USB strings differ from the inquiry fields here, as they may on a real key.
  FakeUsb::Device key = kKey1;
  key.product = "KORVEX Key";
  f.Add(key);
  const std::vector<std::string> withDisk = DiskPaths(f);
  ASSERT_EQ(withDisk.size(), 1u);
  // What the backend saw of the disk keeps the path while the disk is away...
  auto backend = MakeLinuxUsbBackend(f.Sys(), f.Sys() + "/dev");
  std::vector<std::string> paths;
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_EQ(paths, withDisk);
  f.RemoveDisk(key);
  EXPECT_TRUE(DiskPaths(f).empty());
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_EQ(paths, withDisk);
  // ...and without that memory the device's own strings stand in.
  const auto fresh = EnumerateLinuxUsbStorage(f.Sys(), nullptr);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_FALSE(fresh[0].diskAttached);
  EXPECT_NE(fresh[0].interfacePath.find("ven_veldrana&prod_korvex_key&rev_1.00#312d31&0#"), std::string::npos)
      << fresh[0].interfacePath;
}

TEST(LinuxUsb, OnlyBulkOnlyMassStorageInterfacesAreListed) {
  FakeUsb f;
  f.Add({.port = "1-3",
         .manufacturer = "ACME",
         .product = "Keyboard",
         .cls = "03",
         .sub = "01",
         .proto = "01",
         .devnum = 4});
  f.Add({.port = "1-4", .manufacturer = "ACME", .product = "Floppy", .sub = "04", .proto = "00", .devnum = 5});  // CBI
  f.Add({.port = "1-5", .manufacturer = "ACME", .product = "UAS Disk", .proto = "62", .devnum = 6});             // UAS
  f.Add(kKey2);
  const auto usb = EnumerateLinuxUsbStorage(f.Sys(), nullptr);
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].port, "1-2");
  EXPECT_TRUE(EnumerateLinuxUsbStorage(f.Sys() + "/missing", nullptr).empty());
}

TEST(LinuxUsb, TheCapabilityToSendVendorCommandsIsReadFromTheStatus) {
  struct Case {
    const char* status;
    bool rawIo;
  } cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\nCapEff:\t000001ffffffffff\n", true},
      {"Name:\tx\nCapEff:\t0000000000020000\n", true},  // CAP_SYS_RAWIO alone
      {"Name:\tx\nCapEff:\t0000000000000000\n", false},
      {"Name:\tx\nCapEff:\t000000000001ffff\n", false},  // every capability below it
      {"Name:\tx\nCapPrm:\t0000000000020000\n", false},  // permitted is not effective
      {"Name:\tx\nCapEff:\tzz\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusGrantsRawIo(std::string("\n") + c.status), c.rawIo) << c.status;
}

namespace {

// A backend over one path, whose devices count their exchanges and fail once `gone` is set.
struct ScriptedBackend : IDeviceBackend {
  struct Device : IDevice {
    ScriptedBackend& owner;
    explicit Device(ScriptedBackend& o) : owner(o) {}
    bool Exchange(PassThroughRequest&) override {
      ++owner.exchanges;
      return !owner.gone && !owner.failing;
    }
  };
  std::string path = "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#312d31&0#{x}";
  bool gone = false, failing = false;
  int exchanges = 0, opens = 0;
  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    if (!gone) paths.push_back(path);
    return true;
  }
  std::unique_ptr<IDevice> OpenDevice(const std::string& p) override {
    if (gone || p != path) return nullptr;
    ++opens;
    return std::make_unique<Device>(*this);
  }
};

}  // namespace

TEST(LinuxEitherTransport, AKeyWhoseDiskIsTakenAwayGoesOnThroughItsUsbDevice) {
  auto disks = std::make_unique<ScriptedBackend>();
  auto usb = std::make_unique<ScriptedBackend>();
  ScriptedBackend& d = *disks;
  ScriptedBackend& u = *usb;
  auto either = MakeEitherBackend(std::move(disks), std::move(usb));
  auto device = either->OpenDevice(d.path);
  ASSERT_NE(device, nullptr);
  PassThroughRequest r;
  EXPECT_TRUE(device->Exchange(r));
  EXPECT_EQ(d.exchanges, 1);
  EXPECT_EQ(u.opens, 0);  // the disk while it is there
  // A failure of the command itself, with the disk still there, is not carried again.
  d.failing = true;
  EXPECT_FALSE(device->Exchange(r));
  EXPECT_EQ(u.exchanges, 0);
  // Another process took the USB device: the disk is gone, the command goes through USB.
  d.failing = false;
  d.gone = true;
  EXPECT_TRUE(device->Exchange(r));
  EXPECT_EQ(u.opens, 1);
  EXPECT_EQ(u.exchanges, 1);
  EXPECT_TRUE(device->Exchange(r));
  EXPECT_EQ(u.exchanges, 2);
  // The key itself gone: nothing to carry it.
  u.gone = true;
  EXPECT_FALSE(device->Exchange(r));
}

TEST(LinuxEitherTransport, KeysAreListedByTheirUsbDevicesAndOpenThroughUsbWithoutADisk) {
  auto disks = std::make_unique<ScriptedBackend>();
  auto usb = std::make_unique<ScriptedBackend>();
  disks->gone = true;  // the disk is away already
  ScriptedBackend& u = *usb;
  auto either = MakeEitherBackend(std::move(disks), std::move(usb));
  std::vector<std::string> paths;
  ASSERT_TRUE(either->EnumerateDiskInterfaces(paths));
  EXPECT_EQ(paths, std::vector<std::string>{u.path});
  auto device = either->OpenDevice(u.path);
  ASSERT_NE(device, nullptr);
  PassThroughRequest r;
  EXPECT_TRUE(device->Exchange(r));
  EXPECT_EQ(u.exchanges, 1);
  EXPECT_EQ(either->OpenDevice("elsewhere"), nullptr);
}
