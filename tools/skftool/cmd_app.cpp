// skftool app: list, create and delete the applications of a key.
#include <algorithm>

#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"
#include "tools/skftool/subcommand.h"

namespace korvex::skftool {

namespace {

// Creating and deleting rewrite an application slot: the key asks for device authentication.
bool Authenticate(const Options& o, Session& s) {
  // SecureBuffer holds the key text for the length of this call; the caller gets only the result,
  // and the authenticated state belongs to the device connection.
  crypto::SecureBuffer<> key;
  if (!ReadPin(o, "--auth-key-env", "Device authentication key: ", key)) return false;
  // The length is exact, not a maximum: 16 characters give a size of 17 and pass, 15 give 16 and
  // are refused before the device sees them.
  if (key.size() != 16 + 1) {  // the text and its closing zero
    Err("skftool app: the device authentication key has 16 characters");
    return false;
  }
  // The characters themselves are the key bytes, with no hex decoding, and the length passed
  // leaves out the closing zero.
  return s.Check("SKF_DevAuthEx", SKF_DevAuthEx(s.dev, key.data(), 16));
}

// Asks twice: the first call has no buffer and gives the length of the name list, the second fills
// it. It needs a connection but no authentication or PIN.
int List(const Call& c) {
  const Options& o = c.options;
  Session s("app list");
  if (!s.Connect(o.Get("--serial"))) return 1;
  ULONG size = 0;
  if (!s.Check("SKF_EnumApplication", SKF_EnumApplication(s.dev, nullptr, &size))) return 1;
  // The two spare zero bytes close the last name and the list itself even if the library leaves
  // out those zeros. A size of 0 still gives a valid two-byte buffer and skips the second call.
  std::vector<char> list(size + 2, 0);
  if (size > 0 && !s.Check("SKF_EnumApplication", SKF_EnumApplication(s.dev, list.data(), &size))) return 1;
  // The second call may change size, so the length is capped at what was allocated.
  const std::vector<std::string> names = SplitList(list.data(), std::min<size_t>(size, list.size()));
  if (o.Has("--json")) {
    JsonWriter j;
    j.BeginObject().Field("serial", s.Serial()).Key("applications").BeginArray();
    for (const std::string& n : names) j.BeginObject().Field("name", n).EndObject();
    Out(j.EndArray().EndObject().Text());
    return 0;
  }
  for (const std::string& n : names) Out(n);
  return 0;
}

// Options are checked first (exit 2), then the device key, then the new PINs, so a bad number or a
// refused device key ends the command before anyone types a PIN.
int Create(const Call& c) {
  const Options& o = c.options;
  uint32_t adminTries = 0, userTries = 0, rights = 0;
  if (!o.Number("--admin-tries", 10, adminTries) || !o.Number("--user-tries", 10, userTries) ||
      !o.Number("--file-rights", SECURE_USER_ACCOUNT, rights))
    return 2;
  Session s("app create");
  if (!s.Connect(o.Get("--serial")) || !Authenticate(o, s)) return 1;
  crypto::SecureBuffer<> admin, user;
  if (!ReadPin(o, "--admin-pin-env", "New administrator PIN: ", admin) ||
      !ReadPin(o, "--user-pin-env", "New user PIN: ", user))
    return 1;
  // A non-const copy, because the interface takes a plain char pointer and data() of a const
  // string does not give one.
  std::string name = o.Get("--app");
  if (!s.Check("SKF_CreateApplication", SKF_CreateApplication(s.dev, name.data(), admin.chars(), adminTries,
                                                              user.chars(), userTries, rights, &s.app)))
    return 1;
  Out("created application " + name);
  return 0;
}

// Asks for no confirmation and no PIN: the device authentication is the one gate in front of the
// deletion.
int Delete(const Call& c) {
  const Options& o = c.options;
  Session s("app delete");
  if (!s.Connect(o.Get("--serial")) || !Authenticate(o, s)) return 1;
  std::string name = o.Get("--app");
  if (!s.Check("SKF_DeleteApplication", SKF_DeleteApplication(s.dev, name.data()))) return 1;
  Out("deleted application " + name);
  return 0;
}

// list takes no application name, so only the create and delete rows carry this alias.
const Aliases kOlderNames = {{"--name", "--app"}};

const SubcommandFamily kApp = {
    "app",
    {
        {"list",
         {},
         "the applications of a key",
         {"--serial"},
         {"--json"},
         {},
         List,
         {"skftool app list [--serial SERIAL] [--json]"}},
        {"create",
         {},
         "a new application with its PINs",
         {"--serial", "--app", "--admin-pin-env", "--user-pin-env", "--auth-key-env", "--admin-tries", "--user-tries",
          "--file-rights"},
         {},
         {"--app"},
         Create,
         {"skftool app create [--serial SERIAL] --app NAME [--admin-tries N] [--user-tries N]",
          "                   [--file-rights RIGHTS] [--auth-key-env VAR]",
          "                   [--admin-pin-env VAR] [--user-pin-env VAR]"},
         kOlderNames},
        {"delete",
         {},
         "an application and all it holds",
         {"--serial", "--app", "--auth-key-env"},
         {},
         {"--app"},
         Delete,
         {"skftool app delete [--serial SERIAL] --app NAME [--auth-key-env VAR]"},
         kOlderNames},
    },
    {"", "--name NAME is the older spelling of --app NAME.",
     "Creating and deleting need the key's device authentication key. It and the new PINs",
     "are read from the terminal without echo, or from the environment variables named with",
     "the --*-env options; they are never taken from the command line."},
};

}  // namespace

void HelpApp() { PrintFamilyHelp(kApp); }

int RunApp(const Args& args) { return RunFamily(kApp, args); }

}  // namespace korvex::skftool
