// The PKCS#11 module's state: the keys it holds connections to, one slot per key and
// application, sessions and their operations, and the objects read from each token's
// containers. Everything reaches the keys through the SKF exports only.
//
// Locking: `mu_` guards the tables (keys, slots, sessions); a key's `io` lock serialises every
// call on that key and guards the state of its slots, their tokens and their sessions. A thread
// that holds `io` never takes `mu_`, so session calls hold only their key's lock while they work.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <deque>

#include "attribute_record.h"
#include "der_lite.h"
#include "host_hash.h"
#include "korvex/skf.h"
#include "pkcs11_api.h"
#include "platform/platform.h"

namespace korvex::p11 {

// A lock on the platform's own, which every build has (the threads of the 32-bit Windows
// toolchain have no std::mutex).
class CLock {
 public:
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }

 private:
  platform::RecursiveLock lock_;
};

// Holds a lock for its scope, or until Release.
class CHold {
 public:
  explicit CHold(CLock& lock) : lock_(&lock) { lock_->Lock(); }
  ~CHold() { Release(); }
  CHold(const CHold&) = delete;
  CHold& operator=(const CHold&) = delete;
  void Release() {
    if (lock_ != nullptr) lock_->Unlock();
    lock_ = nullptr;
  }

 private:
  CLock* lock_;
};

// Overwrites a secret's bytes in a way the compiler keeps.
void Wipe(void* p, size_t n);

// A PIN kept while a login lasts; wiped when replaced or dropped.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Clear(); }
  // Copies n bytes straight into the kept buffer (no temporary copy is left behind).
  void Set(const char* p, size_t n) {
    Clear();
    text_.assign(p, n);
  }
  void Clear() {
    if (!text_.empty()) Wipe(text_.data(), text_.size());
    text_.clear();
  }
  bool Empty() const { return text_.empty(); }
  char* CStr() { return text_.data(); }
  size_t Size() const { return text_.size(); }

 private:
  std::string text_;
};

// One object of a token: a certificate or a key of one of a container's two key pairs, or a
// data object (one of the application's files).
struct P11Object {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS cls = 0;
  std::string container;
  bool encryptionPair = false;  // the container's encryption pair; otherwise its signing pair
  CK_KEY_TYPE keyType = 0;      // keys: CKK_RSA or CKK_EC
  ULONG bits = 0;
  Bytes modulus, exponent;  // RSA
  ECCPUBLICKEYBLOB ecc{};   // SM2
  Bytes cert;               // certificates: the DER value
  CertificateFields certFields;
  // What CKA_ID and CKA_LABEL show: the container's names, or what the attribute record keeps.
  Bytes id;
  std::string label;
  // Data objects: the file, its size and rights, what the record keeps, and the value once read.
  std::string file;
  ULONG fileSize = 0, readRights = 0, writeRights = 0;
  ULONG valueLen = 0;  // the value is the file's first valueLen bytes
  Bytes application, objectId;
  bool haveValue = false;
  Bytes value;

  bool IsPrivate() const { return cls == CKO_PRIVATE_KEY || (cls == CKO_DATA && readRights != SECURE_ANYONE_ACCOUNT); }
  Bytes Id() const;  // the id the container's name gives
  Bytes EcPoint() const;
};

// One attached key and the module's connection to it.
struct CKeyLink {
  std::string serial;
  DEVHANDLE dev = nullptr;
  DEVINFO info{};
  CLock io;
  std::atomic<bool> removed{false};
};

enum class LoginState { kNobody, kUser, kSo };

// One slot: a key and one of its applications (the token), or a key that has none yet.
struct CSlot {
  CK_SLOT_ID id = 0;
  std::shared_ptr<CKeyLink> key;
  std::string appName;  // empty: no token in this slot
  HAPPLICATION app = nullptr;
  // The token's state, under key->io.
  LoginState login = LoginState::kNobody;
  SecretText soPin;  // kept while the administrator is logged in, for C_InitPIN
  unsigned sessions = 0, rwSessions = 0;
  bool stale = true;  // the objects are to be read again from the key
  std::vector<P11Object> objects;
  std::map<std::string, CK_OBJECT_HANDLE> handles;  // an object's identity and its handle
  CAttributeRecord record;                          // as read with the objects
  ULONG recordSize = 0;                             // the record file's size; 0: there is none

