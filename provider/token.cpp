// Key pairs, logins and private-key operations over the SKF exports, with the cache of
// connections the provider's objects share.
#include "token.h"

#include <atomic>
#include <cstring>
#include <map>

#include "platform/platform.h"

namespace korvex::ossl {

namespace {

// Guards the map only. Each link has its own mu_, and LinkFor lets go of this lock before
// ListPairs takes that one.
std::mutex gLinksMu;
// Once set, CloseLocked makes no SKF calls, so links destroyed during process exit leave the
// library alone.
std::atomic<bool> gExiting{false};
std::map<std::string, std::shared_ptr<CKeyLink>>& Links() {
  static auto* links = new std::map<std::string, std::shared_ptr<CKeyLink>>();  // kept past exit
  return *links;
}

// One link per serial, so all objects on a key share its device handle, its open applications and
// its logins.
std::shared_ptr<CKeyLink> LinkFor(const std::string& serial) {
  std::lock_guard<std::mutex> g(gLinksMu);
  auto& links = Links();
  auto it = links.find(serial);
  if (it != links.end()) return it->second;
  auto link = std::make_shared<CKeyLink>(serial);
  links[serial] = link;
  return link;
}

// Splits a list of zero-terminated names closed by an empty one. For A,0,B,0,0 it reads a name at
// 0 and at 2, then stops at the zero at 4. strnlen keeps an unterminated list inside the buffer.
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

// An SKF name list through its two-call convention.
template <typename F>
ULONG ReadNames(F&& call, std::vector<std::string>& out) {
  out.clear();
  ULONG size = 0;
  ULONG rv = call(nullptr, &size);
  if (rv != SAR_OK) return rv;
  // Refuses a reported size above 1 MiB before allocating for it.
  if (size > (1u << 20)) return SAR_FAIL;
  // The two extra zero bytes end the list even when the export does not write its own end.
  std::vector<char> buf(size + 2, 0);
  if (size > 0 && (rv = call(buf.data(), &size)) != SAR_OK) return rv;
  out = NameList(buf);
  return SAR_OK;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// Looks at every byte, so the time taken does not tell where two texts of equal length first
// differ.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Codes that blame the connection or its handles and not the request. Login and ListPairs answer
// them by closing everything and trying once more.
bool Stale(ULONG sar) {
  return sar == SAR_DEVICE_REMOVED || sar == SAR_INVALIDHANDLEERR || sar == SAR_NOTINITIALIZEERR;
}

// A public key blob as the SKF export gives it.
bool ParsePublicBlob(const uint8_t* blob, ULONG len, PublicKey& out) {
  // The length alone tells an RSA blob from an ECC one, so it must match a structure exactly.
  if (len == sizeof(RSAPUBLICKEYBLOB)) {
    RSAPUBLICKEYBLOB r;
    std::memcpy(&r, blob, sizeof r);
    if (r.BitLen < 512 || r.BitLen > 2048 || r.BitLen % 8 != 0) return false;
    const size_t n8 = r.BitLen / 8;
    out.alg = KeyAlg::kRsa;
    out.bits = r.BitLen;
    // The modulus sits at the end of its fixed array. For 1024 bits n8 is 128, so reading starts
    // 128 bytes before the array's end.
    const uint8_t* m = r.Modulus + sizeof r.Modulus - n8;
    // Leading zeros are dropped from modulus and exponent, so that Equal can compare them byte by
    // byte. An exponent of 00 01 00 01 becomes 01 00 01.
    size_t z = 0;
    while (z < n8 && m[z] == 0) ++z;
    out.n.assign(m + z, m + n8);
    size_t ez = 0;
    while (ez < sizeof r.PublicExponent && r.PublicExponent[ez] == 0) ++ez;
    out.e.assign(r.PublicExponent + ez, r.PublicExponent + sizeof r.PublicExponent);
    // A value of nothing but zeros ends up empty here and is refused.
    return !out.n.empty() && !out.e.empty();
  }
  if (len == sizeof(ECCPUBLICKEYBLOB)) {
    ECCPUBLICKEYBLOB e;
    std::memcpy(&e, blob, sizeof e);
    if (e.BitLen != 256) return false;
    out.alg = KeyAlg::kSm2;
    out.bits = 256;
    // The coordinate fields are wider than SM2 needs; the 32 bytes of a 256-bit value start at
    // offset 32.
    std::memcpy(out.x, e.XCoordinate + 32, 32);
    std::memcpy(out.y, e.YCoordinate + 32, 32);
    return true;
  }
  return false;
}

}  // namespace

bool PublicKey::Equal(const PublicKey& o) const {
  if (alg != o.alg) return false;
  if (alg == KeyAlg::kRsa) return n == o.n && e == o.e;
  return std::memcmp(x, o.x, 32) == 0 && std::memcmp(y, o.y, 32) == 0;
}

std::string SarText(ULONG sar) {
  switch (sar) {
    case SAR_DEVICE_REMOVED:
      return "the key was removed";
    case SAR_PIN_INCORRECT:
      return "wrong PIN";
    case SAR_PIN_LOCKED:
      return "PIN locked";
    case SAR_PIN_INVALID:
      return "PIN not valid";
    case SAR_PIN_LEN_RANGE:
      return "PIN of a length the key does not take";
    case SAR_USER_NOT_LOGGED_IN:
      return "not logged in";
    case SAR_NOTSUPPORTYETERR:
      return "not supported by the key";
    case SAR_KEYNOTFOUNTERR:
      return "no such key pair";
    case SAR_CERTNOTFOUNTERR:
      return "no such certificate";
    case SAR_KEYUSAGEERR:
      return "key usage not allowed";
    case SAR_INDATAERR:
      return "input data refused";
    case SAR_INDATALENERR:
      return "input length refused";
    case SAR_TIMEOUTERR:
      return "the key did not answer in time";
    case SAR_APPLICATION_NOT_EXISTS:
      return "no such application";
    case SAR_INVALIDHANDLEERR:
      return "handle no longer valid";
    default: {
      char buf[32];
      // The text takes 20 characters and a final zero, which fits the 32 bytes.
      std::snprintf(buf, sizeof buf, "SKF error 0x%08X", static_cast<unsigned>(sar));
      return buf;
    }
  }
}

CKeyLink::~CKeyLink() { CloseLocked(); }

// Needs mu_ held exclusively, except from the destructor. Containers are closed before their
// application and applications before the device. The App entries stay, PIN included: pointers
// from FindApp remain good, and OpenExclusive can log in again.
void CKeyLink::CloseLocked() {
  if (gExiting) return;
  for (auto& a : apps_) {
    for (auto& [name, c] : a->containers)
      if (c != nullptr) SKF_CloseContainer(c);
    a->containers.clear();
    if (a->handle != nullptr) SKF_CloseApplication(a->handle);
    a->handle = nullptr;
    a->loggedIn = false;
  }
  if (dev_ != nullptr) SKF_DisConnectDev(dev_);
  dev_ = nullptr;
}

// Does nothing when a device handle is already there, so callers can start with it each time. The
// serial is copied because the SKF call takes a writable string.
ULONG CKeyLink::ConnectLocked() {
  if (dev_ != nullptr) return SAR_OK;
  std::string name = serial_;
  return SKF_ConnectDev(name.data(), &dev_);
}

// Adds an entry without a handle when the name is new, so callers check the handle before using
// it. Entries are held by unique_ptr, so the returned pointer survives growth of apps_.
CKeyLink::App* CKeyLink::FindApp(const std::string& name) {
  for (auto& a : apps_)
    if (a->name == name) return a.get();
  apps_.push_back(std::make_unique<App>());
  apps_.back()->name = name;
  return apps_.back().get();
}

// Sorts SKF codes into the provider's reasons. Codes about the request itself become
// kReasonRefused, and those not listed count as a device failure.
Failure CKeyLink::Describe(ULONG sar, const char* what, const std::string& app) {
  const std::string on = " (application " + app + " on key " + serial_ + ")";
  switch (sar) {
    case SAR_DEVICE_REMOVED:
      return {kReasonKeyRemoved, std::string(what) + ": key " + serial_ + " was unplugged"};
    case SAR_USER_NOT_LOGGED_IN:
      return {kReasonNotLoggedIn, std::string(what) + ": not logged in" + on};
    case SAR_PIN_LOCKED:
      return {kReasonPinLocked, std::string(what) + ": the user PIN is locked" + on};
    case SAR_NOTSUPPORTYETERR:
      return {kReasonNotSupported, std::string(what) + ": not supported by the key" + on};
    case SAR_KEYUSAGEERR:
    case SAR_KEYNOTFOUNTERR:
    case SAR_INDATAERR:
    case SAR_INDATALENERR:
    case SAR_INVALIDPARAMERR:
    case SAR_RSAMODULUSLENERR:
    case SAR_MODULUSLENERR:
      return {kReasonRefused, std::string(what) + ": refused by the key: " + SarText(sar) + on};
    default:
      return {kReasonDevice, std::string(what) + ": " + SarText(sar) + on};
  }
}

// Searches the cache only and makes no SKF call; the caller must hold mu_, shared at least. The
// generation is set even when nothing is found, so a caller can later tell Reconnect which
// connection it was using.
HCONTAINER CKeyLink::Lookup(const std::string& app, const std::string& container, uint64_t& generation) {
  generation = generation_;
  if (dev_ == nullptr) return nullptr;
  for (auto& a : apps_) {
    // An application with a stored PIN but no login has lost its connection. Skipping it leads the
    // caller to OpenExclusive, which logs in again. One that never had a PIN is served without a
    // login.
    if (a->name != app || a->handle == nullptr || (!a->pin.Empty() && !a->loggedIn)) continue;
    for (auto& [name, c] : a->containers)
      if (name == container) return c;
  }
  return nullptr;
}

// Brings a container into the cache by connecting, opening the application, logging in again and
// opening the container. Each step is skipped when its result is already there, so repeating the
// call is harmless.
Failure CKeyLink::OpenExclusive(const std::string& app, const std::string& container) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ULONG sar = ConnectLocked();
  if (sar != SAR_OK) return {kReasonKeyRemoved, "no key with serial " + serial_ + " attached (" + SarText(sar) + ")"};
  App* a = FindApp(app);
  if (a->handle == nullptr) {
    std::string name = app;
    sar = SKF_OpenApplication(dev_, name.data(), &a->handle);
    if (sar != SAR_OK) {
      a->handle = nullptr;
      if (Stale(sar)) return {kReasonKeyRemoved, "key " + serial_ + " was unplugged"};
      return {kReasonNoObject, "key " + serial_ + " has no application " + app + " (" + SarText(sar) + ")"};
    }
  }
  if (!a->pin.Empty() && !a->loggedIn) {
    // Logging in again after the key came back, with the PIN it was loaded with: once.
    ULONG tries = 0;
    sar = SKF_VerifyPIN(a->handle, USER_TYPE, a->pin.Text().data(), &tries);
    if (sar != SAR_OK) {
      // Dropped on every failure, so the next call finds no PIN and skips this block. A PIN that
      // has changed thus costs one try and does not run the key into a lock.
      a->pin.Clear();
      if (Stale(sar)) return {kReasonKeyRemoved, "key " + serial_ + " was unplugged"};
      if (sar == SAR_PIN_INCORRECT)
        return {kReasonPinIncorrect, "the PIN no longer opens application " + app + " on key " + serial_ + ", " +
                                         std::to_string(tries) + " tries left (not tried again)"};
      return Describe(sar, "logging in again", app);
    }
    a->loggedIn = true;
  }
  // Another thread may have opened it before this one got the lock; a second handle would then be
  // cached under the same name.
  for (auto& [name, c] : a->containers)
    if (name == container) return {};
  HCONTAINER c = nullptr;
  std::string name = container;
  sar = SKF_OpenContainer(a->handle, name.data(), &c);
  if (sar != SAR_OK) {
    if (Stale(sar)) return {kReasonKeyRemoved, "key " + serial_ + " was unplugged"};
    return {kReasonNoObject,
            "application " + app + " on key " + serial_ + " has no container " + container + " (" + SarText(sar) + ")"};
  }
  a->containers.emplace_back(container, c);
  return {};
}

// The argument is the generation the failed call ran under. If two threads fail under 4, the first
// closes everything and moves to 5; the second sees 5 with a device open and returns, leaving the
// new handles alone.
Failure CKeyLink::Reconnect(uint64_t generation) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (generation_ != generation && dev_ != nullptr) return {};  // another thread did it
  CloseLocked();
  // Counted up even if connecting fails, because the old handles are closed either way.
  ++generation_;
  const ULONG sar = ConnectLocked();
  if (sar != SAR_OK) return {kReasonKeyRemoved, "key " + serial_ + " was unplugged and is not attached"};
  return {};
}

