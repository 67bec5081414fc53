// The client of the USB kernel bench: uses libKorvexSKF through its exports only, as an
// application does, against two attached keys (family 1 and family 2), and checks devices,
// applications, PINs, files, SM2 signing, certificates and, when asked, unplugging and plugging
// back the first key. OpenSSL is only the independent judge of signatures and the maker of a
// test certificate. It prints one line per check ("ok - NAME" or "FAIL - NAME: WHAT") and ends
// with "N passed, M failed"; the output goes to a serial console, so every line is flushed.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvex/skf.h"
#include "sm2_oracle.h"

namespace {

using korvex::test::Bytes;
using Clock = std::chrono::steady_clock;

// Bounds a hang, not a speed.
constexpr auto kEventBound = std::chrono::seconds(30);
// The default signer identifier of the SM2 signature standard, "12345678" twice.
constexpr char kSignerId[] = "1234567812345678";
constexpr ULONG kFileSize = 5000, kWriteOffset = 1, kWriteLen = 4000;

std::string Hex(ULONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// "" when rv is what was wanted, else what was seen.
std::string Want(const char* call, ULONG rv, ULONG want = SAR_OK) {
  if (rv == want) return "";
  return std::string(call) + " returned " + Hex(rv) + (want == SAR_OK ? "" : " (expected " + Hex(want) + ")");
}
#define TRY(expr)                           \
  do {                                      \
    std::string problem_ = (expr);          \
    if (!problem_.empty()) return problem_; \
  } while (0)

char* S(std::string& s) { return s.data(); }

std::vector<std::string> Names(const char* list, ULONG size) {
  std::vector<std::string> out;
  for (ULONG i = 0; i < size && list[i] != 0; i += static_cast<ULONG>(std::strlen(list + i)) + 1)
    out.emplace_back(list + i);
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& n : v) s += (s.empty() ? "" : ",") + n;
  return "[" + s + "]";
}

// The values of the settings file the keys were made with.
struct Settings {
  std::string userPin, adminPin, devAuthKey;
  ~Settings() {
    for (auto* s : {&userPin, &adminPin, &devAuthKey}) OPENSSL_cleanse(s->data(), s->size());
  }
  std::string Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "cannot read " + path;
    auto trim = [](std::string t) {
      const char* ws = " \t\r\n";
      t.erase(0, t.find_first_not_of(ws));
      t.erase(t.find_last_not_of(ws) + 1);
      return t;
    };
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (key == "default_user_pin") userPin = value;
      if (key == "default_admin_pin") adminPin = value;
      if (key == "default_dev_auth_key") devAuthKey = value;
    }
    if (userPin.empty() || adminPin.empty()) return path + " gives no default_user_pin or default_admin_pin";
    if (devAuthKey.size() != 16) return path + " gives no 16-character default_dev_auth_key";
    return "";
  }
};

// One key and what the checks have made on it, for the checks after the replug.
struct Key {
  int family = 1;
  std::string serial, appName, userPin, adminPin;
  std::string gate;  // the failed check the rest of this key's checks depend on
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  ECCPUBLICKEYBLOB pub{};
  bool keyPair = false;
  Bytes written;  // the bytes at kWriteOffset of the file, once written and read back
  Bytes cert;     // the certificate stored in the container
  std::string Label() const { return "key " + serial + " (family " + std::to_string(family) + ")"; }
};

