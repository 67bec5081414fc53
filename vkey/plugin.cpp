// The C interface of libKorvexVKey.so over CKeyDevice.
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <new>

#include "korvex/vkey_plugin.h"
#include "vkey/virtual_key_file.h"

#define KORVEX_VKEY_EXPORT __attribute__((visibility("default")))

struct KorvexVKey {
  korvex::vkey::CKeyDevice device;
};

namespace {

// The plug-in stays loaded until the process ends and is called from threads that end only
// with the library's own teardown (the device-event watcher). OpenSSL's clean-up at exit runs
// before that and would strand those threads' state, so its state is left to the process's end.
const int kOpenSslInit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

void SetError(char* error, size_t cap, const std::string& text) {
  if (error == nullptr || cap == 0) return;
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  memcpy(error, text.data(), n);
  error[n] = 0;
}

void CopyText(char* out, const std::string& text) {
  size_t n = text.size() < 32 ? text.size() : 32;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// Fixed-format sense data with the status word in the additional sense code and qualifier.
uint32_t WriteSense(uint8_t* sense, uint32_t cap, uint16_t sw) {
  uint8_t s[18] = {};
  s[0] = 0x70;
  s[2] = sw == korvex::vkey::kSwInvalidOpcode ? 0x05 : 0x0B;  // illegal request / aborted
  s[7] = 10;
  s[12] = static_cast<uint8_t>(sw >> 8);
  s[13] = static_cast<uint8_t>(sw);
  uint32_t n = cap < sizeof s ? cap : static_cast<uint32_t>(sizeof s);
  if (sense != nullptr) memcpy(sense, s, n);
  return n;
}

}  // namespace

extern "C" {

KORVEX_VKEY_EXPORT uint32_t korvex_vkey_abi_version(void) { return KORVEX_VKEY_ABI_VERSION; }

namespace {
std::atomic<uint64_t> g_exchanges{0};
}

KORVEX_VKEY_EXPORT uint64_t korvex_vkey_exchange_count(void) { return g_exchanges.load(); }

KORVEX_VKEY_EXPORT int korvex_vkey_describe(const char* path, KorvexVKeyInfo* info, char* error, size_t errorCap) {
  if (path == nullptr || info == nullptr) return KORVEX_VKEY_EARG;
  try {
    korvex::vkey::KeyState state;
    std::string why;
    // No lock: a listing must not wait for (or drop) a key another process is using.
    if (!korvex::vkey::ReadKeyFile(path, state, why)) {
      SetError(error, errorCap, why);
      return KORVEX_VKEY_EFILE;
    }
    memset(info, 0, sizeof *info);
    info->family = state.family;
    CopyText(info->vendor, state.vendor);
    CopyText(info->product, state.product);
    CopyText(info->serial, state.serial);
    return KORVEX_VKEY_OK;
  } catch (...) {
    SetError(error, errorCap, "out of memory");
    return KORVEX_VKEY_EFILE;
  }
}

KORVEX_VKEY_EXPORT int korvex_vkey_open(const char* path, KorvexVKey** key, char* error, size_t errorCap) {
  if (key != nullptr) *key = nullptr;
  if (path == nullptr || key == nullptr) return KORVEX_VKEY_EARG;
  try {
    auto* k = new KorvexVKey;
    std::string why;
    if (!k->device.Open(path, korvex::config::CurrentSettings(), why)) {
      delete k;
      SetError(error, errorCap, why);
      return KORVEX_VKEY_EFILE;
    }
    *key = k;
    return KORVEX_VKEY_OK;
  } catch (...) {
    SetError(error, errorCap, "out of memory");
    return KORVEX_VKEY_EFILE;
  }
}

KORVEX_VKEY_EXPORT int korvex_vkey_exchange(KorvexVKey* key, KorvexVKeyExchange* r) {
  if (key == nullptr || r == nullptr || r->cdb == nullptr || r->cdbLength > 16 ||
      (r->data == nullptr && r->dataLength != 0))
    return KORVEX_VKEY_EARG;
  g_exchanges.fetch_add(1);
  try {
    uint8_t cdb[16] = {};
    memcpy(cdb, r->cdb, r->cdbLength);
    korvex::vkey::Bytes reply;
    uint16_t sw = 0;
    std::string why;
    bool dataIn = r->dataIn != 0;
    if (!key->device.Exchange(cdb, dataIn, r->data, dataIn ? 0 : r->dataLength, reply, sw, why))
      return KORVEX_VKEY_EFILE;
    if (dataIn) {
      // A disk moves at most the allocation length; the rest of a longer reply is lost.
      uint32_t n = reply.size() < r->dataLength ? static_cast<uint32_t>(reply.size()) : r->dataLength;
      if (n) memcpy(r->data, reply.data(), n);
      r->dataLength = n;
      korvex::vkey::Wipe(reply);
    }
    r->senseLength = sw == korvex::vkey::kSwOk ? 0 : WriteSense(r->sense, r->senseCapacity, sw);
    return KORVEX_VKEY_OK;
  } catch (...) {
    return KORVEX_VKEY_EFILE;
  }
}

KORVEX_VKEY_EXPORT void korvex_vkey_end_turn(KorvexVKey* key) {
  if (key == nullptr) return;
  try {
    key->device.EndTurn();
  } catch (...) {
    // A lock that cannot be taken cannot be given back either.
  }
}

KORVEX_VKEY_EXPORT void korvex_vkey_close(KorvexVKey* key) { delete key; }

}  // extern "C"