// False only when the query succeeds and reports another state. A query that fails counts as
// present, so it is not taken for an unplugged key.
bool CKeyLink::Present() {
  ULONG state = DEV_PRESENT_STATE;
  std::string name = serial_;
  return SKF_GetDevState(name.data(), &state) != SAR_OK || state == DEV_PRESENT_STATE;
}

// What a call on handles from before an unplug may answer once the key is back.
bool CKeyLink::MayBeStale(ULONG sar) {
  return Stale(sar) || sar == SAR_FAIL || sar == SAR_UNKNOWNERR || sar == SAR_USER_NOT_LOGGED_IN;
}

// Unlike FindApp this adds no entry for an unknown name, so a shared lock is enough.
bool CKeyLink::LoggedIn(const std::string& app) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (auto& a : apps_)
    if (a->name == app) return a->loggedIn;
  return false;
}

// Makes at most two rounds, the second only after stale handles. The exclusive lock is held
// throughout, so logins on one key run one after another.
Failure CKeyLink::Login(const std::string& app, const std::string& pin) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ULONG sar = ConnectLocked();
    if (sar != SAR_OK) return {kReasonNoKey, "no key with serial " + serial_ + " attached"};
    App* a = FindApp(app);
    // The same PIN as the login in force: nothing to ask the key.
    if (a->loggedIn && !a->pin.Empty() && SameText(a->pin.Text(), pin)) return {};
    // If opening fails, sar skips the PIN check and goes on to the stale test and the switch
    // below.
    if (a->handle == nullptr) {
      std::string name = app;
      sar = SKF_OpenApplication(dev_, name.data(), &a->handle);
      if (sar != SAR_OK) a->handle = nullptr;
    }
    ULONG tries = 0;
    if (sar == SAR_OK) {
      // SKF_VerifyPIN takes a writable buffer, so it gets a copy, which is wiped right after the
      // call.
      std::string p = pin;
      sar = SKF_VerifyPIN(a->handle, USER_TYPE, p.data(), &tries);
      WipeText(p);
    }
    // A wrong PIN is not a stale code, so it goes to the switch and is not sent twice in one call.
    if (Stale(sar) && attempt == 0) {  // the cached handles were stale: a fresh start, same PIN try
      CloseLocked();
      ++generation_;
      continue;
    }
    switch (sar) {
      case SAR_OK:
        // Kept for two uses: the shortcut above, and the new login in OpenExclusive after a
        // reconnect.
        a->pin.Set(pin);
        a->loggedIn = true;
        return {};
      case SAR_PIN_INCORRECT:
        // A wrong PIN also ends the login recorded earlier, and clearing the stored PIN keeps
        // OpenExclusive from sending it.
        a->loggedIn = false;
        a->pin.Clear();
        return {kReasonPinIncorrect, "wrong PIN, " + std::to_string(tries) + (tries == 1 ? " try" : " tries") +
                                         " left (application " + app + " on key " + serial_ + ")"};
      case SAR_PIN_LOCKED:
        a->loggedIn = false;
        a->pin.Clear();
        return {kReasonPinLocked, "the user PIN of application " + app + " on key " + serial_ +
                                      " is locked (the administrator unblocks it)"};
      // Here the PIN was refused for its form, so a login already recorded and its PIN stay as
      // they were.
      case SAR_PIN_LEN_RANGE:
      case SAR_PIN_INVALID:
        return {kReasonPinIncorrect, "the PIN is not one the key takes (" + SarText(sar) + "; application " + app +
                                         " on key " + serial_ + ")"};
      case SAR_DEVICE_REMOVED:
        return {kReasonKeyRemoved, "key " + serial_ + " was unplugged"};
      default:
        return Describe(sar, "logging in", app);
    }
  }
  return {kReasonKeyRemoved, "key " + serial_ + " was unplugged"};
}

