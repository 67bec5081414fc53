// The attribute record on the key (read, checked, written) and what it is for: the caller's
// CKA_ID and CKA_LABEL of new key pairs and certificates, and data objects, which are the
// application's files.
#include <cstring>

#include "module.h"

namespace korvex::p11 {

namespace {

constexpr uint32_t kChunk = 0x8000;  // file reads and writes in steps the 16-bit lengths carry
constexpr CK_ULONG kMaxDataValue = 65536;
constexpr size_t kMaxFileName = 32;

std::vector<std::string> Names(const std::vector<char>& buf) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < buf.size() && buf[i] != 0) {
    const size_t n = strnlen(buf.data() + i, buf.size() - i);
    out.emplace_back(buf.data() + i, n);
    i += n + 1;
  }
  return out;
}

const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; t != nullptr && i < n; ++i)
    if (t[i].type == type) return &t[i];
  return nullptr;
}

Bytes ValueOf(const CK_ATTRIBUTE* a) {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0) return {};
  const auto* p = static_cast<const uint8_t*>(a->pValue);
  return Bytes(p, p + a->ulValueLen);
}

bool BoolOf(const CK_ATTRIBUTE* a, bool dflt) {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen != 1) return dflt;
  return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
}

std::string Hex(const Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(hex[v >> 4]);
    s.push_back(hex[v & 15]);
  }
  return s;
}

bool FileNameOk(const std::string& name) {
  if (name.empty() || name.size() > kMaxFileName || name == kRecordFileName) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

RecordKind PairKind(bool enc) { return enc ? RecordKind::kEncPair : RecordKind::kSignPair; }

// A random name with a prefix, from the key's generator.
CK_RV RandomName(CKeyLink& key, const char* prefix, std::string& out) {
  uint8_t r[4];
  const ULONG sar = SKF_GenRandom(key.dev, r, sizeof r);
  if (sar != SAR_OK) return KeyFailure(key, sar);
  out = prefix + Hex(Bytes(r, r + sizeof r));
  return CKR_OK;
}

}  // namespace

// ---- The record ----

bool CModule::Sha256(CKeyLink& key, const Bytes& data, Bytes& digest) {
  HANDLE h = nullptr;
  if (SKF_DigestInit(key.dev, SGD_SHA256, nullptr, nullptr, 0, &h) != SAR_OK) return false;
  uint8_t out[32];
  ULONG len = sizeof out;
  const ULONG rv = SKF_Digest(h, const_cast<uint8_t*>(data.data()), static_cast<ULONG>(data.size()), out, &len);
  SKF_CloseHandle(h);
  if (rv != SAR_OK || len != sizeof out) return false;
  digest.assign(out, out + sizeof out);
  return true;
}

CK_RV CModule::ReadRecord(CSlot& slot) {
  CKeyLink& key = *slot.key;
  slot.record = CAttributeRecord();
  slot.recordSize = 0;
  std::string name = kRecordFileName;
  FILEATTRIBUTE info{};
  ULONG rv = SKF_GetFileInfo(slot.app, name.data(), &info);
  if (rv == SAR_FILE_NOT_EXIST) return CKR_OK;
  if (rv != SAR_OK) return KeyFailure(key, rv) == CKR_DEVICE_REMOVED ? CKR_DEVICE_REMOVED : CKR_OK;
  slot.recordSize = info.FileSize;
  // A file of another size is not the module's: it reads as an empty record, and is made anew
  // at the next write.
  if (info.FileSize != kRecordFileSize) return CKR_OK;
  Bytes file(kRecordFileSize, 0);
  ULONG len = kRecordFileSize;
  rv = SKF_ReadFile(slot.app, name.data(), 0, kRecordFileSize, file.data(), &len);
  if (rv != SAR_OK) return KeyFailure(key, rv) == CKR_DEVICE_REMOVED ? CKR_DEVICE_REMOVED : CKR_OK;
  file.resize(len <= kRecordFileSize ? len : kRecordFileSize);
  slot.record = CAttributeRecord::Decode(file, [&](const Bytes& d, Bytes& out) { return Sha256(key, d, out); });
  return CKR_OK;
}

