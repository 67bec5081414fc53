// skftool vkey: create, list, show, remove and serve virtual keys.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "config/settings.h"
#include "key_server/key_server.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_backend.h"
#include "tools/skftool/commands.h"
#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"
#include "tools/skftool/subcommand.h"
#include "vkey/crypto.h"
#include "vkey/virtual_key.h"
#include "vkey/virtual_key_file.h"

namespace korvex::skftool {

namespace {

using vkey::KeyState;

// Accepts exactly vkey::kSerialLen characters from 0-9 and A-Z. Lower case is refused rather than
// converted, so "kx..." fails where "KX..." passes, and an empty string fails on the length test.
bool ValidSerial(const std::string& s) {
  if (s.size() != vkey::kSerialLen) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The limit is passed in because Create uses this for two fields of different width, vendor (8)
// and product (16). Spaces, slashes and non-ASCII bytes are refused along with the empty string.
bool ValidIdentifier(const std::string& s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// Builds a serial in the form ValidSerial accepts: the prefix "KX" plus one decimal digit for each
// of 12 random bytes, 14 characters in all. A byte of 137, for example, gives 137 % 10 = 7 and so
// the digit '7'.
std::string RandomSerial() {
  uint8_t r[12];
  vkey::crypto::Random(r, sizeof r);
  std::string s = "KX";
  for (uint8_t b : r) s.push_back(static_cast<char>('0' + b % 10));
  return s;
}

// Formats only the low eight bits as two upper-case digits, 0x1A giving "1A". Higher bits are
// masked off, which lets Show pass a shifted 32-bit word without trimming it first.
std::string Hex2(unsigned v) {
  const char* d = "0123456789ABCDEF";
  return std::string{d[(v >> 4) & 15], d[v & 15]};
}

// Reads a fixed-width record field, which may fill all n bytes without a terminator, so the loop
// stops at n or at the first zero byte, whichever comes first. Bytes outside printable ASCII
// become '?', which keeps control characters in a key file from reaching the terminal.
std::string Printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i] != 0; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
  return s;
}

// Tells whether a PIN still has its factory value by building a PIN state from the factory PIN and
// comparing the digests. The tries left play no part in the answer, so a PIN with used-up tries
// can still be reported as the factory one.
bool IsFactoryPin(const vkey::PinState& pin, const std::string& factory) {
  vkey::PinState f = vkey::MakePin(factory, pin.maxTries);
  return f.sm3 == pin.sm3;
}

// Checks every option before anything is written, so a usage error (exit code 2) leaves no file
// behind. Exit code 1 means the arguments were accepted but the key file could not be created.
int Create(const Call& c) {
  const Options& o = c.options;
  const std::string family = o.Get("--family", "1"), model = o.Get("--model");
  std::string serial = o.Get("--serial"), vendor = o.Get("--vendor"), product = o.Get("--product");
  const std::string file = o.Operands().empty() ? std::string() : o.Operands()[0];
  const bool provisioned = o.Has("--provisioned");
  if (file.empty()) {
    Err("skftool vkey create: no key file given");
    return 2;
  }
  // The length test must come first: size() is unsigned, so for a shorter name size() - 5 would
  // wrap to a huge offset and compare would throw.
  if (file.size() < 5 || file.compare(file.size() - 5, 5, ".vkey") != 0) {
    Err("skftool vkey create: the key file name must end in .vkey");
    return 2;
  }
  if (family != "1" && family != "2") {
    Err("skftool vkey create: --family must be 1 or 2");
    return 2;
  }
  // The check above leaves only "1" and "2", so everything that is not "1" here is family 2.
  uint8_t fam = family == "1" ? 1 : 2;
  if (fam == 1 && !model.empty()) {
    Err("skftool vkey create: --model applies to family 2 only");
    return 2;
  }
  if (fam == 2 && !model.empty() && model != "RMX-01" && model != "PLV-01") {
    Err("skftool vkey create: --model must be RMX-01 or PLV-01");
    return 2;
  }
  if (vendor.empty()) vendor = fam == 1 ? "VELDRANA" : "TALOM";
  // --model has no effect beyond this default: for family 2 it supplies the product name, RMX-01
  // when it is absent too. An explicit --product therefore wins over --model.
  if (product.empty()) product = fam == 1 ? "KORVEX" : (model.empty() ? "RMX-01" : model);
  // Runs after the defaults are filled in, so they must meet the same limits. "VELDRANA" has 8
  // characters, exactly the vendor maximum.
  if (!ValidIdentifier(vendor, 8) || !ValidIdentifier(product, 16)) {
    Err("skftool vkey create: --vendor takes 1-8 and --product 1-16 of A-Z a-z 0-9 - _ .");
    return 2;
  }
  // The serial has to be final before the state is built, because both the factory state and the
  // derived internal key are computed from it.
  if (serial.empty()) serial = RandomSerial();
  if (!ValidSerial(serial)) {
    Err("skftool vkey create: --serial must be 14 characters of 0-9 and A-Z");
    return 2;
  }
  const config::Settings& settings = config::CurrentSettings();
  KeyState state = vkey::FactoryState(fam, serial, vendor, product, settings);
  if (provisioned) {
    // Replaces the factory internal key with the one derived from the serial and the current
    // settings. Show repeats this derivation to recognise a provisioned key, so the result depends
    // on both commands running with the same settings. The temporary copy is wiped once it has
    // been used.
    vkey::Bytes k = vkey::DerivedInternalKey(serial, settings);
    if (k.size() == 16) memcpy(state.internalAuthKey.data(), k.data(), 16);
    vkey::Wipe(k);
  }
  std::string error;
  if (!vkey::CreateKeyFile(file, state, error)) {
    Err("skftool vkey create: " + error);
    return 1;
  }
  Out("created " + file + ": family " + family + ", serial " + serial + ", " + vendor + " " + product);
  return 0;
}

int List(const Call& c) {
  const Options& o = c.options;
  std::string dir = o.Get("--dir");
  if (dir.empty() && !platform::GetEnv("KORVEX_VKEY_DIR", dir)) {
    Err("skftool vkey list: give --dir DIR or set KORVEX_VKEY_DIR");
    return 2;
  }
  if (!platform::PathExists(dir)) {
    Err("skftool vkey list: " + dir + ": no such folder");
    return 1;
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& e : platform::ListDir(dir, "", 100000))
    if (!e.isDirectory && e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".vkey") == 0)
      names.push_back(e.name);
  std::sort(names.begin(), names.end());
  const bool json = o.Has("--json");
  JsonWriter j;
  j.BeginObject().Field("dir", dir).Key("keys").BeginArray();
  for (const std::string& n : names) {
    KeyState st;
    std::string error;
    const bool loaded = vkey::ReadKeyFile(dir + "/" + n, st, error);  // never waits for a key in use
    if (json) {
      j.BeginObject().Field("file", n);
      if (loaded)
        j.Field("serial", st.serial)
            .Field("family", static_cast<uint32_t>(st.family))
            .Field("vendor", st.vendor)
            .Field("product", st.product);
      else
        j.Field("refused", error);
      j.EndObject();
    } else if (!loaded) {
      Out(n + "  (refused: " + error + ")");
    } else {
      Out(n + "  serial " + st.serial + "  family " + std::to_string(st.family) + "  " + st.vendor + " " + st.product);
    }
  }
  if (json)
    Out(j.EndArray().EndObject().Text());
  else if (names.empty())
    Out("no virtual keys in " + dir);
  return 0;
}

// Prints a loaded key without changing it. Secrets stay out of the output: PINs appear only as
// tries and a factory or changed mark, and key pairs only by algorithm.
int Show(const Call& c) {
  const Args& args = c.options.Operands();
  if (args.size() != 1) {
    Err("skftool vkey show: give one key file");
    return 2;
  }
  KeyState st;
  std::string error;
  if (!vkey::LoadKeyFile(args[0], st, error)) {
    Err("skftool vkey show: " + error);
    return 1;
  }
  const config::Settings& settings = config::CurrentSettings();
  vkey::Bytes derived = vkey::DerivedInternalKey(st.serial, settings);
  // Provisioning is inferred by comparison with the freshly derived key rather than read from a
  // flag. The size test comes first so that memcmp never reads past a shorter result.
  bool provisioned = derived.size() == 16 && memcmp(derived.data(), st.internalAuthKey.data(), 16) == 0;
  vkey::Wipe(derived);
  Out("file:            " + args[0]);
  Out("serial:          " + st.serial);
  Out("family:          " + std::to_string(st.family) + " (" + st.vendor + " " + st.product + ")");
  Out("label:           \"" + Printable(st.labelRecord.data(), 32) + "\"");
  // The flags are stored least significant byte first at offsets 32 to 35, right after the 32-byte
  // label. Each byte is widened to uint32_t before its shift, since a promoted signed int could
  // not hold a top byte of 0x80 or more. Bytes 01 02 00 80 give 0x80000201.
  uint32_t flags = uint32_t{st.labelRecord[32]} | uint32_t{st.labelRecord[33]} << 8 |
                   uint32_t{st.labelRecord[34]} << 16 | uint32_t{st.labelRecord[35]} << 24;
  Out("PIN-state flags: 0x" + Hex2(flags >> 24) + Hex2(flags >> 16) + Hex2(flags >> 8) + Hex2(flags));
  Out("internal auth:   " +
      std::string(provisioned ? "provisioned (serial-derived key)" : "factory key (not yet provisioned)") + ", tries " +
      std::to_string(st.internalAuthLeft) + "/" + std::to_string(st.internalAuthMax));
  Out("device auth:     tries " + std::to_string(st.devAuthLeft) + "/" + std::to_string(st.devAuthMax));
  Out("free space:      " + std::to_string(vkey::kStorageCapacity - st.UsedSpace()) + " of " +
      std::to_string(vkey::kStorageCapacity) + " bytes");
  for (size_t i = 0; i < st.slots.size(); ++i) {
    const vkey::AppSlot& a = st.slots[i];
    // A first byte of 0xFF marks an unused application slot. Its PIN counters and rights are still
    // printed below, so each slot appears in the output under its own index.
    std::string name = a.record[0] == 0xFF ? "(free)" : "\"" + Printable(a.record.data(), 32) + "\"";
    Out("application " + std::to_string(i) + ": " + name + ", create-file rights 0x" + Hex2(a.createFileRights));
    Out("  admin PIN: tries " + std::to_string(a.admin.triesLeft) + "/" + std::to_string(a.admin.maxTries) +
        (IsFactoryPin(a.admin, settings.defaultAdminPin) ? ", factory value" : ", changed"));
    Out("  user PIN:  tries " + std::to_string(a.user.triesLeft) + "/" + std::to_string(a.user.maxTries) +
        (IsFactoryPin(a.user, settings.defaultUserPin) ? ", factory value" : ", changed"));
    for (const vkey::FileEntry& f : a.files)
      Out("  file \"" + f.name + "\": " + std::to_string(f.data.size()) + " bytes, read 0x" + Hex2(f.readRights) +
          ", write 0x" + Hex2(f.writeRights));
    for (size_t c = 0; c < a.containers.size(); ++c) {
      const vkey::Container& ct = a.containers[c];
      // Byte 64 follows the 64-byte name and holds the state, with 0xFF for an unused container.
      // Skipping here does not renumber the rest: if the first container is unused, the second is
      // still printed as container 2.
      if (ct.record[64] == 0xFF) continue;
      auto alg = [](const vkey::KeyPair& kp) -> std::string {
        switch (kp.alg) {
          case vkey::kAlgSm2:
            return "SM2";
          case vkey::kAlgRsa1024:
            return "RSA-1024";
          case vkey::kAlgRsa2048:
            return "RSA-2048";
          default:
            return "none";
        }
      };
      Out("  container " + std::to_string(c + 1) + ": \"" + Printable(ct.record.data(), 64) + "\", state " +
          std::to_string(ct.record[64]) + ", type " + std::to_string(ct.record[65]) + ", signature pair " +
          alg(ct.sign) + ", encryption pair " + alg(ct.enc));
      // The order of these names must match the indexes of ct.certs: 0 signature, 1 encryption, 2
      // CA.
      const char* kinds[3] = {"signature", "encryption", "CA"};
      for (int k = 0; k < 3; ++k)
        if (!ct.certs[k].empty())
          Out(std::string("    ") + kinds[k] + " certificate: " + std::to_string(ct.certs[k].size()) + " bytes");
    }
  }
  return 0;
}

// Loading comes before deletion, and the short-circuit means a file that fails to load is never
// passed to RemoveKeyFile. A damaged key file is therefore refused here as well and has to be
// deleted by other means.
int Remove(const Call& c) {
  const Args& args = c.options.Operands();
  if (args.size() != 1) {
    Err("skftool vkey remove: give one key file");
    return 2;
  }
  KeyState st;
  std::string error;
  // Only a file that is a key is removed, so that a mistyped name cannot delete anything else.
  if (!vkey::LoadKeyFile(args[0], st, error) || !vkey::RemoveKeyFile(args[0], error)) {
    Err("skftool vkey remove: " + error);
    return 1;
  }
  Out("removed " + args[0]);
  return 0;
}

// Whole decimal number in [lo, hi]; false for anything else.
bool ParseNumber(const std::string& s, unsigned long lo, unsigned long hi, unsigned long& out) {
  // Nine digits at most, so the largest value, 999999999, fits even a 32-bit unsigned long and the
  // multiplication below cannot wrap. Leading zeros count towards the length.
  if (s.empty() || s.size() > 9) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v < lo || v > hi) return false;
  // Written only on success, so a refused number leaves the caller's default untouched.
  out = v;
  return true;
}

