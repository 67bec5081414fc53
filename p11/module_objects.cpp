// Objects: what each container of a token holds, read through the SKF exports, as PKCS#11
// certificates and keys with their attributes, and the application's files as data objects;
// searching, reading and changing attributes by the standard's buffer rules, importing
// certificates and removing containers. What the key has no room for (the caller's CKA_ID and
// CKA_LABEL, a data object's CKA_APPLICATION) comes from the attribute record.
#include <cstring>

#include "session_guard.h"

namespace korvex::p11 {

namespace {

// The encryption pair's objects carry the container's id with this suffix, so that the two key
// pairs of one container never share an id.
const std::string kEncryptionIdSuffix = "/enc";

// One attribute's answer. When sensitive is set, the attribute exists but its value is refused:
// bytes stays empty, a template naming it matches nothing, and GetAttributeValue answers
// CKR_ATTRIBUTE_SENSITIVE.
struct AttrValue {
  Bytes bytes;
  bool sensitive = false;
};
using AttrMap = std::map<CK_ATTRIBUTE_TYPE, AttrValue>;

Bytes Bool(bool v) { return Bytes(1, static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)); }
// The bytes keep the host's own width and order, as a CK_ULONG lies in the caller's memory, so
// Matches can compare them with memcmp and GetAttributeValue can copy them out unchanged.
Bytes Ulong(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Identity(const std::string& container, CK_OBJECT_CLASS cls, bool enc) {
  return ObjectIdentity(container, cls, enc);
}

// The subject of the certificate of the same container and key pair, for its keys.
Bytes SubjectFor(const CSlot& slot, const P11Object& o) {
  // A key whose container has no certificate for the same pair gets an empty subject. The
  // attribute is then still present, with length 0.
  for (const P11Object& c : slot.objects)
    if (c.cls == CKO_CERTIFICATE && c.container == o.container && c.encryptionPair == o.encryptionPair)
      return c.certFields.subject;
  return {};
}

// Builds the full map from the cached object on each call. Being in the map has a meaning: a type
// left out is answered with CKR_ATTRIBUTE_TYPE_INVALID and fails a search, while an empty value
// counts as present. Data objects return first, then certificates; the rest is common to both key
// classes until the public key returns and the private part follows.
AttrMap Attributes(const CSlot& slot, const P11Object& o) {
  AttrMap a;
  a[CKA_CLASS] = {Ulong(o.cls)};
  a[CKA_TOKEN] = {Bool(true)};
  a[CKA_PRIVATE] = {Bool(o.IsPrivate())};
  a[CKA_LABEL] = {Text(o.label)};
  if (o.cls == CKO_DATA) {
    a[CKA_MODIFIABLE] = {Bool(o.writeRights != SECURE_NEVER_ACCOUNT)};
    a[CKA_APPLICATION] = {o.application};
    a[CKA_OBJECT_ID] = {o.objectId};
    // Read from the key only when asked for (LoadValue); until then it is not offered.
    if (o.haveValue) a[CKA_VALUE] = {o.value};
    return a;
  }
  // CKA_LABEL and CKA_ID may change (they live in the attribute record); nothing else does.
  a[CKA_MODIFIABLE] = {Bool(true)};
  a[CKA_ID] = {o.id};
  if (o.cls == CKO_CERTIFICATE) {
    a[CKA_CERTIFICATE_TYPE] = {Ulong(CKC_X_509)};
    a[CKA_TRUSTED] = {Bool(false)};
    a[CKA_CERTIFICATE_CATEGORY] = {Ulong(0)};
    a[CKA_VALUE] = {o.cert};
    a[CKA_SUBJECT] = {o.certFields.subject};
    a[CKA_ISSUER] = {o.certFields.issuer};
    a[CKA_SERIAL_NUMBER] = {o.certFields.serialNumber};
    return a;
  }
  a[CKA_KEY_TYPE] = {Ulong(o.keyType)};
  a[CKA_SUBJECT] = {SubjectFor(slot, o)};
  a[CKA_START_DATE] = {Bytes()};
  a[CKA_END_DATE] = {Bytes()};
  a[CKA_DERIVE] = {Bool(false)};
  a[CKA_LOCAL] = {Bool(false)};
  // The standard pairs this value with CKA_LOCAL being false, so the two have to change together.
  a[CKA_KEY_GEN_MECHANISM] = {Ulong(CK_UNAVAILABLE_INFORMATION)};
  if (o.keyType == CKK_RSA) {
    a[CKA_MODULUS] = {o.modulus};
    a[CKA_PUBLIC_EXPONENT] = {o.exponent};
  } else {
    a[CKA_EC_PARAMS] = {Sm2CurveParams()};
  }
  // What the key may do, and with which mechanisms (module_crypto.cpp).
  const KeyFunctions fn = FunctionsOf(slot, o);
  // The mechanism list goes out as a packed array of CK_MECHANISM_TYPE, so its length is the count
  // times the element size. An empty list skips the copy, since data() of an empty vector may be
  // null.
  Bytes mechs(fn.mechanisms.size() * sizeof(CK_MECHANISM_TYPE));
  if (!mechs.empty()) std::memcpy(mechs.data(), fn.mechanisms.data(), mechs.size());
  a[CKA_ALLOWED_MECHANISMS] = {mechs};
  if (o.cls == CKO_PUBLIC_KEY) {
    a[CKA_ENCRYPT] = {Bool(fn.encrypt)};
    a[CKA_VERIFY] = {Bool(fn.verify)};
    a[CKA_VERIFY_RECOVER] = {Bool(false)};
    a[CKA_WRAP] = {Bool(false)};
    if (o.keyType == CKK_RSA)
      a[CKA_MODULUS_BITS] = {Ulong(o.bits)};
    else
      a[CKA_EC_POINT] = {o.EcPoint()};
    return a;
  }
  a[CKA_SENSITIVE] = {Bool(true)};
  a[CKA_DECRYPT] = {Bool(fn.decrypt)};
  a[CKA_SIGN] = {Bool(fn.sign)};
  a[CKA_SIGN_RECOVER] = {Bool(false)};
  a[CKA_UNWRAP] = {Bool(false)};
  a[CKA_EXTRACTABLE] = {Bool(false)};
  a[CKA_ALWAYS_SENSITIVE] = {Bool(true)};
  a[CKA_NEVER_EXTRACTABLE] = {Bool(true)};
  a[CKA_WRAP_WITH_TRUSTED] = {Bool(false)};
  a[CKA_ALWAYS_AUTHENTICATE] = {Bool(false)};
  // The private values never leave the key: they exist, and are refused.
  if (o.keyType == CKK_RSA) {
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
      a[t] = {Bytes(), true};
  } else {
    // An EC private key has its secret under CKA_VALUE, the same type that carries readable
    // contents for certificates and data objects; here it is marked sensitive.
    a[CKA_VALUE] = {Bytes(), true};
  }
  return a;
}

// True when every template entry equals the object's value in length and bytes, so an empty
// template (n of 0) matches any object. A sensitive attribute fails the match, so a search cannot
// be used to test guesses at it. For an empty value the length of 0 is enough, and pValue may be
// null.
bool Matches(const AttrMap& attrs, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  for (CK_ULONG i = 0; i < n; ++i) {
    auto it = attrs.find(t[i].type);
    if (it == attrs.end() || it->second.sensitive) return false;
    const Bytes& v = it->second.bytes;
    if (t[i].ulValueLen != v.size()) return false;
    if (!v.empty() && (t[i].pValue == nullptr || std::memcmp(t[i].pValue, v.data(), v.size()) != 0)) return false;
  }
  return true;
}

// Splits a list of names that each end in a zero byte, the list itself ending at an empty name:
// "a\0bc\0\0" gives "a" and "bc". Both the loop and strnlen stop at the buffer's end, so a list
// without its last zero is not read past.
std::vector<std::string> NameList(const std::vector<char>& buf) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < buf.size() && buf[i] != 0) {
    const size_t n = strnlen(buf.data() + i, buf.size() - i);
    out.emplace_back(buf.data() + i, n);
    i += n + 1;
  }
  return out;
}

