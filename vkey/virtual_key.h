// The virtual key's command interpreter: one 16-byte 0xFE command block (and its data, in at
// most one direction) in, one status word (and reply data) out, over a KeyState.
//
// The interpreter is the virtual key's firmware: it keeps the volatile state a device keeps in RAM
// (selection, challenge, pending response, login and authentication state, session keys) and
// changes the persistent KeyState, marking it dirty so that its owner can store it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "config/settings.h"
#include "vkey/crypto.h"
#include "vkey/state.h"
#include "vkey/status.h"

namespace korvex::vkey {

class CVirtualKey {
 public:
  CVirtualKey(KeyState state, const config::Settings& settings);
  ~CVirtualKey();
  CVirtualKey(const CVirtualKey&) = delete;
  CVirtualKey& operator=(const CVirtualKey&) = delete;

  // Runs one command. `dataIn` true: a read, `reply` receives the data; false: a write of
  // `len` bytes at `data` (any output waits for the get-response command). Returns the status
  // word (kSwOk for success).
  uint16_t Execute(const uint8_t cdb[16], bool dataIn, const uint8_t* data, size_t len, Bytes& reply);

  const KeyState& State() const { return state_; }
  // Takes a state reloaded from the file; the volatile state stays (as a device's RAM would).
  void ReplaceState(KeyState state);
  bool Dirty() const { return dirty_; }
  void ClearDirty() { dirty_ = false; }
  // How the owner stores the state while a command runs (true once stored; the owner clears
  // the dirty mark): a command that must know its change is kept before it goes on (a PIN try
  // is counted before the PIN is compared) stores through it. Without one the owner stores
  // after the command, as before.
  void SetStore(std::function<bool()> store) { store_ = std::move(store); }
  // Whether the last command's own store failed: it answered 6581 and its owner goes back to
  // the stored state.
  bool StoreFailed() const { return storeFailed_; }
  // Forgets all volatile state, as at power-on.
  void PowerCycle();

 private:
  struct Ctx {
    const uint8_t* cdb;
    const uint8_t* data;
    size_t len;
    Bytes challenge;  // the last challenge, valid for this command only
    Bytes pending;    // the output waiting for get-response, if any
    bool hasPending;
    Bytes out;  // this command's output
    uint8_t p1() const { return cdb[3]; }
    uint8_t p2() const { return cdb[4]; }
    uint16_t len56() const { return static_cast<uint16_t>(cdb[5] << 8 | cdb[6]); }
    uint16_t p1p2() const { return static_cast<uint16_t>(cdb[3] << 8 | cdb[4]); }
  };
  using Handler = uint16_t (CVirtualKey::*)(Ctx&);
  enum class Dir { kRead, kWrite };
  struct Entry {
    uint8_t cla;
    uint8_t ins;
    Dir dir;
    int mac;           // 0: bytes 11-14 must be 0; 1: they carry a MAC; 2: either, by P1
    bool usesBytes56;  // bytes 5-6 carry a length or key number
    Handler handler;
  };
  static const Entry kCommands[];

  struct SessionKey {
    uint8_t cls = 0;
    std::array<uint8_t, 16> key{};
  };
  struct AgreementTemp {
    Bytes scalar;
    crypto::EcPoint pub;
  };
  struct Login {
    bool user = false;
    bool admin = false;
    int lastKind = 0;  // 1 user, 2 admin: the PIN the host holds after the last PIN command
  };
  struct Session {
    int slot = -1;  // selected application index
    bool internalAuth = false;
    int container = 0;  // selected container index (1-based), 0 when none
    bool devAuth = false;
    Bytes challenge;
    Bytes pending;
    bool hasPending = false;
    std::map<int, Login> logins;
    std::map<uint16_t, SessionKey> keys;
    uint16_t nextKey = 1;
    std::map<int, AgreementTemp> agreements;  // by slot * 16 + container
  };

