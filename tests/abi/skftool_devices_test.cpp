// skftool list and info against fresh virtual keys, through the library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "vkey_lab.h"

namespace korvex::test {
namespace {

// Runs skftool and returns its exit code, with its standard output and error in `out`.
int Skftool(const std::string& args, std::string& out) {
  // Beside the key folder, not in it (a listing would see it), and this process's own.
  static const TempDir outDir;
  const std::string file = outDir.path() + "/skftool-devices.out";
  const std::string cmd = std::string(KORVEX_SKFTOOL) + " " + args + " >'" + file + "' 2>&1 </dev/null";
  const int rc = std::system(cmd.c_str());
  out = ReadAll(file);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(SkftoolDevices, ListAndInfo) {
  VKeyLab::Get().RemoveAll();
  std::string out;
  ASSERT_EQ(Skftool("list", out), 0) << out;
  EXPECT_NE(out.find("no key attached"), std::string::npos) << out;
  VKeyLab::Get().CreateKey(1, "KX000000000101");
  VKeyLab::Get().CreateKey(2, "TL000000000102");
  ASSERT_EQ(Skftool("list", out), 0) << out;
  EXPECT_NE(out.find("KX000000000101\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TL000000000102\n"), std::string::npos) << out;
  ASSERT_EQ(Skftool("info --serial TL000000000102", out), 0) << out;
  EXPECT_NE(out.find("serial number:   TL000000000102\n"), std::string::npos) << out;
  EXPECT_NE(out.find("manufacturer:    Ostrevan\n"), std::string::npos) << out;
  EXPECT_NE(out.find("applications:    APP0\n"), std::string::npos) << out;
  EXPECT_EQ(Skftool("info --serial KX999999999999", out), 1) << out;
  EXPECT_EQ(Skftool("info", out), 2) << out;
}

}  // namespace
}  // namespace korvex::test
