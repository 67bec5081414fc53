// The provider's access to the keys, through the SKF exports only: finding the key pairs and
// certificates a URI names, logging in with the user PIN, and running a private-key operation
// on a container. Connections are cached per key and survive its unplugging: the next operation
// connects again, opens the application again and logs in again with the PIN it was loaded with.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "korvex/skf.h"
#include "uri.h"

namespace korvex::ossl {

using Bytes = std::vector<uint8_t>;

// The provider's reason codes: each has a reason string of its own (provider.cpp).
enum Reason : int {
  kReasonBadUri = 1,
  kReasonNoKey,
  kReasonNoObject,
  kReasonAmbiguous,
  kReasonPinIncorrect,
  kReasonPinLocked,
  kReasonNoPin,
  kReasonPinSource,
  kReasonKeyRemoved,
  kReasonRefused,
  kReasonNotSupported,
  kReasonDevice,
  kReasonBadInput,
  kReasonInternal,
  kReasonNotLoggedIn,
};

// A failure: a reason and the words shown to the user.
struct Failure {
  int reason = 0;
  std::string text;
  bool Failed() const { return reason != 0; }
};

enum class KeyAlg { kRsa, kSm2 };

struct PublicKey {
  KeyAlg alg = KeyAlg::kSm2;
  unsigned bits = 0;
  Bytes n, e;            // RSA, big-endian without leading zeros
  uint8_t x[32], y[32];  // SM2
  bool Equal(const PublicKey& o) const;
};

class CKeyLink;

// One key pair of a container (its signing or its encryption pair), as read from the key.
struct KeyPair {
  std::shared_ptr<CKeyLink> link;
  std::string serial, app, container;
  bool enc = false;
  bool hasKey = false;
  PublicKey pub;
  Bytes cert;  // DER; empty: none
};

// Holds a PIN while it is needed; wiped when dropped.
class Pin {
 public:
  Pin() = default;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin() { WipeText(text_); }
  void Set(const std::string& s) {
    WipeText(text_);
    text_ = s;
  }
  void Clear() { WipeText(text_); }
  bool Empty() const { return text_.empty(); }
  std::string& Text() { return text_; }

 private:
  std::string text_;
};

// The connection to one attached key, shared by every object loaded from it.
class CKeyLink {
 public:
  explicit CKeyLink(std::string serial) : serial_(std::move(serial)) {}
  ~CKeyLink();
  const std::string& Serial() const { return serial_; }

  // Verifies the user PIN of an application (once: a login stays until the key goes away).
  // A wrong PIN is reported with the tries left and never tried again.
  Failure Login(const std::string& app, const std::string& pin);
  bool LoggedIn(const std::string& app);

  // Runs op on a container, logged in; reconnects once when the key was unplugged and plugged
  // in again since the last call. op returns an SKF code.
  template <typename F>
  Failure Run(const std::string& app, const std::string& container, const char* what, F&& op);

  // For Run: the open handle of a container (nullptr: not open yet) under the shared lock, and
  // opening it (the application, its login, the container) under the exclusive one.
  HCONTAINER Lookup(const std::string& app, const std::string& container, uint64_t& generation);
  Failure OpenExclusive(const std::string& app, const std::string& container);
  Failure Reconnect(uint64_t generation);
  bool Present();
  static bool MayBeStale(ULONG sar);
  Failure Describe(ULONG sar, const char* what, const std::string& app);

 private:
  friend Failure ListPairs(const KeyUri& uri, std::vector<KeyPair>& out);
  struct App {
    std::string name;
    HAPPLICATION handle = nullptr;
    Pin pin;
    bool loggedIn = false;
    std::vector<std::pair<std::string, HCONTAINER>> containers;
  };
  ULONG ConnectLocked();  // under mu_ exclusively
  void CloseLocked();
  App* FindApp(const std::string& name);

  std::string serial_;
  std::shared_mutex mu_;
  DEVHANDLE dev_ = nullptr;
  uint64_t generation_ = 0;
  std::vector<std::unique_ptr<App>> apps_;
};

// The key pairs a URI selects (usage absent: both pairs), with their public keys and
// certificates. Fails when the URI names a key that is not attached, or nothing matches.
Failure ListPairs(const KeyUri& uri, std::vector<KeyPair>& out);

// Reads the PIN a URI gives (pin-value, or the first line of pin-source's file, which must be
// the user's own regular file that nobody else can read or write).
Failure PinFromUri(const KeyUri& uri, Pin& pin);

// Forgets every cached connection (provider teardown).
void DropAllLinks();

// Called once the process has begun to exit: from then on no SKF call is made (the library may
// already be gone), and connections are left to the process's end.
void MarkExiting();

// An SKF code in words, for error messages.
std::string SarText(ULONG sar);

template <typename F>
Failure CKeyLink::Run(const std::string& app, const std::string& container, const char* what, F&& op) {
  bool reconnected = false;
  for (int step = 0; step < 4; ++step) {
    ULONG sar = SAR_OK;
    uint64_t generation = 0;
    HCONTAINER c = nullptr;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      c = Lookup(app, container, generation);
      if (c != nullptr) sar = op(c);
    }
    if (c == nullptr) {
      Failure f = OpenExclusive(app, container);
      if (f.Failed()) {
        if (f.reason != kReasonKeyRemoved || reconnected) return f;
        reconnected = true;
        if ((f = Reconnect(generation)).Failed()) return f;
      }
      continue;
    }
    if (sar == SAR_OK) return {};
    // A key that is gone says so; one pulled out and plugged in again has stale handles and has
    // forgotten the login: one fresh start (connection, application, login with the same PIN).
    if (!Present()) return {kReasonKeyRemoved, std::string(what) + ": key " + serial_ + " was unplugged"};
    if (!MayBeStale(sar) || reconnected) return Describe(sar, what, app);
    reconnected = true;
    Failure f = Reconnect(generation);
    if (f.Failed()) return f;
  }
  return {kReasonDevice, std::string(what) + " failed: the key's handles could not be opened"};
}

}  // namespace korvex::ossl
