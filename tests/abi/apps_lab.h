// Shared set-up of the application, file and container tests: the development settings the
// keys are made with, and a fresh key of either family connected with one application open
// (created on family 1, the built-in "APP0" on family 2).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "abi/vkey_lab.h"
#include "korvex/skf.h"
#include "test_util.h"

namespace korvex::test {

// The values of the settings file the library and the virtual key both use.
struct LabSettings {
  std::string userPin, adminPin, devAuthKey;

  static const LabSettings& Get() {
    static LabSettings s = Load();
    return s;
  }

 private:
  static LabSettings Load() {
    LabSettings s;
    std::string path;
    if (const char* p = std::getenv("KORVEX_SETTINGS")) path = p;
    if (path.empty()) {
      const char* src = std::getenv("KORVEX_SOURCE_DIR");
      path = std::string(src != nullptr ? src : ".") + "/config/dev-settings.conf";
    }
    for (std::string line : Lines(ReadAll(path))) {
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      auto trim = [](std::string t) {
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
        size_t i = 0;
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        return t.substr(i);
      };
      const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (key == "default_user_pin") s.userPin = value;
      if (key == "default_admin_pin") s.adminPin = value;
      if (key == "default_dev_auth_key") s.devAuthKey = value;
    }
    return s;
  }
};

// Serial numbers unique within the test process (14 characters).
// The process id is part of the serial: the machine-wide key lock is named after the key, and
// test processes running side by side must not wait on each other's keys.
inline std::string NextSerial(char tag) {
  static int n = 0;
  char buf[16];
  std::snprintf(buf, sizeof buf, "AP%c%05u%06u", tag, static_cast<unsigned>(getpid()) % 100000u,
                static_cast<unsigned>(++n) % 1000000u);
  return buf;
}

inline char* S(std::string& s) { return s.data(); }

// A fresh key with its application open. On family 1 the application is created with the
// PINs below; on family 2 "APP0" carries the factory PINs of the settings.
struct AppKey {
  int family = 1;
  std::string serial, appName, userPin, adminPin;
  ULONG userTries = 0, adminTries = 0;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;

  static constexpr ULONG kFamily1UserTries = 5, kFamily1AdminTries = 4;

  void Open(int fam, const std::string& userPinF1 = "User#Pin1", const std::string& adminPinF1 = "Admin#Pin1") {
    family = fam;
    serial = NextSerial(static_cast<char>('0' + fam));
    VKeyLab::Get().CreateKey(fam, serial);
    ASSERT_EQ(SKF_ConnectDev(S(serial), &dev), SAR_OK);
    if (fam == 1) {
      std::string key = LabSettings::Get().devAuthKey;
      ASSERT_EQ(SKF_DevAuthEx(dev, reinterpret_cast<BYTE*>(key.data()), 16), SAR_OK);
      appName = "Lab-App";
      userPin = userPinF1;
      adminPin = adminPinF1;
      userTries = kFamily1UserTries;
      adminTries = kFamily1AdminTries;
      ASSERT_EQ(SKF_CreateApplication(dev, S(appName), S(adminPin), adminTries, S(userPin), userTries,
                                      SECURE_ANYONE_ACCOUNT, &app),
                SAR_OK);
    } else {
      appName = "APP0";
      userPin = LabSettings::Get().userPin;
      adminPin = LabSettings::Get().adminPin;
      userTries = 6;
      adminTries = 15;
      ASSERT_EQ(SKF_OpenApplication(dev, S(appName), &app), SAR_OK);
    }
  }
  void LogIn() {
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, S(userPin), &retry), SAR_OK);
  }
  void Close() {
    if (dev != nullptr) SKF_DisConnectDev(dev);
    dev = nullptr;
    app = nullptr;
  }
  ~AppKey() { Close(); }
};

// An ECCCIPHERBLOB laid out as a caller lays it out, with room for the ciphertext, from the
// key's raw form C1 x, C1 y, C3, C2.
inline std::vector<uint8_t> CipherBlob(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> buf(sizeof(ECCCIPHERBLOB) + raw.size(), 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
  std::memcpy(blob->XCoordinate + 32, raw.data(), 32);
  std::memcpy(blob->YCoordinate + 32, raw.data() + 32, 32);
  std::memcpy(blob->HASH, raw.data() + 64, 32);
  blob->CipherLen = static_cast<ULONG>(raw.size() - 96);
  std::memcpy(blob->Cipher, raw.data() + 96, raw.size() - 96);
  return buf;
}

// Both families, for parameterised suites.
class FamilyTest : public ::testing::TestWithParam<int> {};
inline std::string FamilyName(const ::testing::TestParamInfo<int>& p) { return "Family" + std::to_string(p.param); }

// The trace folder of this test program.
inline std::string TraceDir() {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/') + 1) + "_Log";
}

// Upper-case hex of a text, as the trace writes bytes.
inline std::string HexOf(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// Every trace file that holds `secret` as text or as hex bytes (either case).
inline std::vector<std::string> TraceFilesHolding(const std::string& secret) {
  std::vector<std::string> hits;
  std::error_code ec;
  if (!std::filesystem::exists(TraceDir(), ec)) return hits;
  std::string hex = HexOf(secret), lowerHex = hex;
  std::transform(lowerHex.begin(), lowerHex.end(), lowerHex.begin(), [](unsigned char c) { return std::tolower(c); });
  // A secret of hex digits alone (a numeric PIN) also occurs by chance inside the hex dumps of
  // ciphertext; as text it counts only where it stands apart from other letters and digits.
  const bool hexLike = std::all_of(secret.begin(), secret.end(), [](unsigned char c) { return std::isxdigit(c); });
  auto holdsText = [&](const std::string& text) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      if (!hexLike) return true;
      const bool before = at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]));
      const size_t end = at + secret.size();
      const bool after = end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]));
      if (!before && !after) return true;
    }
    return false;
  };
  for (auto& e : std::filesystem::directory_iterator(TraceDir())) {
    const std::string text = ReadAll(e.path().string());
    if (holdsText(text) || text.find(hex) != std::string::npos || text.find(lowerHex) != std::string::npos)
      hits.push_back(e.path().string());
  }
  return hits;
}

}  // namespace korvex::test
