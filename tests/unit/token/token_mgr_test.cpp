// The key table against a scripted set of disks: scans, slots, shared and counted
// connections, keys that go away, stand-alone connections and the table's limits.
#include "token/token_mgr.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "korvex/skf.h"
#include "token/token.h"

namespace korvex {
namespace {

// Disks by interface path; each answers its serial-number read with its serial.
class Disks final : public platform::IDeviceBackend {
 public:
  std::map<std::string, std::string> serialOf;  // path -> serial (ordered: enumeration order)
  // Plug order, and what enumeration returns. serialOf sorts by text instead, so KeyPath(10) would
  // come before KeyPath(2) there and the slot numbers the tests expect would shift.
  std::vector<std::string> order;
  int opens = 0;

  void Add(const std::string& path, const std::string& serial) {
    serialOf[path] = serial;
    order.push_back(path);
  }
  // The path must have been added before in the same spelling, since erasing end() from the vector
  // is undefined. A device already open on it fails from its next Exchange on.
  void Remove(const std::string& path) {
    serialOf.erase(path);
    order.erase(std::find(order.begin(), order.end(), path));
  }
  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths = order;
    return true;
  }
  std::unique_ptr<platform::IDevice> OpenDevice(const std::string& path) override {
    // The table upper-cases paths; the disks match case-insensitively, as the system does.
    for (auto& [p, s] : serialOf) {
      if (strcasecmp(p.c_str(), path.c_str()) == 0) {
        ++opens;
        // The device gets the stored spelling p, not the caller's, because Exchange looks it up
        // with a case-sensitive find. With an upper-cased path it would open and then look
        // unplugged.
        return std::make_unique<Disk>(this, p);
      }
    }
    return nullptr;
  }

