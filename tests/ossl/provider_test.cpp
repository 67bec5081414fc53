// The korvex provider as programs use it: the skf: URI parser against a table of cases, then the
// provider loaded into libcrypto by name, with keys from fresh virtual keys of both families
// (tests/ossl/setup.sh). OpenSSL's default provider judges every signature with the public key
// of the certificate; the provider's own promises are tested beside: the private half is never
// exported, eight threads sign through one key, a key unplugged and plugged in again is used
// again, a wrong PIN is tried once and reported with the tries left.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "uri.h"

namespace {

using korvex::ossl::FormatKeyUri;
using korvex::ossl::KeyUri;
using korvex::ossl::ParseKeyUri;
using korvex::ossl::UriType;
using korvex::ossl::UriUsage;
using Bytes = std::vector<unsigned char>;

// ---- The URI parser ----

struct UriCase {
  const char* uri;
  const char* error;  // nullptr: accepted; else a piece of the error text
};

// Refusals are matched on a fragment of the error text, so the wording around it may change, but
// the fragments in the table are part of what the parser promises. The serial limit is tested just
// past its edge: that last case has 33 characters against a limit of 32.
TEST(KeyUri, CasesAcceptedAndRefused) {
  const UriCase cases[] = {
      {"skf:", nullptr},
      {"skf:serial=KX1;app=Lab;container=C1;usage=enc;type=cert", nullptr},
      {"skf:app=My%20App;container=a%3Bb", nullptr},
      {"skf:serial=KX1?pin-source=file:/tmp/p", nullptr},
      {"skf:serial=KX1?pin-value=123456", nullptr},
      {"pkcs11:token=x", "not an skf: URI"},
      {"skf:colour=red", "unknown attribute 'colour'"},
      {"skf:serial=A;serial=B", "attribute 'serial' given twice"},
      {"skf:serial=", "attribute 'serial' has an empty value"},
      {"skf:serial", "has no '='"},
      {"skf:serial=A;;app=B", "empty path attribute"},
      {"skf:serial=A;", "empty path attribute"},
      {"skf:app=%4", "not properly percent-encoded"},
      {"skf:app=%zz", "not properly percent-encoded"},
      {"skf:app=a%00b", "control character"},
      {"skf:app=a b", "not properly percent-encoded"},
      {"skf:usage=both", "attribute 'usage' is 'sign' or 'enc'"},
      {"skf:type=secret", "attribute 'type' is 'private', 'public' or 'cert'"},
      {"skf:pin-value=123456", "belongs in the query"},
      {"skf:?serial=A", "belongs in the path"},
      {"skf:?pin-source=http://x", "pin-source' is file:PATH"},
      {"skf:?pin-source=file:/a&pin-value=1", "both given"},
      {"skf:?", "empty query"},
      {"skf:?pin-value=1&&", "empty query attribute"},
      {"skf:serial=A#frag", "no fragment"},
      {"skf:serial=012345678901234567890123456789012", "longer than 32"},
  };
  for (const UriCase& c : cases) {
    // A fresh KeyUri and error string for each case keep the fields or message of one URI from
    // showing up in the next.
    KeyUri u;
    std::string error;
    const bool ok = ParseKeyUri(c.uri, u, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.uri << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.uri;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.uri << ": " << error;
    }
  }
}

// Decodes, formats and parses again. %31 is a plain '1' and comes back unescaped, while the space
// and the ';' must be escaped again: an unescaped ';' in the container would end the attribute,
// and a raw space is refused by the parser.
TEST(KeyUri, ValuesAreDecodedAndFormattedBack) {
  KeyUri u;
  std::string error;
  ASSERT_TRUE(ParseKeyUri("skf:serial=KX%31;app=My%20App;container=a%3Bb;usage=enc;type=public", u, error));
  EXPECT_EQ(u.serial, "KX1");
  EXPECT_EQ(u.app, "My App");
  EXPECT_EQ(u.container, "a;b");
  EXPECT_EQ(u.usage, UriUsage::kEnc);
  EXPECT_EQ(u.type, UriType::kPublic);
  const std::string again = FormatKeyUri(u.serial, u.app, u.container, u.usage, u.type);
  EXPECT_EQ(again, "skf:serial=KX1;app=My%20App;container=a%3Bb;usage=enc;type=public");
  KeyUri v;
  ASSERT_TRUE(ParseKeyUri(again, v, error));
  EXPECT_EQ(v.app, u.app);
  EXPECT_EQ(v.container, u.container);
  ASSERT_TRUE(ParseKeyUri("skf:?pin-source=file:///home/me/pin", u, error));
  EXPECT_EQ(u.pinSource, "/home/me/pin");
}

// ---- The provider ----

std::string ErrorText() {
  std::string out;
  const char *data = nullptr, *func = nullptr;
  int flags = 0;
  unsigned long e;
  // Taking an entry removes it from the calling thread's queue, so this drains the queue, oldest
  // error first, and a second call returns an empty string. Read it once and keep the result if it
  // is needed twice.
  while ((e = ERR_get_error_all(nullptr, nullptr, &func, &data, &flags)) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += buf;
    // The extra data is readable text only when ERR_TXT_STRING is set, so the flag is checked
    // before the pointer is treated as a C string.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) out += std::string(" | ") + data;
    out += "\n";
  }
  return out;
}

// Filled by SetUpTestSuite and shared by the whole suite: the work directory, then the serials of
// the SM2 key and the RSA key in that order.
std::string gWork, gSerial1, gSerial2;
OSSL_PROVIDER *gKorvex = nullptr, *gDefault = nullptr;

// Returns the first line without its newline, or an empty string when the file cannot be opened.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

class Provider : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, so they share the same two virtual keys and whatever state
  // earlier tests left in them. A failed ASSERT returns at once, leaving the later globals empty
  // or null.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvex-ossl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gWork = tmpl;
    const char* src = getenv("KORVEX_SOURCE_DIR");
    const std::string root = src != nullptr ? src : KORVEX_SOURCE_ROOT;
    // The outer shell passes work, root and skftool to bash as environment variables. The script
    // after -c stands in single quotes, so $serial1 and $serial2 are expanded by the inner bash,
    // after setup_keys has run, and not by the outer shell, where they have no value yet.
    const std::string cmd = "work='" + gWork + "' root='" + root + "' skftool='" KORVEX_SKFTOOL "' bash -c '. " +
                            std::string(KORVEX_OSSL_SETUP) +
                            " && setup_keys && echo \"$serial1 $serial2\" >\"$work/serials\"' >\"" + gWork +
                            "/setup.log\" 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << ReadText(gWork + "/setup.log");
    std::ifstream f(gWork + "/serials");
    f >> gSerial1 >> gSerial2;
    // The serials are read in order, so a second one that is not empty means the first was read as
    // well.
    ASSERT_FALSE(gSerial2.empty());
    setenv("KORVEX_VKEY_DIR", (gWork + "/keys").c_str(), 1);
    setenv("KORVEX_TRACE_DIR", (gWork + "/trace").c_str(), 1);
    // The search path has to be set before the load by name, since libcrypto looks for the module
    // there.
    ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(nullptr, KORVEX_OSSL_MODULES), 1);
    ASSERT_NE(gKorvex = OSSL_PROVIDER_load(nullptr, "korvex"), nullptr) << ErrorText();
    // Once a provider is loaded explicitly, libcrypto no longer falls back to the default one by
    // itself. Without this load, Verify would find no implementation for "provider=default".
    ASSERT_NE(gDefault = OSSL_PROVIDER_load(nullptr, "default"), nullptr);
  }
  static void TearDownTestSuite() {
    // The null checks cover a setup that stopped before either provider was loaded.
    if (gKorvex != nullptr) OSSL_PROVIDER_unload(gKorvex);
    if (gDefault != nullptr) OSSL_PROVIDER_unload(gDefault);
    std::error_code ec;
    std::filesystem::remove_all(gWork, ec);
  }

  static std::string Sm2Uri() { return "skf:serial=" + gSerial1 + ";app=Lab;container=Sm2"; }
  static std::string RsaUri() { return "skf:serial=" + gSerial2 + ";app=APP0;container=Rsa"; }
  // Adds the query, so path attributes must already be in `uri`. WithPin(Sm2Uri(), 1) ends in
  // ";container=Sm2?pin-source=file:" followed by the work directory and "/pin1".
  static std::string WithPin(const std::string& uri, int which) {
    return uri + "?pin-source=file:" + gWork + "/pin" + std::to_string(which);
  }

  // The first key of the wanted kind a URI gives, or nullptr with the errors in `error`.
  static EVP_PKEY* Load(const std::string& uri, std::string* error = nullptr, int expect = OSSL_STORE_INFO_PKEY,
                        const UI_METHOD* ui = nullptr) {
    // Drops leftovers from earlier calls, so the text handed back in `error` belongs to this load
    // alone.
    ERR_clear_error();
    OSSL_STORE_CTX* s = OSSL_STORE_open_ex(uri.c_str(), nullptr, nullptr, ui, nullptr, nullptr, nullptr, nullptr);
    EVP_PKEY* k = nullptr;
    if (s != nullptr) {
      OSSL_STORE_expect(s, expect);
      // A load can return null without the store being at its end, for instance after an error, so
      // null means try again. The limit of ten keeps a store that never reports its end from
      // hanging the test.
      for (int i = 0; k == nullptr && i < 10 && !OSSL_STORE_eof(s); ++i) {
        OSSL_STORE_INFO* info = OSSL_STORE_load(s);
        if (info == nullptr) continue;
        // get1 takes a reference of its own, so the key outlives the info object freed below. The
        // caller owns the result and frees it with EVP_PKEY_free.
        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) k = OSSL_STORE_INFO_get1_PKEY(info);
        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PUBKEY) k = OSSL_STORE_INFO_get1_PUBKEY(info);
        OSSL_STORE_INFO_free(info);
      }
      OSSL_STORE_close(s);
    }
    // Collected after the close so that errors from closing are included. The queue is emptied on
    // success too, so a caller that wants the text has to pass `error`.
    const std::string e = ErrorText();
    if (error != nullptr) *error = e;
    return k;
  }

  // The public key of a certificate file, in OpenSSL's default provider.
  static EVP_PKEY* CertKey(const std::string& file) {
    FILE* f = fopen((gWork + "/" + file).c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    // X509_get_pubkey returns a reference the caller must free, and it stays valid after the
    // certificate is freed. A file that is missing or does not parse gives nullptr.
    EVP_PKEY* k = x != nullptr ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    return k;
  }

  struct SigOpts {
    // Digest name, passed unchanged to the init calls of both Sign and Verify.
    const char* md = nullptr;
    std::string id;  // SM2
    // 0 leaves the padding at its default, which is also what SM2 keys need.
    int pad = 0;     // RSA
    // Used with PSS padding only. It holds either a length in bytes or one of OpenSSL's negative
    // RSA_PSS_SALTLEN_ rules.
    int saltlen = 0;
  };

  // Shared by Sign and Verify so that both apply options the same way. The padding goes first
  // because a salt length is accepted only once PSS is selected. The setters can also return
  // negative values for unsupported settings, hence the test for <= 0.
  static bool Setup(EVP_PKEY_CTX* p, const SigOpts& o) {
    if (!o.id.empty() && EVP_PKEY_CTX_set1_id(p, o.id.data(), o.id.size()) <= 0) return false;
    if (o.pad != 0 && EVP_PKEY_CTX_set_rsa_padding(p, o.pad) <= 0) return false;
    if (o.pad == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(p, o.saltlen) <= 0) return false;
    return true;
  }

  // Returns an empty vector on failure and leaves the errors queued, which the tests of refused
  // signatures rely on when they call ErrorText next.
  static Bytes Sign(EVP_PKEY* key, const Bytes& msg, const SigOpts& o) {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* p = nullptr;
    Bytes sig(1024);
    // Capacity on the way in, actual length on the way out; the buffer is cut to that length at
    // the end.
    size_t n = sig.size();
    // The init call creates `p`, so Setup can run only after it. The digest context owns `p`,
    // which is why it is not freed separately.
    const bool ok = EVP_DigestSignInit_ex(m, &p, o.md, nullptr, nullptr, key, nullptr) == 1 && Setup(p, o) &&
                    EVP_DigestSign(m, sig.data(), &n, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(m);
    sig.resize(ok ? n : 0);
    return sig;
  }

  // The default provider's verdict, with the salt length the signature should have.
  static bool Verify(EVP_PKEY* pub, const Bytes& msg, const Bytes& sig, const SigOpts& o) {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* p = nullptr;
    const bool ok = EVP_DigestVerifyInit_ex(m, &p, o.md, nullptr, "provider=default", pub, nullptr) == 1 &&
                    Setup(p, o) && EVP_DigestVerify(m, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(m);
    // Many callers expect a refusal, and its errors must not turn up in a later ErrorText.
    ERR_clear_error();
    return ok;
  }
};

TEST_F(Provider, Sm2SignsAsOpenSSLVerifiesUnderEachId) {
  EVP_PKEY* key = Load(WithPin(Sm2Uri(), 1));
  ASSERT_NE(key, nullptr) << ErrorText();
  EVP_PKEY* pub = CertKey("sm2.pem");
  ASSERT_NE(pub, nullptr);
  const Bytes msg = {'p', 'a', 'y', ' ', '1', '0', '0'};
  for (const std::string id : {"1234567812345678", "TLSv1.3+GM+Cipher+Suite"}) {
    SigOpts o;
    o.md = "SM3";
    o.id = id;
    const Bytes sig = Sign(key, msg, o);
    ASSERT_FALSE(sig.empty()) << ErrorText();
    EXPECT_TRUE(Verify(pub, msg, sig, o)) << id;
    Bytes altered = msg;
    // Flips one bit, turning the 'p' of "pay 100" into 'q'.
    altered[0] ^= 1;
    EXPECT_FALSE(Verify(pub, altered, sig, o)) << id;
    SigOpts other = o;
    // SM2 hashes the signer's ID in ahead of the message, so the same message and key under the
    // other ID must not verify.
    other.id = id == "1234567812345678" ? "TLSv1.3+GM+Cipher+Suite" : "1234567812345678";
    EXPECT_FALSE(Verify(pub, msg, sig, other)) << "a signature under one ID verifies under another";
  }
  // Without an ID set: the keys' own default.
  SigOpts dflt;
  dflt.md = "SM3";
  const Bytes sig = Sign(key, msg, dflt);
  SigOpts check = dflt;
  // Signing set no ID, but the verifier names one explicitly, which pins the default to this exact
  // value.
  check.id = "1234567812345678";
  EXPECT_TRUE(Verify(pub, msg, sig, check));
  EVP_PKEY_free(pub);
  EVP_PKEY_free(key);
}

TEST_F(Provider, RsaPkcs1WithEachDigestAndPssWithEachSaltLength) {
  EVP_PKEY* key = Load(WithPin(RsaUri(), 2));
  ASSERT_NE(key, nullptr) << ErrorText();
  EVP_PKEY* pub = CertKey("rsa.pem");
  ASSERT_NE(pub, nullptr);
  const Bytes msg(1000, 0x5A);
  for (const char* md : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
    SigOpts o;
    o.md = md;
    o.pad = RSA_PKCS1_PADDING;
    const Bytes sig = Sign(key, msg, o);
    // A signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
    ASSERT_EQ(sig.size(), 256u) << md << ErrorText();
    EXPECT_TRUE(Verify(pub, msg, sig, o)) << md;
  }
  // Each salt rule, checked with the exact length it must give (SHA-256, 2048-bit key).
  const std::pair<int, int> salts[] = {{RSA_PSS_SALTLEN_DIGEST, 32}, {RSA_PSS_SALTLEN_MAX, 222}, {17, 17}, {0, 0}};
  for (const auto& [rule, length] : salts) {
    SigOpts o;
    o.md = "SHA256";
    o.pad = RSA_PKCS1_PSS_PADDING;
    o.saltlen = rule;
    const Bytes sig = Sign(key, msg, o);
    ASSERT_EQ(sig.size(), 256u) << rule << ErrorText();
    SigOpts v = o;
    // The verifier gets the resolved length in place of the rule, so a salt of another length is
    // refused. For the maximum, 256 bytes less the 32-byte digest and 2 bytes of PSS overhead
    // leaves 222.
    v.saltlen = length;
    EXPECT_TRUE(Verify(pub, msg, sig, v)) << "salt rule " << rule;
    Bytes altered = msg;
    altered[10] ^= 1;
    EXPECT_FALSE(Verify(pub, altered, sig, v));
  }
  EVP_PKEY_free(pub);
  EVP_PKEY_free(key);
}

TEST_F(Provider, PrivateHalfIsNeverExportedAndKeyEqualsItsCertificates) {
  for (const auto& [uri, cert] :
       {std::pair(WithPin(Sm2Uri(), 1), "sm2.pem"), std::pair(WithPin(RsaUri(), 2), "rsa.pem")}) {
    EVP_PKEY* key = Load(uri);
    ASSERT_NE(key, nullptr) << ErrorText();
    EVP_PKEY* pub = CertKey(cert);
    // Compared in both directions because the two keys come from different providers and either
    // may be the one asked to export its public half. Only 1 means equal; a negative result means
    // the comparison could not be made.
    EXPECT_EQ(EVP_PKEY_eq(key, pub), 1) << cert;
    EXPECT_EQ(EVP_PKEY_eq(pub, key), 1) << cert;
    OSSL_PARAM* params = nullptr;
    EXPECT_NE(EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params), 1) << "the private half was exported";
    OSSL_PARAM_free(params);
    // Reset so that the second free cannot touch the first call's array again.
    params = nullptr;
    EXPECT_EQ(EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &params), 1);
    OSSL_PARAM_free(params);
    // The SubjectPublicKeyInfo OpenSSL writes for it is the certificate's.
    unsigned char *a = nullptr, *b = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so both are released with
    // OPENSSL_free.
    const int na = i2d_PUBKEY(key, &a), nb = i2d_PUBKEY(pub, &b);
    EXPECT_TRUE(na > 0 && na == nb && memcmp(a, b, static_cast<size_t>(na)) == 0);
    OPENSSL_free(a);
    OPENSSL_free(b);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
    // The refused export is expected and may have queued errors; they are dropped before the next
    // key is tried.
    ERR_clear_error();
  }
}

