// Shared parts of the skftool commands that use the library.
#include "tools/skftool/skf_session.h"

#include <cstdio>
#include <cstring>

#include "crypto/secure.h"
#include "platform/platform.h"
#include "vkey/store_files.h"

namespace korvex::skftool {

bool Options::Parse(const std::string& command, const Args& args, const std::set<std::string>& valued,
                    const std::set<std::string>& flags) {
  command_ = command;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (valued.count(a) != 0 && i + 1 < args.size()) {
      values_[a] = args[++i];
    } else if (flags.count(a) != 0) {
      flags_.insert(a);
    } else {
      Err("skftool " + command + ": bad argument '" + a + "'");
      return false;
    }
  }
  return true;
}

std::string Options::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it != values_.end() ? it->second : fallback;
}

bool Options::Number(const std::string& name, uint32_t fallback, uint32_t& out) const {
  out = fallback;
  auto it = values_.find(name);
  if (it == values_.end()) return true;
  const std::string& v = it->second;
  const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  uint64_t n = 0;
  bool ok = v.size() > (hex ? 2u : 0u) && v.size() <= 10;
  for (size_t i = hex ? 2 : 0; ok && i < v.size(); ++i) {
    const char c = v[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    ok = d >= 0;
    n = n * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (!ok || n > 0xFFFFFFFFull) {
    Err("skftool " + command_ + ": " + name + " takes a number, not '" + v + "'");
    return false;
  }
  out = static_cast<uint32_t>(n);
  return true;
}

bool Options::Require(const std::vector<std::string>& names) const {
  for (const std::string& n : names)
    if (values_.count(n) == 0) {
      Err("skftool " + command_ + ": " + n + " is required");
      return false;
    }
  return true;
}

bool ReadPin(const Options& o, const std::string& envOption, const std::string& prompt, crypto::SecureBuffer<>& pin) {
  const bool fromEnv = o.Has(envOption);
  const std::string var = fromEnv ? o.Get(envOption) : std::string();
  std::string text;
  const bool ok =
      (fromEnv ? platform::GetEnv(var.c_str(), text) : platform::ReadSecretLine(prompt, text)) && !text.empty();
  if (ok) pin = crypto::SecureBuffer<>::FromText(text);
  crypto::SecureWipe(text.data(), text.size());
  if (!ok) Err(fromEnv ? "skftool: the variable " + var + " named by " + envOption + " is not set" : "skftool: no PIN read");
  return ok;
}

std::string CodeName(ULONG code) {
  static const struct {
    ULONG code;
    const char* name;
  } kNames[] = {
      {SAR_OK, "SAR_OK"},
      {SAR_FAIL, "SAR_FAIL"},
      {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR"},
      {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
      {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
      {SAR_MEMORYERR, "SAR_MEMORYERR"},
      {SAR_INDATALENERR, "SAR_INDATALENERR"},
      {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL"},
      {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
      {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"},
      {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID"},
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
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

Session::~Session() {
  if (dev != nullptr) SKF_DisConnectDev(dev);  // closes the application too
}

bool Session::Check(const char* call, ULONG rv) const {
  if (rv == SAR_OK) return true;
  Err("skftool " + command_ + ": " + call + " failed: " + CodeName(rv));
  return false;
}

bool Session::Connect(const std::string& serial) {
  std::string name = serial;
  return Check("SKF_ConnectDev", SKF_ConnectDev(name.data(), &dev));
}

bool Session::OpenApp(const std::string& name) {
  // Names longer than 14 characters open after a 14-character serial part.
  std::string full = name.size() > 14 ? std::string(14, ' ') + name : name;
  return Check("SKF_OpenApplication", SKF_OpenApplication(dev, full.data(), &app));
}

bool Session::Login(const Options& o, bool admin) {
  crypto::SecureBuffer<> pin;
  if (!ReadPin(o, "--pin-env", admin ? "Administrator PIN: " : "User PIN: ", pin)) return false;
  ULONG retry = 0;
  const ULONG rv = SKF_VerifyPIN(app, admin ? ADMIN_TYPE : USER_TYPE, pin.chars(), &retry);
  if (rv == SAR_PIN_INCORRECT) {
    Err("skftool " + command_ + ": wrong PIN, " + std::to_string(retry) + " tries left");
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
  vkey::FileStamp stamp;
  if (platform::PathExists(path) && !vkey::GetFileStamp(path, stamp)) {
    Err("skftool: will not replace " + path + ": it is not a regular file (a device, pipe, folder or link)");
    return false;
  }
  if (platform::PublishFile(path, data, /*replace=*/true)) return true;
  Err("skftool: cannot write " + path);
  return false;
}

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

}  // namespace korvex::skftool