CK_RV CModule::WriteRecord(CSlot& slot) {
  CKeyLink& key = *slot.key;
  // Entries of containers and files that are gone are dropped, so the record does not grow.
  std::vector<std::string> containers, files;
  for (int list = 0; list < 2; ++list) {
    ULONG size = 0;
    ULONG rv = list == 0 ? SKF_EnumContainer(slot.app, nullptr, &size) : SKF_EnumFiles(slot.app, nullptr, &size);
    if (rv != SAR_OK) return KeyFailure(key, rv);
    std::vector<char> buf(size + 2, 0);
    if (size > 0) {
      rv = list == 0 ? SKF_EnumContainer(slot.app, buf.data(), &size) : SKF_EnumFiles(slot.app, buf.data(), &size);
      if (rv != SAR_OK) return KeyFailure(key, rv);
    }
    (list == 0 ? containers : files) = Names(buf);
  }
  slot.record.Prune([&](RecordKind kind, const std::string& name) {
    const auto& names = kind == RecordKind::kData ? files : containers;
    for (const std::string& n : names)
      if (n == name) return true;
    return false;
  });
  if (slot.record.Empty() && slot.recordSize == 0) return CKR_OK;  // nothing to keep, no file to clear
  std::string name = kRecordFileName;
  ULONG rv = SAR_OK;
  if (slot.recordSize != 0 && slot.recordSize != kRecordFileSize) {
    if ((rv = SKF_DeleteFile(slot.app, name.data())) != SAR_OK) return KeyFailure(key, rv);
    slot.recordSize = 0;
  }
  if (slot.recordSize == 0) {
    // Readable by anyone (public objects show their attributes before a login), written by
    // the user.
    rv = SKF_CreateFile(slot.app, name.data(), kRecordFileSize, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
    if (rv != SAR_OK) return KeyFailure(key, rv);
    slot.recordSize = kRecordFileSize;
  }
  Bytes copy;
  uint32_t offset = 0;
  if (!slot.record.Encode([&](const Bytes& d, Bytes& out) { return Sha256(key, d, out); }, copy, offset))
    return CKR_DEVICE_MEMORY;
  rv = SKF_WriteFile(slot.app, name.data(), offset, copy.data(), static_cast<ULONG>(copy.size()));
  if (rv != SAR_OK) return KeyFailure(key, rv);
  slot.record.Written(offset);
  return CKR_OK;
}

CK_RV CModule::UpdateRecord(CSlot& slot, const std::function<void(CAttributeRecord&)>& change) {
  CK_RV rv = ReadRecord(slot);
  if (rv != CKR_OK) return rv;
  change(slot.record);
  rv = WriteRecord(slot);
  slot.stale = true;
  return rv;
}

Bytes CModule::PairBinding(CSlot& slot, const std::vector<P11Object>& objects, const std::string& container, bool enc) {
  for (const P11Object& o : objects) {
    if (o.cls != CKO_PUBLIC_KEY || o.container != container || o.encryptionPair != enc) continue;
    Bytes key = o.keyType == CKK_RSA ? o.modulus : Bytes(o.ecc.XCoordinate + 32, o.ecc.XCoordinate + 64);
    if (o.keyType != CKK_RSA) key.insert(key.end(), o.ecc.YCoordinate + 32, o.ecc.YCoordinate + 64);
    Bytes digest;
    if (!Sha256(*slot.key, key, digest)) return {};
    digest.resize(kBindingSize);
    return digest;
  }
  return {};
}

void CModule::ApplyRecord(CSlot& slot, std::vector<P11Object>& objects) {
  if (slot.record.Empty()) return;
  std::map<std::string, bool> bound;  // a pair's entry, and whether it is the pair's own
  for (P11Object& o : objects) {
    if (o.cls == CKO_DATA) {
      if (const Bytes* v = slot.record.Value(RecordKind::kData, o.file, kTagApplication)) o.application = *v;
      if (const Bytes* v = slot.record.Value(RecordKind::kData, o.file, kTagObjectId)) o.objectId = *v;
      if (const Bytes* v = slot.record.Value(RecordKind::kData, o.file, kTagValueLength);
          v != nullptr && v->size() == 4) {
        const ULONG n = (ULONG{(*v)[0]} << 24) | (ULONG{(*v)[1]} << 16) | (ULONG{(*v)[2]} << 8) | (*v)[3];
        if (n <= o.fileSize) o.valueLen = n;
      }
      continue;
    }
    const RecordKind kind = PairKind(o.encryptionPair);
    // An entry written for another key of the same name (a container removed and made again
    // by another program) is not this pair's.
    const std::string pair = ObjectIdentity(o.container, 0, o.encryptionPair);
    auto it = bound.find(pair);
    if (it == bound.end()) {
      const Bytes* binding = slot.record.Value(kind, o.container, kTagBinding);
      bool own = true;
      if (binding != nullptr) own = PairBinding(slot, objects, o.container, o.encryptionPair) == *binding;
      it = bound.emplace(pair, own).first;
    }
    if (!it->second) continue;
    if (const Bytes* v = slot.record.Value(kind, o.container, kTagId)) o.id = *v;
    const Bytes* label = slot.record.Value(kind, o.container, kTagLabel);
    if (o.cls == CKO_CERTIFICATE) {
      if (const Bytes* c = slot.record.Value(kind, o.container, kTagCertLabel)) label = c;
    }
    if (label != nullptr) o.label.assign(label->begin(), label->end());
  }
}

// ---- Names of new key pairs ----

CK_RV CModule::NamesForNewPair(CSlot& slot, CK_ATTRIBUTE_PTR pub, CK_ULONG nPub, CK_ATTRIBUTE_PTR priv, CK_ULONG nPriv,
                               PairNames& out) {
  Bytes label = ValueOf(Find(priv, nPriv, CKA_LABEL));
  if (label.empty()) label = ValueOf(Find(pub, nPub, CKA_LABEL));
  Bytes id = ValueOf(Find(priv, nPriv, CKA_ID));
  if (id.empty()) id = ValueOf(Find(pub, nPub, CKA_ID));
  if (label.size() > kRecordMaxLabel || id.size() > kRecordMaxId) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The container takes the label when the key can hold it as a name; else a name from the id
  // (the id itself when it is one); else a random one.
  const std::string labelText(label.begin(), label.end()), idText(id.begin(), id.end());
  std::string name;
  if (ContainerNameOk(labelText)) {
    name = labelText;
  } else if (!id.empty()) {
    const bool encLike = idText.size() >= 4 && idText.compare(idText.size() - 4, 4, "/enc") == 0;
    if (ContainerNameOk(idText) && !encLike)
      name = idText;
    else if (3 + 2 * id.size() <= 64)
      name = "id-" + Hex(id);
  }
  if (name.empty()) {
    const CK_RV rv = RandomName(*slot.key, "key-", name);
    if (rv != CKR_OK) return rv;
  }
  out.container = name;
  out.id = id == Bytes(name.begin(), name.end()) ? Bytes() : id;
  out.label = labelText == name ? std::string() : labelText;
  return CKR_OK;
}

CK_RV CModule::KeepPairNames(CSlot& slot, const PairNames& names) {
  const std::string& c = names.container;
  const bool stale = slot.record.Value(RecordKind::kSignPair, c, kTagBinding) != nullptr ||
                     slot.record.Value(RecordKind::kSignPair, c, kTagId) != nullptr ||
                     slot.record.Value(RecordKind::kSignPair, c, kTagLabel) != nullptr ||
                     slot.record.Value(RecordKind::kSignPair, c, kTagCertLabel) != nullptr ||
                     slot.record.Value(RecordKind::kEncPair, c, kTagId) != nullptr ||
                     slot.record.Value(RecordKind::kEncPair, c, kTagLabel) != nullptr;
  if (names.id.empty() && names.label.empty() && !stale) return CKR_OK;
  const Bytes binding = PairBinding(slot, slot.objects, c, false);
  CK_RV rv = UpdateRecord(slot, [&](CAttributeRecord& r) {
    // A new container: whatever an earlier one of that name left is not its own.
    r.Drop(RecordKind::kSignPair, c);
    r.Drop(RecordKind::kEncPair, c);
    if (names.id.empty() && names.label.empty()) return;
    if (!binding.empty()) r.Set(RecordKind::kSignPair, c, kTagBinding, binding);
    if (!names.id.empty()) r.Set(RecordKind::kSignPair, c, kTagId, names.id);
    if (!names.label.empty()) r.Set(RecordKind::kSignPair, c, kTagLabel, Bytes(names.label.begin(), names.label.end()));
  });
  if (rv != CKR_OK) return rv;
  return LoadObjects(slot);
}

// ---- Data objects ----

CK_RV CModule::LoadDataObjects(CSlot& slot, const std::vector<std::string>& files, std::vector<P11Object>& objects) {
  for (const std::string& f : files) {
    if (f == kRecordFileName) continue;  // the module's own, no object
    std::string name = f;
    FILEATTRIBUTE info{};
    const ULONG rv = SKF_GetFileInfo(slot.app, name.data(), &info);
    if (rv != SAR_OK) {
      if (KeyFailure(*slot.key, rv) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
      continue;
    }
    P11Object o;
    o.cls = CKO_DATA;
    o.file = f;
    o.label = f;
    o.fileSize = info.FileSize;
    o.valueLen = info.FileSize;
    o.readRights = info.ReadRights;
    o.writeRights = info.WriteRights;
    o.handle = HandleFor(slot, ObjectIdentity(f, CKO_DATA, false));
    objects.push_back(std::move(o));
  }
  return CKR_OK;
}

CK_RV CModule::LoadValue(CSlot& slot, P11Object& o) {
  if (o.haveValue) return CKR_OK;
  Bytes value(o.valueLen, 0);
  std::string name = o.file;
  for (ULONG at = 0; at < o.valueLen;) {
    const ULONG want = o.valueLen - at < kChunk ? o.valueLen - at : kChunk;
    ULONG got = want;
    const ULONG rv = SKF_ReadFile(slot.app, name.data(), at, want, value.data() + at, &got);
    if (rv != SAR_OK || got == 0 || got > want) {
      Wipe(value.data(), value.size());
      return rv != SAR_OK ? KeyFailure(*slot.key, rv) : CKR_DEVICE_ERROR;
    }
    at += got;
  }
  o.value = std::move(value);
  o.haveValue = true;
  return CKR_OK;
}

void CModule::DropValues(CSlot& slot) {
  for (P11Object& o : slot.objects) {
    Wipe(o.value.data(), o.value.size());
    o.value.clear();
    o.haveValue = false;
  }
}

CK_RV CModule::WriteValue(CSlot& slot, P11Object& o, const uint8_t* p, CK_ULONG n) {
  // The whole file is written, the value and zeros after it, so no earlier bytes stay behind.
  Bytes content(o.fileSize, 0);
  if (n > 0) std::memcpy(content.data(), p, n);
  std::string name = o.file;
  ULONG rv = SAR_OK;
  for (ULONG at = 0; at < o.fileSize && rv == SAR_OK; at += kChunk) {
    const ULONG piece = o.fileSize - at < kChunk ? o.fileSize - at : kChunk;
    rv = SKF_WriteFile(slot.app, name.data(), at, content.data() + at, piece);
  }
  Wipe(content.data(), content.size());
  slot.stale = true;
  return rv == SAR_OK ? CKR_OK : KeyFailure(*slot.key, rv);
}

CK_RV CModule::CreateData(CSlot& slot, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR phObject) {
  // Everything here lives on the key: there are no session objects, and a file cannot be made
  // that nobody may change or remove.
  if (!BoolOf(Find(t, n, CKA_TOKEN), true) || !BoolOf(Find(t, n, CKA_MODIFIABLE), true))
    return CKR_TEMPLATE_INCONSISTENT;
  const CK_ATTRIBUTE* value = Find(t, n, CKA_VALUE);
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // A file has at least one byte.
  if (value->pValue == nullptr || value->ulValueLen == 0 || value->ulValueLen > kMaxDataValue)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  const Bytes label = ValueOf(Find(t, n, CKA_LABEL));
  std::string name(label.begin(), label.end());
  if (name == kRecordFileName) return CKR_ATTRIBUTE_VALUE_INVALID;  // the module's own file
  if (!label.empty() && !FileNameOk(name)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const Bytes application = ValueOf(Find(t, n, CKA_APPLICATION)), objectId = ValueOf(Find(t, n, CKA_OBJECT_ID));
  if (application.size() > kRecordMaxLabel || objectId.size() > kRecordMaxId) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv = CKR_OK;
  if (name.empty() && (rv = RandomName(*slot.key, "data-", name)) != CKR_OK) return rv;
  // A name taken: the key answers with a status of its own, the caller gets a clear code.
  FILEATTRIBUTE there{};
  ULONG sar = SKF_GetFileInfo(slot.app, name.data(), &there);
  if (sar == SAR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (sar != SAR_FILE_NOT_EXIST) return KeyFailure(*slot.key, sar);
  // Private (the default): only the logged-in user reads it. Public: anyone.
  const bool priv = BoolOf(Find(t, n, CKA_PRIVATE), true);
  sar = SKF_CreateFile(slot.app, name.data(), static_cast<ULONG>(value->ulValueLen),
                       priv ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
  if (sar != SAR_OK) return KeyFailure(*slot.key, sar);
  P11Object o;
  o.file = name;
  o.fileSize = static_cast<ULONG>(value->ulValueLen);
  rv = WriteValue(slot, o, static_cast<const uint8_t*>(value->pValue), value->ulValueLen);
  // What a file of that name removed by another program left in the record is not this one's.
  if (rv == CKR_OK) rv = ReadRecord(slot);
  if (rv == CKR_OK && (!application.empty() || !objectId.empty() || slot.recordSize != 0)) {
    rv = UpdateRecord(slot, [&](CAttributeRecord& r) {
      r.Drop(RecordKind::kData, name);
      if (!application.empty()) r.Set(RecordKind::kData, name, kTagApplication, application);
      if (!objectId.empty()) r.Set(RecordKind::kData, name, kTagObjectId, objectId);
    });
  }
  if (rv != CKR_OK) {
    // Nothing is left half made.
    if (rv != CKR_DEVICE_REMOVED) SKF_DeleteFile(slot.app, name.data());
    return rv;
  }
  if ((rv = LoadObjects(slot)) != CKR_OK) return rv;
  *phObject = HandleFor(slot, ObjectIdentity(name, CKO_DATA, false));
  return CKR_OK;
}

}  // namespace korvex::p11
