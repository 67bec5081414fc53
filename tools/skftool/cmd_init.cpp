// skftool init and label: a key set up in one call (the library's own initialisation call,
// then the factory PINs it leaves replaced by the owner's), and the key's label.
#include <algorithm>
#include <cstring>

#include "config/settings.h"
#include "tools/skftool/commands.h"
#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

namespace {

// What the initialisation call makes; fixed by the library.
const char* const kInitApp = "SM2";
// RunInit looks for this name among the containers before the initialisation call, to know whether
// --force is needed. It has to equal the name that call makes, or an existing container would go
// unnoticed.
const char* const kInitContainer = "SM2CONTAINER0002";
// Bytes, not characters: in UTF-8 a Chinese character takes three, so ten of them fit (30 bytes)
// and eleven do not (33).
constexpr size_t kLabelMax = 32;

bool LabelFits(const std::string& command, const std::string& label) {
  // Exactly 32 bytes still fit. The label goes to SKF_SetLabel as a C string, so a zero byte
  // inside would cut it short and is refused.
  if (label.size() <= kLabelMax && label.find('\0') == std::string::npos) return true;
  Err("skftool " + command + ": a label has at most 32 bytes");
  return false;
}

bool SetLabel(Session& s, const std::string& label) {
  std::string text = label;
  return s.Check("SKF_SetLabel", SKF_SetLabel(s.dev, text.data()));
}

// Replaces a PIN of the application that is still the factory value.
bool ChangeFactoryPin(Session& s, ULONG type, const std::string& factory, crypto::SecureBuffer<>& newPin) {
  // The factory PIN is copied into a SecureBuffer, which also gives the changeable character
  // pointer the call wants.
  crypto::SecureBuffer<> old = crypto::SecureBuffer<>::FromText(factory);
  ULONG retry = 0;
  const ULONG rv = SKF_ChangePIN(s.app, type, old.chars(), newPin.chars(), &retry);
  // A wrong old PIN has its own message, because it means that the PIN on the key and the settings
  // disagree, and retry then holds the tries that are left. Other codes go through Check.
  if (rv == SAR_PIN_INCORRECT) {
    Err(std::string("skftool init: the ") + (type == USER_TYPE ? "user" : "administrator") +
        " PIN is not the factory value of the settings; " + std::to_string(retry) + " tries left");
    return false;
  }
  return s.Check("SKF_ChangePIN", rv);
}

}  // namespace

