// The hostile virtual key: forwards to the real virtual-key plug-in and changes its replies as
// the current script says (bit flips, truncation, extension, lying lengths, wrong status words,
// replies of other commands, failed exchanges), so that whole operations of the library meet a
// key that lies. One process, one caller thread: the script lives in plain statics.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/hostile/hostile_vkey.h"
#include "korvex/vkey_plugin.h"

#define KORVEX_HOSTILE_EXPORT __attribute__((visibility("default")))

namespace {

// Entry points of the plug-in that calls are forwarded to, filled by korvex_hostile_attach. They
// are pointers because this library exports the same korvex_vkey_ names itself.
struct RealPlugin {
  uint32_t (*abiVersion)(void) = nullptr;
  int (*describe)(const char*, KorvexVKeyInfo*, char*, size_t) = nullptr;
  int (*open)(const char*, KorvexVKey**, char*, size_t) = nullptr;
  int (*exchange)(KorvexVKey*, KorvexVKeyExchange*) = nullptr;
  void (*close)(KorvexVKey*) = nullptr;
};

RealPlugin g_real;
bool g_attached = false;
bool g_verbose = false;  // KORVEX_HOSTILE_VERBOSE: each exchange on standard error, and what changed it

constexpr size_t kMaxScript = 64;
KorvexHostileMutation g_script[kMaxScript];
size_t g_scriptLength = 0;
// Counted since the last korvex_hostile_set_script. An exchange adds at most one to g_reshaped and
// g_mutated however many mutations hit it, and whatever counts as reshaped counts as mutated too.
uint32_t g_exchanges = 0, g_reshaped = 0, g_mutated = 0;

// The last replies, for replies of another command.
struct Recorded {
  bool used = false;
  std::vector<uint8_t> data;
  uint32_t senseLength = 0;
  uint8_t sense[18] = {};
};
constexpr size_t kRing = 16;
Recorded g_ring[kRing];
// The slot written next, so the newest reply lies one behind it.
size_t g_ringNext = 0;

// Status words a key really answers, and a few it should not.
constexpr uint16_t kStatusWords[] = {0x9000, 0x6A82, 0x6982, 0x6983, 0x63C0, 0x63C3, 0x6700, 0x6A80,
                                     0x6A86, 0x6D00, 0x6E00, 0x6F00, 0x6985, 0x6A84, 0x6B00, 0x6C10,
                                     0x6110, 0x9001, 0x0000, 0xFFFF, 0x6281, 0x6581};

// Success is shown as no sense data at all. Any other word is split over bytes 12 and 13, where
// StatusOf reads it back: 0x6A82 gives 0x6A and 0x82.
void SetStatus(KorvexVKeyExchange* r, uint16_t sw) {
  if (sw == 0x9000) {
    r->senseLength = 0;
    return;
  }
  uint8_t s[18] = {};
  s[0] = 0x70;
  s[2] = 0x0B;
  s[7] = 10;
  s[12] = static_cast<uint8_t>(sw >> 8);
  s[13] = static_cast<uint8_t>(sw);
  const uint32_t n = r->senseCapacity < sizeof s ? r->senseCapacity : static_cast<uint32_t>(sizeof s);
  if (r->sense != nullptr && n > 0) std::memcpy(r->sense, s, n);
  r->senseLength = n;
}

// Bytes a test sees as "never written" are not injected, so that a fill the library left
// behind is never mistaken for a value the key sent.
uint8_t Injected(uint8_t v) { return v == 0xCC ? 0xCD : v; }

// Called after the script was applied, so a later replay hands back the reply as the caller saw
// it, changes included.
void Record(const KorvexVKeyExchange* r, uint32_t capacity) {
  Recorded& slot = g_ring[g_ringNext];
  g_ringNext = (g_ringNext + 1) % kRing;
  slot.used = true;
  slot.data.clear();
  // A lying length may pass the capacity: only what the buffer holds is kept.
  if (r->dataIn && r->data != nullptr)
    slot.data.assign(r->data, r->data + (r->dataLength < capacity ? r->dataLength : capacity));
  slot.senseLength = r->senseLength;
  std::memset(slot.sense, 0, sizeof slot.sense);
  if (r->sense != nullptr && r->senseLength > 0)
    std::memcpy(slot.sense, r->sense, r->senseLength < sizeof slot.sense ? r->senseLength : sizeof slot.sense);
}

// Applies one mutation; false when the exchange is to fail.
bool Apply(const KorvexHostileMutation& m, KorvexVKeyExchange* r, uint32_t capacity) {
  // Big-endian from a and b: a = 0x01 and b = 0x2C give 300.
  const uint32_t at = static_cast<uint32_t>(m.a) << 8 | m.b;
  // A reference, so a new length is what the caller gets and what the next mutation of the same
  // exchange starts from.
  uint32_t& n = r->dataLength;
  const bool in = r->dataIn != 0 && r->data != nullptr;
  switch (m.kind % KORVEX_HOSTILE_KINDS) {
    case KORVEX_HOSTILE_FLIP:
      // The modulo keeps the position inside the reply: 300 in a 256-byte reply hits byte 44. The
      // capacity test matters because an earlier lying length may have pushed n past the buffer.
      if (in && n > 0 && n <= capacity) r->data[at % n] ^= static_cast<uint8_t>(1u << (m.c & 7));
      break;
    case KORVEX_HOSTILE_OVERWRITE:
      if (in && n > 0 && n <= capacity) r->data[at % n] = Injected(m.c);
      break;
    case KORVEX_HOSTILE_TRUNCATE:
      // The divisor n + 1 is never zero here and lets the result run from 0 to n: with n = 32, at
      // = 40 leaves 7 bytes and at = 32 changes nothing.
      if (in && n <= capacity) n = at % (n + 1);
      break;
    case KORVEX_HOSTILE_EXTEND:
      if (in && n <= capacity) {
        const uint32_t more = (m.c & 63u) + 1;
        // Adds 1 to 64 bytes but stops at the buffer's end: with capacity 256, n = 250 and more =
        // 16, end is 256. Subtracting first avoids overflow in n + more.
        const uint32_t end = capacity - n < more ? capacity : n + more;
        for (uint32_t i = n; i < end; ++i) r->data[i] = Injected(m.d);
        n = end;
      }
      break;
    case KORVEX_HOSTILE_LIE:
      // The buffer is left alone and the capacity ignored, so the length can claim up to 65535 *
      // 16 bytes.
      n = at * ((m.c & 3) ? 1u : 16u);
      break;
    case KORVEX_HOSTILE_STATUS:
      // Below 0x80, b picks from the table, wrapping at its 22 entries (b = 23 gives 0x6A82);
      // otherwise a and b are the word itself.
      SetStatus(r, m.a < 0x80 ? kStatusWords[m.b % (sizeof kStatusWords / sizeof kStatusWords[0])]
                              : static_cast<uint16_t>(at));
      break;
    case KORVEX_HOSTILE_REPLAY: {
      size_t filled = 0;
      for (const Recorded& x : g_ring) filled += x.used ? 1 : 0;
      // On the first exchange of a script nothing is recorded yet, and the reply stays as it is.
      if (filled == 0) break;
      const size_t back = 1 + m.c % filled;
      // Stepping back at most `filled` slots stays on recorded replies; adding kRing keeps the
      // unsigned subtraction from wrapping. With g_ringNext = 3, filled = 3 and c = 5, back is 3
      // and slot 0, the oldest, is taken.
      const Recorded& x = g_ring[(g_ringNext + kRing - back) % kRing];
      if (in) {
        const uint32_t len = x.data.size() < capacity ? static_cast<uint32_t>(x.data.size()) : capacity;
        if (len > 0) std::memcpy(r->data, x.data.data(), len);
        n = len;
      }
      const uint32_t s = x.senseLength < r->senseCapacity ? x.senseLength : r->senseCapacity;
      if (r->sense != nullptr && s > 0) std::memcpy(r->sense, x.sense, s < sizeof x.sense ? s : sizeof x.sense);
      r->senseLength = s;
      break;
    }
    case KORVEX_HOSTILE_FAIL:
      // The real plug-in has already carried out the command, so the key's state may have moved on
      // although the caller sees a failure.
      return false;
  }
  return true;
}

// The commands whose reply is the key's serial number: selecting an application (6F 01) and
// reading the number (7F 02 05, 6E 06). Zeros after the number leave it the same number, a form
// a key may send and the library takes as such (stated here on purpose, as the key's side).
bool SerialNumberCommand(const uint8_t* cdb) {
  return (cdb[1] == 0x6F && cdb[2] == 0x01) || (cdb[1] == 0x7F && cdb[2] == 0x02 && cdb[3] == 0x05) ||
         (cdb[1] == 0x6E && cdb[2] == 0x06);
}

// A serial number made longer by zeros only (an extension with zeros, or a lying length over
// the zeros the library's buffer held): the same reply, not one of another shape.
bool OnlyZerosAdded(const KorvexVKeyExchange* r, uint32_t length, uint32_t capacity) {
  if (!SerialNumberCommand(r->cdb) || r->dataLength <= length || r->dataLength > capacity) return false;
  for (uint32_t i = length; i < r->dataLength; ++i)
    if (r->data[i] != 0) return false;
  return true;
}

// The commands whose reply data the library reads and drops, answering with the status alone
// (clearing the security state, selecting a container, the probe, generating a key pair): a
// change of that data, length included, changes nothing of their answer.
bool ReplyDropped(const uint8_t* cdb) {
  return cdb[1] == 0x6F && (cdb[2] == 0x2F || cdb[2] == 0x0D || cdb[2] == 0x02 || cdb[2] == 0x1C);
}

// Reads back what SetStatus writes; sense data too short to hold bytes 12 and 13 gives 0.
uint16_t StatusOf(const KorvexVKeyExchange* r) {
  if (r->senseLength == 0) return 0x9000;
  if (r->sense == nullptr || r->senseLength < 14) return 0;
  return static_cast<uint16_t>(r->sense[12] << 8 | r->sense[13]);
}

}  // namespace