TEST_F(Provider, EightThreadsSignThroughOneKey) {
  EVP_PKEY* sm2 = Load(WithPin(Sm2Uri(), 1));
  EVP_PKEY* rsa = Load(WithPin(RsaUri(), 2));
  ASSERT_TRUE(sm2 != nullptr && rsa != nullptr) << ErrorText();
  EVP_PKEY* sm2Pub = CertKey("sm2.pem");
  EVP_PKEY* rsaPub = CertKey("rsa.pem");
  constexpr int kThreads = 8, kEach = 12;
  // Sized before the threads start, so each thread appends to its own element and no lock is
  // needed.
  std::vector<std::vector<std::pair<Bytes, Bytes>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Bytes msg = {static_cast<unsigned char>(t), static_cast<unsigned char>(i), 'm'};
        SigOpts o;
        // Even threads use the SM2 key and odd ones the RSA key, so four threads share each key
        // and make 4 * 12 = 48 signatures with it.
        o.md = (t % 2 == 0) ? "SM3" : "SHA256";
        if (t % 2 == 0) o.id = "1234567812345678";
        // OpenSSL keeps its error queue per thread, so a worker's errors are not visible to the
        // main thread. A failed Sign is stored as an empty signature and shows up as a failed
        // Verify below.
        made[t].emplace_back(msg, Sign(t % 2 == 0 ? sm2 : rsa, msg, o));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& [msg, sig] : made[t]) {
      SigOpts o;
      o.md = (t % 2 == 0) ? "SM3" : "SHA256";
      if (t % 2 == 0) o.id = "1234567812345678";
      EXPECT_TRUE(Verify(t % 2 == 0 ? sm2Pub : rsaPub, msg, sig, o)) << "thread " << t;
    }
  }
  EVP_PKEY_free(sm2Pub);
  EVP_PKEY_free(rsaPub);
  EVP_PKEY_free(sm2);
  EVP_PKEY_free(rsa);
}