  // ---- gates and helpers (virtual_key.cpp) ----
  // Every change of the stored state drops the decoded keys, whatever it changed.
  void MarkDirty() {
    dirty_ = true;
    rsaKeys_.clear();
    sm2Keys_.clear();
  }
  // The decoded-key holder of the selected container's key pair `selector` (0 or 1).
  int KeyIndex(uint8_t selector) const { return (s_.slot * 16 + s_.container) * 2 + (selector & 1); }
  crypto::RsaKey& RsaKeyOf(uint8_t selector) { return rsaKeys_[KeyIndex(selector)]; }
  crypto::Sm2Key& Sm2KeyOf(uint8_t selector) { return sm2Keys_[KeyIndex(selector)]; }
  AppSlot* App();
  Container* Cont();
  uint16_t NeedApp();
  uint16_t NeedContainer(bool live);
  bool UserLoggedIn();
  bool AnyLoggedIn();
  bool RightsAllow(uint32_t rights);
  size_t SmChallengeLen() const { return state_.family == 1 ? 16 : 8; }
  // Message key for a command (family hash and challenge length) or a reply (SM3, 16 bytes).
  void MessageKey(const PinState& pin, const Bytes& challenge, bool reply, uint8_t key[16]) const;
  // Checks the MAC of a protected command under one PIN; true when it matches.
  bool MacMatches(const Ctx& c, const PinState& pin);
  // Decrypts a protected command's data under a PIN whose MAC matched.
  uint16_t DecryptCommand(const Ctx& c, const PinState& pin, Bytes& plain);
  // Checks and opens a protected command under the PINs logged in to the current application.
  uint16_t Unprotect(Ctx& c, Bytes& plain);
  // Protects a reply under the PIN the host holds.
  uint16_t ProtectReply(const Bytes& challenge, const Bytes& data, Bytes& out);
  uint16_t NewSessionKey(uint8_t cls, const uint8_t key[16], uint16_t& number);
  // Checks a cryptogram over the last 16-byte challenge under a 16-byte key.
  bool ChallengeCryptogramOk(const Bytes& challenge, const uint8_t key[16], const uint8_t* data);
  // Opens the 36-byte key-change block (C, MAC) under `key` with the challenge as MAC chain.
  uint16_t OpenKeyBlock(const Bytes& challenge, const uint8_t key[16], const uint8_t* data,
                        std::array<uint8_t, 16>& newKey);
  void ResetSlot(AppSlot& slot, uint8_t adminTries, uint8_t userTries, uint8_t rights);

