// The Linux disk backend on fake sysfs trees: which disks are listed and under what interface
// path, that only a listed disk's own block device opens, and the SG_IO fields of a request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "platform/linux/disk_linux.h"

using namespace korvex::platform;
namespace fs = std::filesystem;

namespace {

// Each USB disk of the fake gets a USB device of its own, 2-<n>, behind this controller.
constexpr char kUsbBus[] = "devices/pci0000:00/0000:00:14.0/usb2";
constexpr char kAtaHost[] = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0";
constexpr char kSuffix[] = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The USB device and LUN the fake gave each disk name, for the paths the tests expect.
std::map<std::string, std::pair<std::string, unsigned>>& Instances() {
  static std::map<std::string, std::pair<std::string, unsigned>> instances;
  return instances;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void Write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A sysfs tree laid out as the kernel does: /sys/block/<name> links to the block device below
// its SCSI device, whose "device" link leads back up to the inquiry attributes.
class FakeSystem {
 public:
  FakeSystem() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("disktest-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "sys" / "block");
    fs::create_directories(root_ / "dev");
  }
  ~FakeSystem() { fs::remove_all(root_); }
  std::string Sys() const { return (root_ / "sys").string(); }
  std::string Dev() const { return (root_ / "dev").string(); }
  fs::path Root() const { return root_; }

  struct Disk {
    std::string name;
    bool usb = true;
    const char* vendor = "VELDRANA";
    const char* model = "KORVEX          ";
    const char* rev = "1.00";
    const char* dev = "8:16";
    bool deviceLink = true;
    const char* host = nullptr;  // the SCSI target's folder below /sys, if not the default
    const char* port = nullptr;  // with `host`: the USB device it names
  };

  // Returns the SCSI device folder, where the inquiry attributes live.
  fs::path Add(const Disk& d) {
    const unsigned n = lun_++;
    const std::string lun = std::to_string(n);
    const std::string port = d.port ? d.port : "2-" + std::to_string(n + 1);
    const std::string host = d.host  ? std::string(d.host)
                             : d.usb ? std::string(kUsbBus) + "/" + port + "/" + port + ":1.0/host6/target6:0:0"
                                     : std::string(kAtaHost);
    const fs::path scsi = root_ / "sys" / host / ("6:0:0:" + lun);
    Instances()[d.name] = {port, n};
    const fs::path block = scsi / "block" / d.name;
    fs::create_directories(block);
    if (d.vendor) Write(scsi / "vendor", std::string(d.vendor) + "\n");
    if (d.model) Write(scsi / "model", std::string(d.model) + "\n");
    if (d.rev) Write(scsi / "rev", std::string(d.rev) + "\n");
    if (d.dev) Write(block / "dev", std::string(d.dev) + "\n");
    if (d.deviceLink) fs::create_directory_symlink("../../../6:0:0:" + lun, block / "device");
    fs::create_directory_symlink(fs::relative(block, root_ / "sys" / "block"), root_ / "sys" / "block" / d.name);
    return scsi;
  }

 private:
  fs::path root_;
  int lun_ = 0;
};

// The path of a disk the fake made (by the USB device and LUN it gave it), or of a name it
// never made (by the name alone).
std::string KeyPath(const std::string& name, const std::string& fields = "ven_veldrana&prod_korvex&rev_1.00") {
  const auto it = Instances().find(name);
  const std::string instance =
      it != Instances().end() ? Hex(it->second.first) + "&" + std::to_string(it->second.second) : Hex(name) + "&0";
  return "\\\\?\\usbstor#disk&" + fields + "#" + instance + kSuffix;
}

std::vector<std::string> Names(const std::vector<LinuxDisk>& disks) {
  std::vector<std::string> names;
  for (const auto& d : disks) names.push_back(d.name);
  return names;
}

// A block device node for a fake disk: a loop device's number under the disk's name. Only
// root can make one; without it the opening tests are skipped.
bool MakeBlockNode(const fs::path& node, const char* number) {
  const std::string n(number);
  const std::string cmd =
      "mknod '" + node.string() + "' b " + n.substr(0, n.find(':')) + " " + n.substr(n.find(':') + 1) + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

TEST(LinuxDisks, ListsUsbDisksInKernelOrderWithWindowsPaths) {
  FakeSystem sys;
  sys.Add({.name = "sdaa", .dev = "65:160"});
  sys.Add({.name = "sdc", .vendor = "TALOM   ", .model = "RMX-01          ", .rev = "0100", .dev = "8:32"});
  sys.Add({.name = "sda", .usb = false, .vendor = "ATA     ", .model = "Samsung SSD 860 ", .dev = "8:0"});
  sys.Add({.name = "sdb", .dev = "8:16"});
  const auto disks = EnumerateLinuxDisks(sys.Sys(), sys.Dev());
  ASSERT_EQ(Names(disks), (std::vector<std::string>{"sdb", "sdc", "sdaa"}));
  EXPECT_EQ(disks[0].interfacePath, KeyPath("sdb"));
  EXPECT_EQ(disks[1].interfacePath, KeyPath("sdc", "ven_talom&prod_rmx-01&rev_0100"));
  EXPECT_EQ(disks[2].interfacePath, KeyPath("sdaa"));
  EXPECT_EQ(disks[0].node, sys.Dev() + "/sdb");
  EXPECT_EQ(disks[2].major, 65u);
  EXPECT_EQ(disks[2].minor, 160u);

  auto backend = MakeLinuxDiskBackend(sys.Sys(), sys.Dev());
  std::vector<std::string> paths{"stale"};
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_EQ(paths, (std::vector<std::string>{KeyPath("sdb"), disks[1].interfacePath, KeyPath("sdaa")}));
}

// A disk's identity is its USB device and LUN, not its disk name: the same key keeps its path
// whichever name the kernel gives its disk, and a second LUN of one device is another path.
TEST(LinuxDisks, ThePathNamesTheUsbDeviceAndLunNotTheDiskName) {
  FakeSystem sys;
  const char* host = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.4/2-1.4:1.0/host6/target6:0:0";
  sys.Add({.name = "sdb", .dev = "8:16", .host = host, .port = "2-1.4"});
  sys.Add({.name = "sdc", .dev = "8:32", .host = host, .port = "2-1.4"});
  const auto disks = EnumerateLinuxDisks(sys.Sys(), sys.Dev());
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].usbPort, "2-1.4");  // behind a hub
  EXPECT_EQ(disks[0].interfacePath,
            "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#" + Hex("2-1.4") + "&0" + kSuffix);
  EXPECT_EQ(disks[1].interfacePath,
            "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#" + Hex("2-1.4") + "&1" + kSuffix);
}

// The layout a real kernel gave the bench's keys: a USB host on the platform bus (vhci_hcd)
// rather than on PCI, with the inquiry fields padded to their widths.
TEST(LinuxDisks, ADiskBelowAPlatformUsbHostCounts) {
  FakeSystem sys;
  sys.Add({.name = "sda",
           .vendor = "VELDRANA",
           .model = "KORVEX          ",
           .rev = "1.00",
           .dev = "8:0",
           .host = "devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/host0/target0:0:0",
           .port = "1-1"});
  sys.Add({.name = "sdb",
           .vendor = "TALOM   ",
           .model = "RMX-01          ",
           .rev = "1.00",
           .dev = "8:16",
           .host = "devices/platform/vhci_hcd.0/usb1/1-2/1-2:1.0/host1/target1:0:0",
           .port = "1-2"});
  const auto disks = EnumerateLinuxDisks(sys.Sys(), sys.Dev());
  ASSERT_EQ(Names(disks), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_EQ(disks[0].interfacePath, KeyPath("sda"));
  EXPECT_EQ(disks[1].interfacePath, KeyPath("sdb", "ven_talom&prod_rmx-01&rev_1.00"));
}

TEST(LinuxDisks, InquiryFieldsBecomeDeviceIdText) {
  struct Case {
    const char* vendor;
    const char* product;
    const char* rev;
    const char* expected;
  } cases[] = {
      {"VELDRANA", "KORVEX          ", "1.00", "ven_veldrana&prod_korvex&rev_1.00"},
      {"Generic ", "Flash Disk      ", "8.07", "ven_generic&prod_flash_disk&rev_8.07"},
      {" LEAD   ", "  Two  Blanks   ", "1 0 ", "ven__lead&prod___two__blanks&rev_1_0"},
      // Separators of the path and the identifier never pass through.
      {"A&B#C|D\\", "X/Y,Z           ", "", "ven_a_b_c_d_&prod_x_y_z&rev_"},
      {"\x01\x7f\xc3\xa9", "TAB\tNUL", "", "ven_____&prod_tab_nul&rev_"},
      // Cut to the inquiry widths (8, 16, 4) before blanks are dropped.
      {"LONGVENDORNAME", "A-PRODUCT-OF-20-CHARS", "12345", "ven_longvend&prod_a-product-of-20-&rev_1234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsbStorInterfacePath(c.vendor, c.product, c.rev, "312d31"),
              "\\\\?\\usbstor#disk&" + std::string(c.expected) + "#312d31&0" + kSuffix)
        << c.vendor << "/" << c.product;
  }
}

TEST(LinuxDisks, OddFieldsInTheTreeAndTheLengthBound) {
  FakeSystem sys;
  sys.Add({.name = "sdb", .vendor = "Vel Dra", .model = "KORVEX#1|x&y   "});
  const auto disks = EnumerateLinuxDisks(sys.Sys(), sys.Dev());
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].interfacePath, KeyPath("sdb", "ven_vel_dra&prod_korvex_1_x_y&rev_1.00"));
  EXPECT_LT(disks[0].interfacePath.size(), 260u);
}

