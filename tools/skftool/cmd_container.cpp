// skftool container: list, create, delete and inspect containers, and move certificates in
// and out of them.
#include <algorithm>

#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"
#include "tools/skftool/subcommand.h"

namespace korvex::skftool {

namespace {

// The certificate slot of --kind as the export's flag: sign TRUE, enc FALSE, ca 2.
bool FlagOf(const Options& o, BOOL& flag) {
  // A missing --kind means sign. The value has three states in a BOOL, and 2 also counts as true
  // in a plain if, so pass it on or compare it and do not test it for truth.
  const std::string k = o.Get("--kind", "sign");
  if (k == "sign")
    flag = TRUE;
  else if (k == "enc")
    flag = FALSE;
  else if (k == "ca")
    flag = 2;
  else {
    Err("skftool container: --kind is sign, enc or ca");
    return false;
  }
  return true;
}

// Every container subcommand: the same options, one connection and login, then what the
// subcommand does.
int Run(const Call& call) {
  // list, delete and create return before a container is opened; the others share one
  // SKF_OpenContainer call. Whatever matches no branch ends up in export-cert at the bottom, so a
  // new subcommand needs its own branch above that.
  const Options& o = call.options;
  const std::string& sub = call.sub;
  const std::string& command = call.command;
  // The rows of the table share one set of flags, so --json passes the parser for each subcommand
  // and is refused here where it has no meaning.
  if (o.Has("--json") && sub != "list" && sub != "info") {
    Err("skftool " + command + ": --json is for container list and container info");
    return 2;
  }
  BOOL flag = TRUE;
  // Runs for each subcommand, so a wrong --kind gives 2 before the key is touched, even for list,
  // which does not use the flag.
  if (!FlagOf(o, flag)) return 2;
  // Writing a container record or a certificate needs the user.
  const bool changes = sub == "create" || sub == "delete" || sub == "import-cert";
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app"))) return 1;
  // Subcommands that change the key log in each time. The reading ones do so only when --login or
  // --pin-env asks for it.
  if ((changes || o.Has("--login") || o.Has("--pin-env")) && !s.Login(o)) return 1;
  std::string name = o.Get("--container");

  if (sub == "list") {
    ULONG size = 0;
    if (!s.Check("SKF_EnumContainer", SKF_EnumContainer(s.app, nullptr, &size))) return 1;
    // The first call gave the length, the second fills the buffer. A size of 10 allocates 12
    // zeroed bytes, so the list stays closed by zeros; the length given to SplitList is capped in
    // case the second call raises size.
    std::vector<char> list(size + 2, 0);
    if (size > 0 && !s.Check("SKF_EnumContainer", SKF_EnumContainer(s.app, list.data(), &size))) return 1;
    const std::vector<std::string> names = SplitList(list.data(), std::min<size_t>(size, list.size()));
    if (o.Has("--json")) {
      JsonWriter j;
      j.BeginObject().Field("serial", s.Serial()).Field("app", o.Get("--app")).Key("containers").BeginArray();
      for (const std::string& n : names) j.BeginObject().Field("name", n).EndObject();
      Out(j.EndArray().EndObject().Text());
      return 0;
    }
    for (const std::string& n : names) Out(n);
    return 0;
  }
  // Works by name on the application, so it is handled before any handle to the container is
  // opened.
  if (sub == "delete") {
    if (!s.Check("SKF_DeleteContainer", SKF_DeleteContainer(s.app, name.data()))) return 1;
    Out("deleted container " + name);
    return 0;
  }
  HCONTAINER c = nullptr;
  if (sub == "create") {
    if (!s.Check("SKF_CreateContainer", SKF_CreateContainer(s.app, name.data(), &c))) return 1;
    Out("created container " + name);
    return 0;
  }
  // From here on the container must exist; type, info and the two certificate subcommands use this
  // handle.
  if (!s.Check("SKF_OpenContainer", SKF_OpenContainer(s.app, name.data(), &c))) return 1;
  if (sub == "type" || sub == "info") {
    ULONG type = 0;
    if (!s.Check("SKF_GetContainerType", SKF_GetContainerType(c, &type))) return 1;
    // Any type other than 1 or 2 is shown as empty, so an unknown number is not an error here.
    const char* kind = type == 1 ? "RSA" : type == 2 ? "ECC" : "empty";
    if (sub == "type") {
      Out(kind);  // the older form, kept for scripts
      return 0;
    }
    // A certificate slot holds something when asking for its length succeeds.
    bool certs[3] = {};
    // The order matters: certs is read by position below, 0 for sign, 1 for enc and 2 for ca.
    const BOOL slots[3] = {TRUE, FALSE, 2};
    for (int i = 0; i < 3; ++i) {
      ULONG len = 0;
      // An error is not reported but counts as an empty slot, as does a length of 0, so one
      // unreadable slot does not stop info from showing the others.
      certs[i] = SKF_ExportCertificate(c, slots[i], nullptr, &len) == SAR_OK && len > 0;
    }
    if (o.Has("--json")) {
      JsonWriter j;
      j.BeginObject()
          .Field("name", name)
          .Field("type", type == 1   ? "rsa"
                         : type == 2 ? "ecc"
                                     : "empty")
          .Key("certificates")
          .BeginObject()
          .Field("sign", certs[0])
          .Field("enc", certs[1])
          .Field("ca", certs[2])
          .EndObject()
          .EndObject();
      Out(j.Text());
      return 0;
    }
    Out("container:    " + name);
    Out("key pair:     " + std::string(kind));
    Out(std::string("certificates: ") + (certs[0] ? "sign " : "") + (certs[1] ? "enc " : "") + (certs[2] ? "ca" : "") +
        (!certs[0] && !certs[1] && !certs[2] ? "none" : ""));
    return 0;
  }
  if (sub == "import-cert") {
    // The file goes to the slot byte for byte. Unlike 'cert import', nothing checks that it is a
    // certificate or that it fits the container's key.
    std::vector<uint8_t> cert;
    if (!ReadLocalFile(o.Get("--in"), cert)) return 1;
    if (!s.Check("SKF_ImportCertificate", SKF_ImportCertificate(c, flag, cert.data(), static_cast<ULONG>(cert.size()))))
      return 1;
    Out("imported " + std::to_string(cert.size()) + " bytes");
    return 0;
  }
  // export-cert
  ULONG len = 0;
  if (!s.Check("SKF_ExportCertificate", SKF_ExportCertificate(c, flag, nullptr, &len))) return 1;
  // Sized by the length query. The read may return fewer bytes, and the resize below then drops
  // the unused end so that no padding reaches the file.
  std::vector<uint8_t> cert(len);
  if (!s.Check("SKF_ExportCertificate", SKF_ExportCertificate(c, flag, cert.data(), &len))) return 1;
  cert.resize(std::min<size_t>(len, cert.size()));
  return WriteLocalFile(o.Get("--out"), cert) ? 0 : 1;
}

// The union of what the subcommands take. Run ignores an option it has no use for, such as --out
// with list. These constants stay above the table because objects in one file are initialized in
// order and the table is built from them.
const std::set<std::string> kValued = {"--serial", "--app", "--container", "--pin-env", "--kind", "--in", "--out"};
const std::set<std::string> kFlags = {"--login", "--json"};
// Here --name stands for the container; in the app family the same old spelling stands for the
// application.
const Aliases kAliases = {{"--name", "--container"}};
const std::vector<std::string> kOne = {"--app", "--container"};

// The rows all lead to Run, which tells them apart by name. They differ in the options they
// require: list needs no container, import-cert needs --in and export-cert --out. delete and type
// have no usage lines of their own because create's line covers them.
const SubcommandFamily kContainer = {
    "container",
    {
        {"list",
         {},
         "the containers of an application",
         kValued,
         kFlags,
         {"--app"},
         Run,
         {"skftool container list [--serial SERIAL] --app NAME [--json]"},
         kAliases},
        {"info",
         {},
         "a container's key pair and certificates",
         kValued,
         kFlags,
         kOne,
         Run,
         {"skftool container info [--serial SERIAL] --app NAME --container CONTAINER [--json]"},
         kAliases},
        {"create",
         {},
         "a new, empty container",
         kValued,
         kFlags,
         kOne,
         Run,
         {"skftool container create|delete|type [--serial SERIAL] --app NAME --container CONTAINER"},
         kAliases},
        {"delete", {}, "a container and its keys", kValued, kFlags, kOne, Run, {}, kAliases},
        {"type", {}, "the kind of its key pair alone", kValued, kFlags, kOne, Run, {}, kAliases},
        {"import-cert",
         {},
         "stored bytes into a certificate slot, unchecked",
         kValued,
         kFlags,
         {"--app", "--container", "--in"},
         Run,
         {"skftool container import-cert [--serial SERIAL] --app NAME --container CONTAINER",
          "                              [--kind sign|enc|ca] --in CERT.der"},
         kAliases},
        {"export-cert",
         {},
         "a certificate slot's bytes to a file",
         kValued,
         kFlags,
         {"--app", "--container", "--out"},
         Run,
         {"skftool container export-cert [--serial SERIAL] --app NAME --container CONTAINER",
          "                              [--kind sign|enc|ca] --out CERT.der"},
         kAliases},
    },
    {"", "--name CONTAINER is the older spelling of --container CONTAINER; type prints the key",
     "pair's kind alone (RSA, ECC or empty), info that and the certificates held.",
     "create, delete and import-cert log in with the user PIN, read from the terminal",
     "without echo or from the environment variable named by --pin-env; never from the", "command line."},
};

}  // namespace

void HelpContainer() { PrintFamilyHelp(kContainer); }

int RunContainer(const Args& args) { return RunFamily(kContainer, args); }

}  // namespace korvex::skftool