// The first entry of the type wins when a template repeats it. With n of 0 the template pointer is
// not touched and may be null.
const CK_ATTRIBUTE* FindAttr(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < n; ++i)
    if (t[i].type == type) return &t[i];
  return nullptr;
}

}  // namespace

// The key under which a handle is remembered. Container "box" with the signing pair's certificate
// (CKO_CERTIFICATE is 1) gives "box\n1s", and the encryption pair's gives "box\n1e".
// ContainerNameOk admits no newline, so a name that passes it cannot run into the part behind.
std::string ObjectIdentity(const std::string& name, CK_OBJECT_CLASS cls, bool enc) {
  return name + '\n' + std::to_string(cls) + (enc ? "e" : "s");
}

// Accepts 1 to 64 bytes of printable ASCII, from the space (0x20) to the tilde (0x7E).
bool ContainerNameOk(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The id an object has without a record entry: the container's name, plus the suffix for the
// encryption pair. Container "box" gives "box" and "box/enc". CreateObject takes such an id apart
// again, so the two must agree.
Bytes P11Object::Id() const {
  std::string id = container;
  if (encryptionPair) id += kEncryptionIdSuffix;
  return Bytes(id.begin(), id.end());
}

// Makes the uncompressed point 04 || X || Y of 65 bytes and wraps it as a DER OCTET STRING, the
// form CKA_EC_POINT has. The coordinates stand at the right end of their fields in the key's blob,
// hence the skip of 32 bytes. The fill value 0x04 survives only in the first byte.
Bytes P11Object::EcPoint() const {
  Bytes point(65, 0x04);
  std::memcpy(point.data() + 1, ecc.XCoordinate + 32, 32);
  std::memcpy(point.data() + 33, ecc.YCoordinate + 32, 32);
  return DerWrap(0x04, point);
}

// Gives the same identity the same handle for as long as the slot keeps its map. LoadObjects
// builds new objects each time, and without this the handles an application holds, or a running
// search has collected, would stop working at each reload.
CK_OBJECT_HANDLE CModule::HandleFor(CSlot& slot, const std::string& identity) {
  auto it = slot.handles.find(identity);
  if (it != slot.handles.end()) return it->second;
  const CK_OBJECT_HANDLE h = nextObject_++;
  slot.handles[identity] = h;
  return h;
}

// Reads the token into a local list and puts it in place of slot.objects at the very end, so an
// early return leaves the former list standing. Except for the container list itself, what the key
// refuses is left out and the rest goes on; a removed device ends the load.
CK_RV CModule::LoadObjects(CSlot& slot) {
  CKeyLink& key = *slot.key;
  ULONG size = 0;
  ULONG rv = SKF_EnumContainer(slot.app, nullptr, &size);
  if (rv != SAR_OK) return KeyFailure(key, rv);
  // The call with a null buffer gave the size. The two extra zero bytes make sure NameList finds
  // an end even when the key's list lacks one.
  std::vector<char> buf(size + 2, 0);
  if (size > 0 && (rv = SKF_EnumContainer(slot.app, buf.data(), &size)) != SAR_OK) return KeyFailure(key, rv);
  std::vector<P11Object> objects;
  for (const std::string& name : NameList(buf)) {
    HCONTAINER c = nullptr;
    std::string n = name;
    if ((rv = SKF_OpenContainer(slot.app, n.data(), &c)) != SAR_OK) {
      if (KeyFailure(key, rv) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
      continue;
    }
    // One round for the signing pair and one for the encryption pair. SKF's flag runs the other
    // way: TRUE means signing.
    for (const bool enc : {false, true}) {
      const BOOL signFlag = enc ? FALSE : TRUE;
      uint8_t blob[sizeof(RSAPUBLICKEYBLOB)] = {};
      ULONG len = sizeof blob;
      // A pair the container does not hold (SAR_KEYNOTFOUNTERR) is no object, and no failure.
      rv = SKF_ExportPublicKey(c, signFlag, blob, &len);
      // The blob has room for the RSA structure, and the length that comes back tells which kind
      // of key it holds. Any other length yields no key object.
      if (rv == SAR_OK && (len == sizeof(RSAPUBLICKEYBLOB) || len == sizeof(ECCPUBLICKEYBLOB))) {
        P11Object k;
        k.container = name;
        k.encryptionPair = enc;
        k.id = k.Id();
        k.label = name;
        if (len == sizeof(RSAPUBLICKEYBLOB)) {
          RSAPUBLICKEYBLOB r;
          std::memcpy(&r, blob, sizeof r);
          k.keyType = CKK_RSA;
          k.bits = r.BitLen;
          // The modulus stands at the right end of its fixed field, so the last BitLen / 8 bytes
          // are taken: with 1024 bits, the last 128. The bound keeps a BitLen larger than the
          // field from reaching in front of it.
          const size_t n8 = r.BitLen / 8 <= sizeof r.Modulus ? r.BitLen / 8 : sizeof r.Modulus;
          k.modulus.assign(r.Modulus + sizeof r.Modulus - n8, r.Modulus + sizeof r.Modulus);
          // Drops leading zeros from the big-endian exponent: 00 01 00 01 becomes 01 00 01. The
          // test on z + 1 leaves at least one byte, even when all are zero.
          size_t z = 0;
          while (z + 1 < sizeof r.PublicExponent && r.PublicExponent[z] == 0) ++z;
          k.exponent.assign(r.PublicExponent + z, r.PublicExponent + sizeof r.PublicExponent);
        } else {
          std::memcpy(&k.ecc, blob, sizeof k.ecc);
          k.keyType = CKK_EC;
          k.bits = 256;
        }
        // One exported public key stands for both objects of the pair, since the private half
        // cannot be read. The class and the handle are set before push_back copies k.
        for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
          k.cls = cls;
          k.handle = HandleFor(slot, Identity(name, cls, enc));
          objects.push_back(k);
        }
      } else if (rv != SAR_OK && rv != SAR_KEYNOTFOUNTERR && KeyFailure(key, rv) == CKR_DEVICE_REMOVED) {
        SKF_CloseContainer(c);
        return CKR_DEVICE_REMOVED;
      }
      ULONG certLen = 0;
      // The first call asks for the length, the second reads. The second may report fewer bytes,
      // and the buffer is then cut to them. A failure of either call reaches the check below
      // through rv.
      rv = SKF_ExportCertificate(c, signFlag, nullptr, &certLen);
      if (rv == SAR_OK && certLen > 0) {
        P11Object cert;
        cert.cert.resize(certLen);
        rv = SKF_ExportCertificate(c, signFlag, cert.cert.data(), &certLen);
        if (rv == SAR_OK && certLen <= cert.cert.size()) {
          cert.cert.resize(certLen);
          cert.cls = CKO_CERTIFICATE;
          cert.container = name;
          cert.encryptionPair = enc;
          cert.id = cert.Id();
          cert.label = name;
          ParseCertificate(cert.cert, cert.certFields);  // an unreadable one still shows its value
          cert.handle = HandleFor(slot, Identity(name, CKO_CERTIFICATE, enc));
          objects.push_back(cert);
        }
      }
      // An empty slot (SAR_CERTNOTFOUNTERR) is no object, and says nothing of the key.
      if (rv != SAR_OK && rv != SAR_CERTNOTFOUNTERR && KeyFailure(key, rv) == CKR_DEVICE_REMOVED) {
        SKF_CloseContainer(c);
        return CKR_DEVICE_REMOVED;
      }
    }
    SKF_CloseContainer(c);
  }
  // The application's files: the attribute record, and every other one as a data object.
  size = 0;
  std::vector<std::string> files;
  rv = SKF_EnumFiles(slot.app, nullptr, &size);
  if (rv == SAR_OK && size > 0) {
    std::vector<char> list(size + 2, 0);
    rv = SKF_EnumFiles(slot.app, list.data(), &size);
    if (rv == SAR_OK) files = NameList(list);
  }
  // A list the key does not give leaves the token without data objects, and nothing else.
  if (rv != SAR_OK && KeyFailure(key, rv) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
  // The record starts empty, so that when its file is gone no entries of an earlier load live on.
  // A failed read other than a removed device does not stop the listing.
  slot.record = CAttributeRecord();
  slot.recordSize = 0;
  for (const std::string& f : files) {
    if (f != kRecordFileName) continue;
    if (ReadRecord(slot) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
  }
  if (LoadDataObjects(slot, files, objects) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
  // Must follow both the reading of the record and the gathering of all objects, and comes before
  // the list is published, so callers see objects with their record entries already applied.
  ApplyRecord(slot, objects);
  // Values that LoadValue had cached are wiped before the move frees their memory. After a reload
  // a data object's value has to be read from the key again.
  for (P11Object& old : slot.objects) Wipe(old.value.data(), old.value.size());
  slot.objects = std::move(objects);
  slot.stale = false;
  return CKR_OK;
}

// Reads the key only when the cache is marked stale. The methods that change the token set that
// mark themselves.
CK_RV CModule::EnsureObjects(CSlot& slot) { return slot.stale ? LoadObjects(slot) : CKR_OK; }

// A private object is reported as missing unless the user is logged in, so callers answer as they
// would for an unknown handle. The pointer goes into slot.objects and is dead after the next
// LoadObjects.
P11Object* CModule::FindObject(CSession& s, CK_OBJECT_HANDLE h) {
  for (P11Object& o : s.slot->objects) {
    if (o.handle != h) continue;
    if (o.IsPrivate() && s.slot->login != LoginState::kUser) return nullptr;
    return &o;
  }
  return nullptr;
}

// Does the whole search here and keeps the matching handles in the session; FindObjects then only
// hands them out. Objects that appear later are not part of the running search.
CK_RV CModule::FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
    if (s.finding) return CKR_OPERATION_ACTIVE;
    // Each search looks at the key again: another program may have changed it.
    s.slot->stale = true;
    CK_RV rv = EnsureObjects(*s.slot);
    if (rv != CKR_OK) return rv;
    s.found.clear();
    // Data values are read from the key only when the template names CKA_VALUE, since each one
    // costs a read of its file.
    const bool byValue = FindAttr(pTemplate, ulCount, CKA_VALUE) != nullptr;
    for (P11Object& o : s.slot->objects) {
      if (o.IsPrivate() && s.slot->login != LoginState::kUser) continue;
      if (byValue && o.cls == CKO_DATA && (rv = LoadValue(*s.slot, o)) != CKR_OK) {
        if (rv == CKR_DEVICE_REMOVED) return rv;
        continue;  // a value the key does not give matches nothing
      }
      if (Matches(Attributes(*s.slot, o), pTemplate, ulCount)) s.found.push_back(o.handle);
    }
    // The search becomes active only at this point, so an error above leaves the session without
    // one and the caller may start again. A partly filled list is cleared by the next start.
    s.foundNext = 0;
    s.finding = true;
    return CKR_OK;
  });
}

// Hands out the next part of the list and moves foundNext on. With five handles and ulMax of 2 the
// calls give 2, 2, 1 and then 0; the count of 0 tells the caller that the search is done, but it
// stays active until FindObjectsFinal.
CK_RV CModule::FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax, CK_ULONG_PTR pulCount) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    if (phObject == nullptr || pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    while (n < ulMax && s.foundNext < s.found.size()) phObject[n++] = s.found[s.foundNext++];
    *pulCount = n;
    return CKR_OK;
  });
}

