// The hostile-key lab: layout, key preparation, and the realistic sequence with its checks.
#include "tests/hostile/hostile_lab.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sm2_oracle.h"
#include "ossl_oracle.h"

namespace korvex::hostile {

namespace fs = std::filesystem;
using test::Bytes;

namespace {

// Prints the reason and aborts, so a broken setup stops the run at once instead of passing for a
// result of the library.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "hostile lab: %s\n", why.c_str());
  std::abort();
}

// A file that cannot be opened gives an empty string, not an error. Callers cope in their own way:
// Setting then finds no key and dies, Prepare refuses an empty key file, and Restore sees a
// difference and writes the file again.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // Whole or not at all: the key file is replaced, never seen half written.
  const std::string temp = path + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename below; otherwise
    // buffered bytes could still be missing when the file takes its final name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) Die("cannot write " + temp);
  }
  // The permissions are narrowed on the temporary file, so the final name is not seen with wider
  // ones. The rename stays within one folder, where POSIX replaces the old file in one step.
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(temp, path);
}

// The value of one key of the settings file the library and the virtual key were built with.
std::string Setting(const std::string& name) {
  // A non-empty KORVEX_SETTINGS takes precedence over the path compiled in; an empty one counts as
  // unset.
  const char* over = std::getenv("KORVEX_SETTINGS");
  const std::string text = ReadText(over != nullptr && *over ? over : KORVEX_HOSTILE_SETTINGS);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The line is split at its first '=', so a value may itself contain one: "a = b=c" gives the
    // name "a" and the value "b=c". If a name occurs twice, the first line wins.
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string t) {
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
      size_t i = 0;
      while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      return t.substr(i);
    };
    if (trim(line.substr(0, eq)) == name) return trim(line.substr(eq + 1));
  }
  Die("setting " + name + " not found");
}

// Output buffers are filled with this byte before a call, and HasFillRun looks for it afterwards.
// The test data made in Prepare avoids the value, so that correct output is not mistaken for
// untouched memory.
constexpr uint8_t kFill = 0xCC;