 private:
  // Keeps the path rather than the serial, so each exchange asks the disk list afresh and Remove
  // also reaches devices that are already open.
  struct Disk final : platform::IDevice {
    Disk(Disks* d, std::string p) : disks(d), path(std::move(p)) {}
    bool Exchange(platform::PassThroughRequest& r) override {
      auto it = disks->serialOf.find(path);
      if (it == disks->serialOf.end()) return false;  // unplugged
      r.senseInfoLength = 0;
      // Whatever the command, a read is answered with the serial and its real length; a request
      // without data in just succeeds. The caller's buffer must have room for the whole serial, 14
      // bytes for one made by Serial().
      if (r.dataIn) {
        std::memcpy(r.dataBuffer, it->second.data(), it->second.size());
        r.dataTransferLength = static_cast<uint32_t>(it->second.size());
      }
      return true;
    }
    // Not owned: the disk list must outlive the devices opened from it.
    Disks* disks;
    std::string path;
  };
};

// Only the instance part depends on n, so the vendor and product qualify for each n while the
// paths stay distinct.
std::string KeyPath(int n) {
  return "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#" + std::to_string(n) +
         "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

std::string Serial(int n) {
  char s[16];
  // Two letters and twelve padded digits make 14 characters, which fit the 16 bytes with the
  // ending zero: 1 gives KX000000000001.
  std::snprintf(s, sizeof s, "KX%012d", n);
  return s;
}

class TokenMgrTest : public ::testing::Test {
 protected:
  TokenMgrTest() : mgr_(pool_, config::CurrentSettings(), &disks_) { mgr_.Initialize(); }
  ~TokenMgrTest() override { mgr_.Finalize(); }
  // Forces a rescan and returns the occupied slot numbers, which start at 1. count goes in as the
  // room in idx, 512 being the whole table, and comes back as the number filled in.
  std::vector<uint32_t> Present() {
    uint32_t idx[512];
    uint32_t count = 512;
    const uint32_t rescan = 1;
    EXPECT_EQ(mgr_.ScanSlots(&rescan, idx, &count), 0u);
    return std::vector<uint32_t>(idx, idx + count);
  }
  // mgr_ is built from pool_ and disks_, so it is declared after them: constructed last, destroyed
  // first.
  CHandlePool pool_;
  Disks disks_;
  CTokenMgr mgr_;
};

TEST_F(TokenMgrTest, ScanWithoutRescanNamesEverySlot) {
  const uint32_t noRescan = 0;
  uint32_t idx[512];
  // Room for 100 is too little for 512 slots. The refusal writes the needed count into the same
  // variable, which is why the second call succeeds without setting it again.
  uint32_t count = 100;
  EXPECT_EQ(mgr_.ScanSlots(&noRescan, idx, &count), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 512u);
  EXPECT_EQ(mgr_.ScanSlots(&noRescan, idx, &count), 0u);
  EXPECT_EQ(idx[0], 1u);
  EXPECT_EQ(idx[511], 512u);
  std::vector<std::string> names;
  EXPECT_EQ(mgr_.EnumDevNames(&noRescan, names), SAR_NOTSUPPORTYETERR);
}

TEST_F(TokenMgrTest, AnIndexArrayWithoutACountReceivesNothing) {
  const uint32_t flags[] = {0, 1};
  for (const uint32_t rescan : flags) {
    uint32_t idx[4] = {};
    // Without a count the room in the array is unknown, so the call is refused and idx keeps its
    // zeros. With both pointers null there is nothing to fill and the call succeeds.
    EXPECT_EQ(mgr_.ScanSlots(&rescan, idx, nullptr), SAR_BUFFER_TOO_SMALL) << rescan;
    EXPECT_EQ(idx[0], 0u) << rescan;
    EXPECT_EQ(mgr_.ScanSlots(&rescan, nullptr, nullptr), 0u) << rescan;
  }
}

TEST_F(TokenMgrTest, SlotsFollowThePlugs) {
  disks_.Add(KeyPath(1), Serial(1));
  // An ordinary disk between the two keys takes no slot: the second key gets 2, not 3.
  disks_.Add("\\\\?\\usbstor#disk&ven_sandisk&prod_cruzer#x&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", "NOTAKEY");
  disks_.Add(KeyPath(2), Serial(2));
  EXPECT_EQ(Present(), (std::vector<uint32_t>{1, 2}));
  std::vector<std::string> names;
  const uint32_t rescan = 1;
  ASSERT_EQ(mgr_.EnumDevNames(&rescan, names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{Serial(1), Serial(2)}));
  names.clear();
  mgr_.ListConnectedNames(names);
  EXPECT_EQ(names.size(), 2u);

  // Slot 1 empties and the other key stays in 2; the remaining keys are not moved up.
  disks_.Remove(KeyPath(1));
  EXPECT_EQ(Present(), (std::vector<uint32_t>{2}));
  disks_.Add(KeyPath(7), Serial(1));  // plugged back at another path: the first free slot
  EXPECT_EQ(Present(), (std::vector<uint32_t>{1, 2}));

  // Starts at 9 so that the 0 checked below must come from the call. Slots run from 1 to 512,
  // which makes 0 and 513 the nearest numbers outside.
  uint32_t present = 9;
  const uint32_t zero = 0, big = 513, three = 3;
  EXPECT_EQ(mgr_.IsSlotPresent(&zero, &present), SAR_INDATAERR);
  EXPECT_EQ(mgr_.IsSlotPresent(&big, &present), SAR_INDATAERR);
  EXPECT_EQ(mgr_.IsSlotPresent(&three, &present), 0u);
  EXPECT_EQ(present, 0u);
  const uint32_t value = 42;
  EXPECT_EQ(mgr_.SetSlotValue(&three, &value), 0u);  // not present: the value does not stay
  uint32_t got = 1;
  EXPECT_EQ(mgr_.GetSlotValue(&three, &got), 0u);
  EXPECT_EQ(got, 0u);
}

TEST_F(TokenMgrTest, ConnectionsAreSharedCountedAndReleasedAtZero) {
  disks_.Add(KeyPath(1), Serial(1));
  HandleRecord* a = nullptr;
  HandleRecord* b = nullptr;
  ASSERT_EQ(mgr_.ConnectByName(Serial(1).c_str(), &a), 0u);
  ASSERT_EQ(mgr_.ConnectByName(Serial(1).c_str(), &b), 0u);
  EXPECT_EQ(a, b);
  // A failed connect clears its output but does not touch the count of the open key, still two.
  // Both releases below therefore go through a.
  EXPECT_EQ(mgr_.ConnectByName("KX999999999999", &b), SAR_FAIL);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(mgr_.ConnectByName(std::string(33, 'K').c_str(), &b), SAR_INVALIDPARAMERR);
  EXPECT_EQ(mgr_.DestroyToken(a), 0u);
  EXPECT_TRUE(pool_.IsLive(a));
  EXPECT_EQ(mgr_.DestroyToken(a), 0u);
  EXPECT_FALSE(pool_.IsLive(a));  // the last connection closed the key
  HandleRecord* app = pool_.Create(kTagApplication, nullptr);
  EXPECT_EQ(mgr_.DestroyToken(app), 0u);  // not a device record: refused, nothing freed
  EXPECT_TRUE(pool_.IsLive(app));
  pool_.Free(app);
}

TEST_F(TokenMgrTest, AKeyThatWentAwayIsKeptAsideUntilTheEnd) {
  disks_.Add(KeyPath(1), Serial(1));
  HandleRecord* a = nullptr;
  ASSERT_EQ(mgr_.ConnectByName(Serial(1).c_str(), &a), 0u);
  // Registered by hand, so that the later check shows the scan withdrawing the handle.
  pool_.Register(a);
  disks_.Remove(KeyPath(1));
  EXPECT_TRUE(Present().empty());
  EXPECT_FALSE(pool_.IsRegistered(a));  // its handles end with the scan
  EXPECT_EQ(mgr_.DestroyToken(a), 0u);
  EXPECT_TRUE(pool_.IsLive(a));  // but the object stays until the table is released
  // Finalize frees the object set aside. The table is then initialized again because the fixture's
  // destructor finalizes it once more.
  mgr_.Finalize();
  EXPECT_FALSE(pool_.IsLive(a));
  mgr_.Initialize();
}

TEST_F(TokenMgrTest, AnEmptyNameIsRefused) {
  disks_.Add(KeyPath(1), Serial(1));
  HandleRecord* r = nullptr;
  EXPECT_EQ(mgr_.ConnectByName("", &r), SAR_INVALIDPARAMERR);
  EXPECT_EQ(r, nullptr);
}

TEST_F(TokenMgrTest, UnboundRecordsAndStandAloneConnections) {
  disks_.Add(KeyPath(1), Serial(1));
  config::Settings older = config::CurrentSettings();
  older.unboundConnect = true;  // as programs of the older library ask for it
  CTokenMgr mgr(pool_, older, &disks_);
  mgr.Initialize();
  HandleRecord* r = nullptr;
  ASSERT_EQ(mgr.ConnectByName("", &r), 0u);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tag, static_cast<uint32_t>(kTagDevice));
  EXPECT_EQ(r->object, nullptr);
  EXPECT_EQ(mgr.OpenBySerial(Serial(1).c_str(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(mgr.OpenBySerial("KX999999999999", r), 0u);  // no such key: the record stays unbound
  EXPECT_EQ(r->object, nullptr);
  ASSERT_EQ(mgr.OpenBySerial(Serial(1).c_str(), r), 0u);
  ASSERT_NE(r->object, nullptr);
  EXPECT_EQ(static_cast<CToken*>(r->object)->Device()->GetSlotIndex(), 0u);
  EXPECT_EQ(mgr.DestroyToken(r), 0u);
  EXPECT_FALSE(pool_.IsLive(r));
  mgr.Finalize();
}

TEST_F(TokenMgrTest, OnlyTheFirst512DiscoveredKeysAreKept) {
  // One key more than the table holds. The last name being Serial(512) shows that the newest in
  // plug order is dropped, not an earlier one replaced.
  for (int i = 1; i <= 513; ++i) disks_.Add(KeyPath(i), Serial(i));
  const std::vector<uint32_t> present = Present();
  EXPECT_EQ(present.size(), 512u);
  std::vector<std::string> names;
  const uint32_t rescan = 1;
  ASSERT_EQ(mgr_.EnumDevNames(&rescan, names), 0u);
  EXPECT_EQ(names.back(), Serial(512));
}

}  // namespace
}  // namespace korvex
