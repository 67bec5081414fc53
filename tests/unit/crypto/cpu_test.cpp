// The paths the dispatcher picks on this processor. The test step of each emulated ARM64 core
// says which paths that core must get (KORVEX_EXPECT_CRYPTO_PATHS): a detection that misreads
// the kernel's capabilities, or a path left out of the choice, fails here even though every
// path it does offer passes its vectors.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto_test_util.h"

namespace korvex::crypto::test {
namespace {

std::string ChosenPaths() {
  std::string s;
  for (Algorithm a : {Algorithm::Md5, Algorithm::Sha1, Algorithm::Sha256, Algorithm::Sm3, Algorithm::Sm4}) {
    if (!s.empty()) s += ' ';
    std::string name = AlgorithmName(a);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    s += name + "=" + ImplName(ActiveImplementation(a));
  }
  return s;
}

TEST(CryptoPaths, AutomaticChoiceIsTheExpectedOne) {
  ResetImplementations();
  const std::string chosen = ChosenPaths();
  std::printf("crypto paths: %s\n", chosen.c_str());
  const char* expected = std::getenv("KORVEX_EXPECT_CRYPTO_PATHS");
  if (expected == nullptr) GTEST_SKIP() << "no expected paths given for this processor";
  EXPECT_EQ(chosen, expected);
}

TEST(CryptoPaths, ArmPathsBelongToTheirAlgorithms) {
  EXPECT_FALSE(ForceImplementation(Algorithm::Sm3, Impl::ArmSha));
  EXPECT_FALSE(ForceImplementation(Algorithm::Md5, Impl::ArmSha));
  EXPECT_FALSE(ForceImplementation(Algorithm::Sha256, Impl::ArmSm3));
  EXPECT_FALSE(ForceImplementation(Algorithm::Sha1, Impl::ArmSm4));
  EXPECT_FALSE(ForceImplementation(Algorithm::Sm3, Impl::NeonAes));
  const CpuFeatures& f = DetectedCpuFeatures();
  // A core with the SM4 instructions is offered both SM4 paths, the instructions chosen.
  const auto sm4 = AvailableImplementations(Algorithm::Sm4);
  if (f.armSm4) {
    EXPECT_EQ(sm4.back(), Impl::ArmSm4);
  } else if (f.armAes && f.armNeon) {
    EXPECT_EQ(sm4.back(), Impl::NeonAes);
  }
  ResetImplementations();
}

}  // namespace
}  // namespace korvex::crypto::test
