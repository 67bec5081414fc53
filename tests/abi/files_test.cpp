// Files through the exports, against fresh virtual keys of both families: names and sizes at
// their limits, the file list and its buffer rules, reads and writes at any offset and past
// the end, attributes and the rights the key enforces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

// Exercises the SKF file calls from creation to deletion, checking return codes, byte counts and
// contents. Before each test the fixture opens an application and leaves only the user logged in,
// which the create and delete calls depend on. The tests then build their own files and compare
// what comes back with data or a list kept in memory. Login state is shared by the calls on one
// application, so the rights test runs its steps in a set order: user, then administrator, then
// nobody.
constexpr ULONG kAnyone = SECURE_ANYONE_ACCOUNT, kUser = SECURE_USER_ACCOUNT, kAdmin = SECURE_ADM_ACCOUNT;

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
std::vector<BYTE> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<BYTE> v(n);
  for (BYTE& b : v) b = static_cast<BYTE>(gen());
  return v;
}

class FilesTest : public FamilyTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper; this wrapper also stops SetUp, so
    // nothing goes on with a half-opened application.
    ASSERT_NO_FATAL_FAILURE(k_.Open(GetParam()));
    // Creating the family-1 application logged its administrator in; start as the user alone.
    ASSERT_EQ(SKF_ClearSecureState(k_.app), SAR_OK);
    ASSERT_NO_FATAL_FAILURE(k_.LogIn());
  }
  AppKey k_;
};

TEST_P(FilesTest, NamesAndSizesAtTheirLimits) {
  std::string name32(32, 'f'), name33(33, 'f'), empty, one = "1";
  EXPECT_EQ(SKF_CreateFile(k_.app, S(empty), 16, kAnyone, kAnyone), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateFile(k_.app, nullptr, 16, kAnyone, kAnyone), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateFile(k_.app, S(name33), 16, kAnyone, kAnyone), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateFile(k_.app, S(one), 0, kAnyone, kAnyone), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_CreateFile(k_.app, S(name32), 65536, kAnyone, kAnyone), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k_.app, S(one), 1, kUser, kUser), SAR_OK);
  // The same name with the same size and rights is still refused: creating a file never reuses an
  // existing one.
  EXPECT_EQ(SKF_CreateFile(k_.app, S(one), 1, kUser, kUser), SAR_FILE_ALREADY_EXIST);

  FILEATTRIBUTE attr;
  // The nonzero fill makes any field the call leaves unwritten show up in the checks below.
  std::memset(&attr, 0xEE, sizeof attr);
  ASSERT_EQ(SKF_GetFileInfo(k_.app, S(name32), &attr), SAR_OK);
  EXPECT_EQ(std::string(attr.FileName, 32), name32);  // the whole field, no terminator
  EXPECT_EQ(attr.FileSize, 65536u);
  EXPECT_EQ(attr.ReadRights, kAnyone);
  EXPECT_EQ(attr.WriteRights, kAnyone);
  ASSERT_EQ(SKF_GetFileInfo(k_.app, S(one), &attr), SAR_OK);
  // The structure still holds 32 letters from the previous call, so reading just "1" proves that a
  // terminator was written after the short name.
  EXPECT_EQ(std::string(attr.FileName), "1");
  EXPECT_EQ(attr.FileSize, 1u);
  EXPECT_EQ(attr.ReadRights, kUser);
  std::string missing = "missing";
  EXPECT_EQ(SKF_GetFileInfo(k_.app, S(missing), &attr), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_GetFileInfo(k_.app, S(one), nullptr), SAR_INVALIDPARAMERR);

  // The largest file, filled and read back in the biggest pieces a call takes.
  const std::vector<BYTE> data = RandomBytes(65536, 7);
  ASSERT_EQ(SKF_WriteFile(k_.app, S(name32), 0, const_cast<BYTE*>(data.data()), 65502), SAR_OK);
  // 65503 bytes would fit in this 65536-byte file, so the refusal comes from the limit on a single
  // call.
  EXPECT_EQ(SKF_WriteFile(k_.app, S(name32), 0, const_cast<BYTE*>(data.data()), 65503), SAR_INVALIDPARAMERR);
  // 65502 + 34 = 65536, so this piece ends exactly at the end of the file.
  ASSERT_EQ(SKF_WriteFile(k_.app, S(name32), 65502, const_cast<BYTE*>(data.data()) + 65502, 34), SAR_OK);
  std::vector<BYTE> back(65536);
  // On entry the length gives the room in the buffer, on return the bytes read, so it is set again
  // before each read.
  ULONG len = 65535;
  ASSERT_EQ(SKF_ReadFile(k_.app, S(name32), 0, 65535, back.data(), &len), SAR_OK);
  EXPECT_EQ(len, 65535u);
  len = 1;
  ASSERT_EQ(SKF_ReadFile(k_.app, S(name32), 65535, 1, back.data() + 65535, &len), SAR_OK);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(back, data);
}

