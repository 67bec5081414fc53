// skftool's application, PIN, file and container commands against a fresh virtual key: PINs
// and the device authentication key come from variables named on the command line, and what
// goes in comes back out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

struct Tool {
  std::string serial;
  // Runs skftool; returns its exit code and keeps its output, without the token manager's
  // diagnostic lines.
  int Run(const std::string& args, std::string* out = nullptr) {
    const std::string file = VKeyLab::Get().Dir() + "/tool.out";
    const std::string cmd = std::string(KORVEX_SKFTOOL) + " " + args + " >'" + file + "' 2>&1 </dev/null";
    const int rc = std::system(cmd.c_str());
    if (out != nullptr) {
      out->clear();
      for (const std::string& line : Lines(ReadAll(file)))
        if (line.rfind("enter __", 0) != 0 && line.rfind("leave __", 0) != 0) *out += line + "\n";
    }
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
};

TEST(SkftoolApps, ApplicationPinFileAndContainerCommands) {
  Tool t;
  t.serial = NextSerial('T');
  VKeyLab::Get().CreateKey(1, t.serial);
  setenv("LAB_AUTH", LabSettings::Get().devAuthKey.c_str(), 1);
  setenv("LAB_ADMIN", "Tool-Admin-1", 1);
  setenv("LAB_USER", "Tool-User-1", 1);
  setenv("LAB_WRONG", "Tool-Wrong-1", 1);
  const std::string key = " --serial " + t.serial, app = key + " --app ToolApp";
  std::string out;
  ASSERT_EQ(t.Run("app create" + key +
                      " --name ToolApp --auth-key-env LAB_AUTH --admin-pin-env LAB_ADMIN --user-pin-env LAB_USER"
                      " --user-tries 6 --admin-tries 6 --file-rights 0x10",
                  &out),
            0)
      << out;
  ASSERT_EQ(t.Run("app list" + key, &out), 0) << out;
  EXPECT_EQ(out, "ToolApp\n");

  EXPECT_EQ(t.Run("pin verify" + app + " --pin-env LAB_WRONG", &out), 1);
  EXPECT_NE(out.find("5 tries left"), std::string::npos) << out;
  ASSERT_EQ(t.Run("pin info" + app, &out), 0) << out;
  EXPECT_NE(out.find("5 tries left"), std::string::npos) << out;
  ASSERT_EQ(t.Run("pin verify" + app + " --pin-env LAB_USER", &out), 0) << out;

  // A file written from one local file reads back into another.
  const std::string in = VKeyLab::Get().Dir() + "/in.bin", back = VKeyLab::Get().Dir() + "/back.bin";
  std::string content;
  for (int i = 0; i < 40000; ++i) content.push_back(static_cast<char>(i * 7 + 3));
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(t.Run("file create" + app + " --pin-env LAB_USER --name blob --size 40000", &out), 0) << out;
  ASSERT_EQ(t.Run("file write" + app + " --pin-env LAB_USER --name blob --in '" + in + "'", &out), 0) << out;
  ASSERT_EQ(t.Run("file read" + app + " --name blob --out '" + back + "'", &out), 0) << out;
  EXPECT_EQ(ReadAll(back), content);
  ASSERT_EQ(t.Run("file info" + app + " --name blob", &out), 0) << out;
  EXPECT_EQ(out, "blob: size 40000, read rights 0xFF, write rights 0x10\n");
  EXPECT_EQ(t.Run("file delete" + app + " --name blob --pin-env LAB_WRONG", &out), 1);  // wrong PIN, file stays
  ASSERT_EQ(t.Run("file list" + app, &out), 0) << out;
  EXPECT_EQ(out, "blob\n");

  // A certificate goes into a container and comes back byte for byte.
  // Refusals for the keys' own rules say which rule and where it is written down.
  // The application lets only the user create files (--file-rights 0x10): the administrator PIN
  // is refused.
  EXPECT_EQ(t.Run("file create" + app + " --pin-env LAB_ADMIN --admin --name admins --size 16", &out), 1);
  EXPECT_NE(out.find("SKF_CreateFile failed: SAR_USER_NOT_LOGGED_IN; this call needs the user PIN"), std::string::npos)
      << out;
  EXPECT_NE(out.find("(README: What the keys require)"), std::string::npos) << out;
  ASSERT_EQ(t.Run("container create" + app + " --pin-env LAB_USER --name Box", &out), 0) << out;
  EXPECT_EQ(t.Run("container create" + app + " --pin-env LAB_USER --name Second", &out), 1);
  EXPECT_NE(out.find("SAR_REACH_MAX_CONTAINER_COUNT; the application holds as many containers as it can (one)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(README: What the keys require)"), std::string::npos) << out;
  ASSERT_EQ(t.Run("container import-cert" + app + " --pin-env LAB_USER --name Box --kind ca --in '" + in + "'", &out),
            1)
      << out;  // 40,000 bytes: too large for a certificate
  const std::string cert = VKeyLab::Get().Dir() + "/cert.der", certBack = VKeyLab::Get().Dir() + "/cert-back.der";
  {
    FILE* f = std::fopen(cert.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, 3000, f);
    std::fclose(f);
  }
  ASSERT_EQ(t.Run("container import-cert" + app + " --pin-env LAB_USER --name Box --kind ca --in '" + cert + "'", &out),
            0)
      << out;
  ASSERT_EQ(t.Run("container export-cert" + app + " --name Box --kind ca --out '" + certBack + "'", &out), 0) << out;
  EXPECT_EQ(ReadAll(certBack), content.substr(0, 3000));
  ASSERT_EQ(t.Run("container list" + app, &out), 0) << out;
  EXPECT_EQ(out, "Box\n");
  ASSERT_EQ(t.Run("container type" + app + " --name Box", &out), 0) << out;
  EXPECT_EQ(out, "empty\n");
  ASSERT_EQ(t.Run("container delete" + app + " --pin-env LAB_USER --name Box", &out), 0) << out;
  ASSERT_EQ(t.Run("container list" + app, &out), 0) << out;
  EXPECT_EQ(out, "");

  // Usage errors: a PIN on the command line is not an option, a missing variable is refused.
  EXPECT_EQ(t.Run("pin verify" + app + " --pin Tool-User-1", &out), 2);
  EXPECT_EQ(t.Run("pin verify" + app + " --pin-env LAB_UNSET_VARIABLE", &out), 1);
  ASSERT_EQ(t.Run("app delete" + key + " --name ToolApp --auth-key-env LAB_AUTH", &out), 0) << out;
  ASSERT_EQ(t.Run("app list" + key, &out), 0) << out;
  EXPECT_EQ(out, "");

  for (const char* pin : {"Tool-Admin-1", "Tool-User-1", "Tool-Wrong-1"})
    EXPECT_TRUE(TraceFilesHolding(pin).empty()) << pin;
  EXPECT_TRUE(TraceFilesHolding(LabSettings::Get().devAuthKey).empty());
}

}  // namespace
}  // namespace korvex::test
