// The attribute record's two copies, their checks and their entries. A copy:
//   "KXPA", version 1, three zero bytes, sequence (4 bytes big-endian), body length (2 bytes),
//   the body, SHA-256 of everything before it, zeros to the copy's end.
// The body is a list of entries: kind, name length, name, attribute count, then each attribute
// as tag, length (one byte) and value.
#include "attribute_record.h"

#include <algorithm>
#include <cstring>

namespace korvex::p11 {

// Keeps a small table of named attributes and converts it to and from a file image with two slots.
// Decode checks both slots through ParseCopy and returns a record holding the newer slot's
// entries, sequence number and position; Set, Erase, Drop and Prune then change only the entries
// in memory. Encode serialises them for the other slot and leaves the record itself unchanged, so
// the caller must write those bytes at the returned offset and then call Written before encoding
// again. The caller supplies the hash; when it fails, a copy counts as unsound and an encode
// returns false.
const char kRecordFileName[] = ".korvex-p11-attrs";

namespace {

constexpr uint8_t kMagic[4] = {'K', 'X', 'P', 'A'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeader = 14, kDigest = 32;
// 2048 - 14 - 32 leaves 2002 bytes for the entries.
constexpr size_t kMaxBody = kRecordCopySize - kHeader - kDigest;
constexpr size_t kMaxName = 64;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool KindOk(uint8_t k) { return k >= 1 && k <= 3; }

// One copy's entries and sequence number; false unless every check holds.
bool ParseCopy(const uint8_t* p, const RecordHash& hash, uint32_t& sequence, std::vector<RecordEntry>& out) {
  if (std::memcmp(p, kMagic, 4) != 0 || p[4] != kVersion || p[5] != 0 || p[6] != 0 || p[7] != 0) return false;
  sequence = Be32(p + 8);
  const size_t len = static_cast<size_t>(p[12]) << 8 | p[13];
  // This bound must come before the hash: with a body of 2002 bytes the digest ends exactly at
  // byte 2048, and a longer one would be read past the copy.
  if (len > kMaxBody) return false;
  Bytes digest;
  // The digest covers the header too, so a damaged sequence number or length is rejected along
  // with a damaged body.
  if (!hash(Bytes(p, p + kHeader + len), digest) || digest.size() != kDigest ||
      std::memcmp(digest.data(), p + kHeader + len, kDigest) != 0)
    return false;
  const uint8_t* b = p + kHeader;
  size_t i = 0;
  std::vector<RecordEntry> entries;
  while (i < len) {
    if (len - i < 3) return false;
    RecordEntry e;
    if (!KindOk(b[i])) return false;
    e.kind = static_cast<RecordKind>(b[i]);
    const size_t nameLen = b[i + 1];
    i += 2;
    // The extra byte is the attribute count, which makes the read of b[i++] below stay in bounds.
    // Since i never passes len, the unsigned len - i cannot wrap.
    if (nameLen == 0 || nameLen > kMaxName || len - i < nameLen + 1) return false;
    e.name.assign(reinterpret_cast<const char*>(b + i), nameLen);
    i += nameLen;
    const size_t count = b[i++];
    for (size_t a = 0; a < count; ++a) {
      if (len - i < 2) return false;
      const uint8_t tag = b[i];
      const size_t n = b[i + 1];
      i += 2;
      if (len - i < n) return false;
      // A tag that occurs twice in one entry keeps its last value.
      e.attrs[tag] = Bytes(b + i, b + i + n);
      i += n;
    }
    entries.push_back(std::move(e));
  }
  // Entries reach the caller only once the whole body has parsed; sequence is set earlier and
  // means nothing after a false return.
  out = std::move(entries);
  return true;
}

}  // namespace

RecordEntry* CAttributeRecord::Find(RecordKind kind, const std::string& name) {
  for (RecordEntry& e : entries_)
    if (e.kind == kind && e.name == name) return &e;
  return nullptr;
}

const RecordEntry* CAttributeRecord::Find(RecordKind kind, const std::string& name) const {
  for (const RecordEntry& e : entries_)
    if (e.kind == kind && e.name == name) return &e;
  return nullptr;
}

// The result points into the record, so it must not be used after the entry is changed or dropped.
// Null covers both a missing entry and a missing tag.
const Bytes* CAttributeRecord::Value(RecordKind kind, const std::string& name, uint8_t tag) const {
  const RecordEntry* e = Find(kind, name);
  if (e == nullptr) return nullptr;
  auto it = e->attrs.find(tag);
  return it == e->attrs.end() ? nullptr : &it->second;
}

void CAttributeRecord::Set(RecordKind kind, const std::string& name, uint8_t tag, const Bytes& value) {
  RecordEntry* e = Find(kind, name);
  if (e == nullptr) {
    // Growing the vector can move every entry, so pointers obtained earlier from Find become
    // stale. Sizes are not checked here; Encode refuses what does not fit.
    entries_.push_back(RecordEntry{kind, name, {}});
    e = &entries_.back();
  }
  e->attrs[tag] = value;
}

void CAttributeRecord::Erase(RecordKind kind, const std::string& name, uint8_t tag) {
  RecordEntry* e = Find(kind, name);
  if (e == nullptr) return;
  e->attrs.erase(tag);
  // An entry left with its binding alone says nothing.
  if (e->attrs.empty() || (e->attrs.size() == 1 && e->attrs.count(kTagBinding) == 1)) Drop(kind, name);
}

bool CAttributeRecord::Drop(RecordKind kind, const std::string& name) {
  const size_t before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const RecordEntry& e) { return e.kind == kind && e.name == name; }),
                 entries_.end());
  return entries_.size() != before;
}

