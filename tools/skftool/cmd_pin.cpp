// skftool pin: verify, change and unblock PINs, and show their state.
#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"
#include "tools/skftool/subcommand.h"

namespace korvex::skftool {

namespace {

// Settles which PIN the options mean and writes it to type, or reports the problem and returns
// false with type left as it was; Run then exits with 2 before it touches a key. Giving both
// options is fine when they agree: "--admin --type admin" passes, "--admin --type user" is
// refused.
bool TypeOf(const Options& o, ULONG& type) {
  if (o.Has("--admin") && o.Has("--type") && o.Get("--type") != "admin") {
    Err("skftool pin: --admin and --type " + o.Get("--type") + " disagree");
    return false;
  }
  // A --type given beside --admin can only be "admin" by now, so --admin may decide alone. With
  // neither option the answer is "user".
  const std::string t = o.Has("--admin") ? "admin" : o.Get("--type", "user");
  if (t == "user")
    type = USER_TYPE;
  else if (t == "admin")
    type = ADMIN_TYPE;
  else {
    Err("skftool pin: --type is user or admin");
    return false;
  }
  return true;
}

// Reports a PIN command's result, with the tries left when the PIN was wrong (read after the
// call has set them).
int Report(const Session& s, const char* call, ULONG rv, const ULONG& retry, const std::string& done) {
  // Taken ahead of the general check, because this is the one result where the tries left matter
  // to the user. Other failures are left to Check, and each failure gives exit status 1.
  if (rv == SAR_PIN_INCORRECT) {
    Err("skftool pin: wrong PIN, " + std::to_string(retry) + " tries left");
    return 1;
  }
  if (!s.Check(call, rv)) return 1;
  Out(done);
  return 0;
}

// Every PIN subcommand: the same options, one connection, then what the subcommand does.
int Run(const Call& c) {
  const Options& o = c.options;
  const std::string& sub = c.sub;
  const std::string& command = c.command;
  if (o.Has("--json") && sub != "info") {
    Err("skftool " + command + ": --json is for pin info");
    return 2;
  }
  ULONG type = USER_TYPE;
  if (!TypeOf(o, type)) return 2;
  const std::string kind = type == USER_TYPE ? "user" : "administrator";
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app"))) return 1;
  ULONG retry = 0;
  if (sub == "info") {
    ULONG maxRetry = 0, remain = 0;
    BOOL isDefault = 0;
    if (!s.Check("SKF_GetPINInfo", SKF_GetPINInfo(s.app, type, &maxRetry, &remain, &isDefault))) return 1;
    if (o.Has("--json")) {
      JsonWriter j;
      j.BeginObject()
          .Field("serial", s.Serial())
          .Field("app", o.Get("--app"))
          .Field("type", type == USER_TYPE ? "user" : "admin")
          .Field("max_tries", maxRetry)
          .Field("tries_left", remain)
          .Field("locked", remain == 0)
          .Field("factory_value", isDefault != FALSE)
          .EndObject();
      Out(j.Text());
      return 0;
    }
    Out(kind + " PIN: " + std::to_string(remain) + " tries left" + (isDefault ? ", factory value" : ""));
    return 0;
  }
  if (sub == "verify") {
    crypto::SecureBuffer<> pin;
    if (!ReadPin(o, "--pin-env", kind == "user" ? "User PIN: " : "Administrator PIN: ", pin)) return 1;
    return Report(s, "SKF_VerifyPIN", SKF_VerifyPIN(s.app, type, pin.chars(), &retry), retry, kind + " PIN verified");
  }
  if (sub == "change") {
    crypto::SecureBuffer<> oldPin, newPin;
    if (!ReadPin(o, "--pin-env", "Current " + kind + " PIN: ", oldPin) ||
        !ReadPin(o, "--new-pin-env", "New " + kind + " PIN: ", newPin))
      return 1;
    return Report(s, "SKF_ChangePIN", SKF_ChangePIN(s.app, type, oldPin.chars(), newPin.chars(), &retry), retry,
                  kind + " PIN changed");
  }
  // unblock: the administrator PIN sets a new user PIN.
  crypto::SecureBuffer<> admin, newUser;
  if (!ReadPin(o, "--pin-env", "Administrator PIN: ", admin) || !ReadPin(o, "--new-pin-env", "New user PIN: ", newUser))
    return 1;
  return Report(s, "SKF_UnblockPIN", SKF_UnblockPIN(s.app, admin.chars(), newUser.chars(), &retry), retry,
                "user PIN unblocked");
}

const std::set<std::string> kValued = {"--serial", "--app", "--type", "--pin-env", "--new-pin-env"};
const std::set<std::string> kFlags = {"--admin", "--json"};
const std::vector<std::string> kRequired = {"--app"};

const SubcommandFamily kPin = {
    "pin",
    {
        {"verify",
         {},
         "log in with a PIN",
         kValued,
         kFlags,
         kRequired,
         Run,
         {"skftool pin verify|change [--serial SERIAL] --app NAME [--admin] [--pin-env VAR]",
          "           [--new-pin-env VAR]"}},
        {"change", {}, "set a new PIN, given the current one", kValued, kFlags, kRequired, Run, {}},
        {"info",
         {"state"},
         "tries left and whether the PIN is the factory value",
         kValued,
         kFlags,
         kRequired,
         Run,
         {"skftool pin info|state [--serial SERIAL] --app NAME [--admin] [--json]"}},
        {"unblock",
         {},
         "a new user PIN, set with the administrator PIN",
         kValued,
         kFlags,
         kRequired,
         Run,
         {"skftool pin unblock [--serial SERIAL] --app NAME [--pin-env VAR] [--new-pin-env VAR]"}},
    },
    {"", "--admin is the administrator PIN (also written --type admin; --type user is the default).",
     "PINs are read from the terminal without echo, or from the environment variables named",
     "by --pin-env (the current PIN; for unblock the administrator PIN) and --new-pin-env.",
     "They are never taken from the command line."},
};

}  // namespace

void HelpPin() { PrintFamilyHelp(kPin); }

int RunPin(const Args& args) { return RunFamily(kPin, args); }

}  // namespace korvex::skftool