TEST(LinuxDisks, LeavesOutWhatIsNotAReadableUsbScsiDisk) {
  FakeSystem sys;
  sys.Add({.name = "sdb", .vendor = nullptr});    // no vendor
  sys.Add({.name = "sdc", .model = nullptr});     // no model
  sys.Add({.name = "sdd", .dev = nullptr});       // no device number
  sys.Add({.name = "sde", .dev = "8:x"});         // unreadable device number
  sys.Add({.name = "sdf", .deviceLink = false});  // no SCSI device
  sys.Add({.name = "sdg", .usb = false});         // not behind USB
  sys.Add({.name = "sr0"});                       // not a disk name
  sys.Add({.name = "sd1"});
  sys.Add({.name = "loop0"});
  sys.Add({.name = "sdh", .rev = nullptr, .dev = "8:112"});  // no revision: still a disk
  const auto disks = EnumerateLinuxDisks(sys.Sys(), sys.Dev());
  ASSERT_EQ(Names(disks), (std::vector<std::string>{"sdh"}));
  EXPECT_EQ(disks[0].interfacePath, KeyPath("sdh", "ven_veldrana&prod_korvex&rev_"));
}

TEST(LinuxDisks, NoTreeOrNoDisksIsAnEmptyList) {
  FakeSystem sys;
  EXPECT_TRUE(EnumerateLinuxDisks(sys.Sys(), sys.Dev()).empty());
  fs::remove_all(sys.Root() / "sys" / "block");
  EXPECT_TRUE(EnumerateLinuxDisks(sys.Sys(), sys.Dev()).empty());
  EXPECT_TRUE(EnumerateLinuxDisks(sys.Sys() + "/missing", sys.Dev()).empty());
  auto backend = MakeLinuxDiskBackend(sys.Sys() + "/missing", sys.Dev());
  std::vector<std::string> paths{"stale"};
  EXPECT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());
}

