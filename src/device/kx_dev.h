// The device's command set. Each operation builds one or a few 16-byte command blocks, exchanges
// them through SendSCSI (supplied by the transport class) and turns the answer into a code and
// output values. Commands that need the user to be logged in travel protected: encrypted with
// SM4 and authenticated with a MAC under a message key derived from the PIN, the device's serial
// number and a fresh challenge.
//
// Results: 0, a device status 0x8010xxxx (SW1 SW2 in the low 16 bits) or a host code (status.h).
// Every reply is untrusted: lengths are checked against the buffers before anything is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/settings.h"
#include "device/commands.h"
#include "device/device_lock.h"
#include "device/records.h"
#include "device/status.h"

namespace korvex::platform {
class IDevice;
}

namespace korvex {

class CKXDev {
 public:
  // `settings` (the factory PINs, the derivation tables and keys, the wait for a busy device) must
  // outlive the object.
  explicit CKXDev(const config::Settings& settings);
  virtual ~CKXDev();
  CKXDev(const CKXDev&) = delete;
  CKXDev& operator=(const CKXDev&) = delete;

  // ---- Slot 1: one exchange with the device (the transport) ----
  // direction 0: `data` goes to the device; non-zero: the reply comes into `data`. *dataLen: in,
  // bytes to send or the reply capacity; out, bytes transferred when fewer.
  virtual uint32_t SendSCSI(const uint8_t* cdb, const uint32_t* cdbLen, const uint32_t* direction, uint8_t* data,
                            uint32_t* dataLen) = 0;

  // ---- Accessors and fixed answers ----
  virtual uint16_t GetFirstAppIndex();
  virtual uint16_t GetAppIndexLimit();
  virtual uint32_t LockDev();
  virtual uint32_t UnlockDev();
  virtual uint32_t GetHandle(platform::IDevice** out);
  virtual uint32_t GetDevicePath(char* buffer, size_t capacity);
  virtual uint32_t GetSlotIndex();
  virtual uint32_t FetchSerialNumberAlt();
  virtual uint32_t FetchDevWords(uint32_t* word0, uint32_t* word1);
  virtual std::string GetSerialNumber();
  virtual uint32_t ReadSerialNumber(std::string* serial);
  virtual uint32_t GetLabel(uint8_t label[32]);
  virtual uint32_t DevAuth(const uint8_t* cryptogram, uint32_t length);
  virtual uint32_t DevAuthWithKey(const uint8_t* key, uint32_t length);
  virtual uint32_t ClearSecureState();
  virtual uint32_t InitApplication(uint16_t index, uint32_t adminTries, uint32_t userTries, uint32_t createFileRights);
  virtual uint32_t SelectAndAuthenticate(uint16_t index, char* serialOut = nullptr, size_t serialCapacity = 0);
  virtual uint32_t ProbeSelectedDevice();
  virtual uint32_t GetTokenInfo(uint8_t* record, const uint32_t* kind);
  virtual uint32_t SetTokenInfo(const uint8_t* record, const uint32_t* kind);
  virtual uint32_t GenRandom(uint8_t* buffer, uint32_t length);
  virtual uint32_t GenRandomLong(uint8_t* buffer, const uint32_t* length);
  // The tries left and, when the device tells it, the maximum (0 when it does not).
  virtual uint32_t GetPinRetryCount(bool userPin, uint32_t* tries, uint32_t* maxTries = nullptr);
  virtual uint32_t VerifyPIN(const char* pin, bool userPin);
  virtual uint32_t ChangePIN(const char* oldPin, const char* newPin, bool userPin);
  virtual uint32_t UnblockPIN(const char* adminPin, const char* newUserPin);
  virtual uint32_t SelectApplicationDir(uint16_t index);

