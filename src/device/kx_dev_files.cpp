// File commands of the selected application.
#include <cstring>
#include <vector>

#include "device/kx_dev.h"

namespace korvex {

namespace {
constexpr uint32_t kMaxWrite = 65502;
constexpr uint32_t kMaxFileOffset = 0xFFFF;  // the command carries the offset's bits 8-15 only

bool NameOk(const char* name) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, 33);
  return n >= 1 && n <= 32;
}

void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The length of a file-name list: names of 1 to 32 bytes, each followed by a zero, and one
// more zero after the last. Bytes after that closing zero are not part of the list; a list
// without one, or with a name out of bounds, is malformed. A list without names is empty.
bool FileListLength(const uint8_t* list, uint32_t n, uint32_t* length) {
  if (n == 0 || list[0] == 0) {
    *length = 0;
    return true;
  }
  uint32_t at = 0;
  while (at < n && list[at] != 0) {
    uint32_t end = at;
    while (end < n && list[end] != 0) ++end;
    if (end == n || end - at > 32) return false;
    at = end + 1;
  }
  if (at >= n) return false;
  *length = at + 1;
  return true;
}

// The block of a read or write at a 256-byte aligned offset with `size` bytes.
void FileCdb(uint8_t cdb[16], uint8_t ins, uint32_t alignedOffset, uint32_t size) {
  MakeCdb(cdb, kClaCommand, ins, static_cast<uint8_t>(alignedOffset >> 8), 0);
  cdb[kCdbAtLength] = static_cast<uint8_t>(size >> 8);
  cdb[kCdbAtLength + 1] = static_cast<uint8_t>(size);
}
}  // namespace

uint32_t CKXDev::EnumFiles(uint8_t* buffer, uint32_t* capacity) {
  if (capacity == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsEnumFiles);
  std::vector<uint8_t> reply(4096);
  uint32_t n = 4096;
  const uint32_t rv = PublicRead(cdb, reply.data(), &n);
  if (StatusWord(rv) == StatusWord(kSwFileNotFound)) {
    *capacity = 0;
    return 0;
  }
  if (rv != 0) return rv;
  if (!FileListLength(reply.data(), n, &n)) return kHostBadReply;
  const uint32_t room = *capacity;
  *capacity = n;
  if (buffer == nullptr) return 0;
  if (room < n) return kHostReplyTooLong;
  std::memcpy(buffer, reply.data(), n);
  return 0;
}

uint32_t CKXDev::CreateFile(const char* name, uint32_t size, uint32_t readRights, uint32_t writeRights) {
  if (!NameOk(name) || size == 0) return kHostBadArgument;
  uint8_t data[FileCreateRecord::kSize] = {};
  std::memcpy(data + FileCreateRecord::kName, name, strnlen(name, FileCreateRecord::kNameSize));
  PutBigEndian32(data + FileCreateRecord::kFileSize, size);
  PutBigEndian32(data + FileCreateRecord::kReadRights, readRights);
  PutBigEndian32(data + FileCreateRecord::kWriteRights, writeRights);
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsCreateFile);
  return ProtectedWrite(cdb, data, sizeof data, pinCache_[0] != 0 ? pinCache_ : nullptr);
}

uint32_t CKXDev::DeleteFile(const char* name) {
  if (!NameOk(name)) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsDeleteFile);
  return ProtectedWrite(cdb, reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(std::strlen(name)),
                        pinCache_[0] != 0 ? pinCache_ : nullptr);
}

uint32_t CKXDev::ReadFile(const char* name, uint32_t offset, uint32_t size, uint8_t* out, uint32_t* outLen) {
  if (!NameOk(name) || out == nullptr || outLen == nullptr || size == 0 || *outLen == 0) return kHostBadArgument;
  if (offset > kMaxFileOffset) return kHostBadArgument;
  // The command addresses 256-byte steps: an offset between them is read from the step below
  // and the bytes before it are dropped, so every offset reads from where it says.
  const uint32_t aligned = offset & ~0xFFu, skip = offset - aligned;
  if (size + skip > 0xFFFF) return kHostBadArgument;
  uint8_t cdb[16];
  FileCdb(cdb, kInsReadFile, aligned, size + skip);
  uint32_t rv = PlainWrite(cdb, reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(std::strlen(name)));
  if (rv != 0) return rv;
  // The device answers at most the size asked for: a longer reply does not fit and is refused.
  if (*outLen > size) *outLen = size;
  if (skip == 0) return GetResponse(out, outLen);
  const uint32_t room = *outLen;
  std::vector<uint8_t> reply(room + skip);
  uint32_t n = room + skip;
  rv = GetResponse(reply.data(), &n);
  const uint32_t got = n > skip ? n - skip : 0;
  std::memcpy(out, reply.data() + skip, got < room ? got : room);
  *outLen = got < room ? got : room;
  return rv;
}

uint32_t CKXDev::WriteFile(const char* name, uint32_t offset, const uint8_t* data, uint32_t size) {
  if (!NameOk(name) || data == nullptr || size == 0 || size > kMaxWrite) return kHostBadArgument;
  if (offset > kMaxFileOffset) return kHostBadArgument;
  const uint32_t aligned = offset & ~0xFFu, skip = offset - aligned;
  if (size + skip > kMaxWrite) return kHostBadArgument;
  // Between two 256-byte steps the bytes from the step to the offset are read first and
  // written back unchanged ahead of the new data.
  std::vector<uint8_t> body(size + skip);
  if (skip != 0) {
    uint32_t n = skip;
    const uint32_t rv = ReadFile(name, aligned, skip, body.data(), &n);
    if (rv != 0) return rv;
    if (n != skip) return kHostBadReply;
  }
  std::memcpy(body.data() + skip, data, size);
  const size_t nameLen = std::strlen(name);
  std::vector<uint8_t> cmd(2 + nameLen + body.size());
  cmd[0] = static_cast<uint8_t>(nameLen >> 8);
  cmd[1] = static_cast<uint8_t>(nameLen);
  std::memcpy(cmd.data() + 2, name, nameLen);
  std::memcpy(cmd.data() + 2 + nameLen, body.data(), body.size());
  uint8_t cdb[16];
  FileCdb(cdb, kInsWriteFile, aligned, static_cast<uint32_t>(body.size()));
  return PlainWrite(cdb, cmd.data(), static_cast<uint32_t>(cmd.size()));
}

uint32_t CKXDev::GetFileInfo(const char* name, uint32_t* size, uint32_t* readRights, uint32_t* writeRights) {
  if (!NameOk(name) || size == nullptr || readRights == nullptr || writeRights == nullptr) return kHostBadArgument;
  uint8_t cdb[16];
  MakeCdb(cdb, kClaCommand, kInsFileInfo);
  uint32_t rv = PublicWrite(cdb, reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(std::strlen(name)));
  if (rv != 0) return rv;
  uint8_t reply[256];
  uint32_t n = sizeof reply;
  NextExchangePublic();  // the size and the rights
  rv = GetResponse(reply, &n);
  if (rv != 0) return rv;
  if (n != FileInfoRecord::kSize) return kHostBadReply;
  *size = BigEndian32(reply + FileInfoRecord::kFileSize);
  *readRights = BigEndian32(reply + FileInfoRecord::kReadRights);
  *writeRights = BigEndian32(reply + FileInfoRecord::kWriteRights);
  return 0;
}

}  // namespace korvex
