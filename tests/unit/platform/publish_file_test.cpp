// Whole files put in place at once (virtual key files, the tool's outputs): the content and mode
// of what is published, no replacing without being asked, and nothing already at a temporary
// name touched (in a folder shared with other users such a name may be somebody else's).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_util.h"

namespace korvex::platform {
namespace {

using korvex::test::ReadAll;
using korvex::test::TempDir;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(PublishFile, PutsTheWholeFileInPlaceOwnerOnlyAndReplacesOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir / "out.bin";
  ASSERT_TRUE(PublishFile(path, Bytes("first"), false));
  EXPECT_EQ(ReadAll(path), "first");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(PublishFile(path, Bytes("second"), false));  // there already
  EXPECT_EQ(ReadAll(path), "first");
  ASSERT_TRUE(PublishFile(path, Bytes("third"), true));
  EXPECT_EQ(ReadAll(path), "third");
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string(), "out.bin");
}

TEST(PublishFile, LeavesWhatIsAtTemporaryNamesAlone) {
  TempDir dir;
  const std::string path = dir / "k.vkey";
  // The name an earlier scheme would have taken (this process's id), as somebody else's file.
  const std::string other = path + kPublishTempSuffix + std::to_string(getpid());
  {
    std::vector<uint8_t> theirs = Bytes("not ours");
    ASSERT_TRUE(PublishFile(other, theirs, false));
  }
  ASSERT_TRUE(PublishFile(path, Bytes("key"), false));
  ASSERT_TRUE(PublishFile(path, Bytes("key 2"), true));
  EXPECT_EQ(ReadAll(other), "not ours");
  EXPECT_EQ(ReadAll(path), "key 2");
}

TEST(PublishFile, AnythingAtTheNameStopsAPublishThatMayNotReplace) {
  TempDir dir;
  const std::string target = dir / "target", path = dir / "link";
  ASSERT_TRUE(PublishFile(target, Bytes("target"), false));
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(PublishFile(path, Bytes("through the link"), false));
  EXPECT_EQ(ReadAll(target), "target");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

}  // namespace
}  // namespace korvex::platform