TEST(LinuxDisks, TheSystemsOwnListHoldsOnlyUsbStorPaths) {
  std::vector<std::string> paths;
  ASSERT_TRUE(SystemDeviceBackend().EnumerateDiskInterfaces(paths));
  for (const auto& p : paths) {
    EXPECT_EQ(p.rfind("\\\\?\\usbstor#disk&ven_", 0), 0u) << p;
    EXPECT_LT(p.size(), 260u);
  }
}

TEST(LinuxDisks, UpperCasedPathOpensTheSameDisk) {
  FakeSystem sys;
  sys.Add({.name = "sdb", .dev = "7:0"});
  if (!MakeBlockNode(sys.Root() / "dev" / "sdb", "7:0")) GTEST_SKIP() << "cannot make a block device node";
  auto backend = MakeLinuxDiskBackend(sys.Sys(), sys.Dev());
  std::vector<std::string> paths;
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 1u);
  auto lower = backend->OpenDevice(paths[0]);
  auto upper = backend->OpenDevice(Upper(paths[0]));
  ASSERT_NE(lower, nullptr);
  ASSERT_NE(upper, nullptr);
  // The node is a loop device, which has no SCSI pass-through: the ioctl itself fails.
  uint8_t buf[64] = {};
  PassThroughRequest req;
  req.cdbLength = 16;
  req.senseInfoLength = 96;
  req.dataIn = 1;
  req.dataTransferLength = sizeof buf;
  req.timeOutValue = 5;
  req.dataBuffer = buf;
  EXPECT_FALSE(upper->Exchange(req));
  // A refusal while the disk is there is no unplug; its node gone is.
  EXPECT_FALSE(upper->Gone());
  std::filesystem::remove(sys.Root() / "dev" / "sdb");
  EXPECT_FALSE(upper->Exchange(req));
  EXPECT_TRUE(upper->Gone());
}

