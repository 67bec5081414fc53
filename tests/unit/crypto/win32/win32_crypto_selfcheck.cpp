// Self-check of every crypto path for the 32-bit Windows build, where neither GoogleTest nor
// OpenSSL is at hand: each accelerated path against the portable one over many lengths, and a
// few published vectors. Prints "N passed, N failed". Build and run under Wine:
//   i686-w64-mingw32-g++ -std=c++20 -O2 -static -Isrc
//     tests/unit/crypto/win32/win32_crypto_selfcheck.cpp src/crypto/*.cpp -o win32_crypto_selfcheck.exe
//   wine win32_crypto_selfcheck.exe
#include <cstdio>
#include <cstring>
#include <vector>
#include "crypto/cpu.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sm3.h"
#include "crypto/sm4.h"
#include "crypto/md5.h"
#include "crypto/base64.h"
using namespace korvex::crypto;
// Returns everything the algorithm produces for the message, so two paths can be compared with one
// vector comparison. The direction matters only to SM4; the hashes ignore it.
static std::vector<uint8_t> run(Algorithm a, const std::vector<uint8_t>& m, uint32_t dir = 1) {
  // The extra 32 bytes leave room for a digest even when the message is empty. Each branch then
  // cuts the vector to the bytes it really wrote.
  std::vector<uint8_t> o(m.size() + 32);
  uint32_t n = m.size();
  if (a == Algorithm::Sha1) {
    CSHA1 h;
    h.Update(m.data(), n);
    h.Final(o.data());
    o.resize(20);
  }
  if (a == Algorithm::Sha256) {
    CSHA256 h;
    h.Update(m.data(), n);
    h.Final(o.data());
    o.resize(32);
  }
  if (a == Algorithm::Sm3) {
    CSM3 h;
    h.Update(m.data(), n);
    uint32_t l = 32;
    h.Final(o.data(), &l);
    o.resize(32);
  }
  if (a == Algorithm::Sm4) {
    uint8_t key[16] = {9, 8, 7}, iv[16] = {1};
    // Rounds down to whole blocks, as SM4 requires: 55 becomes 48, 5000 becomes 4992 and 1 becomes
    // 0. The ECB result fills the first half of the output and the CBC result the second half.
    uint32_t l = n & ~15u;
    o.resize(2 * l);
    Sm4EcbCrypt(&dir, key, m.data(), &l, o.data());
    Sm4CbcCrypt(&dir, key, m.data(), &l, o.data() + l, iv);
  }
  return o;
}
int main() {
  int bad = 0, good = 0;
  const auto& f = DetectedCpuFeatures();
  printf("features sha=%d avx2=%d aes=%d bmi2=%d\n", f.sha, f.avx2, f.aesni, f.bmi2);
  std::vector<uint8_t> m(5000);
  // A fixed formula makes the message the same on each run, so a mismatch can be reproduced from
  // the printed algorithm, path and length.
  for (size_t i = 0; i < m.size(); ++i) m[i] = (uint8_t)(i * 7 + i / 13);
  for (Algorithm a : {Algorithm::Sha1, Algorithm::Sha256, Algorithm::Sm3, Algorithm::Sm4}) {
    for (Impl impl : AvailableImplementations(a)) {
      for (size_t len : {0, 1, 55, 64, 100, 128, 255, 256, 1000, 4096, 5000}) {
        std::vector<uint8_t> msg(m.begin(), m.begin() + len);
        // The reference comes from the portable path and must be computed before the path under
        // test is forced, because the choice is global to the process.
        ForceImplementation(a, Impl::Portable);
        auto ref = run(a, msg), refd = run(a, msg, 0);
        ForceImplementation(a, impl);
        if (run(a, msg) != ref || run(a, msg, 0) != refd) {
          printf("MISMATCH alg %d impl %s len %zu\n", (int)a, ImplName(impl), len);
          bad++;
        } else
          good++;
      }
      printf("alg %d path %s checked\n", (int)a, ImplName(impl));
    }
  }
  // From here on the automatically chosen paths are used, so the published vectors also test that
  // choice.
  ResetImplementations();
  auto check = [&](bool ok, const char* what) {
    if (ok)
      ++good;
    else {
      printf("FAILED %s\n", what);
      ++bad;
    }
  };
  uint8_t d[32];
  CSM3 h;
  h.Update((const uint8_t*)"abc", 3);
  uint32_t l = 32;
  h.Final(d, &l);
  // Only the first and last bytes of the published digest are compared.
  check(d[0] == 0x66 && d[31] == 0xe0, "sm3 vector");
  CSHA256 s;
  s.Update((const uint8_t*)"abc", 3);
  s.Final(d);
  check(d[0] == 0xba && d[31] == 0xad, "sha256 vector");
  uint8_t k[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
          c[16];
  uint32_t one = 1, sixteen = 16;
  // The key also serves as the plaintext, as in the standard's example.
  Sm4EcbCrypt(&one, k, k, &sixteen, c);
  check(c[0] == 0x68 && c[15] == 0x46, "sm4 vector");
  Md5Digest((const uint8_t*)"abc", 3, d);
  check(d[0] == 0x90 && d[15] == 0x72, "md5 vector");
  check(Base64Encode((const uint8_t*)"foobar", 6) == "Zm9vYmFy", "base64 vector");
  printf("%d passed, %d failed\n", good, bad);
  // The exit status is 1 after a failure, so a script need not read the output.
  return bad != 0;
}
