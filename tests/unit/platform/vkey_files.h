// Key files for the virtual backends' tests: a temporary folder and factory-fresh keys in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"
#include "test_util.h"
#include "vkey/virtual_key_file.h"

namespace korvex::test {

class KeyFolder : public TempDir {
 public:
  std::string Str() const { return path(); }
  std::string File(const std::string& name) const { return path() + "/" + name; }
};

inline void MakeKey(const std::string& file, uint8_t family, const std::string& serial, const std::string& vendor,
                    const std::string& product) {
  std::string error;
  ASSERT_TRUE(korvex::vkey::CreateKeyFile(
      file, korvex::vkey::FactoryState(family, serial, vendor, product, korvex::config::BuiltinSettings()), error))
      << error;
}

}  // namespace korvex::test