CK_RV CModule::FindObjectsFinal(CK_SESSION_HANDLE h) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    s.finding = false;
    s.found.clear();
    return CKR_OK;
  });
}

CK_RV CModule::GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
    CK_RV rv = EnsureObjects(*s.slot);
    if (rv != CKR_OK) return rv;
    P11Object* o = FindObject(s, hObject);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // The value has to be loaded before Attributes builds its map, which offers CKA_VALUE only
    // once haveValue is set. If the read fails, the whole call fails and the template is left
    // untouched.
    if (o->cls == CKO_DATA && FindAttr(pTemplate, ulCount, CKA_VALUE) != nullptr &&
        (rv = LoadValue(*s.slot, *o)) != CKR_OK)
      return rv;
    const AttrMap attrs = Attributes(*s.slot, *o);
    rv = CKR_OK;
    // Every attribute is answered; the result names one of the problems met.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      // An entry with a problem gets CK_UNAVAILABLE_INFORMATION as its length and the loop goes
      // on, so the good entries are still filled. When several fail, rv holds the code of the
      // last.
      CK_ATTRIBUTE& t = pTemplate[i];
      auto it = attrs.find(t.type);
      if (it == attrs.end()) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (it->second.sensitive) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
      } else if (t.pValue == nullptr) {
        // A null pValue asks for the length alone and is no error, so a caller can size its buffer
        // and call again.
        t.ulValueLen = it->second.bytes.size();
      } else if (t.ulValueLen < it->second.bytes.size()) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!it->second.bytes.empty()) std::memcpy(t.pValue, it->second.bytes.data(), it->second.bytes.size());
        t.ulValueLen = it->second.bytes.size();
      }
    }
    return rv;
  });
}

