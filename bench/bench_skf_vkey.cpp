// The virtual key's own speed through the shipped library: RSA-2048 signing and SM2 key
// generation against OpenSSL doing the same in this process, printed as ratios (our time over
// OpenSSL's). Every signature of the timed loop's key is checked once by OpenSSL first, so a
// fast wrong answer cannot pass for speed. The program runs itself again with the settings and
// key folder in place, since the library reads them at load.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>

#include "bench_skf_common.h"
#include "config/settings.h"
#include "korvex/skf.h"

namespace {

DEVHANDLE g_devs[2] = {};
HCONTAINER g_rsa = nullptr, g_sm2 = nullptr;
RSAPUBLICKEYBLOB g_rsaPub;
constexpr ULONG kPayload = 51;  // a SHA-256 DigestInfo's length

using korvex::bench::S;

// True for SAR_OK; otherwise says which step of the set-up failed.
bool Ok(ULONG rv, const char* what) {
  if (rv != SAR_OK) std::fprintf(stderr, "%s: %08lX\n", what, static_cast<unsigned long>(rv));
  return rv == SAR_OK;
}

bool NewContainer(HAPPLICATION app, const char* name, HCONTAINER& out) {
  std::string n = name;
  return Ok(SKF_CreateContainer(app, S(n), &out), "CreateContainer");
}

// The RSA signature of `payload` under the blob's key, checked by OpenSSL.
bool OpenSslAccepts(const RSAPUBLICKEYBLOB& pub, const BYTE* payload, size_t n, const BYTE* sig, size_t sigLen) {
  unsigned char e[4];
  memcpy(e, pub.PublicExponent, 4);
  const size_t k = pub.BitLen / 8;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  BIGNUM* bn = BN_bin2bn(pub.Modulus + (MAX_RSA_MODULUS_LEN - k), static_cast<int>(k), nullptr);
  BIGNUM* be = BN_bin2bn(e, 4, nullptr);
  unsigned char nbuf[256], ebuf[4];
  BN_bn2nativepad(bn, nbuf, static_cast<int>(k));
  BN_bn2nativepad(be, ebuf, 4);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_BN("n", nbuf, k), OSSL_PARAM_construct_BN("e", ebuf, 4),
                         OSSL_PARAM_construct_end()};
  bool ok = pc && EVP_PKEY_fromdata_init(pc) == 1 && EVP_PKEY_fromdata(pc, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* vc = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  std::vector<unsigned char> out(k);
  size_t outLen = k;
  ok = ok && vc && EVP_PKEY_verify_recover_init(vc) == 1 && EVP_PKEY_CTX_set_rsa_padding(vc, RSA_PKCS1_PADDING) == 1 &&
       EVP_PKEY_verify_recover(vc, out.data(), &outLen, sig, sigLen) == 1 && outLen == n &&
       memcmp(out.data(), payload, n) == 0;
  EVP_PKEY_CTX_free(vc);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pc);
  BN_free(bn);
  BN_free(be);
  return ok;
}

bool OpenKey() {
  std::vector<char> names(4096);
  ULONG size = static_cast<ULONG>(names.size());
  if (!Ok(SKF_EnumDev(TRUE, names.data(), &size), "EnumDev")) return false;
  const char* name = names.data();
  for (DEVHANDLE& dev : g_devs) {
    if (*name == 0 || !Ok(SKF_ConnectDev(const_cast<char*>(name), &dev), "ConnectDev")) return false;
    name += std::strlen(name) + 1;
  }
  const korvex::config::Settings& s = korvex::config::CurrentSettings();
  std::string key = s.defaultDevAuthKey, admin = "Admin#Pin1", user = "User#Pin1";
  // One key for each key pair: the library keeps one container per application.
  auto ready = [&](DEVHANDLE dev, const char* name, HCONTAINER& out) {
    std::string app = name;
    HAPPLICATION h = nullptr;
    ULONG retry = 0;
    return Ok(SKF_DevAuthEx(dev, reinterpret_cast<BYTE*>(key.data()), 16), "DevAuth") &&
           Ok(SKF_CreateApplication(dev, S(app), S(admin), 5, S(user), 5, SECURE_ANYONE_ACCOUNT, &h),
              "CreateApplication") &&
           Ok(SKF_VerifyPIN(h, USER_TYPE, S(user), &retry), "VerifyPIN") && NewContainer(h, name, out);
  };
  ECCPUBLICKEYBLOB eccPub;
  if (!ready(g_devs[0], "Rsa", g_rsa) || !ready(g_devs[1], "Sm2", g_sm2) ||
      !Ok(SKF_GenRSAKeyPair(g_rsa, 2048, &g_rsaPub), "GenRSAKeyPair") ||
      !Ok(SKF_GenECCKeyPair(g_sm2, SGD_SM2_1, &eccPub), "GenECCKeyPair"))
    return false;
  BYTE payload[kPayload] = {0x30, 0x31}, sig[256];
  ULONG sigLen = sizeof sig;
  if (!Ok(SKF_RSASignData(g_rsa, payload, kPayload, sig, &sigLen), "RSASignData")) return false;
  if (OpenSslAccepts(g_rsaPub, payload, kPayload, sig, sigLen)) return true;
  std::fprintf(stderr, "OpenSSL refuses the key's RSA signature\n");
  return false;
}