// True when [p, p+n) holds a run of four fill bytes: output the library left unwritten.
bool HasFillRun(const void* p, size_t n) {
  // Random or encrypted output may well hold a single fill byte, so one alone proves nothing; four
  // in a row by chance are about one in 2^32 per position. The price is that a gap of one to three
  // bytes goes unnoticed.
  const auto* b = static_cast<const uint8_t*>(p);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    run = b[i] == kFill ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// A name list: within the buffer, ended by its double zero and nothing after it.
std::string ListProblem(const std::vector<char>& buf, ULONG size, ULONG capacity) {
  // This test must stay first: the lines below index the buffer by the reported size, which comes
  // from the call being checked.
  if (size > capacity) return "length " + std::to_string(size) + " past the buffer of " + std::to_string(capacity);
  // Two forms of an empty list are accepted: no bytes, or a single zero.
  if (size == 0 || (size == 1 && buf[0] == 0)) return "";
  if (size < 2 || buf[size - 1] != 0 || buf[size - 2] != 0)
    return "list not ended by two zeros (" + std::to_string(size) + " bytes)";
  // The list may end in more zeros than two (the device list does), but nothing else follows.
  for (ULONG i = 0; i + 1 < size; ++i)
    if (buf[i] == 0 && buf[i + 1] == 0) {
      // From the first double zero on, only zeros may follow. "A\0\0" and "A\0\0\0" pass, while
      // "A\0\0B\0\0" is refused although it also ends in two zeros.
      for (ULONG j = i + 2; j < size; ++j)
        if (buf[j] != 0) return "list goes on past its double zero (" + std::to_string(size) + " bytes)";
      break;
    }
  if (HasFillRun(buf.data(), size)) return "list holds unwritten bytes";
  return "";
}

bool ListHolds(const std::vector<char>& buf, ULONG size, const std::string& name) {
  // Steps from name to name, past one terminator each time, and stops at the first empty name.
  // strnlen is bounded by what remains of the list, so a name without a terminator does not lead
  // past its end. Call it once ListProblem has accepted the size.
  for (size_t i = 0; i < size && i < buf.size();) {
    const size_t n = strnlen(buf.data() + i, size - i);
    if (n == 0) break;
    if (std::string(buf.data() + i, n) == name) return true;
    i += n + 1;
  }
  return false;
}

Bytes Sm4Ecb(const uint8_t key[16], const Bytes& in) { return test::Sm4EcbEncrypt(key, in); }

// Hashes a followed by b as one message, which is the form needed for an SM2 signer's Z followed
// by the data.
Bytes Sm3(const Bytes& a, const Bytes& b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(32);
  unsigned n = 0;
  EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The blob fields are 64 bytes wide and hold a 256-bit number right-aligned, so the value is in
// bytes 32 to 63. BlobOf writes the same layout, leaving the first 32 bytes zero.
Bytes Coord(const BYTE* field) { return Bytes(field + 32, field + 64); }

ECCPUBLICKEYBLOB BlobOf(const Bytes& x, const Bytes& y) {
  ECCPUBLICKEYBLOB b{};
  b.BitLen = 256;
  std::memcpy(b.XCoordinate + 32, x.data(), 32);
  std::memcpy(b.YCoordinate + 32, y.data(), 32);
  return b;
}

// The SKF calls take text as non-const pointers, which is why names and PINs are kept in
// modifiable strings rather than passed as literals.
char* S(std::string& s) { return s.data(); }

}  // namespace

Script Script::Parse(const uint8_t* data, size_t size) {
  Script s;
  if (size == 0) return s;
  s.family = (data[0] & 1) ? 2 : 1;
  size_t i = 1;
  if ((data[0] & 2) != 0) {
    for (size_t k = 0; k < 8 && i < size; ++k, ++i) s.handOvers |= static_cast<uint64_t>(data[i]) << (8 * k);
  }
  for (; i + 6 <= size && s.mutations.size() < 64; i += 6) {
    KorvexHostileMutation m{};
    m.exchange = data[i];
    m.kind = data[i + 1];
    m.a = data[i + 2];
    m.b = data[i + 3];
    m.c = data[i + 4];
    m.d = data[i + 5];
    s.mutations.push_back(m);
  }
  return s;
}

std::vector<uint8_t> Script::Bytes() const {
  std::vector<uint8_t> out{static_cast<uint8_t>((family == 2 ? 1 : 0) | (handOvers != 0 ? 2 : 0))};
  if (handOvers != 0)
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(handOvers >> (8 * k)));
  for (const KorvexHostileMutation& m : mutations)
    out.insert(out.end(), {static_cast<uint8_t>(m.exchange), m.kind, m.a, m.b, m.c, m.d});
  return out;
}

// One prepared virtual key together with what the sequence expects to read back from it. Prepare
// fills in the expected values, and they stay fixed afterwards; pristine is the whole key file as
// it stood at the end of preparation, and Restore returns to it.
struct Lab::Key {
  int family = 1;
  std::string serial, file, appName, userPin;
  std::string pristine;
  ECCPUBLICKEYBLOB pub{};
  Bytes fileData, cert;
};

namespace {
// What the sequence needs besides the keys: an SM2 key pair of our own (to receive session
// keys) and the test data.
struct Outside {
  EVP_PKEY* key = nullptr;
  ECCPUBLICKEYBLOB pub{};
  Outside() {
    Bytes x, y;
    key = test::Sm2Generate(x, y);
    if (key == nullptr) Die("no SM2 key from OpenSSL");
    pub = BlobOf(x, y);
  }
  ~Outside() { EVP_PKEY_free(key); }
};
// The pair is generated on first use and kept for the life of the process, so later runs reuse it
// instead of paying for key generation each time.
Outside& Ours() {
  static Outside o;
  return o;
}

// Stands in for the array of an empty script, because data() of an empty vector may be null.
KorvexHostileMutation g_none[1];
// These four point into the hostile plug-in and stay null until the Lab constructor has resolved
// them, so nothing may call Run before that.
void (*g_setScript)(const KorvexHostileMutation*, size_t) = nullptr;
uint32_t (*g_exchanges)(void) = nullptr;
uint32_t (*g_reshaped)(void) = nullptr;
uint32_t (*g_mutated)(void) = nullptr;
}  // namespace