// The handle is checked as elsewhere, but the size is reported as unavailable for all objects,
// which the standard allows.
CK_RV CModule::GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = EnsureObjects(*s.slot);
    if (rv != CKR_OK) return rv;
    if (FindObject(s, hObject) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    *pulSize = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
  });
}

// Imports an X.509 certificate, or passes a data object on to CreateData. For a certificate the
// template is checked first, then a container is chosen or made, the record is written, the
// certificate imported and the objects loaded again. It needs a read/write session and a logged-in
// user.
CK_RV CModule::CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                            CK_OBJECT_HANDLE_PTR phObject) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if ((pTemplate == nullptr && ulCount > 0) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    CSlot& slot = *s.slot;
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    // Copies with memcpy because the caller's pointer need not be aligned. False covers a missing
    // attribute as well as a wrong size, so callers that allow absence test for null first.
    auto ulongOf = [](const CK_ATTRIBUTE* a, CK_ULONG& v) {
      if (a == nullptr || a->pValue == nullptr || a->ulValueLen != sizeof(CK_ULONG)) return false;
      std::memcpy(&v, a->pValue, sizeof v);
      return true;
    };
    // A missing attribute and one of the wrong size both give the default.
    auto boolOf = [](const CK_ATTRIBUTE* a, bool dflt) {
      if (a == nullptr || a->pValue == nullptr || a->ulValueLen != 1) return dflt;
      return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
    };
    CK_ULONG cls = 0, certType = CKC_X_509;
    const CK_ATTRIBUTE* clsAttr = FindAttr(pTemplate, ulCount, CKA_CLASS);
    if (clsAttr == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (!ulongOf(clsAttr, cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (cls == CKO_DATA) return CreateData(slot, pTemplate, ulCount, phObject);
    // Keys are made on the key and never enter it from outside through this module.
    if (cls != CKO_CERTIFICATE) return CKR_ATTRIBUTE_VALUE_INVALID;
    const CK_ATTRIBUTE* typeAttr = FindAttr(pTemplate, ulCount, CKA_CERTIFICATE_TYPE);
    if (typeAttr != nullptr && (!ulongOf(typeAttr, certType) || certType != CKC_X_509))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    // With no CKA_TOKEN or CKA_PRIVATE the certificate is taken as a public token object, the only
    // kind accepted here; a session object or a private one is refused.
    if (!boolOf(FindAttr(pTemplate, ulCount, CKA_TOKEN), true)) return CKR_TEMPLATE_INCONSISTENT;
    if (boolOf(FindAttr(pTemplate, ulCount, CKA_PRIVATE), false)) return CKR_TEMPLATE_INCONSISTENT;
    const CK_ATTRIBUTE* value = FindAttr(pTemplate, ulCount, CKA_VALUE);
    if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (value->pValue == nullptr || value->ulValueLen == 0 || value->ulValueLen > 0xFFFF)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    Bytes der(static_cast<const uint8_t*>(value->pValue),
              static_cast<const uint8_t*>(value->pValue) + value->ulValueLen);
    CertificateFields fields;
    if (!ParseCertificate(der, fields)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The container: the one whose key pair shows the caller's CKA_ID; else one named by the id
    // (as this module gives ids) or by the label, made when it is not there yet.
    const CK_ATTRIBUTE* idAttr = FindAttr(pTemplate, ulCount, CKA_ID);
    const CK_ATTRIBUTE* labelAttr = FindAttr(pTemplate, ulCount, CKA_LABEL);
    auto bytesOf = [](const CK_ATTRIBUTE* a) {
      if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0) return Bytes();
      return Bytes(static_cast<const uint8_t*>(a->pValue), static_cast<const uint8_t*>(a->pValue) + a->ulValueLen);
    };
    const Bytes id = bytesOf(idAttr), labelBytes = bytesOf(labelAttr);
    const std::string label(labelBytes.begin(), labelBytes.end());
    // Without an id or a label there is nothing to choose a container by.
    if (id.empty() && label.empty()) return CKR_TEMPLATE_INCOMPLETE;
    if (id.size() > kRecordMaxId || label.size() > kRecordMaxLabel) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The choice of container below depends on what the key holds now, so the cache is read anew
    // first.
    slot.stale = true;
    CK_RV lr = EnsureObjects(slot);
    if (lr != CKR_OK) return lr;
    std::string name;
    bool enc = false, found = false;
    // The first key or certificate showing the id decides both the container and the pair. An id
    // changed through SetAttributeValue is found as well, since o.id is compared and not the
    // container's name.
    for (const P11Object& o : slot.objects) {
      if (o.cls == CKO_DATA || id.empty() || o.id != id) continue;
      name = o.container;
      enc = o.encryptionPair;
      found = true;
      break;
    }
    if (!found) {
      // Undoes what Id() does: "box/enc" gives container "box" and the encryption pair. The suffix
      // is cut only when something stands before it, so "/enc" alone does not become an empty
      // name.
      std::string text(id.begin(), id.end());
      if (text.size() > kEncryptionIdSuffix.size() &&
          text.compare(text.size() - kEncryptionIdSuffix.size(), kEncryptionIdSuffix.size(), kEncryptionIdSuffix) ==
              0) {
        text.resize(text.size() - kEncryptionIdSuffix.size());
        enc = true;
      }
      // Tried in order: the id as text, the label, the id in hex. An empty id fails the first test
      // and falls through to the label. The last two set enc back to false, because the suffix may
      // already have been cut while the name no longer comes from it.
      if (ContainerNameOk(text)) {
        name = text;
      } else if (ContainerNameOk(label)) {
        name = label;
        enc = false;
      } else if (!id.empty() && 3 + 2 * id.size() <= 64) {
        static const char* hex = "0123456789abcdef";
        name = "id-";
        for (uint8_t b : id) {
          name.push_back(hex[b >> 4]);
          name.push_back(hex[b & 15]);
        }
        enc = false;
      } else {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      // A certificate takes the id of its key pair: beside a key of another id it has no place.
      for (const P11Object& o : slot.objects)
        if (o.cls == CKO_PUBLIC_KEY && o.container == name && o.encryptionPair == enc && !id.empty() && o.id != id)
          return CKR_TEMPLATE_INCONSISTENT;
    }
    HCONTAINER c = nullptr;
    bool made = false;
    // An existing container is used as it is; only one reported as missing is created. The flag
    // made remembers that, so a later failure can remove what this call added and nothing else.
    ULONG rv = SKF_OpenContainer(slot.app, name.data(), &c);
    if (rv == SAR_FILE_NOT_EXIST) {
      rv = SKF_CreateContainer(slot.app, name.data(), &c);
      made = rv == SAR_OK;
    }
    if (rv != SAR_OK) return KeyFailure(*slot.key, rv);
    // What the container's names cannot say goes into the record before the certificate goes in.
    P11Object own;
    // A bare object, filled just far enough for Id() to tell which id this container and pair have
    // by themselves.
    own.container = name;
    own.encryptionPair = enc;
    const Bytes ownId = own.Id();
    // The label that needs no entry of its own: the public key's label where the pair has a key,
    // else the container's name.
    Bytes pairLabel(name.begin(), name.end());
    for (const P11Object& o : slot.objects)
      if (o.cls == CKO_PUBLIC_KEY && o.container == name && o.encryptionPair == enc) pairLabel = Text(o.label);
    // An id is stored only when it cannot be told from the names. For a new container "box", the
    // id "box" needs no entry, but the id 0A FF in container "id-0aff" does. When an object
    // already showed the id, there is nothing to add.
    const bool keepId = !found && !id.empty() && id != ownId;
    const bool keepLabel = !label.empty() && labelBytes != pairLabel;
    CK_RV kr = CKR_OK;
    if (keepId || keepLabel || made) {
      const Bytes binding = PairBinding(slot, slot.objects, name, enc);
      const RecordKind kind = enc ? RecordKind::kEncPair : RecordKind::kSignPair;
      kr = UpdateRecord(slot, [&](CAttributeRecord& r) {
        if (made) r.Drop(kind, name);  // an earlier container of that name left it
        if (keepId) r.Set(kind, name, kTagId, id);
        if (keepLabel)
          r.Set(kind, name, kTagCertLabel, labelBytes);
        else
          r.Erase(kind, name, kTagCertLabel);
        if ((keepId || keepLabel) && !binding.empty()) r.Set(kind, name, kTagBinding, binding);
      });
    }
    // If the record could not be written, the certificate is not imported, so no object turns up
    // under an id the caller did not ask for.
    if (kr == CKR_OK) {
      rv = SKF_ImportCertificate(c, enc ? FALSE : TRUE, der.data(), static_cast<ULONG>(der.size()));
      if (rv != SAR_OK) kr = KeyFailure(*slot.key, rv);
    }
    SKF_CloseContainer(c);
    slot.stale = true;
    if (kr != CKR_OK) {
      // Takes back a container made by this call, after its handle was closed above. A container
      // that was there before is left alone, and with the device gone there is nothing to call.
      if (made && kr != CKR_DEVICE_REMOVED) SKF_DeleteContainer(slot.app, name.data());
      return kr;
    }
    // The load hands the new certificate its handle under its identity, and HandleFor below
    // returns that same one.
    lr = LoadObjects(slot);
    if (lr != CKR_OK) return lr;
    *phObject = HandleFor(slot, Identity(name, CKO_CERTIFICATE, enc));
    return CKR_OK;
  });
}

// Removes a file for a data object and a whole container for anything else. Destroying a key
// object therefore takes both pairs of its container and their certificates with it.
CK_RV CModule::DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    CSlot& slot = *s.slot;
    CK_RV lr = EnsureObjects(slot);
    if (lr != CKR_OK) return lr;
    // Looked up before the login check: without a login a private object gives an invalid handle,
    // while a visible one gives CKR_USER_NOT_LOGGED_IN.
    const P11Object* o = FindObject(s, hObject);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    const bool data = o->cls == CKO_DATA;
    // A container goes as a whole: its key pairs and certificates cannot be removed one by one.
    // A certificate alone in its container takes the container with it; beside a key it stays.
    if (o->cls == CKO_CERTIFICATE) {
      for (const P11Object& k : slot.objects)
        if (k.container == o->container && k.cls != CKO_CERTIFICATE && k.cls != CKO_DATA) return CKR_ACTION_PROHIBITED;
    }
    // A copy, since SKF takes a writable buffer and the name is still needed for the record after
    // the deletion.
    std::string name = data ? o->file : o->container;
    const ULONG rv = data ? SKF_DeleteFile(slot.app, name.data()) : SKF_DeleteContainer(slot.app, name.data());
    // Set before the result is looked at, so a failed deletion also makes the next call read the
    // key's real state.
    slot.stale = true;
    if (rv != SAR_OK) return KeyFailure(*slot.key, rv);
    // The record forgets the object too. Should that write fail, the entry stays until the next
    // write drops it (a container made again later does not take it: its key is another).
    const bool listed = data ? slot.record.Value(RecordKind::kData, name, kTagApplication) ||
                                   slot.record.Value(RecordKind::kData, name, kTagObjectId) ||
                                   slot.record.Value(RecordKind::kData, name, kTagValueLength)
                             : slot.record.Value(RecordKind::kSignPair, name, kTagId) ||
                                   slot.record.Value(RecordKind::kSignPair, name, kTagLabel) ||
                                   slot.record.Value(RecordKind::kSignPair, name, kTagCertLabel) ||
                                   slot.record.Value(RecordKind::kEncPair, name, kTagId) ||
                                   slot.record.Value(RecordKind::kEncPair, name, kTagLabel) ||
                                   slot.record.Value(RecordKind::kEncPair, name, kTagCertLabel);
    // The change passed in is empty: the write itself drops entries of things that are gone. It is
    // skipped when the record lists nothing under the name. Other failures are passed over,
    // because the object is already deleted.
    if (listed && UpdateRecord(slot, [](CAttributeRecord&) {}) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
    return LoadObjects(slot);
  });
}

