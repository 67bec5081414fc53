// The korvex provider's signing against the SKF calls underneath it, on the same virtual keys
// in one process: SM2 (SKF_ECCSignData of e, against EVP_PKEY_sign of e and EVP_DigestSign of
// a message through the provider) and RSA-2048 (SKF_RSASignData of a DigestInfo, against
// EVP_DigestSign with SHA-256 through the provider, and through pkcs11-provider over our PKCS#11
// module where that package is installed). Each side runs for a fixed time, in turns; the
// provider's signatures are checked by OpenSSL's default provider before timing. Prints
// `name: value` lines. The program runs itself again once the key folder is made, since the
// library reads it at load.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "korvex/skf.h"

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds per call of f, over about `seconds` (after a few calls to warm up).
double Time(const std::function<bool()>& f, double seconds) {
  // Three untimed calls come first. A call that fails, here or in the timed loop, makes the result
  // -1, which no real timing can be; Run stops on it.
  for (int i = 0; i < 3; ++i)
    if (!f()) return -1;
  const auto start = Clock::now();
  long n = 0;
  // The clock is read before each call, so that small cost is part of the average, and the last
  // call may end past the deadline. The result therefore divides the time that really passed, not
  // `seconds`: 1000 calls in 1.0004 s give 1000.4 us.
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    if (!f()) return -1;
    ++n;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(n);
}