TEST_P(FilesTest, ReadsAndWritesAtAnyOffsetAndPastTheEnd) {
  std::string f = "data";
  ASSERT_EQ(SKF_CreateFile(k_.app, S(f), 1000, kAnyone, kAnyone), SAR_OK);
  // Mirrors the expected file. Bytes that are never written stay zero here, so the comparison also
  // requires a new file to read as zeros.
  std::vector<BYTE> model(1000, 0);
  // Offsets on and between the key's 256-byte steps.
  for (ULONG offset : {0u, 1u, 255u, 256u, 300u, 511u, 990u}) {
    // Seeding by offset makes the pieces differ. The write at 1 overlaps the one at 0 and leaves
    // only its first byte; those at 255 and 511 cross a step, and 990 + 10 ends exactly at 1000.
    const std::vector<BYTE> piece = RandomBytes(10, offset);
    ASSERT_EQ(SKF_WriteFile(k_.app, S(f), offset, const_cast<BYTE*>(piece.data()), 10), SAR_OK) << offset;
    std::copy(piece.begin(), piece.end(), model.begin() + offset);
  }
  std::vector<BYTE> back(1000);
  ULONG len = 1000;
  ASSERT_EQ(SKF_ReadFile(k_.app, S(f), 0, 1000, back.data(), &len), SAR_OK);
  EXPECT_EQ(back, model);
  for (ULONG offset : {1u, 256u, 300u, 777u}) {
    // The 0xAA fill tells delivered zeros from an untouched buffer: bytes 777 to 816 were never
    // written and must come back as zeros.
    std::vector<BYTE> part(40, 0xAA);
    len = 40;
    ASSERT_EQ(SKF_ReadFile(k_.app, S(f), offset, 40, part.data(), &len), SAR_OK) << offset;
    ASSERT_EQ(len, 40u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), model.begin() + offset)) << offset;
  }
  // Across the end: the bytes up to it; at or beyond it: nothing, on a step or between.
  std::vector<BYTE> tail(64, 0xAA);
  len = 64;
  ASSERT_EQ(SKF_ReadFile(k_.app, S(f), 980, 64, tail.data(), &len), SAR_OK);
  // 1000 - 980 = 20: the read succeeds with fewer bytes than asked for, and the length reports how
  // many are valid.
  EXPECT_EQ(len, 20u);
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 20, model.begin() + 980));
  for (ULONG offset : {1000u, 1024u, 1100u}) {
    len = 8;
    EXPECT_EQ(SKF_ReadFile(k_.app, S(f), offset, 8, tail.data(), &len), SAR_FAIL) << offset;
  }
  // Writes do not grow a file.
  EXPECT_NE(SKF_WriteFile(k_.app, S(f), 995, tail.data(), 10), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(k_.app, S(f), 0, tail.data(), 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WriteFile(k_.app, S(f), 0, nullptr, 4), SAR_INVALIDPARAMERR);
  // A buffer below the size asked for is a parameter error, not a short read.
  len = 10;
  EXPECT_EQ(SKF_ReadFile(k_.app, S(f), 0, 11, back.data(), &len), SAR_INVALIDPARAMERR);
  len = 10;
  EXPECT_EQ(SKF_ReadFile(k_.app, S(f), 0, 0, back.data(), &len), SAR_INVALIDPARAMERR);
  std::string missing = "nope";
  len = 10;
  EXPECT_EQ(SKF_ReadFile(k_.app, S(missing), 0, 10, back.data(), &len), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_WriteFile(k_.app, S(missing), 0, back.data(), 10), SAR_FILE_NOT_EXIST);
}