class Bench {
 public:
  // Runs one check, or reports it skipped when its scope's gate is already shut.
  void Check(std::string& gate, const std::string& name, const std::function<std::string()>& body) {
    Run(gate, name, body);
  }
  // A check the later ones of its scope depend on: when it fails, they are skipped.
  void Gate(std::string& gate, const std::string& name, const std::function<std::string()>& body) {
    if (!Run(gate, name, body) && gate.empty()) gate = name;
  }
  int Finish() {
    std::printf("%d passed, %d failed\n", passed_, failed_);
    std::fflush(stdout);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  bool Run(const std::string& gate, const std::string& name, const std::function<std::string()>& body) {
    const std::string problem = gate.empty() ? body() : "skipped, as '" + gate + "' failed";
    if (problem.empty()) {
      ++passed_;
      std::printf("ok - %s\n", name.c_str());
    } else {
      ++failed_;
      std::printf("FAIL - %s: %s\n", name.c_str(), problem.c_str());
    }
    std::fflush(stdout);
    return problem.empty();
  }
  int passed_ = 0, failed_ = 0;
};

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// A PIN for the application this run creates, new each run, so none is written here.
std::string FreshPin() {
  std::string pin;
  for (uint8_t b : RandomBytes(10)) pin.push_back(static_cast<char>('0' + b % 10));
  return pin;
}

// ---- Devices ----

// The order of the list follows the order in which the system found the disks.
std::string EnumDevIs(std::vector<std::string> want) {
  char list[4096];
  ULONG size = sizeof list;
  TRY(Want("SKF_EnumDev", SKF_EnumDev(TRUE, list, &size)));
  std::vector<std::string> seen = Names(list, std::min<ULONG>(size, sizeof list));
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  if (seen != want) return "SKF_EnumDev listed " + Join(seen) + ", expected " + Join(want);
  return "";
}

std::string DevStateIs(std::string serial, ULONG want) {
  ULONG state = 9;
  TRY(Want("SKF_GetDevState", SKF_GetDevState(S(serial), &state)));
  if (state != want)
    return "state of " + serial + " is " + std::to_string(state) + ", expected " + std::to_string(want);
  return "";
}

std::string RandomWorks(DEVHANDLE dev) {
  for (ULONG n : {16u, 300u}) {
    Bytes a(n), b(n);
    TRY(Want("SKF_GenRandom", SKF_GenRandom(dev, a.data(), n)));
    TRY(Want("SKF_GenRandom", SKF_GenRandom(dev, b.data(), n)));
    if (a == Bytes(n, 0) || b == Bytes(n, 0)) return std::to_string(n) + " random bytes are all zero";
    if (a == b) return "two draws of " + std::to_string(n) + " random bytes are equal";
  }
  return "";
}

// The standard client's device authentication: the key's challenge enciphered under the
// device-authentication key with a host-side session key.
std::string DeviceAuth(DEVHANDLE dev, std::string authKey) {
  TRY(Want("SKF_LockDev", SKF_LockDev(dev, 10000)));
  BYTE random[16] = {}, cryptogram[16] = {};
  ULONG len = sizeof cryptogram;
  HANDLE key = nullptr;
  BLOCKCIPHERPARAM param{};
  std::string problem = Want("SKF_GenRandom", SKF_GenRandom(dev, random, sizeof random));
  if (problem.empty())
    problem = Want("SKF_SetSymmKey", SKF_SetSymmKey(dev, reinterpret_cast<BYTE*>(authKey.data()), SGD_SM4_ECB, &key));
  if (problem.empty()) problem = Want("SKF_EncryptInit", SKF_EncryptInit(key, param));
  if (problem.empty()) problem = Want("SKF_Encrypt", SKF_Encrypt(key, random, sizeof random, cryptogram, &len));
  if (problem.empty() && len != 16) problem = "SKF_Encrypt gave " + std::to_string(len) + " bytes";
  if (problem.empty()) problem = Want("SKF_DevAuth", SKF_DevAuth(dev, cryptogram, len));
  if (key != nullptr && problem.empty()) problem = Want("SKF_CloseHandle", SKF_CloseHandle(key));
  const std::string unlock = Want("SKF_UnlockDev", SKF_UnlockDev(dev));
  OPENSSL_cleanse(authKey.data(), authKey.size());
  return problem.empty() ? unlock : problem;
}

// ---- Applications, PINs and files ----

std::string OpenApp(Key& k) { return Want("SKF_OpenApplication", SKF_OpenApplication(k.dev, S(k.appName), &k.app)); }

std::string AppListed(Key& k) {
  char list[1024];
  ULONG size = sizeof list;
  TRY(Want("SKF_EnumApplication", SKF_EnumApplication(k.dev, list, &size)));
  const auto names = Names(list, std::min<ULONG>(size, sizeof list));
  if (std::find(names.begin(), names.end(), k.appName) == names.end())
    return "SKF_EnumApplication listed " + Join(names) + ", without " + k.appName;
  return "";
}

std::string PinInfo(Key& k, ULONG& max, ULONG& remain) {
  BOOL isDefault = 0;
  return Want("SKF_GetPINInfo", SKF_GetPINInfo(k.app, USER_TYPE, &max, &remain, &isDefault));
}

std::string WrongPinCostsATry(Key& k) {
  ULONG max = 0, before = 0, after = 0, retry = 0;
  TRY(PinInfo(k, max, before));
  if (before == 0) return "no tries left before the wrong PIN";
  std::string wrong = k.userPin;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  TRY(Want("SKF_VerifyPIN (wrong PIN)", SKF_VerifyPIN(k.app, USER_TYPE, S(wrong), &retry), SAR_PIN_INCORRECT));
  if (retry != before - 1)
    return "retry count " + std::to_string(retry) + " after a wrong PIN, expected " + std::to_string(before - 1);
  TRY(PinInfo(k, max, after));
  if (after != before - 1)
    return "SKF_GetPINInfo reports " + std::to_string(after) + " tries, expected " + std::to_string(before - 1);
  return "";
}

std::string RightPinRestores(Key& k) {
  ULONG retry = 0, max = 0, remain = 0;
  TRY(Want("SKF_VerifyPIN", SKF_VerifyPIN(k.app, USER_TYPE, S(k.userPin), &retry)));
  TRY(PinInfo(k, max, remain));
  if (remain != max)
    return "SKF_GetPINInfo reports " + std::to_string(remain) + " of " + std::to_string(max) + " tries";
  return "";
}

std::string ReadBack(Key& k, ULONG offset, ULONG size, Bytes& out) {
  std::string name = "bench.dat";
  out.assign(size, 0);
  ULONG len = size;
  TRY(Want("SKF_ReadFile", SKF_ReadFile(k.app, S(name), offset, size, out.data(), &len)));
  if (len != size) return "SKF_ReadFile gave " + std::to_string(len) + " of " + std::to_string(size) + " bytes";
  return "";
}

std::string FileWriteRead(Key& k) {
  std::string name = "bench.dat";
  TRY(Want("SKF_CreateFile", SKF_CreateFile(k.app, S(name), kFileSize, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT)));
  Bytes data = RandomBytes(kWriteLen);
  TRY(Want("SKF_WriteFile", SKF_WriteFile(k.app, S(name), kWriteOffset, data.data(), kWriteLen)));
  Bytes part, whole;
  TRY(ReadBack(k, kWriteOffset, kWriteLen, part));
  if (part != data) return "the bytes read at the offset written differ from those written";
  TRY(ReadBack(k, 0, kFileSize, whole));
  if (!std::equal(data.begin(), data.end(), whole.begin() + kWriteOffset)) return "the whole file read back differs";
  k.written = data;
  return "";
}

std::string FileSizeIs(Key& k) {
  std::string name = "bench.dat";
  FILEATTRIBUTE attr{};
  TRY(Want("SKF_GetFileInfo", SKF_GetFileInfo(k.app, S(name), &attr)));
  if (attr.FileSize != kFileSize) return "SKF_GetFileInfo size " + std::to_string(attr.FileSize);
  return "";
}

std::string FileIntact(Key& k) {
  if (k.written.empty()) return "skipped, as nothing was written before";
  Bytes now;
  TRY(ReadBack(k, kWriteOffset, kWriteLen, now));
  return now == k.written ? "" : "the file's bytes differ from those written before the unplug";
}

// ---- SM2 ----

std::string ExportedPubIs(Key& k) {
  ECCPUBLICKEYBLOB got{};
  ULONG len = sizeof got;
  TRY(Want("SKF_ExportPublicKey", SKF_ExportPublicKey(k.con, TRUE, reinterpret_cast<BYTE*>(&got), &len)));
  if (len != sizeof got || std::memcmp(&got, &k.pub, sizeof got) != 0)
    return "the exported public key differs from the generated one";
  return "";
}

// OpenSSL's verdict on r||s over the message, with the signer's key and identifier.
bool OpenSslVerifies(const ECCPUBLICKEYBLOB& pub, const ECCSIGNATUREBLOB& sig, const Bytes& msg) {
  using korvex::test::DerInteger;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      korvex::test::Sm2PublicKey(Bytes(pub.XCoordinate + 32, pub.XCoordinate + 64),
                                 Bytes(pub.YCoordinate + 32, pub.YCoordinate + 64)),
      EVP_PKEY_free);
  if (!key) return false;
  Bytes body = DerInteger(Bytes(sig.r + 32, sig.r + 64)), s = DerInteger(Bytes(sig.s + 32, sig.s + 64));
  body.insert(body.end(), s.begin(), s.end());
  Bytes der{0x30, static_cast<uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = md != nullptr && pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, kSignerId, 16) == 1;
  if (ok) {
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// A signature over a fresh message: the library's SM3 digest with Z, the key's signature, and
// OpenSSL's verification over the message itself.
std::string SignVerifies(Key& k) {
  if (!k.keyPair) return "skipped, as there is no key pair";
  const Bytes msg = RandomBytes(777);
  HANDLE hash = nullptr;
  std::string id = kSignerId;
  TRY(Want("SKF_DigestInit",
           SKF_DigestInit(k.dev, SGD_SM3, &k.pub, reinterpret_cast<unsigned char*>(id.data()), 16, &hash)));
  Bytes e(64);
  ULONG eLen = static_cast<ULONG>(e.size());
  const ULONG rv = SKF_Digest(hash, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), e.data(), &eLen);
  SKF_CloseHandle(hash);
  TRY(Want("SKF_Digest", rv));
  if (eLen != 32) return "SKF_Digest gave " + std::to_string(eLen) + " bytes";
  ECCSIGNATUREBLOB sig{};
  TRY(Want("SKF_ECCSignData", SKF_ECCSignData(k.con, e.data(), eLen, &sig)));
  return OpenSslVerifies(k.pub, sig, msg) ? "" : "OpenSSL rejects the signature";
}

std::string MakeKeyPair(Key& k) {
  std::string name = "bench-con";
  TRY(Want("SKF_CreateContainer", SKF_CreateContainer(k.app, S(name), &k.con)));
  TRY(Want("SKF_GenECCKeyPair", SKF_GenECCKeyPair(k.con, SGD_SM2_1, &k.pub)));
  k.keyPair = true;
  return "";
}

// A small self-signed certificate made by OpenSSL, DER-encoded.
Bytes SelfSignedCert() {
  Bytes der;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  if (key != nullptr && x != nullptr) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x4B42);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("key bench"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    if (X509_sign(x, key, EVP_sha256()) > 0) {
      const int len = i2d_X509(x, nullptr);
      der.resize(len > 0 ? static_cast<size_t>(len) : 0);
      unsigned char* p = der.data();
      if (len <= 0 || i2d_X509(x, &p) != len) der.clear();
    }
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

std::string CertIs(Key& k, const Bytes& want) {
  Bytes got(8192);
  ULONG len = static_cast<ULONG>(got.size());
  TRY(Want("SKF_ExportCertificate", SKF_ExportCertificate(k.con, TRUE, got.data(), &len)));
  got.resize(std::min<size_t>(len, got.size()));
  return got == want ? ""
                     : "the exported certificate (" + std::to_string(len) + " bytes) differs from the " +
                           std::to_string(want.size()) + " imported";
}

std::string CertRoundTrip(Key& k) {
  if (!k.keyPair) return "skipped, as there is no container";
  Bytes der = SelfSignedCert();
  if (der.empty()) return "OpenSSL could not make the certificate";
  TRY(Want("SKF_ImportCertificate", SKF_ImportCertificate(k.con, TRUE, der.data(), static_cast<ULONG>(der.size()))));
  TRY(CertIs(k, der));
  k.cert = der;
  return "";
}

// ---- Events ----

struct Event {
  ULONG rv = 0xFFFFFFFF, kind = 0;
  std::string name;
};

// One SKF_WaitForDevEvent in a thread of its own, cancelled when it outlives the bound; an rv
// of 0xFFFFFFFF says that no event came in time.
Event WaitOnce(Clock::duration bound) {
  auto wait = std::async(std::launch::async, [] {
    Event e;
    char name[64] = {};
    ULONG len = sizeof name;
    e.rv = SKF_WaitForDevEvent(name, &len, &e.kind);
    if (e.rv == SAR_OK) e.name.assign(name, strnlen(name, sizeof name));
    return e;
  });
  if (wait.wait_for(bound) == std::future_status::ready) return wait.get();
  // A cancel before the wait has begun wakes nothing: repeat until it returns.
  do {
    SKF_CancelWaitForDevEvent();
  } while (wait.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  wait.get();
  return Event{};
}

// The first wait starts the library's watching; once it has been cancelled, the keys present
// are known and later changes are events.
void StartWatching() { WaitOnce(std::chrono::milliseconds(200)); }

// Waits for `kind` on `serial`, passing over events of other keys.
std::string AwaitEvent(const std::string& serial, ULONG kind) {
  const auto start = Clock::now();
  const auto until = start + kEventBound;
  std::string others;
  while (Clock::now() < until) {
    const Event e = WaitOnce(until - Clock::now());
    if (e.rv == 0xFFFFFFFF) break;
    TRY(Want("SKF_WaitForDevEvent", e.rv));
    if (e.name == serial && e.kind == kind) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      std::printf("# event %lu for %s after %lld ms\n", static_cast<unsigned long>(kind), serial.c_str(),
                  static_cast<long long>(ms));
      return "";
    }
    others += " " + e.name + ":" + std::to_string(e.kind);
  }
  return "no event " + std::to_string(kind) + " for " + serial + " within 30 s" +
         (others.empty() ? "" : "; saw" + others);
}

// The command's own output goes to standard error, so that standard output holds only checks.
std::string RunCommand(const std::string& cmd) {
  std::fflush(stdout);
  const int status = std::system(("(" + cmd + ") 1>&2").c_str());
  if (status == 0) return "";
  if (WIFEXITED(status)) return "'" + cmd + "' exited with status " + std::to_string(WEXITSTATUS(status));
  return "'" + cmd + "' did not run to its end (wait status " + std::to_string(status) + ")";
}

// ---- The bench ----

struct Options {
  std::vector<std::string> serials;
  std::string settings, unplug, replug;
  bool noRawIo = false;   // this process may not send vendor SCSI commands: check what it sees
  int measure = 0;        // rounds of the timed calls (0: none)
  int hammer = 0;         // seconds of random-number calls on both keys, side by side with others
  int disksAfter = -1;    // the SCSI disks the system must show once every key is disconnected
  bool teardown = false;  // connect, watch, disconnect and end at once
};

std::string ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-rawio") {
      o.noRawIo = true;
      continue;
    }
    if (a == "--teardown") {
      o.teardown = true;
      continue;
    }
    if (i + 1 >= argc) return "option " + a + " needs a value";
    if (a == "--disks-after") {
      o.disksAfter = std::atoi(argv[++i]);
      continue;
    }
    if (a == "--hammer") {
      o.hammer = std::atoi(argv[++i]);
      if (o.hammer < 1 || o.hammer > 600) return "--hammer takes 1 to 600 seconds";
      continue;
    }
    if (a == "--measure") {
      o.measure = std::atoi(argv[++i]);
      if (o.measure < 1 || o.measure > 100000) return "--measure takes a count of 1 to 100000";
      continue;
    }
    const std::string v = argv[++i];
    if (a == "--keys") {
      std::stringstream in(v);
      for (std::string s; std::getline(in, s, ',');) o.serials.push_back(s);
    } else if (a == "--settings") {
      o.settings = v;
    } else if (a == "--unplug") {
      o.unplug = v;
    } else if (a == "--replug") {
      o.replug = v;
    } else if (a == "--trace-dir") {
      setenv("KORVEX_TRACE_DIR", v.c_str(), 1);
    } else {
      return "unknown option " + a;
    }
  }
  if (o.serials.size() != 2) return "--keys takes two serials, SERIAL1,SERIAL2";
  if (o.settings.empty() && std::getenv("KORVEX_SETTINGS") != nullptr) o.settings = std::getenv("KORVEX_SETTINGS");
  if (o.settings.empty()) return "--settings FILE is needed (the settings the keys were made with)";
  if (o.replug.size() > 0 && o.unplug.empty()) return "--replug needs --unplug";
  return "";
}

