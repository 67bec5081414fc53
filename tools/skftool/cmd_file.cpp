// skftool file: list, show, create, delete, read and write the files of an application.
#include <algorithm>
#include <cstdio>

#include "tools/skftool/json_writer.h"
#include "tools/skftool/skf_session.h"
#include "tools/skftool/subcommand.h"

namespace korvex::skftool {

namespace {

// Both loops in Run cut their transfers by this: writing 100000 bytes takes three calls of 32768
// and a last one of 1696.
constexpr ULONG kPiece = 32768;  // bytes per read or write call

// The high half of a byte comes first, so 0xAF gives "af". Empty data gives an empty string.
std::string Hex(const std::vector<uint8_t>& data) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : data) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// Every file subcommand: the same options, one connection and login, then what the
// subcommand does.
int Run(const Call& c) {
  const Options& o = c.options;
  const std::string& sub = c.sub;
  const std::string& command = c.command;
  // The subcommands share one set of flags, so --json parses for each of them. It is turned down
  // here, before the key is touched.
  if (o.Has("--json") && sub != "list" && sub != "info") {
    Err("skftool " + command + ": --json is for file list and file info");
    return 2;
  }
  const bool changes = sub == "create" || sub == "delete";
  Session s(command);
  // The order is fixed: the application is opened on the connected key, and the login below is to
  // that application.
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app"))) return 1;
  // Creating and deleting always need a login; reading and writing when the rights ask.
  if ((changes || o.Has("--login") || o.Has("--pin-env")) && !s.Login(o, o.Has("--admin"))) return 1;
  // A copy that can be changed, because the SKF calls take the name through a non-const pointer.
  // It is empty for list, which needs only --app.
  std::string name = o.Get("--file");

  if (sub == "list") {
    ULONG size = 0;
    if (!s.Check("SKF_EnumFiles", SKF_EnumFiles(s.app, nullptr, &size))) return 1;
    // The two spare zero bytes end the last name and the list even if the reported size leaves the
    // terminators out. A size of 0 skips the second call and yields no names.
    std::vector<char> list(size + 2, 0);
    if (size > 0 && !s.Check("SKF_EnumFiles", SKF_EnumFiles(s.app, list.data(), &size))) return 1;
    const std::vector<std::string> names = SplitList(list.data(), std::min<size_t>(size, list.size()));
    if (o.Has("--json")) {
      JsonWriter j;
      j.BeginObject().Field("serial", s.Serial()).Field("app", o.Get("--app")).Key("files").BeginArray();
      for (const std::string& n : names) j.BeginObject().Field("name", n).EndObject();
      Out(j.EndArray().EndObject().Text());
      return 0;
    }
    for (const std::string& n : names) Out(n);
    return 0;
  }
  if (sub == "info") {
    FILEATTRIBUTE a;
    if (!s.Check("SKF_GetFileInfo", SKF_GetFileInfo(s.app, name.data(), &a))) return 1;
    if (o.Has("--json")) {
      JsonWriter j;
      j.BeginObject()
          .Field("name", name)
          .Field("size", a.FileSize)
          .Field("read_rights", a.ReadRights)
          .Field("write_rights", a.WriteRights)
          .EndObject();
      Out(j.Text());
      return 0;
    }
    // The longest text, with a ten-digit size and two eight-digit masks, is 64 characters, so 128
    // bytes hold it.
    char line[128];
    std::snprintf(line, sizeof line, "size %u, read rights 0x%02X, write rights 0x%02X",
                  static_cast<unsigned>(a.FileSize), static_cast<unsigned>(a.ReadRights),
                  static_cast<unsigned>(a.WriteRights));
    Out(name + ": " + line);
    return 0;
  }
  if (sub == "create") {
    uint32_t size = 0, readRights = 0, writeRights = 0;
    // Without the options anyone may read the new file and the user may write it. A number that
    // does not parse is a usage error, status 2, and nothing is created.
    if (!o.Number("--size", 0, size) || !o.Number("--read-rights", SECURE_ANYONE_ACCOUNT, readRights) ||
        !o.Number("--write-rights", SECURE_USER_ACCOUNT, writeRights))
      return 2;
    if (!s.Check("SKF_CreateFile", SKF_CreateFile(s.app, name.data(), size, readRights, writeRights))) return 1;
    Out("created file " + name);
    return 0;
  }
  if (sub == "delete") {
    if (!s.Check("SKF_DeleteFile", SKF_DeleteFile(s.app, name.data()))) return 1;
    Out("deleted file " + name);
    return 0;
  }
  // Only read and write come this far; the branches above have returned for the other subcommands.
  uint32_t offset = 0;
  if (!o.Number("--offset", 0, offset)) return 2;
  if (sub == "write") {
    std::vector<uint8_t> data;
    // The local file is read whole before the first write call, so one that cannot be read leaves
    // the file on the key as it was.
    if (!ReadLocalFile(o.Get("--in"), data)) return 1;
    // Each piece lands at the offset plus what has been written so far. An empty local file makes
    // no call and reports 0 bytes.
    for (size_t done = 0; done < data.size();) {
      const ULONG n = static_cast<ULONG>(std::min<size_t>(kPiece, data.size() - done));
      if (!s.Check("SKF_WriteFile",
                   SKF_WriteFile(s.app, name.data(), offset + static_cast<ULONG>(done), data.data() + done, n)))
        return 1;
      done += n;
    }
    Out("wrote " + std::to_string(data.size()) + " bytes to " + name);
    return 0;
  }
  // read: the whole file from the offset unless a size is given.
  uint32_t size = 0;
  if (!o.Number("--size", 0, size)) return 2;
  // The test is for the option, not its value: --size 0 reads nothing, while leaving it out asks
  // the key for the file's size.
  if (!o.Has("--size")) {
    FILEATTRIBUTE a;
    if (!s.Check("SKF_GetFileInfo", SKF_GetFileInfo(s.app, name.data(), &a))) return 1;
    // An offset at or past the end reads nothing. With a size of 100, offset 30 leaves 70 bytes;
    // offset 120 would wrap around to 4294967276 without the test.
    size = a.FileSize > offset ? a.FileSize - offset : 0;
  }
  std::vector<uint8_t> data;
  while (data.size() < size) {
    const ULONG want = static_cast<ULONG>(std::min<size_t>(kPiece, size - data.size()));
    std::vector<uint8_t> piece(want);
    // got goes in as the room in piece and comes back as the bytes delivered.
    ULONG got = want;
    if (!s.Check("SKF_ReadFile",
                 SKF_ReadFile(s.app, name.data(), offset + static_cast<ULONG>(data.size()), want, piece.data(), &got)))
      return 1;
    // The min keeps the copy inside piece even if the call reports more than was asked for.
    data.insert(data.end(), piece.begin(), piece.begin() + std::min(got, want));
    // A short piece ends the loop, and so does one of 0 bytes; otherwise a --size beyond the end
    // of the file would ask again for ever.
    if (got < want) break;  // the end of the file
  }
  if (o.Has("--out")) return WriteLocalFile(o.Get("--out"), data) ? 0 : 1;
  Out(Hex(data));
  return 0;
}

// These sets are copied into kFile while the program starts. Objects in one source file are
// initialised from top to bottom, so they must stay above the table.
const std::set<std::string> kValued = {"--serial",      "--app",          "--file",   "--pin-env", "--size",
                                       "--read-rights", "--write-rights", "--offset", "--in",      "--out"};
const std::set<std::string> kFlags = {"--login", "--admin", "--json"};
// Run looks up only --file, so the older spelling has to be turned into it before Run is called.
const Aliases kAliases = {{"--name", "--file"}};
const std::vector<std::string> kOneFile = {"--app", "--file"};

// The names here must match the strings Run compares. A new entry needs its own branch there,
// because a name that matches none falls through to read.
const SubcommandFamily kFile = {
    "file",
    {
        {"list",
         {},
         "the files of an application",
         kValued,
         kFlags,
         {"--app"},
         Run,
         {"skftool file list [--serial SERIAL] --app NAME [--json]"},
         kAliases},
        {"info",
         {},
         "a file's size and rights",
         kValued,
         kFlags,
         kOneFile,
         Run,
         {"skftool file info [--serial SERIAL] --app NAME --file FILE [--json]"},
         kAliases},
        {"create",
         {},
         "a new file of a fixed size",
         kValued,
         kFlags,
         {"--app", "--file", "--size"},
         Run,
         {"skftool file create [--serial SERIAL] --app NAME --file FILE --size N",
          "                    [--read-rights R] [--write-rights R]"},
         kAliases},
        {"delete",
         {},
         "a file and its contents",
         kValued,
         kFlags,
         kOneFile,
         Run,
         {"skftool file delete [--serial SERIAL] --app NAME --file FILE"},
         kAliases},
        {"read",
         {},
         "a file's bytes, in hex or to a local file",
         kValued,
         kFlags,
         kOneFile,
         Run,
         {"skftool file read [--serial SERIAL] --app NAME --file FILE [--offset N] [--size N] [--out PATH]"},
         kAliases},
        {"write",
         {},
         "a local file's bytes into a file",
         kValued,
         kFlags,
         {"--app", "--file", "--in"},
         Run,
         {"skftool file write [--serial SERIAL] --app NAME --file FILE [--offset N] --in PATH"},
         kAliases},
    },
    {"", "--name FILE is the older spelling of --file FILE.",
     "Rights are account masks: 0x10 the user, 0x01 the administrator, 0xFF anyone.",
     "create and delete log in first; the others do with --login or --pin-env VAR (--admin",
     "for the administrator). The PIN is read from the terminal without echo, or from the",
     "environment variable VAR; never from the command line."},
};

}  // namespace

void HelpFile() { PrintFamilyHelp(kFile); }

int RunFile(const Args& args) { return RunFamily(kFile, args); }

}  // namespace korvex::skftool