namespace {
constexpr char kLabVariable[] = "KORVEX_HOSTILE_LAB";
constexpr char kLabPrefix[] = "korvex-hostile-";

// mkdtemp replaces the six X characters in place with a unique suffix and creates the folder for
// the owner alone, so labs running in parallel do not share files.
std::string NewLabDir() {
  // A folder in memory when there is one: the key file is stored after every command.
  const std::string base =
      fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
  std::string templ = base + "/" + kLabPrefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Die("cannot make a folder under " + base);
  return templ;
}

// The folder a relaunch handed down, if it is one of ours.
std::string InheritedLabDir() {
  const char* v = std::getenv(kLabVariable);
  if (v == nullptr) return "";
  // The value is copied before unsetenv, which may invalidate the pointer getenv returned.
  // Removing the variable also keeps it from child processes, such as the key tool, and lets the
  // folder be claimed once only.
  const std::string dir = v;
  unsetenv(kLabVariable);
  const std::string name = fs::path(dir).filename().string();
  // The lab deletes its folder with everything in it at the end, so a name without the lab's
  // prefix is refused; a stray variable must not send remove_all elsewhere. The "- 1" leaves the
  // terminating zero of the prefix out of the comparison.
  if (name.compare(0, sizeof kLabPrefix - 1, kLabPrefix) != 0 || !fs::is_directory(dir)) return "";
  return dir;
}
}  // namespace

// Starts the program again from a copy of its executable inside a new lab folder. The variable
// passes the folder on, and its presence stops the second process from relaunching once more. Call
// this before Lab::Get, which consumes the variable. If any step fails, the function returns and
// the program goes on from where it was.
void RelaunchInLab(char** argv) {
  if (std::getenv(kLabVariable) != nullptr || argv == nullptr) return;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::string dir = NewLabDir();
  const std::string copy = dir + "/" + self.filename().string();
  fs::copy_file(self, copy, ec);
  if (!ec) fs::permissions(copy, fs::perms::owner_all, ec);
  if (ec) {
    fs::remove_all(dir, ec);
    return;
  }
  setenv(kLabVariable, dir.c_str(), 1);
  // On success execv does not return. What follows is the failure path: with the variable and the
  // folder gone, the Lab constructor makes a folder of its own.
  execv(copy.c_str(), argv);
  unsetenv(kLabVariable);
  fs::remove_all(dir, ec);
}

// There is one lab per process, built by the first call; the trace argument of later calls has no
// effect.
Lab& Lab::Get(bool trace) {
  static Lab lab(trace);
  return lab;
}