void BM_SkfRsa2048Sign(benchmark::State& state) {
  BYTE payload[kPayload] = {0x30, 0x31}, sig[256];
  for (auto _ : state) {
    ULONG len = sizeof sig;
    if (SKF_RSASignData(g_rsa, payload, kPayload, sig, &len) != SAR_OK) state.SkipWithError("RSASignData failed");
  }
}

void BM_OpenSslRsa2048Sign(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char payload[kPayload] = {0x30, 0x31}, sig[256];
  for (auto _ : state) {
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, payload, sizeof payload) != 1) state.SkipWithError("RSA sign failed");
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}

void BM_SkfSm2KeyGen(benchmark::State& state) {
  ECCPUBLICKEYBLOB pub;
  for (auto _ : state)
    if (SKF_GenECCKeyPair(g_sm2, SGD_SM2_1, &pub) != SAR_OK) state.SkipWithError("GenECCKeyPair failed");
}

void BM_OpenSslSm2KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (key == nullptr) state.SkipWithError("SM2 keygen failed");
    EVP_PKEY_free(key);
  }
}

int RunChild(int argc, char** argv) {
  if (!OpenKey()) {
    std::fprintf(stderr, "the virtual key could not be set up\n");
    return 1;
  }
  benchmark::RegisterBenchmark("VKey_RSA2048Sign", BM_SkfRsa2048Sign);
  benchmark::RegisterBenchmark("OpenSSL_RSA2048Sign", BM_OpenSslRsa2048Sign);
  benchmark::RegisterBenchmark("VKey_SM2KeyGen", BM_SkfSm2KeyGen);
  benchmark::RegisterBenchmark("OpenSSL_SM2KeyGen", BM_OpenSslSm2KeyGen);
  korvex::bench::BestReporter reporter;
  korvex::bench::RunBenchmarks(argc, argv, reporter);
  // Our time over OpenSSL's in this process: below 1 is faster than OpenSSL.
  using korvex::bench::BestReporter;
  BestReporter::Figure("vkey_rsa2048_sign", reporter.Time("VKey_RSA2048Sign"), reporter.Time("OpenSSL_RSA2048Sign"));
  BestReporter::Figure("vkey_sm2_keygen", reporter.Time("VKey_SM2KeyGen"), reporter.Time("OpenSSL_SM2KeyGen"));
  for (DEVHANDLE dev : g_devs) SKF_DisConnectDev(dev);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KORVEX_BENCH_VKEY_CHILD") != nullptr) return RunChild(argc, argv);
  // TMPDIR chooses the file system the key files live on (the durable write is most of a key
  // generation's time on a disk).
  const std::string dir = korvex::bench::MakeScratchFolder("korvex-bench-vkey");
  if (dir.empty()) return 1;
  const std::string keys = dir + "/keys", conf = dir + "/bench.conf";
  int rc = korvex::bench::CreateKeys(keys, {"BV000000000001", "BV000000000002"}) ? 0 : 1;
  if (rc == 0) {
    korvex::bench::WriteSettings(conf, "trace = off\n");
    if (!korvex::bench::RunSelf(
            argv,
            {{"KORVEX_BENCH_VKEY_CHILD", "1"}, {"KORVEX_SETTINGS", conf.c_str()}, {"KORVEX_VKEY_DIR", keys.c_str()}}))
      rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