int RunInit(const Args& args) {
  Options o;
  if (!o.Parse("init", args, {"--serial", "--label", "--user-pin-env", "--admin-pin-env"},
               {"--keep-factory-pins", "--force"}))
    return 2;
  // The key is settled once. The session that looks, the initialisation call and the session that
  // changes the PINs all use this serial, so they work on the same key.
  std::string serial = o.Get("--serial");
  if (!ChooseKey("init", serial)) return 1;
  // The label is set at the very end, but checked here, so that a bad one is refused before
  // anything changes.
  if (o.Has("--label") && !LabelFits("init", o.Get("--label"))) return 2;
  const bool keep = o.Has("--keep-factory-pins");
  if (keep && (o.Has("--user-pin-env") || o.Has("--admin-pin-env"))) {
    Err("skftool init: --keep-factory-pins takes no new PINs");
    return 2;
  }
  // The new PINs first: nothing on the key changes when they cannot be had.
  crypto::SecureBuffer<> newUser, newAdmin;
  if (!keep && (!ReadPin(o, "--user-pin-env", "New user PIN: ", newUser) ||
                !ReadPin(o, "--admin-pin-env", "New administrator PIN: ", newAdmin)))
    return 1;

  // What is there now. The call verifies the factory user PIN and replaces the container: on a
  // key set up already it would spend a try of the owner's PIN, or drop the container's keys.
  bool appExisted = false, containerExisted = false;
  {
    // The block ends this session before SKF_InitDevice, which is given the serial and not an open
    // handle.
    Session s("init");
    if (!s.Connect(serial)) return 1;
    std::string app = kInitApp;
    // Called directly rather than through OpenApp, because failing to open is the normal case on a
    // fresh key: it counts as no application, without a message.
    if (SKF_OpenApplication(s.dev, app.data(), &s.app) == SAR_OK) {
      appExisted = true;
      ULONG maxRetry = 0, remain = 0;
      BOOL isDefault = FALSE;
      if (!s.Check("SKF_GetPINInfo", SKF_GetPINInfo(s.app, USER_TYPE, &maxRetry, &remain, &isDefault))) return 1;
      // This stops before SKF_InitDevice, so the owner's PIN loses no try. --force does not
      // override it.
      if (!isDefault) {
        Err("skftool init: " + serial + " is set up already: application " + kInitApp +
            " has its own user PIN (init would spend one of its tries and fail); manage it with "
            "'skftool pin' and 'skftool container'");
        return 1;
      }
      ULONG size = 0;
      std::vector<char> list;
      if (s.Check("SKF_EnumContainer", SKF_EnumContainer(s.app, nullptr, &size))) {
        // Zero-filled with two bytes to spare, so the list is terminated even if the size leaves
        // the terminators out. A size of 0 yields no names.
        list.assign(size + 2, 0);
        if (size > 0 && !s.Check("SKF_EnumContainer", SKF_EnumContainer(s.app, list.data(), &size))) return 1;
        for (const std::string& n : SplitList(list.data(), std::min<size_t>(size, list.size())))
          containerExisted = containerExisted || n == kInitContainer;
      } else {
        return 1;
      }
      // An existing container is replaced only on request; a missing one needs no --force.
      if (containerExisted && !o.Has("--force")) {
        Err(std::string("skftool init: container ") + kInitContainer + " exists in application " + kInitApp +
            "; init replaces it with an empty one and its keys and certificates are lost: --force does that");
        return 1;
      }
    }
  }

  // The parameter is a non-const string type, hence the cast.
  const ULONG rv = SKF_InitDevice(const_cast<LPSTR>(serial.c_str()));
  if (rv != SAR_OK) {
    // The general hint for the code is the starting point; the codes below get a reason that fits
    // this call better.
    std::string why = Hint(rv);
    if (rv == SAR_NO_ROOM)
      why = std::string("the key has no free application slot for ") + kInitApp +
            " (a family 2 key holds only its factory application)";
    else if (rv == SAR_PIN_INCORRECT || rv == SAR_FAIL)
      why = "the key's device authentication key or PINs may not be the factory values of the settings";
    Err("skftool init: SKF_InitDevice failed: " + CodeName(rv) + (why.empty() ? "" : "; " + why));
    return 1;
  }
  // Both flags were recorded before the call, since afterwards the application and the container
  // exist in either case.
  Out("initialised " + serial + ": application " + kInitApp + (appExisted ? " kept" : " created") + ", container " +
      kInitContainer + (containerExisted ? " replaced by an empty one" : " created (empty)"));

  Session s("init");
  if (!s.Connect(serial) || !s.OpenApp(kInitApp)) return 1;
  if (keep) {
    Out("PINs: the factory values of the settings (change them with 'skftool pin change')");
  } else {
    const config::Settings& settings = config::CurrentSettings();
    ULONG maxRetry = 0, remain = 0;
    BOOL adminDefault = FALSE;
    // No look at the PIN's state is needed first: the initialisation call has just verified the
    // factory user PIN.
    if (!ChangeFactoryPin(s, USER_TYPE, settings.defaultUserPin, newUser)) return 1;
    Out("user PIN: changed");
    if (!s.Check("SKF_GetPINInfo", SKF_GetPINInfo(s.app, ADMIN_TYPE, &maxRetry, &remain, &adminDefault))) return 1;
    // An application that was there before can have the factory user PIN and yet its own
    // administrator PIN. Trying the factory value on that one would spend a try, so it is kept.
    if (adminDefault) {
      if (!ChangeFactoryPin(s, ADMIN_TYPE, settings.defaultAdminPin, newAdmin)) return 1;
      Out("administrator PIN: changed");
    } else {
      Out("administrator PIN: kept (it is not the factory value)");
    }
  }
  if (o.Has("--label")) {
    if (!SetLabel(s, o.Get("--label"))) return 1;
    Out("label: " + o.Get("--label"));
  }
  return 0;
}

