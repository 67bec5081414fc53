// Persistence of virtual keys: state survives restarts, two processes work on two keys at
// once, damaged or truncated files are refused and never reset, and a write cut short by a
// killed process leaves the previous state intact.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "raw_client.h"
#include "vkey/virtual_key_file.h"

using namespace vkeytest;
using korvex::vkey::CKeyDevice;
using korvex::vkey::KeyState;

namespace {

// Each test declares its TempDir before any device it opens, so the destructor, which runs last,
// deletes the directory after the devices have been destroyed. The random number in the name keeps
// parallel test runs apart.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vkey-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Builds the state in memory only; a test must still pass it to CreateKeyFile or SerializeState.
// Family 1 gets one pair of vendor and product names, and any other value gets the second pair.
KeyState Fresh(const std::string& serial, uint8_t family = 1) {
  return korvex::vkey::FactoryState(family, serial, family == 1 ? "VELDRANA" : "TALOM",
                                    family == 1 ? "KORVEX" : "RMX-01", TestSettings());
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Two kinds of failure are kept apart here. An exchange that breaks down is recorded as a test
// failure with its error text, while a status word that reports a refusal is returned for the
// caller to judge. After a broken exchange the test goes on, normally with status 0, which no
// caller takes for 0x9000.
uint16_t Send(CKeyDevice& dev, const Bytes& cdb, bool dataIn, const Bytes& data, Bytes* reply = nullptr) {
  Bytes r;
  uint16_t sw = 0;
  std::string error;
  EXPECT_TRUE(dev.Exchange(cdb.data(), dataIn, data.data(), data.size(), r, sw, error)) << error;
  if (reply) *reply = r;
  return sw;
}

// Challenge and response: the 16 random bytes from the key are encrypted under the given key and
// sent straight back. The result is the status of the second command only.
uint16_t Auth(CKeyDevice& dev, const Bytes& key) {
  Bytes chal;
  Send(dev, Cdb(0x04, 16), true, {}, &chal);
  return Send(dev, Cdb(0x05), false, Sm4(key, chal, true));
}

}  // namespace

TEST(VKeyPersistence, StateSurvivesRestartAndVolatileStateDoesNot) {
  TempDir dir;
  std::string file = dir.File("k.vkey");
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(file, Fresh("KX200000000001"), error)) << error;
  // A second creation at the same path must fail, or an existing key could be replaced by an empty
  // one.
  EXPECT_FALSE(korvex::vkey::CreateKeyFile(file, Fresh("KX200000000001"), error));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Bytes derived = Derive("KX200000000001", TestSettings());
  {
    CKeyDevice dev;
    ASSERT_TRUE(dev.Open(file, TestSettings(), error)) << error;
    ASSERT_EQ(Send(dev, Cdb(0x01, 1), true, {}), 0x9000);
    // The factory state does not hold the derived key yet, so the right key for later is a wrong
    // one now. The last digit of 0x63CE is E, so 14 tries are left.
    EXPECT_EQ(Auth(dev, derived), 0x63CE);
    Bytes chal;
    // The new challenge serves as the IV of the MAC below, which ties the key change to this one
    // exchange.
    Send(dev, Cdb(0x04, 16), true, {}, &chal);
    // The plaintext is a two-byte length (0x0010 is 16), the 16 key bytes, the marker 0x80 and
    // zeros: 2 + 16 + 1 = 19 bytes, filled up to two cipher blocks, 32 bytes.
    Bytes block = {0x00, 0x10};
    block.insert(block.end(), derived.begin(), derived.end());
    block.push_back(0x80);
    block.resize(32, 0);
    Bytes prov = Str(TestSettings().provisioningKey), c = Sm4(prov, block, true);
    // The MAC runs over the ciphertext. Its 32 bytes plus the 0x80 marker make 33, which zeros
    // extend to 48, a whole number of blocks.
    Bytes macIn = c;
    macIn.push_back(0x80);
    macIn.resize(48, 0);
    Bytes chain = Sm4(prov, macIn, true, chal);
    // Only the first four bytes of the last CBC block are sent as the MAC, so the command carries
    // 32 + 4 = 36 bytes.
    c.insert(c.end(), chain.end() - 16, chain.end() - 12);
    ASSERT_EQ(Send(dev, Cdb(0x06), false, c), 0x9000);
  }
  CKeyDevice again;  // a new process
  ASSERT_TRUE(again.Open(file, TestSettings(), error)) << error;
  EXPECT_EQ(Auth(again, derived), 0x6985);  // nothing selected after the restart
  ASSERT_EQ(Send(again, Cdb(0x01, 1), true, {}), 0x9000);
  // The same key that was refused with 0x63CE is accepted now, which proves that the key change
  // reached the file and not just the first device's memory.
  EXPECT_EQ(Auth(again, derived), 0x9000);
}

