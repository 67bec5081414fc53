// What the skftool commands that go through the library share: their option parsing, PINs
// read without echo (or from a variable the caller names), the connection to a key and its
// application, and the names of the interface's return codes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/secure.h"
#include "korvex/skf.h"
#include "tools/skftool/commands.h"

namespace korvex::skftool {

// Old spellings of options, kept for scripts: alias -> the option it stands for.
using Aliases = std::map<std::string, std::string>;

// "--name value" (or "--name=value") options and "--flag" switches of one command, checked
// against what the command accepts.
class Options {
 public:
  // Parses `args`; `valued` and `flags` name what is accepted, `aliases` old names of some.
  // False (with a message on standard error naming `command`) on anything else; the caller
  // then answers with the usage exit status.
  // Up to `maxOperands` words that are not options (a key file) are kept, in order, as operands.
  bool Parse(const std::string& command, const Args& args, const std::set<std::string>& valued,
             const std::set<std::string>& flags, const Aliases& aliases = {}, size_t maxOperands = 0);
  const Args& Operands() const { return operands_; }
  bool Has(const std::string& name) const { return values_.count(name) != 0 || flags_.count(name) != 0; }
  // The last value given for `name`, or `fallback`.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // Every value given for `name` (options that may be repeated), in order.
  std::vector<std::string> GetAll(const std::string& name) const;
  // Reads a number (decimal or 0x hex) that fits 32 bits; false with a message otherwise.
  bool Number(const std::string& name, uint32_t fallback, uint32_t& out) const;
  // Requires the named options; false with a message when one is missing.
  bool Require(const std::vector<std::string>& names) const;

 private:
  std::string command_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> all_;
  std::set<std::string> flags_;
  Args operands_;
};

// The serial numbers of the keys attached now (empty when none, or when they cannot be listed).
std::vector<std::string> AttachedSerials();

// The key a command works on: `serial` as given (--serial), or when it is empty the one key
// attached. None attached, or several, is said on standard error (naming `command` and the
// serials attached) and answers false.
bool ChooseKey(const std::string& command, std::string& serial);

// What a user can do about a failed call's code, or "" when there is nothing to say. With the
// call's name, a refusal for one of the keys' own rules names the rule and points to README's
// section on them.
std::string Hint(ULONG code, const std::string& call = "");

// A PIN from the environment variable named by option `envOption` when given, else read from
// the terminal without echo after `prompt`. The PIN itself is never taken from the command
// line, where other users of the machine could read it. `pin` receives it as text with its
// closing zero.
bool ReadPin(const Options& o, const std::string& envOption, const std::string& prompt, crypto::SecureBuffer<>& pin);

// The name of a return code ("SAR_PIN_INCORRECT"), or its hex value.
std::string CodeName(ULONG code);

// A connected key with one application open, closed when it goes.
class Session {
 public:
  explicit Session(std::string command) : command_(std::move(command)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects to the key `serial`, or with an empty one to the only key attached (ChooseKey);
  // a key that is not attached is reported with the serials that are.
  bool Connect(const std::string& serial);
  // The serial number of the key connected to.
  const std::string& Serial() const { return serial_; }
  // Opens the application; a missing one is reported with the way to list them.
  bool OpenApp(const std::string& name);
  // Verifies the user PIN, or the administrator PIN, read as ReadPin reads --pin-env.
  bool Login(const Options& o, bool admin = false);
  // Reports a failed call on standard error; true when `rv` is 0.
  bool Check(const char* call, ULONG rv) const;

  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;

 private:
  std::string command_;
  std::string serial_;
};

// True when the words ask for a command's help (--help or -h).
bool WantsHelp(const Args& args);

// Lowercase hex of bytes.
std::string Hex(const uint8_t* p, size_t n);

// Runs a single command: its help when asked, else its options parsed (exit 2 on a usage
// error) and `run` called with them.
int Dispatch(const char* command, const Args& args, const std::set<std::string>& valued,
             const std::set<std::string>& flags, int (*run)(const Options&), void (*help)());

// Opens the named container of the session's application, telling a missing one (with what to
// do) apart from other failures.
bool OpenContainer(Session& s, const std::string& command, const std::string& name, HCONTAINER& c);

// The digest of `data` through the token's digest calls, in 64 KiB pieces: SM3 with Z over
// `key` under `id` when a key is given, else plain `alg`.
bool TokenDigest(Session& s, ULONG alg, const ECCPUBLICKEYBLOB* key, const std::string& id,
                 const std::vector<uint8_t>& data, std::vector<uint8_t>& digest);

// Reads or writes a whole local file (input of imports and writes, output of exports).
bool ReadLocalFile(const std::string& path, std::vector<uint8_t>& data);
bool WriteLocalFile(const std::string& path, const std::vector<uint8_t>& data);

// The names of a multi-string list (names each ended by a zero, the list by one more).
std::vector<std::string> SplitList(const char* list, size_t size);

}  // namespace korvex::skftool