void HelpInit() {
  Out("usage: skftool init [--serial SERIAL] [--label TEXT] [--user-pin-env VAR] [--admin-pin-env VAR]");
  Out("                    [--keep-factory-pins] [--force]");
  Out("");
  Out("Sets a key up in one call: device authentication with the settings' key, application");
  Out("SM2 (created when missing, with the factory PINs of the settings), the user logged in,");
  Out("and an empty container SM2CONTAINER0002. Then the factory PINs are replaced by new ones,");
  Out("read from the terminal without echo or from the variables named by --user-pin-env and");
  Out("--admin-pin-env (never from the command line); --keep-factory-pins leaves them, for");
  Out("development keys only. --label sets the key's label (up to 32 bytes).");
  Out("A key whose application SM2 has its own user PIN is refused, and an existing container");
  Out("SM2CONTAINER0002 is replaced (its keys lost) only with --force.");
}

int RunLabel(const Args& args) {
  Options o;
  if (!o.Parse("label", args, {"--serial", "--set", "--app", "--pin-env"}, {"--login", "--json"})) return 2;
  if (o.Has("--set") && !LabelFits("label", o.Get("--set"))) return 2;
  // A PIN belongs to an application, so a login makes no sense without --app.
  if ((o.Has("--login") || o.Has("--pin-env")) && !o.Require({"--app"})) return 2;
  Session s("label");
  if (!s.Connect(o.Get("--serial"))) return 1;
  // Naming an application logs its user in, with or without --login, and for reading the label as
  // well as for setting it.
  if (o.Has("--app") && (!s.OpenApp(o.Get("--app")) || !s.Login(o))) return 1;
  if (o.Has("--set")) {
    std::string text = o.Get("--set");
    // Not through SetLabel, because the code for a missing login is caught here and answered with
    // the options that solve it.
    const ULONG rv = SKF_SetLabel(s.dev, text.data());
    if (rv == SAR_USER_NOT_LOGGED_IN) {
      Err("skftool label: setting the label needs a logged-in user: give --app NAME and --pin-env VAR");
      return 1;
    }
    if (!s.Check("SKF_SetLabel", rv)) return 1;
    Out("label of " + s.Serial() + " set to \"" + o.Get("--set") + "\"");
    return 0;
  }
  DEVINFO info;
  if (!s.Check("SKF_GetDevInfo", SKF_GetDevInfo(s.dev, &info))) return 1;
  // A label that fills its field has no terminator, so the length is bounded by the field.
  const std::string label(info.Label, strnlen(info.Label, sizeof info.Label));
  if (o.Has("--json")) {
    JsonWriter j;
    Out(j.BeginObject().Field("serial", s.Serial()).Field("label", label).EndObject().Text());
  } else {
    Out(label);
  }
  return 0;
}

void HelpLabel() {
  Out("usage: skftool label [--serial SERIAL] [--json]");
  Out("       skftool label [--serial SERIAL] --set TEXT --app NAME [--pin-env VAR]");
  Out("");
  Out("Prints the key's label, or sets it to TEXT (up to 32 bytes) with --set, which needs the");
  Out("user of an application logged in: the PIN is read from the terminal without echo or from");
  Out("the variable named by --pin-env, never from the command line. 'skftool info' shows the");
  Out("label too.");
}

}  // namespace korvex::skftool