TEST(VKeyPersistence, TwoProcessesUseTwoKeysAtOnce) {
  TempDir dir;
  std::string error;
  for (const char* name : {"a.vkey", "b.vkey"}) {
    KeyState st = Fresh("KX3000000000A1");
    // Both states start from one factory serial, so the second needs its own. The internal key is
    // then derived from the new serial, because the child process derives its key from the serial
    // it reads in the file.
    st.serial = name[0] == 'a' ? "KX3000000000A1" : "KX3000000000B2";
    Bytes k = Derive(st.serial, TestSettings());
    memcpy(st.internalAuthKey.data(), k.data(), 16);
    ASSERT_TRUE(korvex::vkey::CreateKeyFile(dir.File(name), st, error)) << error;
  }
  std::string child = VKEY_WRITER_CHILD;
  // Both children run in the background at the same time. The two waits joined by && make the
  // shell return non-zero when either child exits with an error.
  std::string cmd = "'" + child + "' work '" + dir.File("a.vkey") + "' 40 & A=$!; '" + child + "' work '" +
                    dir.File("b.vkey") + "' 40 & B=$!; wait $A && wait $B";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  for (const char* name : {"a.vkey", "b.vkey"}) {
    KeyState st;
    ASSERT_TRUE(korvex::vkey::LoadKeyFile(dir.File(name), st, error)) << error;
    // Each of the 40 rounds ends with a right authentication, which sets the counter back from 14
    // to 15. Any other value would mean a lost or mixed-up write.
    EXPECT_EQ(st.internalAuthLeft, 15);
  }
}

TEST(VKeyPersistence, TruncatedOrDamagedFilesAreRefusedAndNeverReset) {
  KeyState st = Fresh("KX400000000001");
  korvex::vkey::FileEntry f;
  f.name = "f";
  f.readRights = f.writeRights = 0xFF;
  f.data.assign(300, 7);
  st.slots[1].files.push_back(f);
  st.slots[1].containers[0].certs[0] = Bytes(100, 0x30);
  Bytes image = korvex::vkey::SerializeState(st);
  std::string error;
  KeyState parsed;
  ASSERT_TRUE(korvex::vkey::ParseState(image.data(), image.size(), parsed, error)) << error;
  // Serialising the parsed state must give the same bytes again, so no field is dropped or
  // reordered on the way through the file.
  EXPECT_EQ(korvex::vkey::SerializeState(parsed), image);

  TempDir dir;
  std::string file = dir.File("t.vkey");
  // Tries every shorter length from the empty file to one byte missing, through both the loader
  // and the device, since each has to refuse it.
  for (size_t len = 0; len < image.size(); ++len) {
    Bytes cut(image.begin(), image.begin() + static_cast<long>(len));
    WriteAll(file, cut);
    KeyState out;
    ASSERT_FALSE(korvex::vkey::LoadKeyFile(file, out, error)) << "length " << len;
    CKeyDevice dev;
    ASSERT_FALSE(dev.Open(file, TestSettings(), error)) << "length " << len;
  }
  for (size_t at = 0; at < image.size(); at += 7) {
    Bytes bad = image;
    // Flips a single bit at offsets 0, 7, 14 and so on. The parser must notice each one, including
    // those inside bulk data where any value would otherwise be plausible.
    bad[at] ^= 0x01;
    ASSERT_FALSE(korvex::vkey::ParseState(bad.data(), bad.size(), parsed, error)) << "byte " << at;
  }
  // A key in use whose file is damaged under it stops answering and leaves the file alone.
  WriteAll(file, image);
  CKeyDevice dev;
  ASSERT_TRUE(dev.Open(file, TestSettings(), error)) << error;
  Bytes cut(image.begin(), image.end() - 40);
  WriteAll(file, cut);
  Bytes reply;
  uint16_t sw = 0;
  Bytes cdb = Cdb(0x01, 1);
  // Even selecting an application has to fail at the exchange level here, without a status word,
  // because the file no longer matches a complete state.
  EXPECT_FALSE(dev.Exchange(cdb.data(), true, nullptr, 0, reply, sw, error));
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
  // The file must still hold exactly the shortened bytes: the failed command neither repaired nor
  // replaced it.
  EXPECT_EQ(ReadAll(file), cut);
}