extern "C" {

// Must succeed before the key can be described, opened or used. Once attached, further calls
// return 0 without looking at the path.
KORVEX_HOSTILE_EXPORT int korvex_hostile_attach(const char* path, char* error, size_t errorCap) {
  auto fail = [&](const char* why) {
    if (error != nullptr && errorCap > 0) {
      std::strncpy(error, why != nullptr ? why : "cannot be loaded", errorCap - 1);
      // strncpy leaves no terminator when the message fills the buffer.
      error[errorCap - 1] = 0;
    }
    return -1;
  };
  if (g_attached) return 0;
  if (path == nullptr) return fail("no path");
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of an exchange;
  // RTLD_LOCAL keeps the real plug-in's identically named exports out of the global scope.
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return fail(dlerror());
  g_real.abiVersion = reinterpret_cast<uint32_t (*)(void)>(dlsym(lib, "korvex_vkey_abi_version"));
  g_real.describe = reinterpret_cast<decltype(g_real.describe)>(dlsym(lib, "korvex_vkey_describe"));
  g_real.open = reinterpret_cast<decltype(g_real.open)>(dlsym(lib, "korvex_vkey_open"));
  g_real.exchange = reinterpret_cast<decltype(g_real.exchange)>(dlsym(lib, "korvex_vkey_exchange"));
  g_real.close = reinterpret_cast<decltype(g_real.close)>(dlsym(lib, "korvex_vkey_close"));
  // The null tests come first, so abiVersion is called only when it was found.
  if (!g_real.abiVersion || !g_real.describe || !g_real.open || !g_real.exchange || !g_real.close ||
      g_real.abiVersion() != KORVEX_VKEY_ABI_VERSION)
    return fail("not a virtual key plug-in of this interface version");
  g_attached = true;
  g_verbose = std::getenv("KORVEX_HOSTILE_VERBOSE") != nullptr;
  return 0;
}

// Copies the script, dropping entries past kMaxScript; null clears it. Counters and recorded
// replies start afresh, so exchange indexes count from this call and a replay cannot reach replies
// from an earlier script.
KORVEX_HOSTILE_EXPORT void korvex_hostile_set_script(const KorvexHostileMutation* mutations, size_t count) {
  g_scriptLength = mutations == nullptr ? 0 : count < kMaxScript ? count : kMaxScript;
  if (g_scriptLength > 0) std::memcpy(g_script, mutations, g_scriptLength * sizeof *mutations);
  g_exchanges = g_reshaped = g_mutated = 0;
  for (Recorded& r : g_ring) r = Recorded{};
  g_ringNext = 0;
}

KORVEX_HOSTILE_EXPORT uint32_t korvex_hostile_exchanges(void) { return g_exchanges; }
KORVEX_HOSTILE_EXPORT uint32_t korvex_hostile_reshaped(void) { return g_reshaped; }
KORVEX_HOSTILE_EXPORT uint32_t korvex_hostile_mutated(void) { return g_mutated; }

KORVEX_HOSTILE_EXPORT uint32_t korvex_vkey_abi_version(void) { return KORVEX_VKEY_ABI_VERSION; }

KORVEX_HOSTILE_EXPORT int korvex_vkey_describe(const char* path, KorvexVKeyInfo* info, char* error, size_t errorCap) {
  return g_attached ? g_real.describe(path, info, error, errorCap) : KORVEX_VKEY_EFILE;
}

KORVEX_HOSTILE_EXPORT int korvex_vkey_open(const char* path, KorvexVKey** key, char* error, size_t errorCap) {
  // Cleared first, so the caller holds no stale handle when nothing is attached.
  if (key != nullptr) *key = nullptr;
  return g_attached ? g_real.open(path, key, error, errorCap) : KORVEX_VKEY_EFILE;
}

KORVEX_HOSTILE_EXPORT int korvex_vkey_exchange(KorvexVKey* key, KorvexVKeyExchange* r) {
  if (!g_attached) return KORVEX_VKEY_EFILE;
  const uint32_t capacity = r != nullptr ? r->dataLength : 0;
  const int rv = g_real.exchange(key, r);
  if (rv != KORVEX_VKEY_OK || r == nullptr) return rv;
  const uint32_t index = g_exchanges++;
  const uint32_t length = r->dataLength;
  const uint16_t status = StatusOf(r);
  const bool in = r->dataIn != 0 && r->data != nullptr;
  std::vector<uint8_t> before;
  if (in) before.assign(r->data, r->data + length);
  bool ok = true;
  bool touched = false;
  for (size_t i = 0; i < g_scriptLength && ok; ++i) {
    if (g_script[i].exchange != index) continue;
    touched = true;
    ok = Apply(g_script[i], r, capacity);
  }
  if (touched) {
    const bool dropped = in && ReplyDropped(r->cdb);
    const bool reshaped = !ok || StatusOf(r) != status ||
                          (r->dataLength != length && !dropped && !(in && OnlyZerosAdded(r, length, capacity)));
    const bool changed = reshaped || (!dropped && in && length > 0 && std::memcmp(before.data(), r->data, length) != 0);
    g_reshaped += reshaped ? 1 : 0;
    g_mutated += changed ? 1 : 0;
    if (g_verbose)
      std::fprintf(stderr, "hostile: exchange %u cdb %02x %02x %02x %02x %02x %s: %u bytes %04x -> %s%u bytes %04x\n",
                   index, r->cdb[0], r->cdb[1], r->cdb[2], r->cdb[3], r->cdb[4], in ? "in" : "out", length, status,
                   ok ? "" : "failed, ", r->dataLength, StatusOf(r));
  } else if (g_verbose) {
    std::fprintf(stderr, "hostile: exchange %u cdb %02x %02x %02x %02x %02x %s: %u bytes %04x\n", index, r->cdb[0],
                 r->cdb[1], r->cdb[2], r->cdb[3], r->cdb[4], in ? "in" : "out", length, status);
  }
  if (!ok) return KORVEX_VKEY_EFILE;
  Record(r, capacity);
  return KORVEX_VKEY_OK;
}

KORVEX_HOSTILE_EXPORT void korvex_vkey_close(KorvexVKey* key) {
  if (g_attached) g_real.close(key);
}

}  // extern "C"