TEST_F(Provider, UnpluggedKeyFailsClearlyAndWorksWhenPluggedInAgain) {
  EVP_PKEY* key = Load(WithPin(RsaUri(), 2));
  ASSERT_NE(key, nullptr) << ErrorText();
  EVP_PKEY* pub = CertKey("rsa.pem");
  const Bytes msg = {'x'};
  SigOpts o;
  o.md = "SHA256";
  // Signs once before unplugging, so the later failure comes from a key that was already in use.
  ASSERT_TRUE(Verify(pub, msg, Sign(key, msg, o), o));
  const std::string file = gWork + "/keys/k2.vkey", away = gWork + "/k2.away";
  // Moving the key's file out of the directory is what unplugs it. Both paths are inside the work
  // directory, so the rename stays on one file system.
  ASSERT_EQ(std::rename(file.c_str(), away.c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  // The checks up to the rename back are EXPECTs on purpose of flow: an ASSERT here would return
  // with the key still unplugged and fail later tests that need it.
  EXPECT_TRUE(Sign(key, msg, o).empty());
  const std::string error = ErrorText();
  EXPECT_NE(error.find("key unplugged"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(std::rename(away.c_str(), file.c_str()), 0);
  // Uses the same EVP_PKEY without loading it again, so the provider has to reconnect behind the
  // existing handle.
  const Bytes sig = Sign(key, msg, o);
  EXPECT_TRUE(Verify(pub, msg, sig, o)) << ErrorText();
  EVP_PKEY_free(pub);
  EVP_PKEY_free(key);
}

TEST_F(Provider, WrongPinIsTriedOnceAndReportedWithTheTriesLeft) {
  const std::string bad = gWork + "/badpin";
  {
    std::ofstream f(bad);
    // The enclosing block closes the stream, so the PIN is on disk before the provider reads the
    // file.
    f << "Wrong#Pin9\n";
  }
  std::filesystem::permissions(bad, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<int> left;
  for (int i = 0; i < 2; ++i) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Load(RsaUri() + "?pin-source=file:" + bad, &error), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const size_t at = error.find("wrong PIN, ");
    ASSERT_NE(at, std::string::npos) << error;
    size_t used = 0;
    // "wrong PIN, " is 11 characters long, so the number starts at `at` + 11, and stoi reports in
    // `used` how many characters it took. With "wrong PIN, 8 tries", `used` is 1 and the next
    // check compares the five characters from `at` + 12.
    left.push_back(std::stoi(error.substr(at + 11), &used));
    EXPECT_EQ(error.compare(at + 11 + used, 5, " trie"), 0) << error;
  }
  // Two loads are compared because one count alone says nothing about its own cost. If a load
  // tried the PIN twice, the count would drop by 2 between them.
  EXPECT_EQ(left[1], left[0] - 1) << "a load must try the PIN exactly once";
  // The right PIN must still open the key after two wrong ones; a locked key would fail here.
  EVP_PKEY* key = Load(WithPin(RsaUri(), 2));
  EXPECT_NE(key, nullptr) << ErrorText();
  EVP_PKEY_free(key);
}

std::string gPrompt;
// Called for each string of the dialogue. Prompts are recorded and answered, and other kinds, such
// as information lines, pass with 1. UI_set_result returns 0 on success while a reader reports
// success with 1, hence the conversion.
int PromptReader(UI* ui, UI_STRING* uis) {
  if (UI_get_string_type(uis) == UIT_PROMPT || UI_get_string_type(uis) == UIT_VERIFY) {
    gPrompt = UI_get0_output_string(uis);
    return UI_set_result(ui, uis, "User#Pin1") == 0 ? 1 : -1;
  }
  return 1;
}

TEST_F(Provider, PinIsAskedThroughThePassphraseCallback) {
  // A wrong PIN first ends any login this process holds, so that the PIN is asked for.
  EXPECT_EQ(Load(Sm2Uri() + "?pin-value=Wrong%23Pin9"), nullptr);
  // The method must live until the load that uses it has finished, so it is destroyed at the end
  // of the test.
  UI_METHOD* ui = UI_create_method("korvex test");
  UI_method_set_reader(ui, PromptReader);
  // This URI carries neither pin-source nor pin-value, so the PIN has to come through the UI
  // method.
  EVP_PKEY* key = Load(Sm2Uri(), nullptr, OSSL_STORE_INFO_PKEY, ui);
  EXPECT_NE(key, nullptr) << ErrorText();
  EXPECT_NE(gPrompt.find("PIN for Lab on " + gSerial1), std::string::npos) << gPrompt;
  EVP_PKEY_free(key);
  UI_destroy_method(ui);
}

TEST_F(Provider, ErrorsNameWhatIsWrong) {
  // These check that messages from URI parsing, key lookup and PIN reading all reach the OpenSSL
  // error queue. The bare "skf:" passes the parser but matches two keys here, and the load must
  // refuse it and not pick one.
  const std::pair<std::string, std::string> cases[] = {
      {"skf:serial=NOPE0001;app=Lab;container=Sm2", "no key with serial NOPE0001 attached"},
      {"skf:serial=" + gSerial1 + ";app=Nope;container=Sm2", "no application Nope"},
      {"skf:serial=" + gSerial1 + ";app=Lab;container=Nope", "no container Nope"},
      {"skf:serial=" + gSerial1 + ";colour=red", "unknown attribute 'colour'"},
      {"skf:", "the URI matches 2 private keys"},
      {"skf:serial=" + gSerial1 + ";app=Lab;container=Sm2?pin-source=file:/nonexistent/pin", "pin-source file"},
  };
  for (const auto& [uri, words] : cases) {
    std::string error;
    EXPECT_EQ(Load(uri, &error), nullptr) << uri;
    EXPECT_NE(error.find(words), std::string::npos) << uri << ":\n" << error;
  }
  // The encryption pair's private key only unwraps inside the key.
  EVP_PKEY* enc = Load(WithPin(Sm2Uri() + ";usage=enc", 1));
  ASSERT_NE(enc, nullptr) << ErrorText();
  SigOpts o;
  o.md = "SM3";
  // Loading this key succeeds and the refusal comes at signing. Sign leaves its errors queued, so
  // ErrorText has to be read before another helper clears them.
  EXPECT_TRUE(Sign(enc, {'x'}, o).empty());
  EXPECT_NE(ErrorText().find("only unwraps session keys inside the key"), std::string::npos);
  EVP_PKEY_free(enc);
}

}  // namespace