int Serve(const Call& c) {
  const Options& o = c.options;
  const std::string dir = o.Get("--dir");
  unsigned long port = 0, maxSeconds = 0, idleSeconds = 30;
  const bool once = o.Has("--once");
  const struct {
    const char* name;
    unsigned long lo, hi;
    unsigned long& out;
  } numbers[] = {{"--port", 0, 65535, port},
                 {"--max-seconds", 1, 7 * 86400, maxSeconds},
                 {"--idle-seconds", 0, 86400, idleSeconds}};
  for (const auto& n : numbers)
    if (o.Has(n.name) && !ParseNumber(o.Get(n.name), n.lo, n.hi, n.out)) {
      Err("skftool vkey serve: " + std::string(n.name) + " takes a whole number from " + std::to_string(n.lo) + " to " +
          std::to_string(n.hi));
      return 2;
    }
  if (dir.empty()) {
    Err("skftool vkey serve: give --dir DIR");
    return 2;
  }
  const bool tcp = o.Has("--port");
  if (tcp && (o.Has("--socket") || o.Has("--group"))) {
    Err("skftool vkey serve: --port serves over TCP; --socket and --group are for the local socket, not both");
    return 2;
  }
  if (!tcp && !platform::LocalSocketsSupported()) {
    Err("skftool vkey serve: this system has no local sockets: give --port PORT");
    return 2;
  }
  std::string socketPath = o.Get("--socket");
  if (!tcp && socketPath.empty()) socketPath = platform::DefaultLocalSocketPath();
  if (!tcp && (socketPath.empty() || socketPath[0] != '/' || socketPath.size() > platform::kMaxLocalPath)) {
    Err("skftool vkey serve: --socket takes an absolute path of at most " + std::to_string(platform::kMaxLocalPath) +
        " bytes");
    return 2;
  }
  keyserver::ServerAccess access;
  platform::LocalSocketAccess socketAccess;
  const std::string group = o.Get("--group");
  if (!group.empty()) {
    std::string error;
    if (!platform::LookUpGroup(group, access.gid, error)) {
      Err("skftool vkey serve: --group: " + error);
      return 2;
    }
    access.group = socketAccess.group = true;
    socketAccess.gid = access.gid;
  }
  if (!platform::PathExists(dir)) {
    Err("skftool vkey serve: " + dir + ": no such folder");
    return 1;
  }
  std::unique_ptr<platform::IDeviceBackend> keys = platform::MakeVirtualBackend(dir, platform::HostExecutableDir());
  std::vector<std::string> paths;
  keys->EnumerateDiskInterfaces(paths);
  std::string problem = platform::VirtualBackendDiagnostic(*keys);
  if (!problem.empty()) {
    Err("skftool vkey serve: " + problem);
    return 1;
  }

  platform::NetStartup();
  platform::WatchStopSignals();
  platform::ListenSocket listener;
  std::string error;
  const bool listening =
      tcp ? listener.Listen(static_cast<uint16_t>(port), error) : listener.ListenLocal(socketPath, socketAccess, error);
  if (!listening) {
    Err("skftool vkey serve: cannot listen on " + (tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + socketPath) +
        ": " + error);
    platform::NetCleanup();
    return 1;
  }
  // The first line names the address, for scripts.
  if (tcp)
    Out("serving " + std::to_string(paths.size()) + " virtual keys of " + dir + " on 127.0.0.1:" +
        std::to_string(listener.Port()) + " (development keys; over TCP anyone on this machine may use them)");
  else
    Out("serving " + std::to_string(paths.size()) + " virtual keys of " + dir + " on unix:" + socketPath +
        " (development keys; for this user" + (group.empty() ? std::string() : " and group " + group) + " only)");

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(maxSeconds);
  // Many clients at once, each on its own thread; each client's keys are closed when it goes.
  // With --once the first client is the only one.
  keyserver::ServerLimits limits;
  limits.idleTimeoutMs = static_cast<unsigned>(idleSeconds * 1000);
  if (once) limits.maxClients = 1;
  keyserver::KeyServer server(*keys, limits, access);
  auto stop = [&] {
    return platform::StopSignalled() || (maxSeconds != 0 && Clock::now() >= deadline) ||
           (once && server.Finished() > 0);
  };
  server.Run(listener, stop);
  listener.Close();
  if (server.Refused() > server.NotAllowed())
    Err("skftool vkey serve: " + std::to_string(server.Refused() - server.NotAllowed()) + " clients turned away (" +
        std::to_string(limits.maxClients) + " were connected, or " + std::to_string(limits.maxPerAddress) +
        " from their address or user)");
  if (server.NotAllowed() > 0)
    Err("skftool vkey serve: " + std::to_string(server.NotAllowed()) + " clients of other users turned away");
  platform::NetCleanup();
  Out("stopped serving " + dir);
  return 0;
}

