// Fresh virtual keys for the tests that use the library as an application does. The lab makes
// one folder per test process, points KORVEX_VKEY_DIR at it before the library first looks
// for keys, and creates and removes key files there (adding a file plugs a key in, removing
// it unplugs the key).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace korvex::test {

class VKeyLab {
 public:
  static VKeyLab& Get() {
    static VKeyLab lab;
    return lab;
  }
  const std::string& Dir() const { return dir_.path(); }

  // Creates a factory-fresh key file; family 2 keys are of the given model.
  std::string CreateKey(int family, const std::string& serial, const std::string& file = "",
                        const std::string& model = "RMX-01") {
    const std::string name = file.empty() ? serial + ".vkey" : file;
    std::string cmd =
        std::string(KORVEX_SKFTOOL) + " vkey create --family " + std::to_string(family) + " --serial " + serial;
    if (family == 2) cmd += " --model " + model;
    cmd += " '" + Dir() + "/" + name + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Dir() + "/" + name;
  }
  // A disk that is not a key of either family.
  std::string CreateOtherDisk(const std::string& serial, const std::string& vendor, const std::string& product) {
    const std::string name = serial + ".vkey";
    std::string cmd = std::string(KORVEX_SKFTOOL) + " vkey create --family 1 --serial " + serial + " --vendor " +
                      vendor + " --product " + product + " '" + Dir() + "/" + name + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Dir() + "/" + name;
  }
  void Unplug(const std::string& path, const std::string& parkedAs) {
    std::filesystem::rename(path, parked_.path() + "/" + parkedAs);
  }
  void Replug(const std::string& parkedAs, const std::string& path) {
    std::filesystem::rename(parked_.path() + "/" + parkedAs, path);
  }
  void RemoveAll() {
    for (auto& e : std::filesystem::directory_iterator(Dir())) std::filesystem::remove_all(e.path());
  }

 private:
  VKeyLab() { setenv("KORVEX_VKEY_DIR", dir_.path().c_str(), 1); }
  TempDir dir_;
  TempDir parked_;
};

}  // namespace korvex::test
