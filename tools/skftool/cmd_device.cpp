// skftool list and info: the attached keys and their device information, through the library.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/skftool/commands.h"
#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

namespace {

// A fixed text field of the device information, without its padding.
std::string Field(const char* p, size_t n) {
  std::string s(p, strnlen(p, n));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Hex32(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

}  // namespace

int RunList(const Args& args) {
  if (!args.empty()) {
    Err("skftool list: takes no arguments");
    return 2;
  }
  ULONG size = 0;
  Session s("skftool list");
  if (!s.Check("SKF_EnumDev", SKF_EnumDev(TRUE, nullptr, &size))) return 1;
  std::string list(size, '\0');
  if (!s.Check("SKF_EnumDev", SKF_EnumDev(TRUE, list.data(), &size))) return 1;
  const std::vector<std::string> names = SplitList(list.data(), size);
  if (names.empty()) Out("no key attached");
  for (const std::string& n : names) Out(n);
  return 0;
}

int RunInfo(const Args& args) {
  Options o;
  if (!o.Parse("skftool info", args, {"--serial"}, {}) || !o.Require({"--serial"})) return 2;
  Session s("skftool info");
  if (!s.Connect(o.Get("--serial"))) return 1;
  DEVINFO info;
  if (!s.Check("SKF_GetDevInfo", SKF_GetDevInfo(s.dev, &info))) return 1;
  Out("serial number:   " + Field(info.SerialNumber, sizeof info.SerialNumber));
  Out("label:           " + Field(info.Label, sizeof info.Label));
  Out("manufacturer:    " + Field(info.Manufacturer, sizeof info.Manufacturer));
  Out("issuer:          " + Field(info.Issuer, sizeof info.Issuer));
  Out("version:         " + std::to_string(info.Version.major) + "." + std::to_string(info.Version.minor));
  Out("hardware:        " + std::to_string(info.HWVersion.major) + "." + std::to_string(info.HWVersion.minor));
  Out("firmware:        " + std::to_string(info.FirmwareVersion.major) + "." +
      std::to_string(info.FirmwareVersion.minor));
  Out("symmetric algs:  " + Hex32(info.AlgSymCap));
  Out("asymmetric algs: " + Hex32(info.AlgAsymCap));
  Out("hash algs:       " + Hex32(info.AlgHashCap));
  Out("device auth:     " + Hex32(info.DevAuthAlgId));
  Out("space:           " + std::to_string(info.TotalSpace) + " total, " + std::to_string(info.FreeSpace) + " free");
  Out("buffers:         " + std::to_string(info.MaxBufferSize) + " bytes, ECC " +
      std::to_string(info.MaxECCBufferSize));
  char apps[2048];
  ULONG size = sizeof apps;
  if (s.Check("SKF_EnumApplication", SKF_EnumApplication(s.dev, apps, &size))) {
    std::string line;
    for (const std::string& a : SplitList(apps, size)) line += (line.empty() ? "" : ", ") + a;
    Out("applications:    " + (line.empty() ? std::string("none") : line));
  }
  return 0;
}

void HelpList() { Out("usage: skftool list   (the serial numbers of the attached keys)"); }

void HelpInfo() { Out("usage: skftool info --serial SERIAL   (device information of one key)"); }

}  // namespace korvex::skftool