TEST(LinuxDisks, ForgedPathsOpenNothing) {
  FakeSystem sys;
  sys.Add({.name = "sdb", .dev = "7:0"});                // a listed key, node made below
  sys.Add({.name = "sda", .usb = false, .dev = "7:1"});  // a system disk: never listed
  sys.Add({.name = "sdc", .dev = "7:2"});                // listed, node is a plain file
  sys.Add({.name = "sdd", .dev = "7:3"});                // listed, node is a symbolic link
  sys.Add({.name = "sde", .dev = "7:4"});                // listed, node is another device
  const fs::path dev = sys.Root() / "dev";
  const bool nodes = MakeBlockNode(dev / "sdb", "7:0") && MakeBlockNode(dev / "sda", "7:1") &&
                     MakeBlockNode(dev / "other", "7:3") && MakeBlockNode(dev / "sde", "7:5");
  Write(dev / "sdc", "not a disk");
  fs::create_symlink(dev / "other", dev / "sdd");
  const fs::path secret = sys.Root() / "secret";
  Write(secret, "x");
  auto backend = MakeLinuxDiskBackend(sys.Sys(), sys.Dev());

  const std::string forged[] = {
      "",
      secret.string(),
      dev.string() + "/sdb",
      "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#" + Hex("../secret") + "&0" + kSuffix,
      "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#" + Hex("sdb/../sdb") + "&0" + kSuffix,
      KeyPath("sda"),                                    // the non-USB disk under a key's name
      KeyPath("sdb", "ven_talom&prod_rmx-01&rev_1.00"),  // right disk, wrong identity
      KeyPath("sdb") + "x",
      KeyPath("sdb") + std::string(300, 'a'),
      KeyPath("sdc"),
      KeyPath("sdd"),
      KeyPath("sde"),
      KeyPath("sdz"),
  };
  for (const auto& path : forged) EXPECT_EQ(backend->OpenDevice(path), nullptr) << path;
  if (nodes) {
    EXPECT_NE(backend->OpenDevice(KeyPath("sdb")), nullptr);
  }
}

// ---- SG_IO fields ----

PassThroughRequest TransportRequest(bool dataIn, uint32_t length, uint8_t* buffer) {
  PassThroughRequest req;
  req.length = 44;
  req.targetId = 1;
  req.cdbLength = 16;
  req.senseInfoLength = 96;
  req.dataIn = dataIn ? 1 : 0;
  req.dataTransferLength = length;
  req.timeOutValue = 600;
  req.dataBuffer = buffer;
  req.senseInfoOffset = 44;
  for (int i = 0; i < 16; ++i) req.cdb[i] = static_cast<uint8_t>(0xA0 + i);
  return req;
}