Lab::Lab(bool trace) : trace_(trace) {
  dir_ = InheritedLabDir();
  if (dir_.empty()) dir_ = NewLabDir();
  fs::create_directory(dir_ + "/keys");
  if (!trace) std::ofstream(dir_ + "/_Log").put('\n');
  // The library finds its plug-in in its own folder: a copy of it beside the hostile plug-in,
  // which carries the real plug-in's name and forwards to the real one where it was built.
  fs::copy_file(KORVEX_HOSTILE_LIBRARY, dir_ + "/libKorvexSKF.so");
  fs::copy_file(KORVEX_HOSTILE_PLUGIN, dir_ + "/libKorvexVKey.so");
  setenv("KORVEX_VKEY_DIR", (dir_ + "/keys").c_str(), 1);
  unsetenv("KORVEX_VKEY_ADDR");

  void* hostile = dlopen((dir_ + "/libKorvexVKey.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (hostile == nullptr) Die(dlerror());
  auto attach = reinterpret_cast<int (*)(const char*, char*, size_t)>(dlsym(hostile, "korvex_hostile_attach"));
  g_setScript = reinterpret_cast<decltype(g_setScript)>(dlsym(hostile, "korvex_hostile_set_script"));
  g_exchanges = reinterpret_cast<decltype(g_exchanges)>(dlsym(hostile, "korvex_hostile_exchanges"));
  g_reshaped = reinterpret_cast<decltype(g_reshaped)>(dlsym(hostile, "korvex_hostile_reshaped"));
  g_mutated = reinterpret_cast<decltype(g_mutated)>(dlsym(hostile, "korvex_hostile_mutated"));
  if (!attach || !g_setScript || !g_exchanges || !g_reshaped || !g_mutated) Die("hostile plug-in incomplete");
  char error[256] = {};
  if (attach(KORVEX_HOSTILE_REAL_PLUGIN, error, sizeof error) != 0) Die(std::string("real plug-in: ") + error);

  void* lib = dlopen((dir_ + "/libKorvexSKF.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) Die(dlerror());
#define KORVEX_HOSTILE_RESOLVE(n)                                     \
  api_.n = reinterpret_cast<decltype(api_.n)>(dlsym(lib, "SKF_" #n)); \
  if (api_.n == nullptr) Die("SKF_" #n " missing");
  KORVEX_HOSTILE_CALLS(KORVEX_HOSTILE_RESOLVE)
#undef KORVEX_HOSTILE_RESOLVE

  g_setScript(g_none, 0);
  for (int family : {1, 2}) {
    auto* key = new Key;
    keys_.push_back(key);
    key->family = family;
    key->serial = family == 1 ? "HX100000000001" : "HX200000000002";
    // A name of this lab's own: the library locks a key against other processes by its path,
    // which holds the file name, so copies of this program running at once with keys of the
    // same names would take each other's locks and select again after each other's turns,
    // which moves every script's changes onto other exchanges.
    key->file = dir_ + "/keys/" + key->serial + "-" + fs::path(dir_).filename().string() + ".vkey";
    std::string cmd = std::string(KORVEX_HOSTILE_SKFTOOL) + " vkey create --family " + std::to_string(family) +
                      " --serial " + key->serial + (family == 2 ? " --model RMX-01" : "") + " '" + key->file +
                      "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) Die("cannot create a key: " + cmd);
  }
  for (Key* key : keys_) Prepare(*key);
  // The unchanged sequence: what it finds, and how many exchanges it takes.
  for (Key* key : keys_) {
    Checker checker;
    Script none;
    none.family = key->family;
    Run(none, &checker);
    for (Finding f : checker.Findings()) {
      f.what += " (unchanged key, family " + std::to_string(key->family) + ")";
      baseline_.push_back(f);
    }
    const uint32_t plain = exchanges_[key->family - 1] = lastExchanges_;
    // What another program's use of the key before each call adds: the call selects the
    // application and container again. If no call did, hand-overs would test nothing.
    uint32_t added = 0;
    for (int point = 0; point < kHandOverPoints; ++point) {
      none.handOvers = uint64_t{1} << point;
      Run(none, nullptr);
      added += handOverCost_[key->family - 1][point] = lastExchanges_ > plain ? lastExchanges_ - plain : 0;
    }
    if (added == 0) Die("another program's use of the key changes nothing in the sequence");
  }
}

uint32_t Lab::ExchangesOf(int family, uint64_t handOvers) const {
  const int k = family == 2 ? 1 : 0;
  uint32_t n = exchanges_[k];
  for (int point = 0; point < kHandOverPoints; ++point)
    if ((handOvers >> point & 1) != 0) n += handOverCost_[k][point];
  return n;
}

// The error code overload keeps a failed removal from throwing out of the destructor.
Lab::~Lab() {
  for (Key* key : keys_) delete key;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Brings a new key to the state the sequence expects: an application with a file, a container, an
// SM2 key pair and a certificate. Family 1 needs device authentication and gets an application of
// its own, while family 2 uses the APP0 it already has. A failing step aborts, since later
// comparisons would have nothing to rest on.
void Lab::Prepare(Key& key) {
  const SkfApi& a = api_;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  if (a.ConnectDev(S(key.serial), &dev) != SAR_OK) Die("connect " + key.serial);
  if (key.family == 1) {
    // The call is told to read 16 bytes, so the setting must have at least that many characters.
    std::string auth = Setting("default_dev_auth_key");
    if (a.DevAuthEx(dev, reinterpret_cast<BYTE*>(auth.data()), 16) != SAR_OK) Die("device authentication");
    key.appName = "HOSTILE";
    key.userPin = "User#Pin1";
    std::string admin = "Admin#Pin1";
    if (a.CreateApplication(dev, S(key.appName), S(admin), 4, S(key.userPin), 5, SECURE_ANYONE_ACCOUNT, &app) != SAR_OK)
      Die("create application");
  } else {
    key.appName = "APP0";
    key.userPin = Setting("default_user_pin");
    if (a.OpenApplication(dev, S(key.appName), &app) != SAR_OK) Die("open APP0");
  }
  ULONG retry = 0;
  if (a.VerifyPIN(app, USER_TYPE, S(key.userPin), &retry) != SAR_OK) Die("verify PIN");
  std::string file = "HFILE", con_name = "HCON";
  for (size_t i = 0; i < 256; ++i) {
    // Since 37 is odd, the 256 steps give each byte value once. The fill value comes up at i = 109
    // (109 * 37 + 11 = 4044, which is 0xCC modulo 256) and is stored as 0 instead.
    const auto v = static_cast<uint8_t>(i * 37 + 11);
    key.fileData.push_back(v == kFill ? 0 : v);
  }
  if (a.CreateFile(app, S(file), 256, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT) != SAR_OK) Die("create file");
  if (a.WriteFile(app, S(file), 0, key.fileData.data(), 256) != SAR_OK) Die("write file");
  if (a.CreateContainer(app, S(con_name), &con) != SAR_OK) Die("create container");
  // The public key returned here is the reference for later runs: the exported blob, the
  // signatures and the digest's Z are all checked against it.
  if (a.GenECCKeyPair(con, SGD_SM2_1, &key.pub) != SAR_OK) Die("generate SM2 key pair");
  // Any DER element serves: the key stores the certificate as it is given.
  key.cert = {0x30, 0x82, 0x01, 0x2C};
  for (size_t i = 0; i < 300; ++i)
    key.cert.push_back(static_cast<uint8_t>(i * 11 + 3) == kFill ? 1 : static_cast<uint8_t>(i * 11 + 3));
  if (a.ImportCertificate(con, TRUE, key.cert.data(), static_cast<ULONG>(key.cert.size())) != SAR_OK)
    Die("import certificate");
  a.CloseContainer(con);
  a.CloseApplication(app);
  a.DisConnectDev(dev);
  // The image is taken after the container, application and device are closed, so it holds the
  // finished state.
  key.pristine = ReadText(key.file);
  if (key.pristine.empty()) Die("key file " + key.file + " empty");
}

// Comparing first spares the write when the last run left the key file as it was.
void Lab::Restore(const Key& key) {
  if (ReadText(key.file) != key.pristine) WriteBytes(key.file, key.pristine);
}

bool Lab::Run(const Script& script, Checker* checker) {
  Key& key = *keys_[script.family == 2 ? 1 : 0];
  Restore(key);
  // The library keeps the serial numbers it last read; one a changed reply put there would be
  // listed by the next input. Connecting to a key that is not there rereads them all.
  std::string absent = "HX000000000000";
  DEVHANDLE none = nullptr;
  if (api_.ConnectDev(S(absent), &none) == SAR_OK) api_.DisConnectDev(none);
  g_setScript(script.mutations.empty() ? g_none : script.mutations.data(), script.mutations.size());
  Sequence(key, checker, script.handOvers);
  const bool changed = g_mutated() != 0;
  lastExchanges_ = g_exchanges();
  g_setScript(g_none, 0);
  return changed;
}

void Lab::HandOver(const Key& key) {
  // Another program, with a library of its own, reads the key's serial number: the device has
  // been in other hands since this process last used it. It waits for this process's lock as
  // any other program would, and this process is not running a call meanwhile.
  const std::string traceDir = dir_ + (trace_ ? "/handover-trace" : "/_Log");
  const std::string cmd = "KORVEX_TRACE_DIR='" + traceDir + "' " + KORVEX_HOSTILE_SKFTOOL + " info --serial " +
                          key.serial + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) Die("another program could not use the key: " + cmd);
}

void Lab::Sequence(Key& key, Checker* checker, uint64_t handOvers) {
  const SkfApi& a = api_;
  // KORVEX_HOSTILE_VERBOSE shows where each call begins among the exchanges the plug-in shows.
  static const bool verbose = std::getenv("KORVEX_HOSTILE_VERBOSE") != nullptr;
  int point = 0;
  auto turn = [&] {
    const bool handOver = point < kHandOverPoints && (handOvers >> point & 1) != 0;
    if (verbose)
      std::fprintf(stderr, "lab: call %d at exchange %u%s\n", point, g_exchanges(),
                   handOver ? ", after another program" : "");
    if (handOver) HandOver(key);
    ++point;
  };
  // A wrong value is judged by what the key's replies went through during its operation (a
  // call, or a session key from its making to its use): changed in shape there, the library
  // should have refused; changed only in bytes, anywhere, it could not have known.
  uint32_t reshaped0 = 0;
  auto mark = [&] { reshaped0 = g_reshaped(); };
  auto structural = [&](const char* call, const std::string& what) {
    if (checker != nullptr) checker->Structural(call, what);
  };
  auto value = [&](const char* call, const std::string& what) {
    if (checker != nullptr) checker->Value(call, what, g_reshaped() - reshaped0, g_mutated());
  };
  // What only the key can know (its serial number, lists, records, file data, stored keys and
  // certificates, in replies that are not authenticated) is its word, right or wrong.
  auto keyWord = [&](const char* call, const std::string& what) {
    if (checker != nullptr) checker->KeyWord(call, what, g_mutated());
  };
  const bool check = checker != nullptr;

  // Devices.
  {
    std::vector<char> names(1024, static_cast<char>(kFill));
    ULONG size = static_cast<ULONG>(names.size());
    mark();
    turn();
    if (a.EnumDev(TRUE, names.data(), &size) == SAR_OK && check) {
      const std::string p = ListProblem(names, size, static_cast<ULONG>(names.size()));
      if (!p.empty())
        structural("SKF_EnumDev", p);
      else if (!ListHolds(names, size, key.serial))
        keyWord("SKF_EnumDev", "serial number missing from the list");
    }
  }
  DEVHANDLE dev = nullptr;
  turn();
  if (a.ConnectDev(S(key.serial), &dev) != SAR_OK || dev == nullptr) return;
  {
    std::vector<uint8_t> buf(sizeof(DEVINFO), kFill);
    auto* info = reinterpret_cast<DEVINFO*>(buf.data());
    mark();
    turn();
    if (a.GetDevInfo(dev, info) == SAR_OK && check) {
      if (HasFillRun(buf.data(), buf.size()))
        structural("SKF_GetDevInfo", "DEVINFO not fully written");
      else if (strnlen(info->SerialNumber, 32) == 32 || key.serial != info->SerialNumber)
        keyWord("SKF_GetDevInfo", "serial number differs");
    }
  }
  {
    std::vector<uint8_t> rnd(40, kFill);
    turn();
    if (a.GenRandom(dev, rnd.data(), static_cast<ULONG>(rnd.size())) == SAR_OK && check &&
        HasFillRun(rnd.data(), rnd.size()))
      structural("SKF_GenRandom", "random bytes not written");
  }
  {
    std::vector<char> names(256, static_cast<char>(kFill));
    ULONG size = static_cast<ULONG>(names.size());
    mark();
    turn();
    if (a.EnumApplication(dev, names.data(), &size) == SAR_OK && check) {
      const std::string p = ListProblem(names, size, static_cast<ULONG>(names.size()));
      if (!p.empty())
        structural("SKF_EnumApplication", p);
      else if (!ListHolds(names, size, key.appName))
        keyWord("SKF_EnumApplication", "application missing");
    }
  }

  // The application, its PIN and files.
  HAPPLICATION app = nullptr;
  turn();
  if (a.OpenApplication(dev, S(key.appName), &app) == SAR_OK && app != nullptr) {
    ULONG maxTries = 0, left = 0;
    BOOL isDefault = 0;
    turn();
    (void)a.GetPINInfo(app, USER_TYPE, &maxTries, &left, &isDefault);
    ULONG retry = 0;
    turn();
    (void)a.VerifyPIN(app, USER_TYPE, S(key.userPin), &retry);
    std::string file = "HFILE";
    {
      std::vector<char> names(256, static_cast<char>(kFill));
      ULONG size = static_cast<ULONG>(names.size());
      mark();
      turn();
      if (a.EnumFiles(app, names.data(), &size) == SAR_OK && check) {
        const std::string p = ListProblem(names, size, static_cast<ULONG>(names.size()));
        if (!p.empty())
          structural("SKF_EnumFiles", p);
        else if (!ListHolds(names, size, file))
          keyWord("SKF_EnumFiles", "file missing");
      }
    }
    {
      std::vector<uint8_t> buf(sizeof(FILEATTRIBUTE), kFill);
      auto* attr = reinterpret_cast<FILEATTRIBUTE*>(buf.data());
      mark();
      turn();
      if (a.GetFileInfo(app, S(file), attr) == SAR_OK && check) {
        if (HasFillRun(buf.data(), buf.size()))
          structural("SKF_GetFileInfo", "FILEATTRIBUTE not fully written");
        else if (attr->FileSize != 256)
          keyWord("SKF_GetFileInfo", "size " + std::to_string(attr->FileSize));
      }
    }
    {
      std::vector<uint8_t> buf(64, kFill);
      ULONG len = static_cast<ULONG>(buf.size());
      mark();
      turn();
      if (a.ReadFile(app, S(file), 16, 64, buf.data(), &len) == SAR_OK && check) {
        if (len > buf.size())
          structural("SKF_ReadFile", "length " + std::to_string(len) + " past the buffer");
        else if (HasFillRun(buf.data(), len))
          structural("SKF_ReadFile", "data not written");
        else if (!std::equal(buf.begin(), buf.begin() + len, key.fileData.begin() + 16))
          keyWord("SKF_ReadFile", "data differs from the file");
      }
    }
    turn();
    (void)a.WriteFile(app, S(file), 100, key.fileData.data() + 100, 24);

    // Containers, the public key, signing and the certificate.
    std::string conName = "HCON";
    {
      std::vector<char> names(256, static_cast<char>(kFill));
      ULONG size = static_cast<ULONG>(names.size());
      mark();
      turn();
      if (a.EnumContainer(app, names.data(), &size) == SAR_OK && check) {
        const std::string p = ListProblem(names, size, static_cast<ULONG>(names.size()));
        if (!p.empty())
          structural("SKF_EnumContainer", p);
        else if (!ListHolds(names, size, conName))
          keyWord("SKF_EnumContainer", "container missing");
      }
    }
    HCONTAINER con = nullptr;
    turn();
    if (a.OpenContainer(app, S(conName), &con) == SAR_OK && con != nullptr) {
      ULONG type = 0;
      mark();
      turn();
      if (a.GetContainerType(con, &type) == SAR_OK && check && type != 2)
        keyWord("SKF_GetContainerType", "type " + std::to_string(type));
      {
        std::vector<uint8_t> buf(sizeof(ECCPUBLICKEYBLOB), kFill);
        ULONG len = static_cast<ULONG>(buf.size());
        mark();
        turn();
        if (a.ExportPublicKey(con, TRUE, buf.data(), &len) == SAR_OK && check) {
          if (len > buf.size())
            structural("SKF_ExportPublicKey", "length " + std::to_string(len) + " past the buffer");
          else if (HasFillRun(buf.data(), len))
            structural("SKF_ExportPublicKey", "blob not fully written");
          else if (len != sizeof(ECCPUBLICKEYBLOB) || std::memcmp(buf.data(), &key.pub, len) != 0)
            keyWord("SKF_ExportPublicKey", "not the key pair's public key (" + std::to_string(len) + " bytes)");
        }
      }
      Bytes e(32);
      for (size_t i = 0; i < 32; ++i) e[i] = static_cast<uint8_t>(0xA0 + i);
      {
        std::vector<uint8_t> buf(sizeof(ECCSIGNATUREBLOB), kFill);
        auto* sig = reinterpret_cast<ECCSIGNATUREBLOB*>(buf.data());
        mark();
        turn();
        if (a.ECCSignData(con, e.data(), 32, sig) == SAR_OK) {
          if (check) {
            if (!AllZero(sig->r, 32) || !AllZero(sig->s, 32))
              structural("SKF_ECCSignData", "signature blob: the 32 bytes before r or s not zeroed");
            if (HasFillRun(sig->r + 32, 32) || HasFillRun(sig->s + 32, 32)) {
              structural("SKF_ECCSignData", "signature blob: r or s not written");
            } else {
              EVP_PKEY* pub = test::Sm2PublicKey(Coord(key.pub.XCoordinate), Coord(key.pub.YCoordinate));
              Bytes rs = Coord(sig->r);
              const Bytes s = Coord(sig->s);
              rs.insert(rs.end(), s.begin(), s.end());
              if (!test::Sm2VerifyDigest(pub, e, rs)) value("SKF_ECCSignData", "signature does not verify");
              EVP_PKEY_free(pub);
            }
          }
          turn();
          (void)a.ECCVerify(dev, &key.pub, e.data(), 32, sig);
        }
      }
      {
        std::vector<uint8_t> buf(2048, kFill);
        ULONG len = static_cast<ULONG>(buf.size());
        mark();
        turn();
        if (a.ExportCertificate(con, TRUE, buf.data(), &len) == SAR_OK && check) {
          if (len > buf.size())
            structural("SKF_ExportCertificate", "length " + std::to_string(len) + " past the buffer");
          else if (HasFillRun(buf.data(), len))
            structural("SKF_ExportCertificate", "certificate not written");
          else if (len == 0)
            structural("SKF_ExportCertificate", "an empty certificate answered as success");
          // The key stores what it was given: a certificate cut short or run on is its word.
          else if (len != key.cert.size() || !std::equal(key.cert.begin(), key.cert.end(), buf.begin()))
            keyWord("SKF_ExportCertificate", "certificate differs");
        }
      }

      // Session keys: one set in the clear, one made by the key and sent to us under our SM2 key.
      Bytes plain(32);
      for (size_t i = 0; i < 32; ++i) plain[i] = static_cast<uint8_t>(i * 5 + 1);
      auto encryptCheck = [&](HANDLE hKey, const uint8_t* sessionKey, const char* what) {
        BLOCKCIPHERPARAM param{};
        turn();
        if (a.EncryptInit(hKey, param) != SAR_OK) return;
        std::vector<uint8_t> out(48, kFill);
        ULONG len = static_cast<ULONG>(out.size());
        turn();
        if (a.Encrypt(hKey, plain.data(), 32, out.data(), &len) != SAR_OK || !check) return;
        if (len > out.size())
          structural("SKF_Encrypt", "length " + std::to_string(len) + " past the buffer");
        else if (HasFillRun(out.data(), len))
          structural("SKF_Encrypt", "ciphertext not written");
        else if (sessionKey != nullptr && Bytes(out.begin(), out.begin() + len) != Sm4Ecb(sessionKey, plain))
          value("SKF_Encrypt", std::string("ciphertext under the ") + what + " differs from SM4");
      };
      {
        uint8_t sessionKey[16];
        for (int i = 0; i < 16; ++i) sessionKey[i] = static_cast<uint8_t>(0x30 + i);
        HANDLE hKey = nullptr;
        mark();
        turn();
        if (a.SetSymmKey(con, sessionKey, SGD_SM4_ECB, &hKey) == SAR_OK && hKey != nullptr) {
          encryptCheck(hKey, sessionKey, "key set");
          turn();
          a.CloseHandle(hKey);
        }
      }
      {
        std::vector<uint8_t> buf(sizeof(ECCCIPHERBLOB) + 64, kFill);
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
        HANDLE hKey = nullptr;
        mark();
        turn();
        if (a.ECCExportSessionKey(con, SGD_SM4_ECB, &Ours().pub, blob, &hKey) == SAR_OK && hKey != nullptr) {
          Bytes sessionKey;
          if (check) {
            const size_t fixed = offsetof(ECCCIPHERBLOB, Cipher);
            if (blob->CipherLen > 64 || HasFillRun(buf.data(), fixed + blob->CipherLen) ||
                !AllZero(blob->XCoordinate, 32) || !AllZero(blob->YCoordinate, 32)) {
              structural("SKF_ECCExportSessionKey", "cipher blob not fully written");
            } else {
              Bytes raw = Coord(blob->XCoordinate);
              const Bytes y = Coord(blob->YCoordinate);
              raw.insert(raw.end(), y.begin(), y.end());
              raw.insert(raw.end(), blob->HASH, blob->HASH + 32);
              raw.insert(raw.end(), blob->Cipher, blob->Cipher + blob->CipherLen);
              sessionKey = test::Sm2DecryptRaw(Ours().key, raw);
              if (sessionKey.size() != 16) value("SKF_ECCExportSessionKey", "the wrapped session key does not decrypt");
            }
          }
          encryptCheck(hKey, sessionKey.size() == 16 ? sessionKey.data() : nullptr, "exported key");
          turn();
          a.CloseHandle(hKey);
        }
      }

      // A digest with the signer's Z, computed on the host.
      {
        HANDLE hash = nullptr;
        std::string id = "1234567812345678";
        mark();
        turn();
        if (a.DigestInit(dev, SGD_SM3, &key.pub, reinterpret_cast<BYTE*>(id.data()), 16, &hash) == SAR_OK &&
            hash != nullptr) {
          Bytes msg(100, 0x61);
          std::vector<uint8_t> out(48, kFill);
          ULONG len = static_cast<ULONG>(out.size());
          turn();
          if (a.Digest(hash, msg.data(), 100, out.data(), &len) == SAR_OK && check) {
            const Bytes z = test::Sm2Z(Coord(key.pub.XCoordinate), Coord(key.pub.YCoordinate), id);
            if (len > out.size())
              structural("SKF_Digest", "length past the buffer");
            else if (Bytes(out.begin(), out.begin() + len) != Sm3(z, msg))
              value("SKF_Digest", "digest differs from SM3");
          }
          turn();
          a.CloseHandle(hash);
        }
      }
      turn();
      a.CloseContainer(con);
    }
    turn();
    a.CloseApplication(app);
  }
  turn();
  a.DisConnectDev(dev);
}

}  // namespace korvex::hostile
