// Shared parts of the skftool commands that use the library.
#include "tools/skftool/skf_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/secure.h"
#include "platform/platform.h"

namespace korvex::skftool {

// Sorts each word of args into an option with a value, a flag or an operand, and stops with one
// message at the first word that fits none of them. The result adds to what the object already
// holds, as nothing is cleared here. A false return means the message is already out, so RunWatch
// and Dispatch just return 2, the usage error code.
bool Options::Parse(const std::string& command, const Args& args, const std::set<std::string>& valued,
                    const std::set<std::string>& flags, const Aliases& aliases, size_t maxOperands) {
  command_ = command;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool inlineValue = false;
    const size_t eq = a.find('=');
    // Only words starting with "--" are split, at their first '=': "--name=a=b" becomes the option
    // "--name" with the value "a=b". An operand such as "a=b" stays whole.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      inlineValue = true;
    }
    // The alias is resolved after the split and before the lookups, so valued and flags need only
    // hold the full names, and values are stored under those.
    if (auto alias = aliases.find(a); alias != aliases.end()) a = alias->second;
    if (valued.count(a) != 0) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          Err("skftool " + command + ": " + a + " needs a value");
          return false;
        }
        // The next word is taken as the value whatever it looks like, even if it starts with '-',
        // and advancing i keeps it from being read again as an option.
        value = args[++i];
      }
      // When an option is repeated, values_ keeps the last value, which Get and Number read, while
      // all_ keeps each one in the order given for GetAll.
      values_[a] = value;
      all_[a].push_back(value);
    } else if (flags.count(a) != 0 && !inlineValue) {
      flags_.insert(a);
    } else if (a.rfind("-", 0) == 0) {
      // A flag given a value, such as "--json=1", also ends here, as does a lone "-". The message
      // quotes args[i] because a may have been cut at '=' or replaced by its alias.
      Err("skftool " + command + ": unknown option '" + args[i] + "'");
      return false;
    } else if (operands_.size() < maxOperands) {
      operands_.push_back(args[i]);
    } else {
      Err("skftool " + command + ": unexpected argument '" + args[i] + "'");
      return false;
    }
  }
  return true;
}

std::string Options::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it != values_.end() ? it->second : fallback;
}

std::vector<std::string> Options::GetAll(const std::string& name) const {
  auto it = all_.find(name);
  return it != all_.end() ? it->second : std::vector<std::string>{};
}