// Declared ahead of the table to break a cycle: kVkey refers to Help, and Help needs the text of
// kVkey.
void HelpVkeyFamily();

int Help(const Call&) {
  HelpVkeyFamily();
  return 0;
}

const SubcommandFamily kVkey = {
    "vkey",
    {
        {"create",
         {},
         "a factory-fresh key: family 1 (VELDRANA KORVEX) by default, family 2 (TALOM)\n"
         "with --family 2; --vendor/--product simulate other disks; SERIAL is 14 of 0-9 A-Z\n"
         "(random when omitted); --provisioned installs the serial-derived internal key",
         {"--family", "--serial", "--model", "--vendor", "--product"},
         {"--provisioned"},
         {},
         Create,
         {"skftool vkey create [--family 1|2] [--serial SERIAL] [--model RMX-01|PLV-01]",
          "                    [--vendor V --product P] [--provisioned] FILE.vkey"},
         {},
         1},
        {"list",
         {},
         "keys in DIR (default: KORVEX_VKEY_DIR)",
         {"--dir"},
         {"--json"},
         {},
         List,
         {"skftool vkey list [--dir DIR] [--json]"}},
        {"show",
         {},
         "serial, family, applications, containers, counters",
         {},
         {},
         {},
         Show,
         {"skftool vkey show FILE.vkey"},
         {},
         1},
        {"remove",
         {},
         "unplug the key for good (deletes its file)",
         {},
         {},
         {},
         Remove,
         {"skftool vkey remove FILE.vkey"},
         {},
         1},
        {"serve",
         {},
         "serves the keys of DIR to the library set up with KORVEX_VKEY_ADDR. By default on a\n"
         "local socket, unix:$XDG_RUNTIME_DIR/korvex-vkey/keys.sock (else\n"
         "/tmp/korvex-vkey-UID/keys.sock), or at --socket PATH, in a folder of this user's\n"
         "(0700, socket 0600): only this user and root may connect, and with --group NAME the\n"
         "members of that group too (folder 0750, socket 0660). With --port PORT it serves on\n"
         "127.0.0.1:PORT instead (0: a free port, printed), for the Windows library under Wine:\n"
         "over TCP anyone on this machine may use the keys. The first line names the address.\n"
         "Up to 64 clients at once, 8 from one address (or one other user); more are refused\n"
         "with a reason. A client silent for S seconds (default 30, 0: never) is let go and its\n"
         "open keys with it; stops on Ctrl+C or a termination signal, after the first client\n"
         "with --once, or after N seconds.",
         {"--dir", "--port", "--socket", "--group", "--max-seconds", "--idle-seconds"},
         {"--once"},
         {"--dir"},
         Serve,
         {"skftool vkey serve --dir DIR [--socket PATH] [--group NAME] [--once] [--max-seconds N]",
          "                   [--idle-seconds S]",
          "skftool vkey serve --dir DIR --port PORT [--once] [--max-seconds N] [--idle-seconds S]"}},
        {"help", {}, "this text", {}, {}, {}, Help, {}, {}, 0, true},
    },
    {"", "Virtual keys: software keys that answer the key command set. A virtual key is a",
     "development device: its file holds its keys and PIN hashes unprotected. Never use one", "for real secrets."},
    true,
    {"", "The library uses the keys in the folder named by KORVEX_VKEY_DIR, or those served at", "KORVEX_VKEY_ADDR."},
};

void HelpVkeyFamily() { PrintFamilyHelp(kVkey); }

}  // namespace

void HelpVkey() { HelpVkeyFamily(); }

// Hands the arguments to the shared dispatcher along with the table, through which the handlers
// above are reached.
int RunVkey(const Args& args) { return RunFamily(kVkey, args); }

}  // namespace korvex::skftool
