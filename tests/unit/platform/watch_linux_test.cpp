// The watchers under the hot-plug events: the kernel uevent parser fed with messages as the
// kernel and udev send them, inotify on a real key folder, and the poll of a disk list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/disk_linux.h"
#include "platform/watchers.h"
#include "test_util.h"

namespace korvex::platform {
namespace {

using korvex::test::TempDir;

// Fields joined as the kernel sends them, each ended by a zero byte.
std::string Message(const std::vector<std::string>& fields) {
  std::string m;
  for (const std::string& f : fields) m += f + '\0';
  return m;
}

const std::string kDiskPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";

TEST(Uevent, ParsesKernelMessagesAndPicksDiskChanges) {
  struct Case {
    std::string bytes;
    bool parses;
    bool changes;
  } cases[] = {
      {Message({"add@" + kDiskPath, "ACTION=add", "DEVPATH=" + kDiskPath, "SUBSYSTEM=block", "MAJOR=8", "MINOR=16",
                "DEVNAME=sdb", "DEVTYPE=disk", "SEQNUM=4242"}),
       true, true},
      {Message({"remove@" + kDiskPath, "ACTION=remove", "DEVPATH=" + kDiskPath, "SUBSYSTEM=block", "DEVTYPE=disk"}),
       true, true},
      {Message({"add@" + kDiskPath + "/sdb1", "ACTION=add", "SUBSYSTEM=block", "DEVTYPE=partition"}), true, false},
      {Message({"change@" + kDiskPath, "ACTION=change", "SUBSYSTEM=block", "DEVTYPE=disk", "DISK_MEDIA_CHANGE=1"}),
       true, false},
      {Message({"remove@/devices/pci0000:00/0000:00:14.0/usb1/1-1", "ACTION=remove", "SUBSYSTEM=usb",
                "DEVTYPE=usb_device"}),
       true, true},
      {Message({"add@/devices/virtual/net/veth0", "ACTION=add", "SUBSYSTEM=net"}), true, false},
      // The last field without its zero still counts.
      {Message({"add@" + kDiskPath, "ACTION=add"}) + "SUBSYSTEM=block", true, true},
      // udev's relayed messages, and anything without a kernel header, are not kernel events.
      {std::string("libudev\0\xfe\xed\xca\xfe", 12) + Message({"ACTION=add", "SUBSYSTEM=block"}), false, false},
      {Message({"ACTION=add", "SUBSYSTEM=block"}), false, false},
      {"add@" + kDiskPath, false, false},                                                 // no zero at all
      {Message({"@" + kDiskPath, "ACTION=add", "SUBSYSTEM=block"}), false, false},        // no action
      {Message({"add@" + kDiskPath, "ACTION=remove", "SUBSYSTEM=block"}), false, false},  // disagrees
      {Message({"add@" + kDiskPath, "ACTION=add"}), false, false},                        // no subsystem
      {"", false, false},
  };
  for (const Case& c : cases) {
    Uevent e;
    const bool parsed = ParseUevent(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), e);
    EXPECT_EQ(parsed, c.parses) << c.bytes;
    if (parsed) {
      EXPECT_EQ(UeventChangesDisks(e), c.changes) << c.bytes;
    }
  }
  Uevent e;
  const std::string m = Message({"add@" + kDiskPath, "ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk"});
  ASSERT_TRUE(ParseUevent(reinterpret_cast<const uint8_t*>(m.data()), m.size(), e));
  EXPECT_EQ(e.action, "add");
  EXPECT_EQ(e.devpath, kDiskPath);
  EXPECT_EQ(e.subsystem, "block");
  EXPECT_EQ(e.devtype, "disk");
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(KeyFolderWatcher, SeesKeyFilesComeAndGoAndNothingElse) {
  TempDir dir;
  auto w = WatchVirtualKeyFolder(dir.path());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Wait(50), WatchResult::kTimedOut);
  Touch(dir / "a.vkey");
  EXPECT_EQ(w->Wait(10000), WatchResult::kChanged);
  while (w->Wait(100) == WatchResult::kChanged) {  // the same file's write and close
  }
  // Lock files, temporary files and hidden files are not keys.
  Touch(dir / "a.vkey.lock");
  Touch(dir / "a.vkey.tmp42");
  Touch(dir / ".b.vkey");
  EXPECT_EQ(w->Wait(200), WatchResult::kTimedOut);
  // A key's state written as the store writes it: a temporary file moved onto the name.
  Touch(dir / "a.vkey.tmp43");
  std::filesystem::rename(dir / "a.vkey.tmp43", dir / "a.vkey");
  EXPECT_EQ(w->Wait(10000), WatchResult::kChanged);
  std::filesystem::rename(dir / "a.vkey", dir / "parked");  // moved out
  EXPECT_EQ(w->Wait(10000), WatchResult::kChanged);
  w->Wake();
  EXPECT_EQ(w->Wait(Monitor::kForever), WatchResult::kWoken);
}

TEST(KeyFolderWatcher, AFolderThatGoesAndComesBackIsWatchedAgain) {
  TempDir parent;
  const std::string dir = parent / "keys";
  std::filesystem::create_directory(dir);
  auto w = WatchVirtualKeyFolder(dir);
  ASSERT_NE(w, nullptr);
  std::filesystem::remove(dir);
  EXPECT_EQ(w->Wait(10000), WatchResult::kChanged);
  std::filesystem::create_directory(dir);
  EXPECT_EQ(w->Wait(10000), WatchResult::kChanged);  // watched again: what it holds is unknown
  Touch(dir + "/a.vkey");
  EXPECT_EQ(w->Wait(10000), WatchResult::kChanged);
  EXPECT_EQ(WatchVirtualKeyFolder(parent / "missing"), nullptr);
}

class ListedDisks final : public IDeviceBackend {
 public:
  std::vector<std::string> paths;
  bool EnumerateDiskInterfaces(std::vector<std::string>& out) override {
    out = paths;
    return true;
  }
  std::unique_ptr<IDevice> OpenDevice(const std::string&) override {
    ADD_FAILURE() << "a watcher opened a device";
    return nullptr;
  }
};

TEST(DiskListPoll, ReportsChangesOfTheListOnly) {
  ListedDisks disks;
  disks.paths = {"\\\\?\\usbstor#disk&ven_a#1", "\\\\?\\usbstor#disk&ven_b#2"};
  auto w = PollDiskList(disks, 10);
  EXPECT_EQ(w->Wait(100), WatchResult::kTimedOut);
  disks.paths = {"\\\\?\\USBSTOR#DISK&VEN_B#2", "\\\\?\\usbstor#disk&ven_a#1"};  // case and order only
  EXPECT_EQ(w->Wait(100), WatchResult::kTimedOut);
  disks.paths.pop_back();
  EXPECT_EQ(w->Wait(10000), WatchResult::kChanged);
  EXPECT_EQ(w->Wait(100), WatchResult::kTimedOut);
  w->Wake();
  EXPECT_EQ(w->Wait(Monitor::kForever), WatchResult::kWoken);
  EXPECT_NE(w->Method().find("10 ms"), std::string::npos);
}

}  // namespace
}  // namespace korvex::platform