// Without CAP_SYS_RAWIO the kernel refuses every vendor command through SG_IO, whatever the disk
// node's mode: the keys' disks are there, but no serial number can be read, so no key is listed
// and none connects; the trace (the "_Log" folder beside the program) says why.
void NoRawIoChecks(Bench& b, const Options& o) {
  std::string none;
  b.Check(none, "no rawio: the keys are not listed", [&] { return EnumDevIs({}); });
  b.Check(none, "no rawio: connecting by serial fails", [&] {
    std::string serial = o.serials[0];
    DEVHANDLE dev = nullptr;
    const ULONG rv = SKF_ConnectDev(S(serial), &dev);
    if (rv == SAR_OK) {
      SKF_DisConnectDev(dev);
      return std::string("SKF_ConnectDev succeeded");
    }
    std::printf("# SKF_ConnectDev without CAP_SYS_RAWIO: %s\n", Hex(rv).c_str());
    return std::string();
  });
  b.Check(none, "no rawio: the trace says why", [&] {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "_Log";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("CAP_SYS_RAWIO") != std::string::npos) {
          std::printf("# trace: %s\n", line.c_str());
          return std::string();
        }
    }
    return "no line naming CAP_SYS_RAWIO in " + folder.string();
  });
}

// For the library's teardown while its event thread is busy: both keys connected, events
// watched, both disconnected, and the program ends (with --disks-after, as soon as the disks are
// back). Through the USB transport the last disconnect gives the interfaces back to the kernel's
// storage driver, whose new disks the event thread is still looking at while the program exits;
// the exit status tells the rest.
void TeardownChecks(Bench& b, const Options& o) {
  std::string g;
  DEVHANDLE dev[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::string serial = o.serials[i];
    b.Gate(g, "teardown: connect " + serial,
           [&] { return Want("SKF_ConnectDev", SKF_ConnectDev(S(serial), &dev[i])); });
  }
  StartWatching();
  for (DEVHANDLE& d : dev) {
    if (d == nullptr) continue;
    b.Check(g, "teardown: disconnect " + o.serials[&d - dev],
            [&] { return Want("SKF_DisConnectDev", SKF_DisConnectDev(d)); });
    d = nullptr;
  }
}