TEST_P(FilesTest, ListFollowsTheBufferRules) {
  // Starts nonzero so that the 0 below must come from the call. An empty list has size 0, without
  // even the closing terminator that a filled list carries.
  ULONG size = 77;
  ASSERT_EQ(SKF_EnumFiles(k_.app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SKF_EnumFiles(k_.app, nullptr, nullptr), SAR_INVALIDPARAMERR);
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) {  // as many as the key holds, with long names
    // Each name is 30 letters plus two digits, the 32-character limit. The letters repeat after 26
    // names, but the digits keep them distinct: 0 ends in "00", 26 uses the same letter and ends
    // in "62".
    std::string n = std::string(30, 'a' + i % 26) + std::to_string(i % 10) + std::to_string(i / 10);
    ASSERT_EQ(SKF_CreateFile(k_.app, S(n), 4, kAnyone, kAnyone), SAR_OK) << i;
    names.push_back(n);
  }
  std::string expected;
  for (const std::string& n : names) expected += n + '\0';
  // One more terminator closes the list: 32 names of 33 bytes each, plus 1, make 1057.
  expected += '\0';
  ASSERT_EQ(SKF_EnumFiles(k_.app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, expected.size());
  std::vector<char> buf(expected.size(), 'x');
  // One byte short, 1056. The failed call must put the needed 1057 back into size, and the next
  // call passes that value on unchanged.
  size = static_cast<ULONG>(expected.size()) - 1;
  EXPECT_EQ(SKF_EnumFiles(k_.app, buf.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(expected.size(), 'x'));  // nothing written
  ASSERT_EQ(SKF_EnumFiles(k_.app, buf.data(), &size), SAR_OK);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), expected);

  ASSERT_EQ(SKF_DeleteFile(k_.app, S(names[3])), SAR_OK);
  EXPECT_EQ(SKF_DeleteFile(k_.app, S(names[3])), SAR_FILE_NOT_EXIST);
  std::string empty;
  EXPECT_EQ(SKF_DeleteFile(k_.app, S(empty)), SAR_INVALIDPARAMERR);
  size = static_cast<ULONG>(buf.size());
  ASSERT_EQ(SKF_EnumFiles(k_.app, buf.data(), &size), SAR_OK);
  // The deleted name takes its 32 characters and terminator with it: 1057 - 33 = 1024.
  EXPECT_EQ(size, expected.size() - 33);
}

TEST_P(FilesTest, TheKeyEnforcesRights) {
  std::string open = "open", userOnly = "user-only", adminWrite = "admin-write", never = "never";
  ASSERT_EQ(SKF_CreateFile(k_.app, S(open), 8, kAnyone, kAnyone), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k_.app, S(userOnly), 8, kUser, kUser), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k_.app, S(adminWrite), 8, kAnyone, kAdmin), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(k_.app, S(never), 8, SECURE_NEVER_ACCOUNT, SECURE_NEVER_ACCOUNT), SAR_OK);
  BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
  ULONG len = 8;
  EXPECT_EQ(SKF_WriteFile(k_.app, S(userOnly), 0, data, 8), SAR_OK);
  EXPECT_EQ(SKF_ReadFile(k_.app, S(userOnly), 0, 8, out, &len), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(k_.app, S(adminWrite), 0, data, 8), SAR_USER_NOT_LOGGED_IN);  // the user is not the admin
  // The user is logged in here, yet a file closed to everyone answers with the same code as a
  // missing login.
  EXPECT_EQ(SKF_WriteFile(k_.app, S(never), 0, data, 8), SAR_USER_NOT_LOGGED_IN);
  len = 8;
  EXPECT_EQ(SKF_ReadFile(k_.app, S(never), 0, 8, out, &len), SAR_USER_NOT_LOGGED_IN);

  ULONG retry = 0;
  // Adds the administrator's login, so the write refused above now succeeds with the same
  // arguments.
  ASSERT_EQ(SKF_VerifyPIN(k_.app, ADMIN_TYPE, S(k_.adminPin), &retry), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(k_.app, S(adminWrite), 0, data, 8), SAR_OK);

  // Logged out: anyone's files stay open, the user's close, and so does creating files.
  ASSERT_EQ(SKF_ClearSecureState(k_.app), SAR_OK);
  len = 8;
  EXPECT_EQ(SKF_ReadFile(k_.app, S(open), 0, 8, out, &len), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(k_.app, S(open), 0, data, 8), SAR_OK);
  len = 8;
  EXPECT_EQ(SKF_ReadFile(k_.app, S(userOnly), 0, 8, out, &len), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_WriteFile(k_.app, S(userOnly), 0, data, 8), SAR_USER_NOT_LOGGED_IN);
  std::string more = "more";
  // The rights passed in cover reading and writing the new file, not the act of creating it, so
  // kAnyone does not help without a login.
  EXPECT_EQ(SKF_CreateFile(k_.app, S(more), 8, kAnyone, kAnyone), SAR_USER_NOT_LOGGED_IN);
  // Deletion likewise ignores the file's open rights, although the same file was just read and
  // written without a login.
  EXPECT_EQ(SKF_DeleteFile(k_.app, S(open)), SAR_USER_NOT_LOGGED_IN);
}

// Each value reaches the fixture through GetParam(), so every test runs once per family.
INSTANTIATE_TEST_SUITE_P(BothFamilies, FilesTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