// Walks keys, applications and containers, keeping what the URI names at each level and leaving
// the opened handles cached in the link. A named part that is not found is an error; an unnamed
// one that cannot be read is passed over.
Failure ListPairs(const KeyUri& uri, std::vector<KeyPair>& out) {
  out.clear();
  std::vector<std::string> serials;
  ULONG sar = ReadNames([](LPSTR b, ULONG* n) { return SKF_EnumDev(TRUE, b, n); }, serials);
  if (sar != SAR_OK) return {kReasonDevice, "cannot list the attached keys: " + SarText(sar)};
  if (!uri.serial.empty()) {
    if (!Contains(serials, uri.serial)) return {kReasonNoKey, "no key with serial " + uri.serial + " attached"};
    serials.assign(1, uri.serial);
  }
  // Parts the URI leaves out count as found from the start, so the errors at the end concern only
  // names it gave.
  bool appFound = uri.app.empty(), containerFound = uri.container.empty();
  for (const std::string& serial : serials) {
    std::shared_ptr<CKeyLink> link = LinkFor(serial);
    // Exclusive, because the walk opens handles and stores them. It is held until this key is
    // finished.
    std::unique_lock<std::shared_mutex> lock(link->mu_);
    std::vector<std::string> apps;
    for (int attempt = 0; attempt < 2; ++attempt) {
      sar = link->ConnectLocked();
      if (sar == SAR_OK)
        sar = ReadNames([&](LPSTR b, ULONG* n) { return SKF_EnumApplication(link->dev_, b, n); }, apps);
      // Only a stale answer on the first round leads to a reconnect; success or another error
      // leaves the loop.
      if (!Stale(sar) || attempt == 1) break;
      link->CloseLocked();
      ++link->generation_;
    }
    if (sar != SAR_OK) {
      if (!uri.serial.empty()) return {kReasonDevice, "cannot read key " + serial + ": " + SarText(sar)};
      continue;  // a key that went away while listing is simply not listed
    }
    for (const std::string& appName : apps) {
      if (!uri.app.empty() && appName != uri.app) continue;
      appFound = true;
      CKeyLink::App* a = link->FindApp(appName);
      // An application that exists but will not open is skipped with appFound already true, so the
      // result does not claim it is missing.
      if (a->handle == nullptr) {
        std::string n = appName;
        if (SKF_OpenApplication(link->dev_, n.data(), &a->handle) != SAR_OK) {
          a->handle = nullptr;
          continue;
        }
      }
      std::vector<std::string> containers;
      if (ReadNames([&](LPSTR b, ULONG* n) { return SKF_EnumContainer(a->handle, b, n); }, containers) != SAR_OK)
        continue;
      for (const std::string& cname : containers) {
        if (!uri.container.empty() && cname != uri.container) continue;
        containerFound = true;
        HCONTAINER c = nullptr;
        // A handle already cached is reused, so each container is opened once per connection.
        for (auto& [name, h] : a->containers)
          if (name == cname) c = h;
        if (c == nullptr) {
          std::string n = cname;
          if (SKF_OpenContainer(a->handle, n.data(), &c) != SAR_OK) continue;
          a->containers.emplace_back(cname, c);
        }
        // Signing comes before encryption, and this order carries through to the listing in Build.
        for (const bool enc : {false, true}) {
          if ((uri.usage == UriUsage::kSign && enc) || (uri.usage == UriUsage::kEnc && !enc)) continue;
          KeyPair p;
          p.link = link;
          p.serial = serial;
          p.app = appName;
          p.container = cname;
          p.enc = enc;
          uint8_t blob[sizeof(RSAPUBLICKEYBLOB)] = {};
          ULONG len = sizeof blob;
          // The SKF flag is TRUE for the signing pair, the opposite of enc. The length goes in as
          // the buffer's size and comes back as the blob's, which is how ParsePublicBlob knows the
          // type.
          if (SKF_ExportPublicKey(c, enc ? FALSE : TRUE, blob, &len) == SAR_OK)
            p.hasKey = ParsePublicBlob(blob, len, p.pub);
          ULONG certLen = 0;
          // The first call asks for the size alone. Zero, or 65536 and above, counts as no
          // certificate.
          if (SKF_ExportCertificate(c, enc ? FALSE : TRUE, nullptr, &certLen) == SAR_OK && certLen > 0 &&
              certLen < (1u << 16)) {
            p.cert.resize(certLen);
            // The second call may report a shorter length than the first, so the buffer is cut to
            // what was written.
            if (SKF_ExportCertificate(c, enc ? FALSE : TRUE, p.cert.data(), &certLen) == SAR_OK &&
                certLen <= p.cert.size())
              p.cert.resize(certLen);
            else
              p.cert.clear();
          }
          // A container may hold only one of its two pairs; a pair with neither a readable key nor
          // a certificate is left out.
          if (p.hasKey || !p.cert.empty()) out.push_back(std::move(p));
        }
      }
    }
  }
  // Tested before the container, so the message names the outermost part that is missing.
  if (!appFound)
    return {kReasonNoObject, (uri.serial.empty() ? std::string("no attached key has") : "key " + uri.serial + " has") +
                                 " no application " + uri.app};
  if (!containerFound)
    return {kReasonNoObject, "no container " + uri.container + (uri.app.empty() ? "" : " in application " + uri.app) +
                                 (uri.serial.empty() ? "" : " on key " + uri.serial)};
  return {};
}