// Works in two passes: the first checks every entry and collects the changes, the second writes
// the file's value and then the record. One bad entry thus leaves the token as it was.
CK_RV CModule::SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    CSlot& slot = *s.slot;
    CK_RV rv = EnsureObjects(slot);
    if (rv != CKR_OK) return rv;
    P11Object* o = FindObject(s, hObject);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    const bool data = o->cls == CKO_DATA;
    // Everything is checked before anything changes.
    const CK_ATTRIBUTE* value = nullptr;
    // Being a map, it keeps the last value when the template names an attribute twice.
    std::map<uint8_t, Bytes> changes;  // record tag and its new value (empty: back to the key's own)
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& a = pTemplate[i];
      if (a.pValue == nullptr && a.ulValueLen > 0) return CKR_ARGUMENTS_BAD;
      Bytes v = a.ulValueLen == 0 ? Bytes()
                                  : Bytes(static_cast<const uint8_t*>(a.pValue),
                                          static_cast<const uint8_t*>(a.pValue) + a.ulValueLen);
      if (data && a.type == CKA_VALUE) {
        if (a.ulValueLen > o->fileSize) return CKR_ATTRIBUTE_VALUE_INVALID;  // a file keeps its size
        value = &a;
      } else if (data && (a.type == CKA_APPLICATION || a.type == CKA_OBJECT_ID)) {
        if (v.size() > (a.type == CKA_APPLICATION ? kRecordMaxLabel : kRecordMaxId)) return CKR_ATTRIBUTE_VALUE_INVALID;
        changes[a.type == CKA_APPLICATION ? kTagApplication : kTagObjectId] = v;
      } else if (!data && (a.type == CKA_LABEL || a.type == CKA_ID)) {
        if (v.size() > (a.type == CKA_LABEL ? kRecordMaxLabel : kRecordMaxId)) return CKR_ATTRIBUTE_VALUE_INVALID;
        // Back to the container's own name: nothing to keep.
        const Bytes own = a.type == CKA_ID ? o->Id() : Text(o->container);
        // An empty value means that the entry is erased below, after which the object shows its
        // own id or label again.
        if (v == own) v.clear();
        // The id has one tag for the whole pair, so changing it on a key changes it for the
        // certificate too, and they stay matched. Labels have two tags: one shared by the public
        // and private key, one for the certificate.
        changes[a.type == CKA_ID ? kTagId : (o->cls == CKO_CERTIFICATE ? kTagCertLabel : kTagLabel)] = v;
      } else {
        // A file cannot be renamed; the rest is what the key holds.
        return CKR_ATTRIBUTE_READ_ONLY;
      }
    }
    if (value != nullptr) {
      // The file is written before its length goes into the record; if the write fails, the record
      // is not touched.
      if ((rv = WriteValue(slot, *o, static_cast<const uint8_t*>(value->pValue), value->ulValueLen)) != CKR_OK)
        return rv;
      const ULONG n = static_cast<ULONG>(value->ulValueLen);
      // The file keeps its size, so a shorter value needs its length noted, as four bytes with the
      // highest first: 300 bytes in a file of 1024 give 00 00 01 2C. A value that fills the file
      // needs no entry, and the empty bytes erase an older one.
      changes[kTagValueLength] = n == o->fileSize ? Bytes()
                                                  : Bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    }
    if (!changes.empty()) {
      const RecordKind kind = data                ? RecordKind::kData
                              : o->encryptionPair ? RecordKind::kEncPair
                                                  : RecordKind::kSignPair;
      const std::string name = data ? o->file : o->container;
      const Bytes binding = data ? Bytes() : PairBinding(slot, slot.objects, name, o->encryptionPair);
      rv = UpdateRecord(slot, [&](CAttributeRecord& r) {
        for (const auto& [tag, v] : changes) {
          if (v.empty())
            r.Erase(kind, name, tag);
          else
            r.Set(kind, name, tag, v);
        }
        // Checked after the changes are made, so the binding is written only while the pair still
        // has an id or a label to go with it.
        if (!binding.empty() &&
            (r.Value(kind, name, kTagId) || r.Value(kind, name, kTagLabel) || r.Value(kind, name, kTagCertLabel)))
          r.Set(kind, name, kTagBinding, binding);
      });
      if (rv != CKR_OK) return rv;
    }
    // o points into the old list and must not be used once the load has replaced it.
    slot.stale = true;
    return LoadObjects(slot);
  });
}

}  // namespace korvex::p11
