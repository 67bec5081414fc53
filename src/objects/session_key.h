// A session key behind a session-key handle (class CKey), and the block cipher calls on it. A
// session key set on a container lives on the device, which enciphers every block; one set on
// a device handle lives on the host and is enciphered with the library's own SM4. Either way
// the host holds back incomplete blocks between update calls, adds and checks the padding and
// carries the CBC chaining value; for a session key on the device it also cuts long inputs
// into the device's pieces.
#pragma once

#include <cstdint>
#include <list>

#include "device/kx_dev.h"
#include "korvex/skf.h"
#include "objects/handle_pool.h"
#include "objects/token_link.h"

namespace korvex {

class CContainer;

// Symmetric algorithm identifiers: class (id & 0xFFFFFF00) and mode (id & 0xFF).
struct SymmAlg {
  static constexpr uint32_t kModeEcb = 0x01, kModeCbc = 0x02, kModeMac = 0x10;
  static constexpr uint32_t kBlock = 16;
  static constexpr uint32_t kMaxIv = MAX_IV_LEN;
  // The class code the device knows the algorithm by (1 SM4, 2 SSF33, 3 SM1), 0 when unknown.
  static uint8_t ClassCode(uint32_t algId);
  // A known class with ECB or CBC, or also MAC when `allowMac`.
  static bool Accepted(uint32_t algId, bool allowMac);
};

// Runs `length` bytes (a multiple of 16) through the device in pieces: ECB pieces of up to 256
// bytes, CBC pieces of the chaining value and up to 240 bytes. With `chain` (16 bytes) the run
// is CBC and `chain` carries the running chaining value. `out` may be `in`.
uint32_t RunPieces(CKXDev* device, uint16_t keyNumber, bool encrypt, uint8_t* chain, const uint8_t* in, uint32_t length,
                   uint8_t* out);

class CKey {
 public:
  static constexpr uint32_t kKeyLength = 16;

  // A session key on the device, under the number the device gave it.
  CKey(CContainer* container, uint16_t keyNumber, uint32_t algId);
  // A session key on the host: the 16 key bytes are copied and kept until the object goes.
  // `token` owns the object and closes it; `algId` must be an SM4 identifier.
  CKey(ITokenLink* token, CHandlePool& pool, const uint8_t key[kKeyLength], uint32_t algId);
  // Deletes the MACs started on this session key, then releases it on the device, or wipes
  // the key bytes of a host key.
  virtual ~CKey();
  CKey(const CKey&) = delete;
  CKey& operator=(const CKey&) = delete;

  // A new session-key object over `keyNumber`, its record below the container's, listed in the
  // container and stored in *out. On failure the session key is released again.
  static uint32_t Create(CContainer* container, uint16_t keyNumber, uint32_t algId, HANDLE* out);
  // Whether a host key can be made for `algId`: 0, SAR_KEYINFOTYPEERR for an identifier no device
  // takes, SAR_NOTSUPPORTYETERR for a known algorithm the host does not run (only SM4 is).
  static uint32_t CheckHostAlgorithm(uint32_t algId);

  uint32_t EncryptInit(const BLOCKCIPHERPARAM& param);
  uint32_t Encrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
  uint32_t EncryptUpdate(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
  uint32_t EncryptFinal(BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
  uint32_t DecryptInit(const BLOCKCIPHERPARAM& param);
  uint32_t Decrypt(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
  uint32_t DecryptUpdate(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
  uint32_t DecryptFinal(BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

  uint32_t MacInit(const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
  uint32_t CloseMac(HandleRecord* record);

  // The container that holds a session key on the device; null for a host key.
  CContainer* Container() const { return container_; }
  // The token that holds a host key; null for a session key on the device.
  ITokenLink* Token() const { return token_; }
  bool OnHost() const { return container_ == nullptr; }
  CKXDev* Device() const { return device_; }
  uint16_t KeyNumber() const { return keyNumber_; }
  uint32_t AlgId() const { return algId_; }
  void SetRecord(HandleRecord* record) { record_ = record; }
  HandleRecord* Record() const { return record_; }
  // Puts the device in the container's application before a run of cipher commands (nothing to
  // do for a host key).
  uint32_t Select();
  // Enciphers or deciphers `length` bytes (a multiple of 16) where the session key lives; with
  // `chain` (16 bytes) the run is CBC and `chain` carries the running chaining value. `out` may be
  // `in`. Select comes first for a session key on the device.
  uint32_t Cipher(bool encrypt, uint8_t* chain, const uint8_t* in, uint32_t length, uint8_t* out);
  // Forgets a host key's bytes before the object goes (its handles already refused); any later
  // run fails.
  void WipeHostKey();

 private:
  void Reset();
  uint32_t Init(const BLOCKCIPHERPARAM& param, bool encrypt);
  // Enciphers or deciphers with the session key's mode, the CBC chaining value in param_.IV.
  uint32_t Run(bool encrypt, const uint8_t* in, uint32_t length, uint8_t* out);
  uint32_t Update(bool encrypt, const BYTE* input, ULONG inputLen, uint32_t hold, BYTE* out, ULONG* outLen);
  bool Padded() const { return param_.PaddingType == 1; }

  CContainer* container_;
  ITokenLink* token_;
  CHandlePool& pool_;
  CKXDev* device_;
  uint16_t appIndex_;
  uint16_t containerIndex_;
  uint16_t keyNumber_;
  uint8_t hostKey_[kKeyLength] = {};  // a host key's bytes; unused for a session key on the device
  bool hostKeyWiped_ = false;
  uint32_t algId_;
  uint32_t mode_;
  std::list<HandleRecord*> macs_;
  HandleRecord* record_ = nullptr;
  BLOCKCIPHERPARAM param_{};
  uint8_t pending_[16] = {};
  uint32_t pendingLen_ = 0;
  bool encrypting_ = false;
  bool decrypting_ = false;
  bool streamed_ = false;
};

}  // namespace korvex