// Times the key's calls through whatever transport the library uses: notes, not checks (the
// speed of a key under emulation says little on its own; the transports side by side do).
void Measure(const Key& k, int rounds) {
  using Ms = std::chrono::duration<double, std::milli>;
  auto time = [&](const char* what, int n, const std::function<bool()>& call) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!call()) {
        std::printf("# measure %s: %s failed\n", k.serial.c_str(), what);
        return;
      }
    const double ms = Ms(Clock::now() - start).count() / n;
    std::printf("# measure %s: %s %.3f ms each, %.0f per second\n", k.serial.c_str(), what, ms, 1000.0 / ms);
    std::fflush(stdout);
  };
  BYTE r[16];
  time("SKF_GenRandom(16)", rounds, [&] { return SKF_GenRandom(k.dev, r, sizeof r) == SAR_OK; });
  if (k.con == nullptr || !k.keyPair) return;
  BYTE e[32] = {1};
  ECCSIGNATUREBLOB sig{};
  time("SKF_ECCSignData", std::max(1, rounds / 10),
       [&] { return SKF_ECCSignData(k.con, e, sizeof e, &sig) == SAR_OK; });
}

// Calls on both keys for a while, as one of several processes doing the same (through other
// transports, perhaps): every call must succeed.
void HammerChecks(Bench& b, const Options& o) {
  std::string none;
  b.Check(none, "hammer: random numbers from both keys for " + std::to_string(o.hammer) + " s", [&] {
    DEVHANDLE dev[2] = {};
    for (int i = 0; i < 2; ++i) {
      std::string serial = o.serials[i];
      TRY(Want("SKF_ConnectDev", SKF_ConnectDev(S(serial), &dev[i])));
    }
    const auto until = Clock::now() + std::chrono::seconds(o.hammer);
    long calls = 0, failures = 0;
    ULONG first = SAR_OK;
    while (Clock::now() < until) {
      for (DEVHANDLE d : dev) {
        BYTE r[16];
        const ULONG rv = SKF_GenRandom(d, r, sizeof r);
        ++calls;
        if (rv != SAR_OK && failures++ == 0) first = rv;
      }
    }
    for (DEVHANDLE d : dev) SKF_DisConnectDev(d);
    std::printf("# hammer: %ld calls, %ld failed\n", calls, failures);
    return failures == 0
               ? std::string()
               : std::to_string(failures) + " of " + std::to_string(calls) + " calls failed, the first " + Hex(first);
  });
}