// A PIN written in the URI wins over a pin-source file. With neither, it succeeds and leaves pin
// as it was, which LoginFor takes as a reason to look further.
Failure PinFromUri(const KeyUri& uri, Pin& pin) {
  if (uri.hasPinValue) {
    pin.Set(uri.pinValue);
    return {};
  }
  if (uri.pinSource.empty()) return {};
  std::string content, why;
  if (!platform::ReadTrustedConfigFile(uri.pinSource, 256, content, why))
    return {kReasonPinSource, "pin-source file " + uri.pinSource + " refused: " + why};
  // Either line-end character stops the PIN: "1234" followed by CR LF gives end 4. With no line
  // end, the whole content is taken.
  const size_t end = content.find_first_of("\r\n");
  std::string line = content.substr(0, end);
  WipeText(content);
  if (line.empty()) return {kReasonPinSource, "pin-source file " + uri.pinSource + " holds no PIN on its first line"};
  pin.Set(line);
  WipeText(line);
  return {};
}

void MarkExiting() { gExiting = true; }

// Gives up only the map's shares. A link still held by a key object stays open until its last
// holder goes, while a later LinkFor makes a new one for the same serial.
void DropAllLinks() {
  std::lock_guard<std::mutex> g(gLinksMu);
  Links().clear();
}

}  // namespace korvex::ossl