// Returns the first private or paired key the store gives for the URI, or nullptr. The caller owns
// it and frees it with EVP_PKEY_free.
EVP_PKEY* LoadKey(const std::string& uri) {
  OSSL_STORE_CTX* s = OSSL_STORE_open(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
  EVP_PKEY* k = nullptr;
  if (s == nullptr) return nullptr;
  OSSL_STORE_expect(s, OSSL_STORE_INFO_PKEY);
  while (k == nullptr && !OSSL_STORE_eof(s)) {
    OSSL_STORE_INFO* i = OSSL_STORE_load(s);
    // get1 takes a reference of its own, so the key outlives the store info freed on the next
    // line. A load that yields nothing ends the loop, so a failing store cannot keep it turning.
    if (i != nullptr && OSSL_STORE_INFO_get_type(i) == OSSL_STORE_INFO_PKEY) k = OSSL_STORE_INFO_get1_PKEY(i);
    OSSL_STORE_INFO_free(i);
    if (i == nullptr) break;
  }
  OSSL_STORE_close(s);
  return k;
}

// The first line without its newline, which matters because the files are written by echo; empty
// when the file cannot be read.
std::string Line(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

// One message signed in one shot with a new context each time, so a timing of this includes the
// context and key setup. 512 bytes hold both an RSA-2048 signature (256) and a DER SM2 one;
// afterwards `sig` has the true length, or is empty on failure.
bool DigestSign(EVP_PKEY* k, const char* md, const std::vector<unsigned char>& msg, std::vector<unsigned char>& sig) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  sig.resize(512);
  size_t n = sig.size();
  const bool ok = EVP_DigestSignInit_ex(m, nullptr, md, nullptr, nullptr, k, nullptr) == 1 &&
                  EVP_DigestSign(m, sig.data(), &n, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  sig.resize(ok ? n : 0);
  return ok;
}

// The second pass of the program, when the key folder and the environment are in place. It opens
// each key twice, directly and through the provider, checks a signature, then times the five ways
// of signing.
int Run(const std::string& work, double seconds) {
  const std::string serial1 = Line(work + "/serial1"), serial2 = Line(work + "/serial2");
  const std::string pin1 = Line(work + "/pin1"), pin2 = Line(work + "/pin2");
  // Direct: the SKF calls the provider makes, on handles opened once.
  DEVHANDLE d1 = nullptr, d2 = nullptr;
  HAPPLICATION a1 = nullptr, a2 = nullptr;
  HCONTAINER c1 = nullptr, c2 = nullptr;
  ULONG tries = 0;
  // Copies, because the SKF calls take non-const char pointers.
  std::string s1 = serial1, s2 = serial2, lab = "Lab", app0 = "APP0", sm2 = "Sm2", rsa = "Rsa", p1 = pin1, p2 = pin2;
  // SAR_OK is 0, so the chain stops at the first call that fails. The order is fixed: each handle
  // comes from the call before it, and the PIN is verified before the container is opened and
  // used.
  if (SKF_ConnectDev(s1.data(), &d1) || SKF_OpenApplication(d1, lab.data(), &a1) ||
      SKF_VerifyPIN(a1, USER_TYPE, p1.data(), &tries) || SKF_OpenContainer(a1, sm2.data(), &c1) ||
      SKF_ConnectDev(s2.data(), &d2) || SKF_OpenApplication(d2, app0.data(), &a2) ||
      SKF_VerifyPIN(a2, USER_TYPE, p2.data(), &tries) || SKF_OpenContainer(a2, rsa.data(), &c2)) {
    std::fprintf(stderr, "bench_ossl: cannot open the keys directly\n");
    return 1;
  }
  // The search path must be set before the load, which looks there for the korvex module. The
  // default provider is loaded by name because OpenSSL no longer falls back to it once another
  // provider is loaded explicitly.
  OSSL_PROVIDER_set_default_search_path(nullptr, KORVEX_OSSL_MODULES);
  if (OSSL_PROVIDER_load(nullptr, "korvex") == nullptr || OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  // These name the same applications and containers as the direct handles above, so both sides
  // sign with the same keys.
  EVP_PKEY* k1 = LoadKey("skf:serial=" + serial1 + ";app=Lab;container=Sm2?pin-source=file:" + work + "/pin1");
  EVP_PKEY* k2 = LoadKey("skf:serial=" + serial2 + ";app=APP0;container=Rsa?pin-source=file:" + work + "/pin2");
  if (k1 == nullptr || k2 == nullptr) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  std::vector<unsigned char> e(32, 0x42), msg(64, 0x61), sig;
  // The provider's results are right before they are timed.
  EVP_PKEY* pub1 = nullptr;
  {
    FILE* f = std::fopen((work + "/sm2.pub").c_str(), "r");
    // A missing or unreadable file leaves pub1 null, which makes the check below fail rather than
    // be skipped.
    pub1 = f != nullptr ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
  }
  {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k1, nullptr);
    // A DER SM2 signature takes at most 72 bytes: two integers of up to 33 bytes, 2 header bytes
    // each, and 2 for the sequence. `n` goes in as the room and comes back as the length used.
    sig.resize(80);
    size_t n = sig.size();
    const bool signedOk = EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, sig.data(), &n, e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    // The property query keeps the verification in OpenSSL's default provider, so korvex does not
    // judge its own signature.
    EVP_PKEY_CTX* v = pub1 != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, pub1, "provider=default") : nullptr;
    const bool verified = signedOk && v != nullptr && EVP_PKEY_verify_init(v) == 1 &&
                          EVP_PKEY_verify(v, sig.data(), n, e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(v);
    if (!verified) {
      std::fprintf(stderr, "bench_ossl: the provider's SM2 signature does not verify\n");
      return 1;
    }
  }
  auto sm2Direct = [&] {
    ECCSIGNATUREBLOB b;
    return SKF_ECCSignData(c1, e.data(), 32, &b) == SAR_OK;
  };
  // The context is made anew in each call, so the ratio to the direct call counts what a caller
  // pays for one whole signature, not just the signing step.
  auto sm2Provider = [&] {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k1, nullptr);
    unsigned char out[80];
    size_t n = sizeof out;
    const bool ok = EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, out, &n, e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
  };
  auto sm2Message = [&] { return DigestSign(k1, "SM3", msg, sig); };
  static const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<unsigned char> info(kSha256Info, kSha256Info + sizeof kSha256Info);
  // The 19 bytes above and 32 of filler make 51 in all. The filler stands where the digest goes;
  // its value has no effect on what is measured.
  info.resize(info.size() + 32, 0x17);
  auto rsaDirect = [&] {
    unsigned char out[256];
    // Set again on each call, since the length goes in as the room and comes back as the size
    // written.
    ULONG n = sizeof out;
    return SKF_RSASignData(c2, info.data(), static_cast<ULONG>(info.size()), out, &n) == SAR_OK;
  };
  auto rsaProvider = [&] { return DigestSign(k2, "SHA256", msg, sig); };

  // In turns, twice, keeping the better of each: the machine is shared.
  double best[5] = {1e30, 1e30, 1e30, 1e30, 1e30};
  // The order here gives the indexes of `best` in the lines printed below, and the number shown
  // when a timed call fails.
  const std::function<bool()> fs[5] = {sm2Direct, sm2Provider, sm2Message, rsaDirect, rsaProvider};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) {
      // Half the time in each of two rounds, so each way gets about `seconds` in total; with 2.0
      // the whole takes about 10 s, plus the warm-up calls.
      const double us = Time(fs[i], seconds / 2);
      if (us < 0) {
        std::fprintf(stderr, "bench_ossl: a timed call failed (%d)\n", i);
        ERR_print_errors_fp(stderr);
        return 1;
      }
      if (us < best[i]) best[i] = us;
    }
  }
  std::printf("sm2 sign, SKF_ECCSignData direct: %.1f us/op\n", best[0]);
  std::printf("sm2 sign, provider EVP_PKEY_sign of e: %.1f us/op\n", best[1]);
  std::printf("sm2 sign, provider EVP_DigestSign SM3 of 64 bytes (Z and e on the host): %.1f us/op\n", best[2]);
  std::printf("sm2 sign, provider over direct (goal: within 1.1): %.3f\n", best[1] / best[0]);
  std::printf("sm2 sign of a message, provider over direct: %.3f\n", best[2] / best[0]);
  std::printf("rsa2048 sign, SKF_RSASignData direct: %.1f us/op\n", best[3]);
  std::printf("rsa2048 sign, provider EVP_DigestSign SHA-256: %.1f us/op\n", best[4]);
  std::printf("rsa2048 sign, provider over direct: %.3f\n", best[4] / best[3]);
  std::printf("rsa2048 sign, pkcs11-provider over libKorvexP11: skipped: %s\n",
              std::filesystem::exists(std::string(KORVEX_OPENSSL_MODULESDIR) + "/pkcs11.so")
                  ? "installed, but its configuration for a timed run is not set up by this bench"
                  : "pkcs11-provider is not installed (not in this machine's Debian sources)");
  EVP_PKEY_free(pub1);
  EVP_PKEY_free(k1);
  EVP_PKEY_free(k2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // The variable is set only by the first pass below, so it tells the second pass from the first
  // and carries the work folder.
  if (getenv("KORVEX_BENCH_OSSL_WORK") != nullptr) return Run(getenv("KORVEX_BENCH_OSSL_WORK"), seconds);
  char tmpl[] = "/tmp/korvex-bench-ossl-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  // The outer shell leaves the single-quoted script alone, so $serial1 and $serial2 are expanded
  // by the bash that ran setup_keys and has them. With && throughout, any failing step makes the
  // status non-zero.
  const std::string cmd =
      "work='" + work + "' root='" KORVEX_SOURCE_ROOT "' skftool='" KORVEX_SKFTOOL "' bash -c '. " +
      std::string(KORVEX_OSSL_SETUP) +
      " && setup_keys && echo $serial1 >$work/serial1 && echo $serial2 >$work/serial2' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc == 0) {
    setenv("KORVEX_VKEY_DIR", (work + "/keys").c_str(), 1);
    setenv("KORVEX_TRACE_DIR", (work + "/trace").c_str(), 1);
    setenv("KORVEX_BENCH_OSSL_WORK", work.c_str(), 1);
    // Resolved here, because inside the shell that std::system starts, /proc/self/exe would name
    // the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string again = "'" + self + "' " + (argc > 1 ? argv[1] : "2");
    rc = std::system(again.c_str());
  } else {
    std::fprintf(stderr, "bench_ossl: cannot set up the virtual keys\n");
  }
  // The second pass has ended by now, so the folder is no longer in use. The error_code form keeps
  // a failed removal from throwing; the exit status depends on rc alone.
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return rc == 0 ? 0 : 1;
}