// Entries without attributes go as well, and present is not asked about them.
void CAttributeRecord::Prune(const std::function<bool(RecordKind, const std::string&)>& present) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const RecordEntry& e) { return e.attrs.empty() || !present(e.kind, e.name); }),
                 entries_.end());
}

bool CAttributeRecord::Encode(const RecordHash& hash, Bytes& out, uint32_t& offset) const {
  Bytes body;
  for (const RecordEntry& e : entries_) {
    if (e.name.empty() || e.name.size() > kMaxName || e.attrs.size() > 255) return false;
    body.push_back(static_cast<uint8_t>(e.kind));
    body.push_back(static_cast<uint8_t>(e.name.size()));
    body.insert(body.end(), e.name.begin(), e.name.end());
    body.push_back(static_cast<uint8_t>(e.attrs.size()));
    for (const auto& [tag, value] : e.attrs) {
      if (value.size() > 255) return false;
      body.push_back(tag);
      body.push_back(static_cast<uint8_t>(value.size()));
      body.insert(body.end(), value.begin(), value.end());
    }
  }
  if (body.size() > kMaxBody) return false;
  Bytes copy(kRecordCopySize, 0);
  std::memcpy(copy.data(), kMagic, 4);
  copy[4] = kVersion;
  // Unsigned arithmetic wraps 0xFFFFFFFF to 0, which Decode still ranks as newer. The member
  // itself advances only in Written, so a failed write can be encoded again with the same number.
  const uint32_t seq = sequence_ + 1;
  for (int s = 0; s < 4; ++s) copy[8 + s] = static_cast<uint8_t>(seq >> (24 - 8 * s));
  copy[12] = static_cast<uint8_t>(body.size() >> 8);
  copy[13] = static_cast<uint8_t>(body.size());
  if (!body.empty()) std::memcpy(copy.data() + kHeader, body.data(), body.size());
  Bytes digest;
  if (!hash(Bytes(copy.begin(), copy.begin() + static_cast<long>(kHeader + body.size())), digest) ||
      digest.size() != kDigest)
    return false;
  std::memcpy(copy.data() + kHeader + body.size(), digest.data(), kDigest);
  // The current copy stays as it is; the other one takes the new record.
  offset = copy_ == 0 ? kRecordCopySize : 0;
  out = std::move(copy);
  return true;
}

CAttributeRecord CAttributeRecord::Decode(const Bytes& file, const RecordHash& hash) {
  CAttributeRecord best;
  bool found = false;
  for (int c = 0; c < 2; ++c) {
    const size_t at = static_cast<size_t>(c) * kRecordCopySize;
    // A file shorter than 4096 bytes can still yield its first copy; below 2048 bytes the record
    // stays empty with copy_ at -1, and Encode then starts at offset 0.
    if (file.size() < at + kRecordCopySize) break;
    uint32_t seq = 0;
    std::vector<RecordEntry> entries;
    if (!ParseCopy(file.data() + at, hash, seq, entries)) continue;
    // The later of two sound copies is current (sequence numbers compared across a wrap).
    if (found && static_cast<int32_t>(seq - best.sequence_) <= 0) continue;
    // With 0xFFFFFFFF in the first copy and 0 in the second, the signed difference is 1 and the
    // second wins; on equal numbers the first stays.
    best.entries_ = std::move(entries);
    best.sequence_ = seq;
    best.copy_ = c;
    found = true;
  }
  return best;
}

}  // namespace korvex::p11
