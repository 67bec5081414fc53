// The virtual device backend: enumeration of key files as disk paths, the path rules, and the
// behaviour without a plug-in or a key folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/virtual/virtual_backend.h"
#include "vkey/virtual_key_file.h"
#include "vkey_files.h"

using namespace korvex::platform;

namespace {

using TempDir = korvex::test::KeyFolder;
using korvex::test::MakeKey;

std::string Upper(std::string s) {
  // The cast to unsigned char keeps toupper defined: a byte above 0x7F would be a negative char
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads the serial number through the backend (family-1 command).
std::string SerialOf(IDevice& dev, uint8_t cla, uint8_t ins, uint8_t p1) {
  // The lengths go in as capacities and come back as results. A non-zero senseInfoLength
  // afterwards means the key answered with a status instead of data, and bytes 12 and 13 of the
  // sense hold it, high byte first: 0x6E and 0x00 give 110 * 256 + 0 = 28160. Otherwise
  // dataTransferLength is the length of the serial number in buf. Failures come back as text in
  // brackets, so one EXPECT_EQ can tell a refused command from a lost device.
  PassThroughRequest r;
  r.cdbLength = 16;
  r.senseInfoLength = 96;
  r.dataIn = 1;
  uint8_t buf[65536];
  r.dataBuffer = buf;
  r.dataTransferLength = sizeof buf;
  r.cdb[0] = 0xFE;
  r.cdb[1] = cla;
  r.cdb[2] = ins;
  r.cdb[3] = p1;
  if (!dev.Exchange(r)) return "(exchange failed)";
  if (r.senseInfoLength) return "(status " + std::to_string(r.sense[12] << 8 | r.sense[13]) + ")";
  return std::string(reinterpret_cast<char*>(buf), r.dataTransferLength);
}

}  // namespace

TEST(VirtualBackend, ListsKeyFilesAsDiskPathsAndOpensThem) {
  TempDir dir;
  // Created in the reverse of the order expected below, so paths[0] being "a key.vkey" does not
  // follow from creation order.
  MakeKey(dir.File("b-key.vkey"), 2, "KX000000000002", "TALOM", "PLV-01");
  MakeKey(dir.File("a key.vkey"), 1, "KX000000000001", "VELDRANA", "KORVEX");
  // Three entries that must not be listed: a directory with the right extension, a file with the
  // wrong one, and a file with the right one whose content is no key.
  std::filesystem::create_directories(dir.File("sub.vkey"));
  { std::ofstream(dir.File("notes.txt")) << "x"; }
  { std::ofstream(dir.File("broken.vkey")) << "not a key"; }
  auto backend = MakeVirtualBackend(dir.Str(), VKEY_PLUGIN_DIR);
  std::vector<std::string> paths;
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 2u);
  // The file name travels as two hex digits a character, so the 10 characters of "a key.vkey" take
  // 20 digits and its space needs no special treatment. The vendor and product appear in lower
  // case.
  EXPECT_EQ(paths[0],
            "\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#"
            "61206b65792e766b6579&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_NE(Upper(paths[1]).find("USBSTOR#DISK&VEN_TALOM&PROD_PLV-01&"), std::string::npos);
  // Below 260, so the path and its terminating zero fit a 260-character buffer.
  for (const std::string& p : paths) EXPECT_LT(p.size(), 260u);

  // The token manager upper-cases the path; it still opens the same file.
  auto dev = backend->OpenDevice(Upper(paths[0]));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(SerialOf(*dev, 0x7F, 0x02, 0x05), "KX000000000001");
  auto dev2 = backend->OpenDevice(paths[1]);
  ASSERT_NE(dev2, nullptr);
  EXPECT_EQ(SerialOf(*dev2, 0x6E, 0x06, 0x00), "KX000000000002");
  EXPECT_EQ(SerialOf(*dev2, 0x7F, 0x02, 0x05), "(status 28160)");  // 6E00 from a family-2 key

  // Unplugging: the open key stops answering, and the list no longer has it.
  std::filesystem::remove(dir.File("a key.vkey"));
  // dev was opened while the file existed; holding it open does not keep the key alive, since the
  // exchange after the removal must fail.
  EXPECT_EQ(SerialOf(*dev, 0x7F, 0x02, 0x05), "(exchange failed)");
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_EQ(paths.size(), 1u);
}

// Listing reads the key files without their locks: a key that another process is using (and
// holding locked for longer than any wait) is listed at once.
TEST(VirtualBackend, AKeyInUseElsewhereIsListedAtOnce) {
  TempDir dir;
  MakeKey(dir.File("held.vkey"), 1, "KX000000000003", "VELDRANA", "KORVEX");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(dir.File("held.vkey").c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  auto backend = MakeVirtualBackend(dir.Str(), VKEY_PLUGIN_DIR);
  std::vector<std::string> paths;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(backend->EnumerateDiskInterfaces(paths));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(paths.size(), 1u);
  EXPECT_LT(ms, 1000);
}

TEST(VirtualBackend, PathsCannotLeaveTheKeyFolder) {
  TempDir dir, outside;
  // A valid key with the same vendor and product as the paths built below, so a refusal cannot be
  // put down to a missing or mismatched file.
  MakeKey(outside.File("x.vkey"), 1, "KX000000000009", "VELDRANA", "KORVEX");
  MakeKey(dir.File(".hidden.vkey"), 1, "KX000000000008", "VELDRANA", "KORVEX");
  auto backend = MakeVirtualBackend(dir.Str(), VKEY_PLUGIN_DIR);
  std::string rel = std::filesystem::relative(outside.File("x.vkey"), dir.Str()).string();
  for (const std::string& name :
       {rel, outside.File("x.vkey"), std::string(".hidden.vkey"), std::string("../x.vkey"), std::string("x.txt")}) {
    // VirtualKeyPath builds a path even for a forbidden name, which leaves the refusal to the
    // decoding side. Both VirtualKeyFileName and OpenDevice are checked, because a caller can hand
    // OpenDevice a path that never came from the enumeration.
    std::string path = VirtualKeyPath("VELDRANA", "KORVEX", name);
    std::string decoded, v, p;
    EXPECT_FALSE(VirtualKeyFileName(path, decoded, v, p)) << name;
    EXPECT_EQ(backend->OpenDevice(path), nullptr) << name;
  }
  std::vector<std::string> paths;
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());  // hidden files are not keys
  std::string decoded, v, p;
  // "6g" has the even length of a hex pair, but g is not a hex digit.
  EXPECT_FALSE(
      VirtualKeyFileName("\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#6g&0#"
                         "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                         decoded, v, p));
  // A path whose vendor does not match the file is not that key.
  MakeKey(dir.File("k.vkey"), 1, "KX000000000007", "VELDRANA", "KORVEX");
  EXPECT_EQ(backend->OpenDevice(VirtualKeyPath("TALOM", "RMX-01", "k.vkey")), nullptr);
  // The same file opens under its own vendor and product, so the null above comes from the
  // mismatch.
  EXPECT_NE(backend->OpenDevice(VirtualKeyPath("VELDRANA", "KORVEX", "k.vkey")), nullptr);
}

TEST(VirtualBackend, MissingPluginOrFolderGivesAnEmptyListAndADiagnostic) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000006", "VELDRANA", "KORVEX");
  // The old entry shows that the enumeration empties the caller's list even when it finds nothing
  // to put there.
  std::vector<std::string> paths = {"stale"};
  // The key folder doubles as the plug-in folder here: it exists but holds no plug-in. Enumeration
  // still returns true, and the reason is left to the diagnostic.
  auto noPlugin = MakeVirtualBackend(dir.Str(), dir.Str() + "/");
  ASSERT_TRUE(noPlugin->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_NE(VirtualBackendDiagnostic(*noPlugin).find("not found"), std::string::npos);
  EXPECT_EQ(noPlugin->OpenDevice(VirtualKeyPath("VELDRANA", "KORVEX", "k.vkey")), nullptr);

  // The plug-in folder is the real one this time, so the diagnostic has to name the key folder.
  auto noFolder = MakeVirtualBackend(dir.File("missing"), VKEY_PLUGIN_DIR);
  paths = {"stale"};
  ASSERT_TRUE(noFolder->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_NE(VirtualBackendDiagnostic(*noFolder).find("does not exist"), std::string::npos);
}

// A listing keeps what it read of an unchanged key file, and reads again a file that was replaced,
// rewritten in place or spoilt since (the disk path carries the vendor and product read).
TEST(VirtualBackend, ListingReadsAgainOnlyWhatChanged) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000001", "VELDRANA", "KORVEX");
  MakeKey(dir.File("other.vkey"), 1, "KX000000000002", "VELDRANA", "KORVEX");
  auto backend = MakeVirtualBackend(dir.Str(), VKEY_PLUGIN_DIR);
  auto listing = [&] {
    std::vector<std::string> paths;
    EXPECT_TRUE(backend->EnumerateDiskInterfaces(paths));
    return paths;
  };
  const auto vendorOf = [](const std::vector<std::string>& paths) {
    std::string all;
    for (const std::string& p : paths) all += Upper(p) + " ";
    return all;
  };
  ASSERT_EQ(listing().size(), 2u);
  EXPECT_EQ(listing().size(), 2u);  // unchanged: the same paths

  // Replaced by another key file under the same name (a new file).
  MakeKey(dir.File("new.tmp"), 2, "KX000000000003", "TALOM", "PLV-01");
  std::filesystem::rename(dir.File("new.tmp"), dir.File("k.vkey"));
  auto paths = listing();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(vendorOf(paths).find("VEN_TALOM&PROD_PLV-01"), std::string::npos) << vendorOf(paths);

  // Rewritten in place (the same file, new content): read again.
  {
    std::string image;
    {
      std::ifstream in(dir.File("other.vkey"), std::ios::binary);
      image.assign(std::istreambuf_iterator<char>(in), {});
    }
    MakeKey(dir.File("third.tmp"), 2, "KX000000000004", "TALOM", "RMX-01");
    std::ifstream in(dir.File("third.tmp"), std::ios::binary);
    std::string fresh((std::istreambuf_iterator<char>(in)), {});
    std::ofstream out(dir.File("other.vkey"), std::ios::binary | std::ios::trunc);
    out << fresh;
    std::filesystem::remove(dir.File("third.tmp"));
  }
  paths = listing();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(vendorOf(paths).find("VEN_TALOM&PROD_RMX-01"), std::string::npos) << vendorOf(paths);

  // Spoilt in place: no longer a key, no longer listed.
  { std::ofstream(dir.File("other.vkey"), std::ios::trunc) << "not a key any more"; }
  EXPECT_EQ(listing().size(), 1u);
}
