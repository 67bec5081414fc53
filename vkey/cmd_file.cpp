// File commands of the virtual key: files live in the selected application, have a size fixed
// at creation and read and write rights that the virtual key enforces against the login state.
#include <cstring>

#include "vkey/virtual_key.h"

namespace korvex::vkey {

namespace {
// Keeps named, fixed-size files inside the selected application. Creating and deleting take
// unprotected content from Unprotect, while the other commands read names straight from the
// request; both kinds pass through NameFrom, which refuses empty, overlong or zero-containing
// names. FindFile then searches the selected slot, and RightsAllow compares the file's rights with
// the login state before content is read, written or removed. Creation, deletion and writing end
// with MarkDirty.
bool NameFrom(const uint8_t* p, size_t n, std::string& name) {
  if (n == 0 || n > kMaxFileNameLen) return false;
  for (size_t i = 0; i < n; ++i)
    if (p[i] == 0) return false;
  name.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
}  // namespace

// Names match byte for byte. The pointer leads into the application's vector and is good until a
// file is added or removed.
FileEntry* CVirtualKey::FindFile(const std::string& name) {
  AppSlot* app = App();
  if (app == nullptr) return nullptr;
  for (FileEntry& f : app->files)
    if (f.name == name) return &f;
  return nullptr;
}

uint16_t CVirtualKey::CmdCreateFile(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  // 32 bytes of name field and three big-endian numbers of 4 bytes: size, read rights and write
  // rights.
  if (plain.size() != 44) return kSwWrongLength;
  size_t nameLen = strnlen(reinterpret_cast<const char*>(plain.data()), kMaxFileNameLen);
  bool padded = true;
  // After the first zero the rest of the name field must be zero, so "ab", zero, "c" is refused
  // instead of being taken as "ab".
  for (size_t i = nameLen; i < kMaxFileNameLen; ++i) padded = padded && plain[i] == 0;
  std::string name;
  uint32_t size = Be32(&plain[32]), readRights = Be32(&plain[36]), writeRights = Be32(&plain[40]);
  if (!padded || !NameFrom(plain.data(), nameLen, name) || size == 0 || size > kMaxFileSize || readRights > 0xFF ||
      writeRights > 0xFF)
    return kSwWrongData;
  AppSlot* app = App();
  if (!RightsAllow(app->createFileRights)) return kSwSecurityStatus;
  if (FindFile(name) != nullptr) return kSwFileExists;
  // The whole size is charged at creation, so later writes inside the file need no space check.
  if (app->files.size() >= kMaxFilesPerApp || size > kStorageCapacity - state_.UsedSpace()) return kSwNoSpace;
  FileEntry f;
  f.name = name;
  f.readRights = readRights;
  f.writeRights = writeRights;
  // The file has its full length from the start; parts not yet written read as zeros.
  f.data.assign(size, 0);
  app->files.push_back(std::move(f));
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdDeleteFile(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  Bytes plain;
  if (uint16_t sw = Unprotect(c, plain)) return sw;
  std::string name;
  // Here the name is the entire content, without the zero padding that creation uses.
  if (!NameFrom(plain.data(), plain.size(), name)) return kSwWrongData;
  FileEntry* f = FindFile(name);
  if (f == nullptr) return kSwFileNotFound;
  // There is no separate right to delete: whoever may write the file may remove it.
  if (!RightsAllow(f->writeRights)) return kSwSecurityStatus;
  AppSlot* app = App();
  // Clears the content before erase releases or overwrites the entry; the pointer difference below
  // gives its index in the vector.
  Wipe(f->data);
  app->files.erase(app->files.begin() + (f - app->files.data()));
  MarkDirty();
  return kSwOk;
}

uint16_t CVirtualKey::CmdEnumFiles(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  AppSlot* app = App();
  // An application without files is answered with a status and not with an empty list. Otherwise
  // "a" and "bc" give 61 00 62 63 00 00, the last zero closing the list.
  if (app->files.empty()) return kSwFileNotFound;
  for (const FileEntry& f : app->files) {
    c.out.insert(c.out.end(), f.name.begin(), f.name.end());
    c.out.push_back(0);
  }
  c.out.push_back(0);
  return kSwOk;
}

// Shows size and rights without asking for read rights, so a caller can learn what access a file
// needs.
uint16_t CVirtualKey::CmdFileInfo(Ctx& c) {
  if (c.p1() || c.p2()) return kSwWrongP1P2;
  if (uint16_t sw = NeedApp()) return sw;
  std::string name;
  if (!NameFrom(c.data, c.len, name)) return kSwWrongData;
  FileEntry* f = FindFile(name);
  if (f == nullptr) return kSwFileNotFound;
  PutBe32(c.out, static_cast<uint32_t>(f->data.size()));
  PutBe32(c.out, f->readRights);
  PutBe32(c.out, f->writeRights);
  return kSwOk;
}

uint16_t CVirtualKey::CmdReadFile(Ctx& c) {
  if (uint16_t sw = NeedApp()) return sw;
  if (c.len56() == 0) return kSwWrongLength;
  std::string name;
  if (!NameFrom(c.data, c.len, name)) return kSwWrongData;
  FileEntry* f = FindFile(name);
  if (f == nullptr) return kSwFileNotFound;
  if (!RightsAllow(f->readRights)) return kSwSecurityStatus;
  size_t offset = c.p1p2();
  if (offset >= f->data.size()) return kSwWrongOffset;
  size_t n = f->data.size() - offset;
  // Reads past the end are shortened: 32 bytes asked at offset 90 of a 100-byte file return 10. An
  // offset equal to the size is already refused above.
  if (n > c.len56()) n = c.len56();
  c.out.assign(f->data.begin() + static_cast<long>(offset), f->data.begin() + static_cast<long>(offset + n));
  return kSwOk;
}

uint16_t CVirtualKey::CmdWriteFile(Ctx& c) {
  if (uint16_t sw = NeedApp()) return sw;
  size_t size = c.len56();
  if (size == 0 || c.len < 2) return kSwWrongLength;
  size_t nameLen = static_cast<size_t>(c.data[0] << 8 | c.data[1]);
  // The request is a 2-byte name length, the name and the data: a 3-letter name with 10 bytes of
  // data makes 15. The exact match keeps the name and the copy below inside the request.
  if (c.len != 2 + nameLen + size) return kSwWrongLength;
  std::string name;
  if (!NameFrom(c.data + 2, nameLen, name)) return kSwWrongData;
  FileEntry* f = FindFile(name);
  if (f == nullptr) return kSwFileNotFound;
  if (!RightsAllow(f->writeRights)) return kSwSecurityStatus;
  size_t offset = c.p1p2();
  // A write never grows or shortens: 8 bytes at offset 96 of a 100-byte file would end at 104, so
  // nothing is written.
  if (offset + size > f->data.size()) return kSwWrongOffset;
  memcpy(f->data.data() + offset, c.data + 2 + nameLen, size);
  MarkDirty();
  return kSwOk;
}

}  // namespace korvex::vkey