TEST(VKeyPersistence, KilledWriterLeavesACompleteState) {
  TempDir dir;
  std::string file = dir.File("w.vkey");
  KeyState st = Fresh("KX500000000001");
  Bytes k = Derive(st.serial, TestSettings());
  memcpy(st.internalAuthKey.data(), k.data(), 16);
  // A large file makes each write long enough to be cut in the middle.
  for (int i = 0; i < 14; ++i) {
    korvex::vkey::FileEntry f;
    f.name = "bulk" + std::to_string(i);
    f.readRights = f.writeRights = 0xFF;
    // Each file is filled with its own index, so 14 files of 65536 bytes add 917504 bytes whose
    // origin can be checked after loading.
    f.data.assign(65536, static_cast<uint8_t>(i));
    st.slots[1].files.push_back(f);
  }
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(file, st, error)) << error;
  std::string child = VKEY_WRITER_CHILD;
  for (int round = 0; round < 8; ++round) {
    // Gives delays from 0.02 to 0.09 seconds, so the kill lands at different points of the write
    // cycle. The digit is pasted in as text, so more than eight rounds would break the sequence:
    // round 8 would give 0.010.
    std::string delay = "0.0" + std::to_string(2 + round);
    // The closing true makes the shell return 0 although the child was killed, so the assertion
    // below only checks that the shell itself ran.
    std::string cmd =
        "'" + child + "' loop '" + file + "' & P=$!; sleep " + delay + "; kill -9 $P; wait $P 2>/dev/null; true";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    KeyState out;
    ASSERT_TRUE(korvex::vkey::LoadKeyFile(file, out, error)) << "round " << round << ": " << error;
    // The child starts with a right authentication and then alternates, so the counter on disk is
    // 15 after a right one and 14 after a wrong one. A run cut after a wrong one is followed by a
    // right one, so 13 is not reached.
    EXPECT_TRUE(out.internalAuthLeft == 14 || out.internalAuthLeft == 15);
    ASSERT_EQ(out.slots[1].files.size(), 14u);
    EXPECT_EQ(out.slots[1].files[13].data, Bytes(65536, 13));
  }
  // The next writer clears whatever temporary copies the killed ones left (a wrong
  // authentication always changes the state, so it is always written).
  CKeyDevice dev;
  ASSERT_TRUE(dev.Open(file, TestSettings(), error)) << error;
  ASSERT_EQ(Send(dev, Cdb(0x01, 1), true, {}), 0x9000);
  EXPECT_NE(Auth(dev, Bytes(16, 0x5A)), 0x9000);
  EXPECT_EQ(Auth(dev, k), 0x9000);
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
    EXPECT_EQ(e.path().filename().string().find("w.vkey.tmp"), std::string::npos) << e.path();
}

// Stale temporaries go with the next write of their own key only: files of other keys, other
// names and anything that is not a regular file stay.
TEST(VKeyPersistence, NextWriterRemovesOnlyItsOwnKeysStaleTemporaries) {
  TempDir dir;
  const std::string file = dir.File("s.vkey");
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(file, Fresh("KX500000000002"), error)) << error;
  // Stale names are the key's file name, then .tmp, then a short run of digits. The kept names
  // each miss that pattern in one way: no digits, a trailing letter or suffix, another key's name,
  // or eleven digits.
  const std::vector<std::string> stale = {"s.vkey.tmp4194304", "s.vkey.tmp1"};
  const std::vector<std::string> kept = {"s.vkey.tmp",    "s.vkey.tmp12x",         "s.vkey.tmp1.vkey", "t.vkey.tmp777",
                                         "xs.vkey.tmp55", "s.vkey.tmp12345678901", "s.vkey.lock",      "s.vkey.bak"};
  for (const std::string& n : stale) WriteAll(dir.File(n), Bytes(10, 1));
  // Names that already exist are skipped, so a file that the key code made itself, such as a lock
  // file, is not overwritten.
  for (const std::string& n : kept)
    if (!std::filesystem::exists(dir.File(n))) WriteAll(dir.File(n), Bytes(10, 2));
  // The directory and the symbolic link do have matching names, so only their type can save them
  // from removal.
  std::filesystem::create_directory(dir.File("s.vkey.tmp999"));
  std::filesystem::create_symlink(dir.File("s.vkey.bak"), dir.File("s.vkey.tmp998"));

  CKeyDevice dev;
  ASSERT_TRUE(dev.Open(file, TestSettings(), error)) << error;
  // A read stores nothing and leaves them; a command that changes the state removes them.
  Send(dev, Cdb(0x01, 1), true, {});
  for (const std::string& n : stale) EXPECT_TRUE(std::filesystem::exists(dir.File(n))) << n;
  EXPECT_EQ(Auth(dev, Bytes(16, 0x5A)), korvex::vkey::SwTriesLeft(14));
  for (const std::string& n : stale) EXPECT_FALSE(std::filesystem::exists(dir.File(n))) << n;
  for (const std::string& n : kept) EXPECT_TRUE(std::filesystem::exists(dir.File(n))) << n;
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("s.vkey.tmp999")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("s.vkey.tmp998")));
  KeyState out;
  ASSERT_TRUE(korvex::vkey::LoadKeyFile(file, out, error)) << error;
  EXPECT_EQ(out.internalAuthLeft, 14);
}