  bool HasToken() const { return !appName.empty(); }
};

// A cryptographic operation in progress in a session.
struct Operation {
  bool active = false;
  CK_MECHANISM_TYPE mech = 0;
  HANDLE hash = nullptr;  // an SKF digest in progress
  HCONTAINER container = nullptr;
  P11Object key;  // the key the operation uses
  Bytes data;     // data gathered for a one-block operation
  bool multiPart = false;
  // The RSA encodings of module_crypto.cpp: a digest on the host, PSS and OAEP parameters.
  bool hostHashing = false;
  HostHash hostHash;
  HashAlg hashAlg = HashAlg::kSha256, mgfAlg = HashAlg::kSha256;
  size_t saltLen = 0;
  Bytes label;
};

struct CSession {
  CK_SESSION_HANDLE handle = 0;
  std::shared_ptr<CSlot> slot;
  CK_FLAGS flags = 0;
  bool closed = false;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundNext = 0;
  Operation digest, sign, decrypt, verify, encrypt;
};

class CModule {
 public:
  static CModule& Get();

  CK_RV Initialize(CK_VOID_PTR pInitArgs);
  CK_RV Finalize(CK_VOID_PTR pReserved);
  CK_RV GetInfo(CK_INFO_PTR pInfo);
  CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
  CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
  CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot);
  CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount);
  CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
  CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
  CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pOld, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNew, CK_ULONG ulNewLen);
  CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession);
  CK_RV CloseSession(CK_SESSION_HANDLE h);
  CK_RV CloseAllSessions(CK_SLOT_ID slotID);
  CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR pInfo);
  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
  CK_RV Logout(CK_SESSION_HANDLE h);
  CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
  CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject);
  CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
  CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax, CK_ULONG_PTR pulCount);
  CK_RV FindObjectsFinal(CK_SESSION_HANDLE h);
  CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism);
  CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen);
  CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
  CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
  CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen);
  CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
  CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
  CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
  CK_RV DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen);
  CK_RV DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
  CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen);
  CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
  CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
  CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
  CK_RV EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen);
  CK_RV EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
  CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublic,
                        CK_ULONG ulPublicCount, CK_ATTRIBUTE_PTR pPrivate, CK_ULONG ulPrivateCount,
                        CK_OBJECT_HANDLE_PTR phPublic, CK_OBJECT_HANDLE_PTR phPrivate);
  CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
  CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pRandom, CK_ULONG ulRandomLen);

 private:
  using SessionWork = CK_RV (*)(CModule&, CSession&, void*);
  template <typename F>
  CK_RV WithSession(CK_SESSION_HANDLE h, F&& work);
  template <typename F>
  CK_RV WithSlot(CK_SLOT_ID id, F&& work);

  void Rescan();                                                   // under mu_
  void AddKey(const std::string& serial);                          // under mu_
  void RefreshApplications(const std::shared_ptr<CKeyLink>& key);  // under mu_
  void DropKey(const std::shared_ptr<CKeyLink>& key);              // under mu_
  void DropSession(CK_SESSION_HANDLE h);
  void EndSession(CSession& s);                        // under the key's io
  void TearDown();                                     // under mu_: ends every session, slot and connection
  CK_SLOT_ID SlotOfSerial(const std::string& serial);  // under mu_
  CK_SLOT_ID SlotIdFor(const std::string& serial, const std::string& app);  // under mu_
  bool NextEvent(CK_SLOT_ID* slot);  // under mu_: looks for plugged and removed keys

  // Objects (under the key's io).
  CK_RV LoadObjects(CSlot& slot);
  CK_RV EnsureObjects(CSlot& slot);
  P11Object* FindObject(CSession& s, CK_OBJECT_HANDLE h);
  CK_OBJECT_HANDLE HandleFor(CSlot& slot, const std::string& identity);

  // The attribute record and data objects (under the key's io).
  struct PairNames {
    std::string container;  // the new container's name
    Bytes id;               // the caller's CKA_ID, kept when it is not the container's own
    std::string label;      // the caller's CKA_LABEL, kept when it is not the container's name
  };
  // The names of a key pair about to be made, from the caller's templates.
  CK_RV NamesForNewPair(CSlot& slot, CK_ATTRIBUTE_PTR pub, CK_ULONG nPub, CK_ATTRIBUTE_PTR priv, CK_ULONG nPriv,
                        PairNames& out);
  // Keeps what the container's names cannot say in the record, once the pair is made.
  CK_RV KeepPairNames(CSlot& slot, const PairNames& names);
  CK_RV ReadRecord(CSlot& slot);
  CK_RV WriteRecord(CSlot& slot);
  // Reads the record afresh, changes it and writes it (another program may have changed it).
  CK_RV UpdateRecord(CSlot& slot, const std::function<void(CAttributeRecord&)>& change);
  // The binding of a container's pair: the first bytes of SHA-256 of its public key; empty
  // when the pair holds no key.
  Bytes PairBinding(CSlot& slot, const std::vector<P11Object>& objects, const std::string& container, bool enc);
  bool Sha256(CKeyLink& key, const Bytes& data, Bytes& digest);
  void ApplyRecord(CSlot& slot, std::vector<P11Object>& objects);
  CK_RV LoadDataObjects(CSlot& slot, const std::vector<std::string>& files, std::vector<P11Object>& objects);
  CK_RV LoadValue(CSlot& slot, P11Object& o);
  static void DropValues(CSlot& slot);  // data values read are wiped when the login ends
  CK_RV CreateData(CSlot& slot, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR phObject);
  CK_RV WriteValue(CSlot& slot, P11Object& o, const uint8_t* p, CK_ULONG n);

  CLock mu_;
  bool initialized_ = false;
  bool cantCreateThreads_ = false;
  bool lengthAsked_ = false;  // the last C_GetSlotList asked for the length only
  std::string owner_;         // the process that initialised the module, to recognise a forked child
  std::map<std::string, std::shared_ptr<CKeyLink>> keys_;
  std::map<CK_SLOT_ID, std::shared_ptr<CSlot>> slots_;
  std::map<CK_SESSION_HANDLE, std::shared_ptr<CSession>> sessions_;
  CK_SLOT_ID nextSlot_ = 1;
  // Every key and application seen in this process and its slot id (kept across C_Finalize).
  std::map<std::pair<std::string, std::string>, CK_SLOT_ID> slotIds_;
  std::atomic<CK_SESSION_HANDLE> nextSession_{1};
  std::vector<CK_SLOT_ID> events_;  // slot events found but not yet reported
  std::atomic<CK_OBJECT_HANDLE> nextObject_{1};
  std::atomic<unsigned> waiting_{0};
};

// The key a slot's object is known by: its container's (or file's) name, class and pair.
std::string ObjectIdentity(const std::string& name, CK_OBJECT_CLASS cls, bool enc);
// A name the keys take for a container: 1 to 64 printable ASCII characters.
bool ContainerNameOk(const std::string& name);

// The module's result for a failed SKF call on a key: CKR_DEVICE_REMOVED when the key is gone.
CK_RV KeyFailure(CKeyLink& key, ULONG sar);
// The plain mapping of an SKF result.
CK_RV MapResult(ULONG sar);
// A text padded with blanks into a fixed PKCS#11 field (no terminating zero).
void PadField(CK_UTF8CHAR* field, size_t size, const std::string& text);

// What a key object may do, for its CKA_SIGN/VERIFY/DECRYPT/ENCRYPT attributes and the
// mechanisms it takes (module_crypto.cpp): `slot` holds the object's certificate, if any.
struct KeyFunctions {
  bool sign = false, verify = false, decrypt = false, encrypt = false;
  std::vector<CK_MECHANISM_TYPE> mechanisms;
};
KeyFunctions FunctionsOf(const CSlot& slot, const P11Object& key);

}  // namespace korvex::p11
