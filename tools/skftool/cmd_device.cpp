// skftool list and info: the attached keys and their device information, through the library.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/secure.h"
#include "platform/platform.h"
#include "platform/virtual/socket_backend.h"
#include "tools/skftool/commands.h"
#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

namespace {

// A fixed text field of the device information, without its padding.
std::string Field(const char* p, size_t n) {
  // A field filled to its last byte carries no terminator, so strnlen stops at n. Trailing blanks
  // then go one at a time: "AB" followed by blanks gives "AB", and a field of blanks alone gives
  // an empty string.
  std::string s(p, strnlen(p, n));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Pads to eight uppercase digits, so 0x401 prints as 0x00000401: ten characters and a terminator,
// well inside the 16 bytes. The cast makes the argument match %X whatever integer type ULONG is.
std::string Hex32(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

// Why the virtual key server named by KORVEX_VKEY_ADDR gives no list, or "" when it gives one
// (perhaps empty) or none is named. The library keeps its reasons for its trace, so the tool
// asks the server once itself, with the library's own client, when the list came back empty.
std::string KeyServerProblem() {
  std::string address;
  if (!platform::GetEnv("KORVEX_VKEY_ADDR", address)) return std::string();
  platform::IDeviceBackend& server = platform::SocketDeviceBackend();
  // The enumeration runs for what it leaves behind in the backend: its paths and its result are
  // dropped, and the diagnostic is read after it. Swapping the two would ask for a reason before
  // anything had been tried.
  std::vector<std::string> paths;
  (void)server.EnumerateDiskInterfaces(paths);
  std::string problem = platform::SocketBackendDiagnostic(server);
  const std::string prefix = "virtual keys: ";
  // RunList puts its own "skftool list: " in front, so the backend's prefix would be a second one.
  // The compare is 0 only when the text starts with the prefix; other text, an empty one included,
  // stays as it is.
  if (problem.compare(0, prefix.size(), prefix) == 0) problem.erase(0, prefix.size());
  return problem;
}

}  // namespace

// Exit status is 2 for bad arguments, 1 for a failed call or a key server that gives a reason, and
// 0 otherwise, also when no key is attached.
int RunList(const Args& args) {
  Options o;
  if (!o.Parse("list", args, {}, {"--json"})) return 2;
  ULONG size = 0;
  Session s("list");
  // With a null buffer the call only reports the bytes the list needs; the second call fills a
  // buffer of that size.
  if (!s.Check("SKF_EnumDev", SKF_EnumDev(TRUE, nullptr, &size))) return 1;
  std::string list(size, '\0');
  if (!s.Check("SKF_EnumDev", SKF_EnumDev(TRUE, list.data(), &size))) return 1;
  // The second call writes size again, so it may differ from what was allocated. The smaller of
  // the two keeps SplitList inside the buffer.
  const std::vector<std::string> names = SplitList(list.data(), std::min<size_t>(size, list.size()));
  // An empty list because the key server refused us, or is not there, is a failure to say so.
  if (names.empty()) {
    const std::string problem = KeyServerProblem();
    if (!problem.empty()) {
      Err("skftool list: " + problem);
      return 1;
    }
  }
  // An empty list still gives an object with an empty "keys" array, so a program reading the
  // output needs no special case for it.
  if (o.Has("--json")) {
    JsonWriter j;
    j.BeginObject().Key("keys").BeginArray();
    for (const std::string& n : names) j.BeginObject().Field("serial", n).EndObject();
    j.EndArray().EndObject();
    Out(j.Text());
    return 0;
  }
  if (names.empty()) Out("no key attached");
  for (const std::string& n : names) Out(n);
  return 0;
}

int RunInfo(const Args& args) {
  Options o;
  if (!o.Parse("info", args, {"--serial"}, {"--json"})) return 2;
  Session s("info");
  if (!s.Connect(o.Get("--serial"))) return 1;
  DEVINFO info;
  if (!s.Check("SKF_GetDevInfo", SKF_GetDevInfo(s.dev, &info))) return 1;
  char apps[2048];
  ULONG size = sizeof apps;
  // The result is kept rather than checked here, so that the device information is still printed
  // when the applications cannot be listed. Both output forms look at appsRv later.
  const ULONG appsRv = SKF_EnumApplication(s.dev, apps, &size);
  const std::vector<std::string> appNames =
      appsRv == SAR_OK ? SplitList(apps, std::min<size_t>(size, sizeof apps)) : std::vector<std::string>{};
  // The parts are turned into numbers, not characters: major 1 and minor 2 give "1.2".
  auto version = [](const VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); };
  if (o.Has("--json")) {
    JsonWriter j;
    j.BeginObject()
        .Field("serial", Field(info.SerialNumber, sizeof info.SerialNumber))
        .Field("label", Field(info.Label, sizeof info.Label))
        .Field("manufacturer", Field(info.Manufacturer, sizeof info.Manufacturer))
        .Field("issuer", Field(info.Issuer, sizeof info.Issuer))
        .Field("version", version(info.Version))
        .Field("hardware_version", version(info.HWVersion))
        .Field("firmware_version", version(info.FirmwareVersion))
        .Field("sym_alg_cap", info.AlgSymCap)
        .Field("asym_alg_cap", info.AlgAsymCap)
        .Field("hash_alg_cap", info.AlgHashCap)
        .Field("dev_auth_alg", info.DevAuthAlgId)
        .Field("total_space", info.TotalSpace)
        .Field("free_space", info.FreeSpace)
        .Field("max_buffer_size", info.MaxBufferSize)
        .Field("max_ecc_buffer_size", info.MaxECCBufferSize);
    // null says that the applications could not be listed, while an empty array says that there
    // are none.
    if (appsRv == SAR_OK)
      j.StringArray("applications", appNames);
    else
      j.Key("applications").Null();
    j.EndObject();
    Out(j.Text());
    // The JSON is already out at this point. On failure the comma expression lets Check report the
    // error, drops its result and yields exit status 1.
    return appsRv == SAR_OK ? 0 : (s.Check("SKF_EnumApplication", appsRv), 1);
  }
  Out("serial number:   " + Field(info.SerialNumber, sizeof info.SerialNumber));
  Out("label:           " + Field(info.Label, sizeof info.Label));
  Out("manufacturer:    " + Field(info.Manufacturer, sizeof info.Manufacturer));
  Out("issuer:          " + Field(info.Issuer, sizeof info.Issuer));
  Out("version:         " + version(info.Version));
  Out("hardware:        " + version(info.HWVersion));
  Out("firmware:        " + version(info.FirmwareVersion));
  Out("symmetric algs:  " + Hex32(info.AlgSymCap));
  Out("asymmetric algs: " + Hex32(info.AlgAsymCap));
  Out("hash algs:       " + Hex32(info.AlgHashCap));
  Out("device auth:     " + Hex32(info.DevAuthAlgId));
  Out("space:           " + std::to_string(info.TotalSpace) + " total, " + std::to_string(info.FreeSpace) + " free");
  Out("buffers:         " + std::to_string(info.MaxBufferSize) + " bytes, ECC " +
      std::to_string(info.MaxECCBufferSize));
  // The check comes after the other fields, so a failed enumeration costs only the applications
  // line and the exit status.
  if (!s.Check("SKF_EnumApplication", appsRv)) return 1;
  std::string line;
  // The separator depends on what has been gathered so far: the first name gets none, so "A" and
  // "B" become "A, B".
  for (const std::string& a : appNames) line += (line.empty() ? "" : ", ") + a;
  Out("applications:    " + (line.empty() ? std::string("none") : line));
  return 0;
}

int RunRandom(const Args& args) {
  // A bound that keeps one run to seconds on a real key; more is a loop of runs away.
  constexpr uint32_t kMaxBytes = 1u << 20;
  // Bytes asked of the key in one call: 10000 bytes take three calls, of 4096, 4096 and 1808.
  constexpr size_t kPiece = 4096;
  Options o;
  uint32_t bytes = 0;
  if (!o.Parse("random", args, {"--serial", "--bytes", "--out"}, {"--hex"}) || !o.Require({"--bytes"}) ||
      !o.Number("--bytes", 0, bytes))
    return 2;
  // Zero is refused as well, so the buffer below has at least one byte and the loop makes at least
  // one call.
  if (bytes == 0 || bytes > kMaxBytes) {
    Err("skftool random: --bytes is 1 to " + std::to_string(kMaxBytes));
    return 2;
  }
  const std::string out = o.Get("--out", "-");
  Session s("random");
  if (!s.Connect(o.Get("--serial"))) return 1;
  // All bytes are gathered before any is written, so a call that fails halfway leaves no partial
  // output.
  crypto::SecureBuffer<> random(bytes);
  for (uint32_t at = 0; at < bytes;) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(kPiece, bytes - at));
    if (!s.Check("SKF_GenRandom", SKF_GenRandom(s.dev, random.data() + at, n))) return 1;
    at += n;
  }
  std::vector<uint8_t> data;
  if (o.Has("--hex")) {
    // Two digits for each byte and a line end: 16 random bytes become 33 bytes of output.
    const std::string hex = Hex(random.data(), random.size()) + "\n";
    data.assign(hex.begin(), hex.end());
  } else {
    data.assign(random.data(), random.data() + random.size());
  }
  bool ok;
  if (out == "-") {
    // Bytes, not text, even where the C library translates line ends.
    platform::UseBinaryStdio();
    // fwrite may only fill the C library's buffer. A full disk or a closed pipe can show up first
    // at the flush, so both must succeed.
    ok = std::fwrite(data.data(), 1, data.size(), stdout) == data.size() && std::fflush(stdout) == 0;
    if (!ok) Err("skftool random: cannot write standard output");
  } else {
    ok = WriteLocalFile(out, data);
  }
  // data is a plain vector and does not clear itself, so it is wiped here, whether the write
  // succeeded or not.
  crypto::SecureWipe(data.data(), data.size());
  return ok ? 0 : 1;
}

// The limit in this text is typed by hand and has to follow kMaxBytes in RunRandom (1u << 20 is
// 1048576).
void HelpRandom() {
  Out("usage: skftool random --bytes N [--hex] [--out FILE] [--serial SERIAL]");
  Out("");
  Out("N random bytes (1 to 1048576) from the key's generator (SKF_GenRandom), raw to");
  Out("standard output or to --out FILE (written whole or not at all), or as lowercase hex");
  Out("on one line with --hex.");
}

void HelpList() {
  Out("usage: skftool list [--json]");
  Out("");
  Out("The serial numbers of the attached keys, one a line (\"no key attached\" when none).");
}

void HelpInfo() {
  Out("usage: skftool info [--serial SERIAL] [--json]");
  Out("");
  Out("The device information of one key: serial number, label, manufacturer, versions,");
  Out("algorithms, space and applications.");
}

}  // namespace korvex::skftool