// Reads an option as an unsigned 32-bit number, decimal or hexadecimal after "0x"; a leading zero
// does not mean octal, so "010" is ten. An option that was not given is no error and yields the
// fallback. After a false return out holds the fallback too.
bool Options::Number(const std::string& name, uint32_t fallback, uint32_t& out) const {
  out = fallback;
  auto it = values_.find(name);
  if (it == values_.end()) return true;
  const std::string& v = it->second;
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at the
  // 'x'.
  const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  uint64_t n = 0;
  // Ten characters fit both 4294967295 and 0xFFFFFFFF. The limit also keeps n far from overflowing
  // 64 bits, so the range test after the loop can be relied on: 4294967296 passes here and is
  // refused there.
  bool ok = v.size() > (hex ? 2u : 0u) && v.size() <= 10;
  for (size_t i = hex ? 2 : 0; ok && i < v.size(); ++i) {
    const char c = v[i];
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    ok = d >= 0;
    // For a bad character d is -1 and n becomes meaningless, but ok is already false, which ends
    // the loop and refuses the value. For "0x1F" the steps give 1, then 1 * 16 + 15 = 31.
    n = n * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (!ok || n > 0xFFFFFFFFull) {
    Err("skftool " + command_ + ": " + name + " takes a number, not '" + v + "'");
    return false;
  }
  out = static_cast<uint32_t>(n);
  return true;
}

// Looks only at options that take a value, so a flag named here would count as missing. An empty
// value, as in "--name=", counts as given. Only the first missing name is reported.
bool Options::Require(const std::vector<std::string>& names) const {
  for (const std::string& n : names)
    if (values_.count(n) == 0) {
      Err("skftool " + command_ + ": " + n + " is required");
      return false;
    }
  return true;
}

// Takes the PIN from the environment variable that envOption names, or asks at the terminal when
// the option is absent. There is no falling back from one to the other: a named variable that
// cannot be read is a failure. An empty PIN is refused in both cases, and pin is assigned only on
// success.
bool ReadPin(const Options& o, const std::string& envOption, const std::string& prompt, crypto::SecureBuffer<>& pin) {
  const bool fromEnv = o.Has(envOption);
  const std::string var = fromEnv ? o.Get(envOption) : std::string();
  std::string text;
  const bool ok =
      (fromEnv ? platform::GetEnv(var.c_str(), text) : platform::ReadSecretLine(prompt, text)) && !text.empty();
  if (ok) pin = crypto::SecureBuffer<>::FromText(text);
  // This must follow FromText, which reads text, and stands before the test of ok so that the
  // plain copy is wiped on failure as well.
  crypto::SecureWipe(text.data(), text.size());
  if (!ok)
    Err(fromEnv ? "skftool: the variable " + var + " named by " + envOption + " is not set"
                : "skftool: no PIN read: give --pin-env VAR, or run at a terminal to be asked");
  return ok;
}

std::string CodeName(ULONG code) {
  static const struct {
    ULONG code;
    const char* name;
  } kNames[] = {
      {SAR_OK, "SAR_OK"},
      {SAR_FAIL, "SAR_FAIL"},
      {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
      {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR"},
      {SAR_FILEERR, "SAR_FILEERR"},
      {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
      {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
      {SAR_READFILEERR, "SAR_READFILEERR"},
      {SAR_WRITEFILEERR, "SAR_WRITEFILEERR"},
      {SAR_NAMELENERR, "SAR_NAMELENERR"},
      {SAR_KEYUSAGEERR, "SAR_KEYUSAGEERR"},
      {SAR_MODULUSLENERR, "SAR_MODULUSLENERR"},
      {SAR_NOTINITIALIZEERR, "SAR_NOTINITIALIZEERR"},
      {SAR_OBJERR, "SAR_OBJERR"},
      {SAR_MEMORYERR, "SAR_MEMORYERR"},
      {SAR_TIMEOUTERR, "SAR_TIMEOUTERR"},
      {SAR_INDATALENERR, "SAR_INDATALENERR"},
      {SAR_INDATAERR, "SAR_INDATAERR"},
      {SAR_GENRANDERR, "SAR_GENRANDERR"},
      {SAR_HASHOBJERR, "SAR_HASHOBJERR"},
      {SAR_HASHERR, "SAR_HASHERR"},
      {SAR_GENRSAKEYERR, "SAR_GENRSAKEYERR"},
      {SAR_RSAMODULUSLENERR, "SAR_RSAMODULUSLENERR"},
      {SAR_CSPIMPRTPUBKEYERR, "SAR_CSPIMPRTPUBKEYERR"},
      {SAR_RSAENCERR, "SAR_RSAENCERR"},
      {SAR_RSADECERR, "SAR_RSADECERR"},
      {SAR_HASHNOTEQUALERR, "SAR_HASHNOTEQUALERR"},
      {SAR_KEYNOTFOUNTERR, "SAR_KEYNOTFOUNTERR"},
      {SAR_CERTNOTFOUNTERR, "SAR_CERTNOTFOUNTERR"},
      {SAR_NOTEXPORTERR, "SAR_NOTEXPORTERR"},
      {SAR_DECRYPTPADERR, "SAR_DECRYPTPADERR"},
      {SAR_MACLENERR, "SAR_MACLENERR"},
      {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL"},
      {SAR_KEYINFOTYPEERR, "SAR_KEYINFOTYPEERR"},
      {SAR_NOT_EVENTERR, "SAR_NOT_EVENTERR"},
      {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
      {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
      {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"},
      {SAR_PIN_INVALID, "SAR_PIN_INVALID"},
      {SAR_PIN_LEN_RANGE, "SAR_PIN_LEN_RANGE"},
      {SAR_USER_ALREADY_LOGGED_IN, "SAR_USER_ALREADY_LOGGED_IN"},
      {SAR_USER_PIN_NOT_INITIALIZED, "SAR_USER_PIN_NOT_INITIALIZED"},
      {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID"},
      {SAR_APPLICATION_NAME_INVALID, "SAR_APPLICATION_NAME_INVALID"},
      {SAR_APPLICATION_EXISTS, "SAR_APPLICATION_EXISTS"},
      {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
      {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
      {SAR_FILE_ALREADY_EXIST, "SAR_FILE_ALREADY_EXIST"},
      {SAR_NO_ROOM, "SAR_NO_ROOM"},
      {SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST"},
      {SAR_REACH_MAX_CONTAINER_COUNT, "SAR_REACH_MAX_CONTAINER_COUNT"},
  };
  for (const auto& n : kNames)
    if (n.code == code) return n.name;
  // A code outside the table is shown as eight hexadecimal digits, so 0x1F prints as 0x0000001F.
  // The cast is needed because ULONG can be unsigned long, while %X expects unsigned int.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

// Asks twice: the first call, without a buffer, gives the size, and the second fills the list. A
// failed call and no attached key both give an empty result, so callers cannot tell them apart.
std::vector<std::string> AttachedSerials() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return {};
  // The two extra zero bytes are not counted in the size passed to the call.
  std::vector<char> list(size + 2, 0);
  if (size > 0 && SKF_EnumDev(TRUE, list.data(), &size) != SAR_OK) return {};
  return SplitList(list.data(), std::min<size_t>(size, list.size()));
}

// Advice to follow an error code, or an empty string when there is none, in which case Check
// prints the code alone. The name of the failed call matters for two codes, whose cause depends on
// what was attempted, so it must be spelled exactly as in the comparisons here.
std::string Hint(ULONG code, const std::string& call) {
  static const std::string kRules = " (README: What the keys require)";
  switch (code) {
    case SAR_USER_NOT_LOGGED_IN:
      // The key answers alike for a missing device authentication and a missing PIN.
      if (call == "SKF_CreateApplication" || call == "SKF_DeleteApplication" || call == "SKF_ChangeDevAuthKey")
        return "this call needs device authentication" + kRules;
      return "this call needs the user PIN: give --pin-env VAR (or --login to be asked for it)" + kRules;
    case SAR_PIN_LOCKED:
      return "the PIN is locked: 'skftool pin unblock' sets a new user PIN with the administrator PIN";
    case SAR_FILE_NOT_EXIST:
      return "no such file: 'skftool file list' shows the files of the application";
    case SAR_FILE_ALREADY_EXIST:
      return "a file or container of that name exists already";
    case SAR_APPLICATION_EXISTS:
      return "an application of that name exists already: 'skftool app list' shows them";
    case SAR_NO_ROOM:
      if (call == "SKF_CreateApplication")
        return "the key holds as many applications as it can: one on family 1, only APP0 on family 2" + kRules;
      return "the key has no room left: delete files or containers you no longer need" + kRules;
    case SAR_DEVICE_REMOVED:
      return "the key is gone: plug it in again ('skftool list' shows the attached keys)";
    case SAR_REACH_MAX_CONTAINER_COUNT:
      return "the application holds as many containers as it can (one): delete it first" + kRules;
    case SAR_NAMELENERR:
      return "the name is too long for the key";
    default:
      return "";
  }
}

Session::~Session() {
  // A Session that never connected has a null dev and does nothing here, as in RunWatch, which
  // uses one only for its error messages.
  if (dev != nullptr) SKF_DisConnectDev(dev);  // closes the application too
}

bool Session::Check(const char* call, ULONG rv) const {
  if (rv == SAR_OK) return true;
  const std::string hint = Hint(rv, call);
  Err("skftool " + command_ + ": " + call + " failed: " + CodeName(rv) + (hint.empty() ? "" : "; " + hint));
  return false;
}

// A serial that is already set is accepted without checking that the key is attached; Connect
// finds that out. An empty one is filled in only when exactly one key is attached, so a command
// never picks among several.
bool ChooseKey(const std::string& command, std::string& serial) {
  if (!serial.empty()) return true;
  const std::vector<std::string> attached = AttachedSerials();
  if (attached.size() == 1) {
    serial = attached[0];
    return true;
  }
  std::string list;
  for (const std::string& a : attached) list += (list.empty() ? "" : ", ") + a;
  Err("skftool " + command + ": " +
      (attached.empty() ? std::string("no key is attached (see 'skftool list')")
                        : "several keys are attached (" + list + "): choose one with --serial"));
  return false;
}

bool Session::Connect(const std::string& serial) {
  std::string name = serial;
  if (!ChooseKey(command_, name)) return false;
  // Stored before the connection is tried, because the messages below and in OpenApp name the key
  // by it.
  serial_ = name;
  const ULONG rv = SKF_ConnectDev(name.data(), &dev);
  if (rv == SAR_OK) return true;
  // Whatever the failed call left in dev must not reach the destructor, which disconnects any
  // handle that is not null.
  dev = nullptr;
  // The list is read again only after a failure, to tell a key that is not there from one that is
  // attached but refused the connection. The second case falls through to Check, which shows the
  // library's code.
  const std::vector<std::string> attached = AttachedSerials();
  if (std::find(attached.begin(), attached.end(), serial_) == attached.end()) {
    std::string list;
    for (const std::string& a : attached) list += (list.empty() ? "" : ", ") + a;
    Err("skftool " + command_ + ": no key " + serial_ + " is attached; " +
        (attached.empty() ? std::string("no key is attached at all (see 'skftool list')") : "attached: " + list));
    return false;
  }
  return Check("SKF_ConnectDev", rv);
}

bool Session::OpenApp(const std::string& name) {
  // Names longer than 14 characters open after a 14-character serial part.
  std::string full = name.size() > 14 ? std::string(14, ' ') + name : name;
  // A 16-character name goes out as 30 characters, 14 spaces and then the name, while one of 14
  // goes out unchanged. The messages use the name as the user typed it.
  const ULONG rv = SKF_OpenApplication(dev, full.data(), &app);
  if (rv == SAR_OK) return true;
  app = nullptr;
  // Handled apart from Check because Hint has no text for this code, and only the session knows
  // the serial to put into the suggested command.
  if (rv == SAR_APPLICATION_NOT_EXISTS) {
    Err("skftool " + command_ + ": no application '" + name + "' on " + serial_ + "; 'skftool app list --serial " +
        serial_ + "' shows them");
    return false;
  }
  return Check("SKF_OpenApplication", rv);
}

// Needs the application opened by OpenApp, since the PIN is verified against app. A wrong PIN is
// reported here because only this call has the count of tries left; other failures go through
// Check, whose hint for a locked PIN names the unblock command.
bool Session::Login(const Options& o, bool admin) {
  crypto::SecureBuffer<> pin;
  if (!ReadPin(o, "--pin-env", admin ? "Administrator PIN: " : "User PIN: ", pin)) return false;
  ULONG retry = 0;
  const ULONG rv = SKF_VerifyPIN(app, admin ? ADMIN_TYPE : USER_TYPE, pin.chars(), &retry);
  if (rv == SAR_PIN_INCORRECT) {
    Err("skftool " + command_ + ": wrong " + (admin ? "administrator" : "user") + " PIN, " + std::to_string(retry) +
        " tries left");
    return false;
  }
  return Check("SKF_VerifyPIN", rv);
}

bool ReadLocalFile(const std::string& path, std::vector<uint8_t>& data) {
  if (platform::ReadRegularFile(path, data)) return true;
  Err("skftool: cannot read " + path);
  return false;
}

bool WriteLocalFile(const std::string& path, const std::vector<uint8_t>& data) {
  // The file is put in place by a rename, which would swap a device, a pipe or a link for a
  // regular file (as root even /dev/null): only regular files are replaced.
  if (platform::PathExists(path) && !platform::IsRegularFile(path)) {
    Err("skftool: will not replace " + path + ": it is not a regular file (a device, pipe, folder or link)");
    return false;
  }
  // A path where nothing exists yet skips the test above and is created here.
  if (platform::PublishFile(path, data, /*replace=*/true)) return true;
  Err("skftool: cannot write " + path);
  return false;
}

// Splits names that each end in a zero byte, with an empty name closing the list. For "AB\0CD\0\0"
// and size 7, i goes 0, 3, 6 and stops at the zero there, giving AB and CD. A last name without
// its zero byte is cut at size; i then passes size, which is tested before list[i] is read. With
// size 0 the list is not read at all.
std::vector<std::string> SplitList(const char* list, size_t size) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < size && list[i] != 0) {
    const size_t n = strnlen(list + i, size - i);
    names.emplace_back(list + i, n);
    i += n + 1;
  }
  return names;
}

// Opens first and lists the containers only after a failure, to see whether the name is the
// problem. If the name is in the list, or its size cannot be had, the library's own code is
// reported instead. The handle c is to be used only after true.
bool OpenContainer(Session& s, const std::string& command, const std::string& name, HCONTAINER& c) {
  std::string n = name;
  const ULONG rv = SKF_OpenContainer(s.app, n.data(), &c);
  if (rv == SAR_OK) return true;
  ULONG size = 0;
  std::vector<char> list;
  if (SKF_EnumContainer(s.app, nullptr, &size) == SAR_OK) {
    list.assign(size + 2, 0);
    if (size > 0 && SKF_EnumContainer(s.app, list.data(), &size) != SAR_OK) size = 0;
    const std::vector<std::string> names = SplitList(list.data(), size);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      Err("skftool " + command + ": no container '" + name +
          "' in this application; create it with 'skftool container create'");
      return false;
    }
  }
  Err("skftool " + command + ": SKF_OpenContainer failed: " + CodeName(rv));
  return false;
}

bool WantsHelp(const Args& args) {
  return std::find(args.begin(), args.end(), "--help") != args.end() ||
         std::find(args.begin(), args.end(), "-h") != args.end();
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

int Dispatch(const char* command, const Args& args, const std::set<std::string>& valued,
             const std::set<std::string>& flags, int (*run)(const Options&), void (*help)()) {
  // Tested before parsing, so help is shown even when the other words are wrong. A "-h" meant as
  // the value of an option also counts as a request for help.
  if (WantsHelp(args)) {
    help();
    return 0;
  }
  Options o;
  // main answers the code 2 with the usage lines of the command's help, so only the message from
  // Parse is printed here.
  if (!o.Parse(command, args, valued, flags)) return 2;
  return run(o);
}

// Digests data on the key. The id takes part only when a public key is given and is ignored
// otherwise. The digest is valid only after true: if a step after the start fails, it is left as a
// 64-byte work buffer.
bool TokenDigest(Session& s, ULONG alg, const ECCPUBLICKEYBLOB* key, const std::string& id,
                 const std::vector<uint8_t>& data, std::vector<uint8_t>& digest) {
  HANDLE h = nullptr;
  std::string idText = id;
  ECCPUBLICKEYBLOB blob{};
  if (key != nullptr) blob = *key;
  const ULONG rv = key != nullptr ? SKF_DigestInit(s.dev, alg, &blob, reinterpret_cast<unsigned char*>(idText.data()),
                                                   static_cast<ULONG>(idText.size()), &h)
                                  : SKF_DigestInit(s.dev, alg, nullptr, nullptr, 0, &h);
  if (!s.Check("SKF_DigestInit", rv)) return false;
  bool ok = true;
  // Feeds the data in pieces of at most 65536 bytes: 150000 bytes go as 65536, 65536 and 18928.
  // Empty data makes no update and goes straight to the final call.
  for (size_t i = 0; ok && i < data.size(); i += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - i);
    ok = s.Check("SKF_DigestUpdate", SKF_DigestUpdate(h, const_cast<BYTE*>(data.data() + i), static_cast<ULONG>(n)));
  }
  digest.assign(64, 0);
  ULONG len = static_cast<ULONG>(digest.size());
  // Skipped when an update has failed, so only the first error is reported. The handle is closed
  // below either way.
  ok = ok && s.Check("SKF_DigestFinal", SKF_DigestFinal(h, digest.data(), &len));
  SKF_CloseHandle(h);
  if (!ok) return false;
  // len now holds the length the library reported, and the buffer is cut to it; the minimum keeps
  // resize from growing the result past the 64 bytes provided.
  digest.resize(std::min<size_t>(len, digest.size()));
  return true;
}

}  // namespace korvex::skftool
