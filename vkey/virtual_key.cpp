// Command framing of the virtual key: the command table, the checks every command block goes
// through, the gates (selection, authentication, login), secure messaging and the factory state.
#include <cstring>

#include <openssl/crypto.h>

#include "vkey/virtual_key.h"

namespace korvex::vkey {

namespace {
constexpr uint8_t kCla = 0x6F;
}

using K = CVirtualKey;
const K::Entry K::kCommands[] = {
    {kCla, 0x03, Dir::kRead, 0, false, &K::CmdGetResponse},
    {0x7F, 0x02, Dir::kRead, 0, false, &K::CmdSerial},
    {0x6E, 0x06, Dir::kRead, 0, false, &K::CmdSerial},
    {kCla, 0x1E, Dir::kRead, 0, false, &K::CmdDevWords},
    {kCla, 0x02, Dir::kRead, 0, false, &K::CmdProbe},
    {kCla, 0x01, Dir::kRead, 0, false, &K::CmdSelectApp},
    {kCla, 0x04, Dir::kRead, 0, false, &K::CmdGenRandom},
    {kCla, 0x05, Dir::kWrite, 0, false, &K::CmdInternalAuth},
    {kCla, 0x06, Dir::kWrite, 0, false, &K::CmdResetInternalKey},
    {kCla, 0x2C, Dir::kWrite, 0, false, &K::CmdDevAuth},
    {kCla, 0x2D, Dir::kWrite, 0, false, &K::CmdChangeDevAuthKey},
    {kCla, 0x0B, Dir::kRead, 0, true, &K::CmdReadRecord},
    {kCla, 0x0C, Dir::kWrite, 1, true, &K::CmdWriteRecord},
    {kCla, 0x25, Dir::kRead, 0, false, &K::CmdFreeSpace},
    {kCla, 0x2F, Dir::kRead, 0, false, &K::CmdClearSecureState},
    {kCla, 0x2E, Dir::kWrite, 0, false, &K::CmdInitApplication},
    {kCla, 0x07, Dir::kWrite, 1, false, &K::CmdVerifyPin},
    {kCla, 0x08, Dir::kWrite, 1, false, &K::CmdChangePin},
    {kCla, 0x0A, Dir::kWrite, 1, false, &K::CmdUnblockPin},
    {kCla, 0x09, Dir::kRead, 0, false, &K::CmdPinTries},
    {kCla, 0x26, Dir::kWrite, 1, false, &K::CmdCreateFile},
    {kCla, 0x27, Dir::kWrite, 1, false, &K::CmdDeleteFile},
    {kCla, 0x28, Dir::kRead, 0, false, &K::CmdEnumFiles},
    {kCla, 0x29, Dir::kWrite, 0, false, &K::CmdFileInfo},
    {kCla, 0x2A, Dir::kWrite, 0, true, &K::CmdReadFile},
    {kCla, 0x2B, Dir::kWrite, 0, true, &K::CmdWriteFile},
    {kCla, 0x0D, Dir::kRead, 0, false, &K::CmdSelectContainer},
    {kCla, 0x0E, Dir::kWrite, 1, false, &K::CmdDeleteContainer},
    {kCla, 0x0F, Dir::kRead, 0, true, &K::CmdReadContainer},
    {kCla, 0x10, Dir::kWrite, 1, true, &K::CmdWriteContainer},
    {kCla, 0x1C, Dir::kRead, 0, false, &K::CmdGenKeyPair},
    {kCla, 0x1D, Dir::kRead, 0, false, &K::CmdExportPublic},
    {kCla, 0x1B, Dir::kWrite, 2, false, &K::CmdImportKeyPair},
    {kCla, 0x19, Dir::kWrite, 0, false, &K::CmdImportCert},
    {kCla, 0x1A, Dir::kRead, 0, false, &K::CmdExportCert},
    {kCla, 0x12, Dir::kWrite, 0, false, &K::CmdSign},
    {kCla, 0x13, Dir::kWrite, 0, false, &K::CmdVerify},
    {kCla, 0x14, Dir::kWrite, 1, false, &K::CmdExtEccEncrypt},
    {kCla, 0x15, Dir::kWrite, 0, false, &K::CmdPrivateDecrypt},
    {kCla, 0x30, Dir::kWrite, 0, false, &K::CmdSm2Z},
    {kCla, 0x16, Dir::kWrite, 1, false, &K::CmdImportPlainKey},
    {kCla, 0x1F, Dir::kWrite, 0, false, &K::CmdImportWrappedKey},
    {kCla, 0x20, Dir::kWrite, 0, false, &K::CmdExportSessionKey},
    {kCla, 0x24, Dir::kWrite, 0, false, &K::CmdDestroySessionKey},
    {kCla, 0x17, Dir::kWrite, 1, true, &K::CmdEncrypt},
    {kCla, 0x18, Dir::kWrite, 0, true, &K::CmdDecrypt},
    {kCla, 0x21, Dir::kRead, 0, false, &K::CmdAgreementData},
    {kCla, 0x22, Dir::kWrite, 0, false, &K::CmdAgreementKey},
    {kCla, 0x23, Dir::kWrite, 0, false, &K::CmdAgreementDataAndKey},
};

CVirtualKey::CVirtualKey(KeyState state, const config::Settings& settings)
    : state_(std::move(state)), settings_(settings) {}

CVirtualKey::~CVirtualKey() { PowerCycle(); }

void CVirtualKey::PowerCycle() {
  rsaKeys_.clear();
  sm2Keys_.clear();
  Wipe(s_.challenge);
  Wipe(s_.pending);
  for (auto& [n, k] : s_.keys) Wipe(k.key);
  for (auto& [n, a] : s_.agreements) Wipe(a.scalar);
  s_ = Session{};
}

void CVirtualKey::ReplaceState(KeyState state) {
  state_ = std::move(state);
  dirty_ = false;
  rsaKeys_.clear();
  sm2Keys_.clear();
  if (s_.slot >= static_cast<int>(state_.slots.size())) {
    s_.slot = -1;
    s_.internalAuth = false;
    s_.container = 0;
  }
}

uint16_t CVirtualKey::Execute(const uint8_t cdb[16], bool dataIn, const uint8_t* data, size_t len, Bytes& reply) {
  reply.clear();
  storeFailed_ = false;
  Ctx c{cdb, data, dataIn ? 0 : len, std::move(s_.challenge), std::move(s_.pending), s_.hasPending, {}};
  s_.challenge.clear();
  s_.pending.clear();
  s_.hasPending = false;
  if (c.data == nullptr) c.len = 0;

  uint16_t sw = kSwOk;
  const Entry* entry = nullptr;
  bool insKnown = false;
  if (cdb[0] != 0xFE) {
    sw = kSwInvalidOpcode;
  } else {
    for (const Entry& e : kCommands) {
      if (e.ins != cdb[2]) continue;
      insKnown = true;
      if (e.cla == cdb[1]) entry = &e;
    }
    if (entry == nullptr) {
      bool claKnown = cdb[1] == kCla || cdb[1] == 0x7F || cdb[1] == 0x6E;
      sw = insKnown || !claKnown ? kSwClaNotSupported : kSwInsNotSupported;
    }
  }
  if (sw == kSwOk && (entry->dir == Dir::kRead) != dataIn) sw = kSwWrongLength;
  if (sw == kSwOk && entry->dir == Dir::kRead && len != 0 && !dataIn) sw = kSwWrongLength;
  if (sw == kSwOk) {
    bool reservedClear = cdb[7] == 0 && cdb[8] == 0 && cdb[9] == 0 && cdb[10] == 0 && cdb[15] == 0;
    bool macClear = cdb[11] == 0 && cdb[12] == 0 && cdb[13] == 0 && cdb[14] == 0;
    if (!reservedClear || (entry->mac == 0 && !macClear) || (!entry->usesBytes56 && (cdb[5] || cdb[6])))
      sw = kSwWrongP1P2;
  }
  if (sw == kSwOk) {
    sw = (this->*entry->handler)(c);
    if (sw == 0) sw = kSwOk;  // helpers answer 0 for success
  }
  if (sw == kSwOk && !c.out.empty()) {
    if (dataIn) {
      reply = std::move(c.out);
    } else {
      s_.pending = std::move(c.out);
      s_.hasPending = true;
    }
  }
  Wipe(c.out);
  Wipe(c.challenge);
  Wipe(c.pending);
  return sw;
}

// ---- gates ----

AppSlot* CVirtualKey::App() {
  if (s_.slot < 0 || s_.slot >= static_cast<int>(state_.slots.size())) return nullptr;
  return &state_.slots[static_cast<size_t>(s_.slot)];
}

Container* CVirtualKey::Cont() {
  AppSlot* app = App();
  if (app == nullptr || s_.container < 1 || s_.container > static_cast<int>(kContainersPerApp)) return nullptr;
  return &app->containers[static_cast<size_t>(s_.container - 1)];
}

uint16_t CVirtualKey::NeedApp() {
  if (App() == nullptr) return kSwConditions;
  if (!s_.internalAuth) return kSwSecurityStatus;
  return 0;
}

uint16_t CVirtualKey::NeedContainer(bool live) {
  if (uint16_t sw = NeedApp()) return sw;
  Container* c = Cont();
  if (c == nullptr) return kSwConditions;
  if (live && c->record[64] == 0xFF) return kSwConditions;
  return 0;
}

bool CVirtualKey::UserLoggedIn() {
  auto it = s_.logins.find(s_.slot);
  return App() != nullptr && it != s_.logins.end() && it->second.user;
}

bool CVirtualKey::AnyLoggedIn() {
  auto it = s_.logins.find(s_.slot);
  return App() != nullptr && it != s_.logins.end() && (it->second.user || it->second.admin);
}

bool CVirtualKey::RightsAllow(uint32_t rights) {
  rights &= 0xFF;
  if (rights == 0xFF) return true;
  auto it = s_.logins.find(s_.slot);
  if (App() == nullptr || it == s_.logins.end()) return false;
  return ((rights & 0x10) && it->second.user) || ((rights & 0x01) && it->second.admin);
}

// ---- secure messaging ----

void CVirtualKey::MessageKey(const PinState& pin, const Bytes& challenge, bool reply, uint8_t key[16]) const {
  bool sm3 = reply || state_.family == 1;
  Bytes m(sm3 ? pin.sm3.begin() : pin.sha1.begin(), sm3 ? pin.sm3.end() : pin.sha1.end());
  Append(m, reinterpret_cast<const uint8_t*>(state_.serial.data()), state_.serial.size());
  uint8_t chal[16] = {};
  memcpy(chal, challenge.data(), challenge.size() < 16 ? challenge.size() : 16);
  size_t chalLen = reply ? 16 : SmChallengeLen();
  Append(m, chal, chalLen);
  Bytes h = sm3 ? crypto::Sm3(m) : crypto::Sha1(m);
  memcpy(key, h.data(), 16);
  Wipe(m);
  Wipe(h);
}

bool CVirtualKey::MacMatches(const Ctx& c, const PinState& pin) {
  if (c.challenge.size() != SmChallengeLen() || c.len == 0 || c.len % 16 != 0) return false;
  uint8_t key[16], iv[16] = {};
  MessageKey(pin, c.challenge, false, key);
  memcpy(iv, c.challenge.data(), c.challenge.size());
  // The block with its MAC field zeroed, the ciphertext, then one padding block.
  Bytes macInput(16 + c.len + 16, 0);
  memcpy(macInput.data(), c.cdb, 11);
  macInput[15] = c.cdb[15];
  memcpy(macInput.data() + 16, c.data, c.len);
  macInput[16 + c.len] = 0x80;
  uint8_t mac[4];
  bool ok = crypto::Sm4CbcMac4(key, iv, macInput, mac) && CRYPTO_memcmp(mac, c.cdb + 11, 4) == 0;
  Wipe(key, sizeof key);
  return ok;
}

uint16_t CVirtualKey::DecryptCommand(const Ctx& c, const PinState& pin, Bytes& plain) {
  uint8_t key[16];
  MessageKey(pin, c.challenge, false, key);
  plain.assign(c.len, 0);
  bool ok = crypto::Sm4Ecb(key, false, c.data, c.len, plain.data());
  Wipe(key, sizeof key);
  if (!ok) {
    Wipe(plain);
    return kSwInternalError;
  }
  size_t n = static_cast<size_t>(plain[0] << 8 | plain[1]);
  bool wellFormed = (n + 2) / 16 * 16 + 16 == c.len && plain[2 + n] == 0x80;
  for (size_t i = 3 + n; wellFormed && i < c.len; ++i) wellFormed = plain[i] == 0;
  if (!wellFormed) {
    Wipe(plain);
    return kSwSmDataIncorrect;
  }
  plain.erase(plain.begin(), plain.begin() + 2);
  plain.resize(n);
  return 0;
}

uint16_t CVirtualKey::Unprotect(Ctx& c, Bytes& plain) {
  AppSlot* app = App();
  if (app == nullptr) return kSwConditions;
  auto it = s_.logins.find(s_.slot);
  if (it == s_.logins.end() || (!it->second.user && !it->second.admin)) return kSwSecurityStatus;
  if (c.challenge.size() != SmChallengeLen()) return kSwConditions;
  const Login& login = it->second;
  // The host protects a command under the PIN it verified or set last; try that first.
  const PinState* order[2] = {nullptr, nullptr};
  size_t count = 0;
  if (login.lastKind == 2 && login.admin) order[count++] = &app->admin;
  if (login.user) order[count++] = &app->user;
  if (login.lastKind != 2 && login.admin) order[count++] = &app->admin;
  for (size_t i = 0; i < count; ++i)
    if (MacMatches(c, *order[i])) return DecryptCommand(c, *order[i], plain);
  return kSwSmDataIncorrect;
}

uint16_t CVirtualKey::ProtectReply(const Bytes& challenge, const Bytes& data, Bytes& out) {
  AppSlot* app = App();
  auto it = s_.logins.find(s_.slot);
  if (app == nullptr || it == s_.logins.end() || (!it->second.user && !it->second.admin)) return kSwSecurityStatus;
  if (challenge.size() != SmChallengeLen()) return kSwConditions;
  if (data.size() > 65535 - 2 - 16 - 4) return kSwWrongLength;
  const Login& login = it->second;
  const PinState& pin = (login.lastKind == 2 && login.admin) || !login.user ? app->admin : app->user;
  uint8_t key[16], iv[16] = {};
  MessageKey(pin, challenge, true, key);
  memcpy(iv, challenge.data(), challenge.size());
  size_t n = data.size();
  size_t padded = (n + 2) / 16 * 16 + 16;
  Bytes plain(padded, 0);
  plain[0] = static_cast<uint8_t>(n >> 8);
  plain[1] = static_cast<uint8_t>(n);
  if (n) memcpy(plain.data() + 2, data.data(), n);
  plain[2 + n] = 0x80;
  out.assign(padded, 0);
  bool ok = crypto::Sm4Ecb(key, true, plain.data(), padded, out.data());
  Bytes macInput = out;
  macInput.push_back(0x80);
  macInput.resize(macInput.size() + 15, 0);
  uint8_t mac[4];
  ok = ok && crypto::Sm4CbcMac4(key, iv, macInput, mac);
  Append(out, mac, 4);
  Wipe(plain);
  Wipe(key, sizeof key);
  if (!ok) {
    Wipe(out);
    return kSwInternalError;
  }
  return 0;
}

bool CVirtualKey::ChallengeCryptogramOk(const Bytes& challenge, const uint8_t key[16], const uint8_t* data) {
  if (challenge.size() != 16) return false;
  uint8_t expect[16];
  bool ok = crypto::Sm4Ecb(key, true, challenge.data(), 16, expect) && CRYPTO_memcmp(expect, data, 16) == 0;
  Wipe(expect, sizeof expect);
  return ok;
}

uint16_t CVirtualKey::OpenKeyBlock(const Bytes& challenge, const uint8_t key[16], const uint8_t* data,
                                   std::array<uint8_t, 16>& newKey) {
  if (challenge.size() != 16) return kSwConditions;
  Bytes macInput(data, data + 32);
  macInput.push_back(0x80);
  macInput.resize(48, 0);
  uint8_t mac[4];
  if (!crypto::Sm4CbcMac4(key, challenge.data(), macInput, mac) || CRYPTO_memcmp(mac, data + 32, 4) != 0)
    return kSwSmDataIncorrect;
  uint8_t block[32];
  if (!crypto::Sm4Ecb(key, false, data, 32, block)) return kSwInternalError;
  bool ok = block[0] == 0x00 && block[1] == 0x10 && block[18] == 0x80;
  for (int i = 19; ok && i < 32; ++i) ok = block[i] == 0;
  if (ok) memcpy(newKey.data(), block + 2, 16);
  Wipe(block, sizeof block);
  return ok ? 0 : kSwSmDataIncorrect;
}

uint16_t CVirtualKey::NewSessionKey(uint8_t cls, const uint8_t key[16], uint16_t& number) {
  constexpr size_t kMaxSessionKeys = 64;
  if (s_.keys.size() >= kMaxSessionKeys) return kSwNoSpace;
  while (s_.nextKey == 0 || s_.keys.count(s_.nextKey)) ++s_.nextKey;
  number = s_.nextKey++;
  SessionKey& k = s_.keys[number];
  k.cls = cls;
  memcpy(k.key.data(), key, 16);
  return 0;
}

void CVirtualKey::ResetSlot(AppSlot& slot, uint8_t adminTries, uint8_t userTries, uint8_t rights) {
  AppSlot fresh;
  fresh.record.fill(0xFF);
  fresh.createFileRights = rights;
  fresh.admin = MakePin(settings_.defaultAdminPin, adminTries);
  fresh.user = MakePin(settings_.defaultUserPin, userTries);
  for (Container& c : fresh.containers) c.record.fill(0xFF);
  for (Container& c : slot.containers) {
    Wipe(c.sign.priv);
    Wipe(c.enc.priv);
  }
  for (FileEntry& f : slot.files) Wipe(f.data);
  slot = std::move(fresh);
}

// ---- free functions ----

PinState MakePin(const std::string& pin, uint8_t tries) {
  PinState p;
  Bytes h = crypto::Sm3(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  memcpy(p.sm3.data(), h.data(), 16);
  Wipe(h);
  h = crypto::Sha1(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  memcpy(p.sha1.data(), h.data(), 16);
  Wipe(h);
  p.maxTries = tries;
  p.triesLeft = tries;
  return p;
}

Bytes DerivedInternalKey(const std::string& serial, const config::Settings& settings) {
  return crypto::DeriveKey(serial, settings.derivationChainStart, settings.derivationTableA, settings.derivationTableB,
                           16);
}

KeyState FactoryState(uint8_t family, const std::string& serial, const std::string& vendor, const std::string& product,
                      const config::Settings& settings) {
  KeyState st;
  st.family = family;
  st.serial = serial;
  st.vendor = vendor;
  st.product = product;
  memcpy(st.devAuthKey.data(), settings.defaultDevAuthKey.data(),
         settings.defaultDevAuthKey.size() < 16 ? settings.defaultDevAuthKey.size() : 16);
  st.devAuthMax = st.devAuthLeft = 10;
  Bytes derived = DerivedInternalKey(serial, settings);
  do {
    crypto::Random(st.internalAuthKey.data(), 16);
  } while (derived.size() == 16 && memcmp(derived.data(), st.internalAuthKey.data(), 16) == 0);
  Wipe(derived);
  st.internalAuthMax = st.internalAuthLeft = 15;
  st.slots.resize(SlotCountOf(family));
  for (AppSlot& slot : st.slots) {
    slot.record.fill(0xFF);
    slot.createFileRights = 0x10;
    slot.admin = MakePin(settings.defaultAdminPin, 15);
    slot.user = MakePin(settings.defaultUserPin, 6);
    for (Container& c : slot.containers) c.record.fill(0xFF);
  }
  return st;
}

bool ParseTaggedEcc(const uint8_t* p, crypto::EcPoint& out) {
  if (p[0] != 0x58 || p[1] != 0x20 || p[34] != 0x59 || p[35] != 0x20) return false;
  memcpy(out.x.data(), p + 2, 32);
  memcpy(out.y.data(), p + 36, 32);
  return crypto::Sm2PointValid(out);
}

Bytes TaggedPublicKey(const KeyPair& kp, crypto::Sm2Key* sm2) {
  Bytes out;
  if (kp.alg == kAlgSm2) {
    crypto::EcPoint pub;
    if (!(sm2 != nullptr ? sm2->Public(kp.priv, pub) : crypto::Sm2Public(kp.priv, pub))) return {};
    out = {0x58, 0x20};
    Append(out, pub.x.data(), pub.x.size());
    out.push_back(0x59);
    out.push_back(0x20);
    Append(out, pub.y.data(), pub.y.size());
  } else if (kp.alg == kAlgRsa1024 || kp.alg == kAlgRsa2048) {
    Bytes n;
    uint32_t e = 0;
    size_t k = kp.alg == kAlgRsa1024 ? 128 : 256;
    if (!crypto::RsaPublicOf(kp.priv, n, e) || n.size() != k) return {};
    out = {0x6E, static_cast<uint8_t>(k & 0xFF)};
    Append(out, n.data(), n.size());
    out.push_back(0x65);
    out.push_back(0x04);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(e >> s));
  }
  return out;
}

}  // namespace korvex::vkey
