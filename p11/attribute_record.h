// The module's own record of the attributes a key has no room for: the caller's CKA_ID and
// CKA_LABEL of a container's key pairs and certificates, and CKA_APPLICATION, CKA_OBJECT_ID and
// the value's length of data objects. It lives in one file of the application, readable by
// anyone and written by the user, that holds two copies; each write goes into the copy that is
// not the current one, with a higher sequence number and a checksum, so that a write cut short
// leaves the last good copy in force. A record that is missing or fails its checks is an empty
// record: every attribute shows the names of the key's own objects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "der_lite.h"

namespace korvex::p11 {

// The file's name, reserved: no data object may take it, and it is no data object itself.
extern const char kRecordFileName[];
constexpr uint32_t kRecordCopySize = 2048;
constexpr uint32_t kRecordFileSize = 2 * kRecordCopySize;

// What one entry describes: a container's signing or encryption pair (named by the container)
// or a data object (named by its file).
enum class RecordKind : uint8_t { kSignPair = 1, kEncPair = 2, kData = 3 };

// The attributes an entry may hold.
enum RecordTag : uint8_t {
  kTagId = 1,         // the pair's CKA_ID (its keys and its certificate)
  kTagLabel = 2,      // the pair's keys' CKA_LABEL
  kTagCertLabel = 3,  // the pair's certificate's CKA_LABEL
  kTagBinding = 4,    // the first bytes of SHA-256 of the pair's public key when written
  kTagApplication = 16,
  kTagObjectId = 17,
  kTagValueLength = 18,  // 4 bytes big-endian: the data object's value is the file's first bytes
};

// Limits on what the record takes, so that entries stay small.
constexpr size_t kRecordMaxId = 64;
constexpr size_t kRecordMaxLabel = 128;
constexpr size_t kBindingSize = 16;

struct RecordEntry {
  RecordKind kind = RecordKind::kSignPair;
  std::string name;
  std::map<uint8_t, Bytes> attrs;
};

// SHA-256 of the bytes; false when it could not be computed.
using RecordHash = std::function<bool(const Bytes& data, Bytes& digest)>;

class CAttributeRecord {
 public:
  const Bytes* Value(RecordKind kind, const std::string& name, uint8_t tag) const;
  // Sets (or, with an empty value and erase, removes) one attribute of an entry.
  void Set(RecordKind kind, const std::string& name, uint8_t tag, const Bytes& value);
  void Erase(RecordKind kind, const std::string& name, uint8_t tag);
  // Drops an entry; true when there was one.
  bool Drop(RecordKind kind, const std::string& name);
  // Keeps only the entries whose name `present` accepts (containers and files still there).
  void Prune(const std::function<bool(RecordKind, const std::string&)>& present);
  bool Empty() const { return entries_.empty(); }

  // The next copy of this record and where in the file it goes (over the copy that is not
  // current). False when the record does not fit into one copy.
  bool Encode(const RecordHash& hash, Bytes& copy, uint32_t& offset) const;
  // After a successful write of the copy Encode gave: that copy is now the current one.
  void Written(uint32_t offset) {
    copy_ = offset == 0 ? 0 : 1;
    ++sequence_;
  }
  // The current copy of a file's content; an empty record when neither copy is sound.
  static CAttributeRecord Decode(const Bytes& file, const RecordHash& hash);

 private:
  RecordEntry* Find(RecordKind kind, const std::string& name);
  const RecordEntry* Find(RecordKind kind, const std::string& name) const;

  std::vector<RecordEntry> entries_;
  uint32_t sequence_ = 0;  // of the copy read
  int copy_ = -1;          // which copy was read (none: -1)
};

}  // namespace korvex::p11
