// skftool app: list, create and delete the applications of a key.
#include <algorithm>

#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

namespace {

// Creating and deleting rewrite an application slot: the key asks for device authentication.
bool Authenticate(const Options& o, Session& s) {
  crypto::SecureBuffer<> key;
  if (!ReadPin(o, "--auth-key-env", "Device authentication key: ", key)) return false;
  if (key.size() != 16 + 1) {  // the text and its closing zero
    Err("skftool app: the device authentication key has 16 characters");
    return false;
  }
  return s.Check("SKF_DevAuthEx", SKF_DevAuthEx(s.dev, key.data(), 16));
}

int List(const Args& args) {
  Options o;
  if (!o.Parse("app list", args, {"--serial"}, {"--json"}) || !o.Require({"--serial"})) return 2;
  Session s("app list");
  if (!s.Connect(o.Get("--serial"))) return 1;
  ULONG size = 0;
  if (!s.Check("SKF_EnumApplication", SKF_EnumApplication(s.dev, nullptr, &size))) return 1;
  std::vector<char> list(size + 2, 0);
  if (size > 0 && !s.Check("SKF_EnumApplication", SKF_EnumApplication(s.dev, list.data(), &size))) return 1;
  const std::vector<std::string> names = SplitList(list.data(), std::min<size_t>(size, list.size()));
  if (o.Has("--json")) {
    JsonWriter j;
    j.BeginObject().Field("serial", o.Get("--serial")).Key("applications").BeginArray();
    for (const std::string& n : names) j.BeginObject().Field("name", n).EndObject();
    Out(j.EndArray().EndObject().Text());
    return 0;
  }
  for (const std::string& n : names) Out(n);
  return 0;
}

int Create(const Args& args) {
  Options o;
  if (!o.Parse("app create", args,
               {"--serial", "--app", "--admin-pin-env", "--user-pin-env", "--auth-key-env", "--admin-tries",
                "--user-tries", "--file-rights"},
               {}, {{"--name", "--app"}}) ||
      !o.Require({"--serial", "--app"}))
    return 2;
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
  std::string name = o.Get("--app");
  if (!s.Check("SKF_CreateApplication", SKF_CreateApplication(s.dev, name.data(), admin.chars(), adminTries, user.chars(),
                                                               userTries, rights, &s.app)))
    return 1;
  Out("created application " + name);
  return 0;
}

int Delete(const Args& args) {
  Options o;
  if (!o.Parse("app delete", args, {"--serial", "--app", "--auth-key-env"}, {}, {{"--name", "--app"}}) ||
      !o.Require({"--serial", "--app"}))
    return 2;
  Session s("app delete");
  if (!s.Connect(o.Get("--serial")) || !Authenticate(o, s)) return 1;
  std::string name = o.Get("--app");
  if (!s.Check("SKF_DeleteApplication", SKF_DeleteApplication(s.dev, name.data()))) return 1;
  Out("deleted application " + name);
  return 0;
}

}  // namespace

void HelpApp() {
  Out("usage: skftool app list --serial SERIAL [--json]");
  Out("       skftool app create --serial SERIAL --app NAME [--admin-tries N] [--user-tries N]");
  Out("                          [--file-rights RIGHTS] [--auth-key-env VAR]");
  Out("                          [--admin-pin-env VAR] [--user-pin-env VAR]");
  Out("       skftool app delete --serial SERIAL --app NAME [--auth-key-env VAR]");
  Out("");
  Out("--name NAME is the older spelling of --app NAME.");
  Out("Creating and deleting need the key's device authentication key. It and the new PINs");
  Out("are read from the terminal without echo, or from the environment variables named with");
  Out("the --*-env options; they are never taken from the command line.");
}

int RunApp(const Args& args) {
  if (args.empty()) {
    Err("skftool app: give a subcommand: list, create or delete");
    return 2;
  }
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "list") return List(rest);
  if (args[0] == "create") return Create(rest);
  if (args[0] == "delete") return Delete(rest);
  Err("skftool app: unknown subcommand '" + args[0] + "'");
  return 2;
}

}  // namespace korvex::skftool