void KeyChecks(Bench& b, Key& k, const Settings& settings) {
  const std::string p = k.Label() + ": ";
  std::string& g = k.gate;
  b.Gate(g, p + "connect", [&] { return Want("SKF_ConnectDev", SKF_ConnectDev(S(k.serial), &k.dev)); });
  b.Check(g, p + "device information", [&] {
    DEVINFO info{};
    TRY(Want("SKF_GetDevInfo", SKF_GetDevInfo(k.dev, &info)));
    const std::string sn(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
    return sn == k.serial ? "" : "serial number " + sn;
  });
  b.Check(g, p + "random numbers", [&] { return RandomWorks(k.dev); });
  if (k.family == 1) {
    b.Gate(g, p + "device authentication", [&] { return DeviceAuth(k.dev, settings.devAuthKey); });
    k.appName = "KBENCH";
    k.userPin = FreshPin();
    k.adminPin = FreshPin();
    b.Gate(g, p + "create application", [&] {
      return Want("SKF_CreateApplication", SKF_CreateApplication(k.dev, S(k.appName), S(k.adminPin), 4, S(k.userPin), 5,
                                                                 SECURE_ANYONE_ACCOUNT, &k.app));
    });
  } else {
    k.appName = "APP0";
    k.userPin = settings.userPin;
    k.adminPin = settings.adminPin;
    b.Gate(g, p + "open application", [&] { return OpenApp(k); });
  }
  b.Check(g, p + "application listed", [&] { return AppListed(k); });
  b.Check(g, p + "wrong PIN costs one try", [&] { return WrongPinCostsATry(k); });
  b.Gate(g, p + "right PIN restores the tries", [&] { return RightPinRestores(k); });
  b.Check(g, p + "file written and read at an unaligned offset", [&] { return FileWriteRead(k); });
  b.Check(g, p + "file size", [&] { return FileSizeIs(k); });
  b.Check(g, p + "SM2 signing key pair", [&] { return MakeKeyPair(k); });
  b.Check(g, p + "public key export matches",
          [&] { return k.keyPair ? ExportedPubIs(k) : "skipped, as there is no key pair"; });
  b.Check(g, p + "SM2 signature verified by OpenSSL", [&] { return SignVerifies(k); });
  b.Check(g, p + "certificate import and export", [&] { return CertRoundTrip(k); });
}

// Calls on a removed key's handles must be refused with the code that says so, never answered
// as if it were there nor as a general failure.
std::string Refused(const char* call, ULONG rv) {
  if (rv == SAR_DEVICE_REMOVED) return "";
  return std::string(call) + " returned " + Hex(rv) + (rv == SAR_OK ? " on a removed key" : ", not DEVICE_REMOVED");
}

void UnplugChecks(Bench& b, const Options& o, Key& k1, Key& k2) {
  std::string g;
  StartWatching();
  b.Gate(g, "unplug: command", [&] { return RunCommand(o.unplug); });
  // The replug restores the key even when the removal went unreported.
  std::string replugGate = g;
  b.Gate(g, "unplug: removal event", [&] { return AwaitEvent(k1.serial, 2); });
  // Each old handle is tried once the key is reported gone, where the key's own checks made it.
  auto gateOf = [&](HANDLE handle) {
    if (!g.empty() || handle != nullptr) return g;
    return k1.gate.empty() ? std::string("no handle") : k1.gate;
  };
  std::string devGate = gateOf(k1.dev), appGate = gateOf(k1.app), conGate = gateOf(k1.con);
  std::string pin = k1.userPin, file = "bench.dat";
  BYTE buf[sizeof(ECCPUBLICKEYBLOB)];
  ULONG len = 0, max = 0, remain = 0;
  BOOL isDefault = 0;
  DEVINFO info{};
  const struct {
    const char* call;
    std::string& gate;
    std::function<ULONG()> run;
  } probes[] = {
      {"SKF_GetDevInfo", devGate, [&] { return SKF_GetDevInfo(k1.dev, &info); }},
      {"SKF_GenRandom", devGate, [&] { return SKF_GenRandom(k1.dev, buf, 16); }},
      {"SKF_GetPINInfo", appGate, [&] { return SKF_GetPINInfo(k1.app, USER_TYPE, &max, &remain, &isDefault); }},
      {"SKF_VerifyPIN", appGate, [&] { return SKF_VerifyPIN(k1.app, USER_TYPE, S(pin), &len); }},
      {"SKF_ReadFile", appGate, [&] { return len = 16, SKF_ReadFile(k1.app, S(file), 0, 16, buf, &len); }},
      {"SKF_ExportPublicKey", conGate, [&] { return len = sizeof buf, SKF_ExportPublicKey(k1.con, TRUE, buf, &len); }},
  };
  const std::string p = "unplug: the removed key's ";
  for (const auto& probe : probes)
    b.Check(probe.gate, p + (probe.call + 4) + " answers DEVICE_REMOVED",
            [&] { return Refused(probe.call, probe.run()); });
  b.Check(devGate, p + "connection ends once", [&] {
    TRY(Want("SKF_DisConnectDev", SKF_DisConnectDev(k1.dev)));
    return Want("SKF_DisConnectDev (again)", SKF_DisConnectDev(k1.dev), SAR_INVALIDHANDLEERR);
  });
  if (g.empty()) k1.dev = k1.app = k1.con = nullptr;
  b.Check(k2.gate, "unplug: the second key still works", [&] {
    TRY(RandomWorks(k2.dev));
    return SignVerifies(k2);
  });
  b.Check(g, "unplug: only the second key is listed", [&] {
    TRY(EnumDevIs({k2.serial}));
    return DevStateIs(k1.serial, 0);
  });
  if (o.replug.empty()) return;

  g = replugGate;
  b.Gate(g, "replug: command", [&] { return RunCommand(o.replug); });
  b.Gate(g, "replug: arrival event", [&] { return AwaitEvent(k1.serial, 1); });
  b.Gate(g, "replug: connect", [&] { return Want("SKF_ConnectDev", SKF_ConnectDev(S(k1.serial), &k1.dev)); });
  b.Check(g, "replug: both keys listed", [&] { return EnumDevIs({k1.serial, k2.serial}); });
  b.Gate(g, "replug: application opens", [&] { return OpenApp(k1); });
  b.Gate(g, "replug: PIN verifies", [&] {
    ULONG retry = 0;
    return Want("SKF_VerifyPIN", SKF_VerifyPIN(k1.app, USER_TYPE, S(k1.userPin), &retry));
  });
  b.Check(g, "replug: file intact", [&] { return FileIntact(k1); });
  b.Check(g, "replug: container's public key and certificate intact", [&] {
    if (!k1.keyPair) return std::string("skipped, as there was no key pair");
    std::string name = "bench-con";
    TRY(Want("SKF_OpenContainer", SKF_OpenContainer(k1.app, S(name), &k1.con)));
    TRY(ExportedPubIs(k1));
    return k1.cert.empty() ? "" : CertIs(k1, k1.cert);
  });
  b.Check(g, "replug: new signature verified by OpenSSL", [&] { return SignVerifies(k1); });
}

// The SCSI disks the system lists (sd*), as sysfs shows them.
int SystemDisks() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec))
    if (e.path().filename().string().rfind("sd", 0) == 0) ++n;
  return n;
}