  // ---- Containers, key pairs, cryptography ----
  virtual uint32_t DeleteContainer(uint16_t container);
  virtual uint32_t ReadContainerTable(uint8_t record[kContainerRecordSize]);
  virtual uint32_t WriteContainerTable(const uint8_t record[kContainerRecordSize]);
  virtual uint32_t StreamData(uint8_t p2, const uint8_t* data, uint32_t length, uint32_t expectedOut, uint8_t* out,
                              uint32_t* outCapacity);
  virtual uint32_t Sign(uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen);
  virtual uint32_t Verify(uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t length);
  virtual uint32_t ExtECCEncrypt(uint8_t p1, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen);
  virtual uint32_t ECCDecrypt(uint8_t p1, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen);
  virtual uint32_t ImportEnvelopedKeyPair(const uint8_t* blob, uint32_t length);
  virtual uint32_t ImportKeyPair(uint8_t keySlot, const uint8_t* data, uint32_t length);
  virtual uint32_t GenKeyPair(uint8_t p1, uint8_t p2);
  virtual uint32_t ExportPublicKey(uint8_t p1, uint8_t* out, uint32_t* outLen);
  virtual uint32_t ImportCertificate(uint8_t p1, const uint8_t* cert, uint32_t length);
  virtual uint32_t ExportCertificate(uint8_t p1, uint8_t* out, uint32_t* outLen);
  virtual uint32_t ImportSessionKey(uint8_t p1, bool plainForm, const uint8_t* data, uint32_t length, uint16_t* keyId);
  virtual uint32_t ExportSessionKey(uint8_t p2, uint8_t p1, const uint8_t* data, uint32_t length, uint8_t* out,
                                    uint32_t* outLen, uint16_t* keyId);
  virtual uint32_t DestroySessionKey(uint16_t keyId);
  virtual uint32_t GenAgreementData(uint8_t* out, uint32_t* outLen);
  virtual uint32_t GenKeyWithAgreement(uint8_t algorithm, const uint8_t* sponsorId, uint32_t sponsorIdLen,
                                       const uint8_t* responderId, uint32_t responderIdLen, const uint8_t* responderKey,
                                       const uint8_t* responderTempKey, uint16_t* keyId);
  virtual uint32_t GenAgreementDataAndKey(uint8_t algorithm, const uint8_t* responderId, uint32_t responderIdLen,
                                          const uint8_t* sponsorId, uint32_t sponsorIdLen, const uint8_t* sponsorKey,
                                          const uint8_t* sponsorTempKey, uint8_t tempKeyOut[kTaggedEccKeySize],
                                          uint16_t* keyId);
  virtual uint32_t EncryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t keyId, uint8_t* out,
                               uint32_t* outLen);
  virtual uint32_t DecryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t keyId, uint8_t* out,
                               uint32_t* outLen);

  // ---- Files ----
  virtual uint32_t GetFreeSpace(uint32_t* freeSpace);
  virtual uint32_t EnumFiles(uint8_t* buffer, uint32_t* capacity);
  virtual uint32_t CreateFile(const char* name, uint32_t size, uint32_t readRights, uint32_t writeRights);
  virtual uint32_t DeleteFile(const char* name);
  virtual uint32_t ReadFile(const char* name, uint32_t offset, uint32_t size, uint8_t* out, uint32_t* outLen);
  virtual uint32_t WriteFile(const char* name, uint32_t offset, const uint8_t* data, uint32_t size);
  virtual uint32_t GetFileInfo(const char* name, uint32_t* size, uint32_t* readRights, uint32_t* writeRights);

  // ---- More device commands ----
  virtual uint32_t PrepareSm2Digest(const uint8_t* eccPublicKeyBlob, const uint8_t* id, uint32_t idLen, uint8_t* out,
                                    uint32_t* outLen);
  virtual uint32_t ChangeDevAuthKey(const uint8_t* currentKey, const uint32_t* currentLen, const uint8_t* newKey,
                                    const uint32_t* newLen);
  virtual uint32_t SetLabel(const char* label);
  virtual uint32_t DoChangePIN(const char* oldPin, const char* newPin, bool userPin);
  virtual uint32_t DoUnblockPIN(const char* adminPin, const char* newUserPin);
  virtual uint32_t SelectApplication(uint16_t index, char* serialOut = nullptr, size_t serialCapacity = 0);
  virtual uint32_t FetchSerialNumber(char* out = nullptr, size_t capacity = 0);
  virtual uint32_t ProbeDevice();

  // ---- Internal authentication ----
  virtual uint32_t AutoInternalAuth();
  virtual uint32_t InternalAuth(const uint8_t key[16]);
  virtual uint32_t ResetInternalAuthKey(const uint8_t provisioningKey[16], const uint8_t newKey[16]);

  // ---- Protection (non-virtual) ----
  uint32_t GetResponse(uint8_t* buffer, uint32_t* capacity);
  // Protects a command in place. `data` must have room for *dataLen + 18 bytes.
  uint32_t WrapCommand(const char* pin, const char* serial, const uint8_t challenge[16], uint8_t cdb[16], uint8_t* data,
                       uint32_t* dataLen) const;
  // Checks and decrypts a protected reply in place; *replyLen becomes the plaintext length.
  uint32_t UnwrapResponse(const char* pin, const char* serial, const uint8_t challenge[16], uint8_t* reply,
                          uint32_t* replyLen) const;
  uint32_t DoVerifyPIN(const char* pin, bool userPin);

  // State (read-only views, for the layers above and for tests).
  const config::Settings& Settings() const { return settings_; }
  uint32_t Family() const { return family_; }
  const char* Serial() const { return serial_; }
  bool HasCachedPin() const { return pinCache_[0] != 0; }
  // The application index this object last selected on the device; -1 before any selection,
  // after a failed one, and when another connection or process has talked to the device since
  // (the device's selection is then unknown).
  int SelectedApplication() const { return StateCurrent() ? selectedApp_ : -1; }
  // Selects and authenticates `index` unless this connection knows it is still selected.
  uint32_t EnsureSelected(uint16_t index);
  // The container this object last selected in the selected application; -1 when unknown
  // (under the same rule as the application).
  int SelectedContainer() const { return StateCurrent() ? known_.container : -1; }
  // Selects container `index` and reads its record, each only when not already known.
  uint32_t OpenContainerRecord(uint16_t index, uint8_t record[kContainerRecordSize]);
  // Forgets everything known of the device's state: its selections, the records read and the
  // counters. Called when another connection or process used the device, after a failed or
  // unknown-outcome exchange, and on every reconnect.
  void ForgetDeviceState();
  // The lock of the device this connection talks to; null before it is open.
  CDeviceLock* DeviceLock() const { return deviceLock_; }

 protected:
  // Exchange patterns shared by the commands.
  uint32_t PlainWrite(uint8_t cdb[16], const uint8_t* data, uint32_t length);
  uint32_t PlainRead(uint8_t cdb[16], uint8_t* buffer, uint32_t* length);
  // The trace shows an exchange's data only when the command marks it public just before it is
  // sent: the identity and serial number, the records, counters and enumerations, public keys
  // and certificates. Everything else (random numbers, which are challenges and key material,
  // file contents, keys, plaintexts, PIN and authentication data, protected commands) shows
  // its length alone; a command added later stays out of the trace until someone decides it
  // may show. The transport takes the mark with the one exchange it belongs to.
  void NextExchangePublic() { publicExchange_ = true; }
  bool TakePublicExchange() {
    const bool shown = publicExchange_;
    publicExchange_ = false;
    return shown;
  }
  uint32_t PublicWrite(uint8_t cdb[16], const uint8_t* data, uint32_t length) {
    NextExchangePublic();
    return PlainWrite(cdb, data, length);
  }
  uint32_t PublicRead(uint8_t cdb[16], uint8_t* buffer, uint32_t* length) {
    NextExchangePublic();
    return PlainRead(cdb, buffer, length);
  }
  uint32_t ProtectedWrite(uint8_t cdb[16], const uint8_t* data, uint32_t length, const char* pin);
  uint32_t ProtectedReply(uint8_t cdb[16], const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t* replyLen,
                          uint32_t localCapacity);
  uint32_t Challenge(uint8_t challenge[16]);
  // Fetches the reply of the command just sent: a key number, then `extraLen` bytes.
  uint32_t FetchKeyId(uint32_t capacity, uint16_t* keyId, uint8_t* extra = nullptr, uint32_t extraLen = 0);
  // Answers a fresh 16-byte challenge encrypted under `key` with the command `ins`.
  uint32_t AnswerChallenge(uint8_t ins, const uint8_t key[16]);
  // The common start of the PIN commands: the serial number known and the token record read.
  uint32_t PinCommandStart(TokenInfo& info);
  uint32_t PinStateUpdate(uint32_t result, bool userPin, bool change, uint32_t& flags) const;
  void SetPinCache(const char* pin);
  void ClearPinCache();
  void SetSerial(const uint8_t* bytes, size_t length);
  size_t ChallengeLength() const { return family_ == 1 ? 16 : 8; }
  // True while nobody but this connection has exchanged with the device since its last exchange.
  bool StateCurrent() const { return deviceLock_ == nullptr || deviceLock_->LastUser() == connectionId_; }
  // Called by the transport around each exchange.
  void BeforeExchange() {
    if (!StateCurrent()) ForgetDeviceState();
  }
  void AfterExchange(uint32_t result) {
    if (result != 0) ForgetDeviceState();
    if (deviceLock_ != nullptr) deviceLock_->NoteExchange(connectionId_);
  }
  void ForgetContainer();
  // The selected container's record and public keys, when a command may change them.
  void ForgetContainerContents() {
    known_.haveRecord = false;
    known_.publicLen[0] = known_.publicLen[1] = 0;
  }
  // After a PIN command of `userPin` succeeded: the device reset its counter to the maximum.
  void NotePinSuccess(bool userPin);

  // What this connection knows of the device's state; valid while StateCurrent().
  static constexpr uint32_t kPublicKeyMax = 264;  // a 2048-bit RSA reply
  struct KnownState {
    int container = -1;       // selected container, -1 unknown
    bool haveRecord = false;  // its record
    uint8_t record[kContainerRecordSize] = {};
    uint32_t publicLen[2] = {0, 0};  // the public-key replies (signature, encryption); 0 unknown
    uint8_t publicKey[2][kPublicKeyMax] = {};
    bool haveLabel = false;  // the label record as stored
    uint8_t label[LabelRecord::kSize] = {};
    int tries[2] = {-1, -1};   // PIN tries left (administrator, user) of the selected application
    int maxTries[2] = {0, 0};  // their maximum when the device told it
  };

  const config::Settings& settings_;
  platform::IDevice* handle_ = nullptr;  // the open device; null when closed
  char devicePath_[260];
  uint32_t slotIndex_ = 0;
  char serial_[32];
  char pinCache_[32];
  uint32_t family_ = 1;
  int selectedApp_ = -1;
  CDeviceLock* deviceLock_ = nullptr;
  KnownState known_;
  bool publicExchange_ = false;  // the next exchange's data may be traced
  const uint64_t connectionId_ = CDeviceLock::NewConnectionId();
};

// Builds a zero-filled command block FE <class> <ins> <p1> <p2> (names in commands.h).
void MakeCdb(uint8_t cdb[16], uint8_t cls, uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0);

// The derived 16-byte (MD5) or 32-byte (SHA-256) key of a text, from the settings' tables.
uint32_t DeriveKey(const config::Settings& settings, const uint8_t* text, const uint32_t* textLen,
                   const uint8_t* chainStart, uint8_t* out, uint32_t* outLen);

}  // namespace korvex