TEST(LinuxSgIo, RequestsBecomeCommands) {
  uint8_t buf[16];
  struct Case {
    bool dataIn;
    uint32_t length;
    SgDirection direction;
  } cases[] = {
      {true, 65536, SgDirection::kFromDevice},
      {false, 20, SgDirection::kToDevice},
      {false, 0, SgDirection::kNone},  // the command still goes, without a data phase
  };
  for (const auto& c : cases) {
    PassThroughRequest req = TransportRequest(c.dataIn, c.length, buf);
    SgIoCommand cmd;
    ASSERT_TRUE(BuildSgIoCommand(req, cmd));
    EXPECT_EQ(cmd.direction, c.direction);
    EXPECT_EQ(cmd.dataLength, c.length);
    EXPECT_EQ(cmd.data, buf);
    EXPECT_EQ(cmd.cmdLength, 16);
    EXPECT_EQ(cmd.cdb, req.cdb);
    EXPECT_EQ(cmd.senseCapacity, 96);
    EXPECT_EQ(cmd.sense, req.sense);
    EXPECT_EQ(cmd.timeoutMs, 600000u);
  }
}

TEST(LinuxSgIo, BoundsOfTheRequest) {
  uint8_t buf[16];
  PassThroughRequest req = TransportRequest(true, 16, buf);
  SgIoCommand cmd;
  req.senseInfoLength = 200;
  req.timeOutValue = 0xFFFFFFFFu;
  ASSERT_TRUE(BuildSgIoCommand(req, cmd));
  EXPECT_EQ(cmd.senseCapacity, 96);       // never past the request's sense buffer
  EXPECT_EQ(cmd.timeoutMs, 0xFFFFFFFFu);  // clamped, not wrapped
  req.cdbLength = 6;
  ASSERT_TRUE(BuildSgIoCommand(req, cmd));
  EXPECT_EQ(cmd.cmdLength, 6);
  for (uint8_t bad : {0, 17, 255}) {
    req.cdbLength = bad;
    EXPECT_FALSE(BuildSgIoCommand(req, cmd)) << int(bad);
  }
  req.cdbLength = 16;
  req.dataBuffer = nullptr;
  EXPECT_FALSE(BuildSgIoCommand(req, cmd));
  req.dataTransferLength = 0;
  EXPECT_TRUE(BuildSgIoCommand(req, cmd));
}

TEST(LinuxSgIo, OutcomesComeBackIntoTheRequest) {
  uint8_t buf[16];
  struct Case {
    SgIoOutcome outcome;
    uint8_t senseCapacity;
    bool completed;
    uint32_t transferred;
    uint8_t senseLength;
  } cases[] = {
      {{.status = 0, .resid = 65536 - 20}, 96, true, 20, 0},
      {{.status = 0, .resid = 0}, 96, true, 65536, 0},
      {{.status = 0, .resid = -5}, 96, true, 65536, 0},  // a bogus residue counts as none
      {{.status = 0, .resid = 70000}, 96, true, 0, 0},   // never below zero
      {{.status = 2, .driverStatus = 0x08, .senseWritten = 18, .resid = 65536}, 96, true, 0, 18},
      {{.status = 2, .senseWritten = 32}, 8, true, 65536, 8},   // no more than was offered
      {{.hostStatus = 0x01, .resid = 65536}, 96, false, 0, 0},  // the disk is gone
      {{.driverStatus = 0x06}, 96, false, 65536, 0},            // driver time-out
      {{.status = 2, .hostStatus = 0x07, .senseWritten = 18}, 96, true, 65536, 18},
  };
  for (const auto& c : cases) {
    PassThroughRequest req = TransportRequest(true, 65536, buf);
    req.senseInfoLength = c.senseCapacity;
    SgIoCommand cmd;
    ASSERT_TRUE(BuildSgIoCommand(req, cmd));
    EXPECT_EQ(ApplySgIoOutcome(c.outcome, cmd, req), c.completed) << c.outcome.resid;
    EXPECT_EQ(req.dataTransferLength, c.transferred) << c.outcome.resid;
    EXPECT_EQ(req.senseInfoLength, c.senseLength);
    EXPECT_EQ(req.scsiStatus, c.outcome.status);
  }
}

}  // namespace