// A library that set the kernel's storage driver aside to reach a key over USB gives it back
// with the last connection: the key's disk returns while the process goes on.
void DisksBackCheck(Bench& b, int want) {
  std::string none;
  b.Check(none, "end: every key's disk is back after the last disconnect", [&] {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (SystemDisks() != want && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int have = SystemDisks();
    return have == want ? std::string() : std::to_string(have) + " disks, expected " + std::to_string(want);
  });
}

void EndChecks(Bench& b, std::vector<Key>& keys) {
  for (Key& k : keys) {
    if (k.dev == nullptr) continue;
    std::string g;
    const std::string p = "end: " + k.Label() + ": ";
    b.Gate(g, p + "disconnect", [&] { return Want("SKF_DisConnectDev", SKF_DisConnectDev(k.dev)); });
    b.Check(g, p + "handles refused after disconnect", [&] {
      DEVINFO info{};
      ULONG max = 0, remain = 0;
      BOOL isDefault = 0;
      TRY(Want("SKF_GetDevInfo", SKF_GetDevInfo(k.dev, &info), SAR_INVALIDHANDLEERR));
      if (k.app != nullptr)
        TRY(Want("SKF_GetPINInfo", SKF_GetPINInfo(k.app, USER_TYPE, &max, &remain, &isDefault), SAR_INVALIDHANDLEERR));
      if (k.con != nullptr) {
        ECCPUBLICKEYBLOB pub{};
        ULONG len = sizeof pub;
        TRY(Want("SKF_ExportPublicKey", SKF_ExportPublicKey(k.con, TRUE, reinterpret_cast<BYTE*>(&pub), &len),
                 SAR_INVALIDHANDLEERR));
      }
      return std::string();
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  Options opts;
  Settings settings;
  std::string none;
  std::string problem = ParseOptions(argc, argv, opts);
  if (problem.empty()) problem = settings.Load(opts.settings);
  if (!problem.empty()) {
    std::fprintf(stderr,
                 "usage: korvex-key-bench-client --keys SERIAL1,SERIAL2 --settings FILE [--unplug CMD [--replug CMD]] "
                 "[--no-rawio] [--measure N] [--hammer SECONDS] [--teardown] [--disks-after N]"
                 " [--trace-dir DIR]\n");
    bench.Check(none, "options", [&] { return problem; });
    return bench.Finish() == 0 ? 0 : 2;
  }
  // The library, the keys and this program then all use the same settings.
  setenv("KORVEX_SETTINGS", opts.settings.c_str(), 1);

  std::vector<Key> keys(2);
  for (int i = 0; i < 2; ++i) {
    keys[i].family = i + 1;
    keys[i].serial = opts.serials[i];
  }
  if (opts.noRawIo) {
    NoRawIoChecks(bench, opts);
    return bench.Finish();
  }
  if (opts.hammer > 0) {
    HammerChecks(bench, opts);
    return bench.Finish();
  }
  if (opts.teardown) {
    TeardownChecks(bench, opts);
    // Ends as the disks come back, while the library's event thread looks at them.
    if (opts.disksAfter >= 0) DisksBackCheck(bench, opts.disksAfter);
    return bench.Finish();
  }
  bench.Check(none, "enumerate: exactly the two keys listed", [&] { return EnumDevIs(opts.serials); });
  bench.Check(none, "enumerate: both keys present", [&] {
    TRY(DevStateIs(keys[0].serial, 1));
    return DevStateIs(keys[1].serial, 1);
  });
  bench.Check(none, "enumerate: an unknown serial is absent", [&] { return DevStateIs("ZZ000000000000", 0); });
  for (Key& k : keys) KeyChecks(bench, k, settings);
  if (opts.measure > 0)
    for (const Key& k : keys) Measure(k, opts.measure);
  if (!opts.unplug.empty()) UnplugChecks(bench, opts, keys[0], keys[1]);
  EndChecks(bench, keys);
  if (opts.disksAfter >= 0) DisksBackCheck(bench, opts.disksAfter);
  for (Key& k : keys)
    for (auto* s : {&k.userPin, &k.adminPin}) OPENSSL_cleanse(s->data(), s->size());
  return bench.Finish();
}