  // ---- device commands (cmd_device.cpp) ----
  uint16_t CmdGetResponse(Ctx& c);
  uint16_t CmdSerial(Ctx& c);
  uint16_t CmdDevWords(Ctx& c);
  uint16_t CmdProbe(Ctx& c);
  uint16_t CmdSelectApp(Ctx& c);
  uint16_t CmdGenRandom(Ctx& c);
  uint16_t CmdInternalAuth(Ctx& c);
  uint16_t CmdResetInternalKey(Ctx& c);
  uint16_t CmdDevAuth(Ctx& c);
  uint16_t CmdChangeDevAuthKey(Ctx& c);
  uint16_t CmdReadRecord(Ctx& c);
  uint16_t CmdWriteRecord(Ctx& c);
  uint16_t CmdFreeSpace(Ctx& c);
  uint16_t CmdClearSecureState(Ctx& c);
  uint16_t CmdInitApplication(Ctx& c);
  // ---- PIN commands (cmd_pin.cpp) ----
  uint16_t CmdVerifyPin(Ctx& c);
  uint16_t CmdChangePin(Ctx& c);
  uint16_t CmdUnblockPin(Ctx& c);
  uint16_t CmdPinTries(Ctx& c);
  uint16_t PinCommand(Ctx& c, PinState& pin, int kind, Bytes& plain);
  // A try of a secret with a retry counter: counted and stored before `matches` is asked, then
  // the counter reset in memory when it matched (the caller stores it with its own change).
  // 0 when it matched; a tries-left word, 6983 blocked, or 6581 when the try could not be
  // stored (then nothing was compared).
  uint16_t CountedTry(uint8_t& left, uint8_t max, const std::function<bool()>& matches);
  // A try of a 16-byte authentication key: a wrong one is counted and a right one resets the
  // counter, each stored before it is answered. A right one with its counter full stores
  // nothing: every selection authenticates, and a guess at such a key learns nothing from an
  // answer. 0 when it matched, else as CountedTry.
  uint16_t KeyTry(uint8_t& left, uint8_t max, bool matched);
  // Stores a change now; false (and StoreFailed) when it could not be stored.
  bool StoreNow();
  // ---- files (cmd_file.cpp) ----
  uint16_t CmdCreateFile(Ctx& c);
  uint16_t CmdDeleteFile(Ctx& c);
  uint16_t CmdEnumFiles(Ctx& c);
  uint16_t CmdFileInfo(Ctx& c);
  uint16_t CmdReadFile(Ctx& c);
  uint16_t CmdWriteFile(Ctx& c);
  FileEntry* FindFile(const std::string& name);
  // ---- containers, key pairs, certificates (cmd_container.cpp) ----
  uint16_t CmdSelectContainer(Ctx& c);
  uint16_t CmdDeleteContainer(Ctx& c);
  uint16_t CmdReadContainer(Ctx& c);
  uint16_t CmdWriteContainer(Ctx& c);
  uint16_t CmdGenKeyPair(Ctx& c);
  uint16_t CmdExportPublic(Ctx& c);
  uint16_t CmdImportKeyPair(Ctx& c);
  uint16_t CmdImportCert(Ctx& c);
  uint16_t CmdExportCert(Ctx& c);
  uint16_t CmdSign(Ctx& c);
  uint16_t CmdVerify(Ctx& c);
  uint16_t CmdExtEccEncrypt(Ctx& c);
  uint16_t CmdPrivateDecrypt(Ctx& c);
  uint16_t CmdSm2Z(Ctx& c);
  uint16_t ImportEnvelope(Ctx& c);
  uint16_t ImportRsa(Ctx& c);
  // ---- session keys and agreement (cmd_session.cpp) ----
  uint16_t CmdImportPlainKey(Ctx& c);
  uint16_t CmdImportWrappedKey(Ctx& c);
  uint16_t CmdExportSessionKey(Ctx& c);
  uint16_t CmdDestroySessionKey(Ctx& c);
  uint16_t CmdEncrypt(Ctx& c);
  uint16_t CmdDecrypt(Ctx& c);
  uint16_t CmdAgreementData(Ctx& c);
  uint16_t CmdAgreementKey(Ctx& c);
  uint16_t CmdAgreementDataAndKey(Ctx& c);
  uint16_t SymmetricClass(uint8_t code);
  uint16_t ContainerKeyGate(Ctx& c);

  KeyState state_;
  config::Settings settings_;
  Session s_;
  bool dirty_ = false;
  std::function<bool()> store_;
  bool storeFailed_ = false;
  // Decoded RSA private keys by application, container and selector, kept while the state they
  // came from is the one held: dropped on any change made here, on a reload after another
  // writer, at power-off and with the device. Each also checks the stored bytes it came from.
  std::map<int, crypto::RsaKey> rsaKeys_;
  std::map<int, crypto::Sm2Key> sm2Keys_;  // public points of the SM2 keys, the same way
};

// Public form of a key pair in the command set's tagged layout (0x58/0x59 for SM2, 0x6E/0x65
// for RSA); empty when the pair is absent or cannot be loaded. `sm2`, when given, holds the
// SM2 public point for reuse.
Bytes TaggedPublicKey(const KeyPair& kp, crypto::Sm2Key* sm2 = nullptr);

// Parses a TaggedEccPublicKey (68 bytes) into a curve point; false when malformed or off-curve.
bool ParseTaggedEcc(const uint8_t* p, crypto::EcPoint& out);

// PIN hash prefixes of a PIN text, as the virtual key stores them.
PinState MakePin(const std::string& pin, uint8_t tries);

// A factory-fresh key: no applications, factory PINs, device-authentication key from the
// settings and an internal-authentication key that does not match the serial-derived key.
KeyState FactoryState(uint8_t family, const std::string& serial, const std::string& vendor, const std::string& product,
                      const config::Settings& settings);

// The serial-derived internal-authentication key the host installs (16 bytes).
Bytes DerivedInternalKey(const std::string& serial, const config::Settings& settings);

}  // namespace korvex::vkey
