// The provider's entry point: its dispatch table, parameters, reason strings, the algorithms it
// offers, and the error calls into libcrypto's core.
#include "provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

namespace korvex::ossl {

namespace {

// OSSL_provider_init fills these three pointers from the table libcrypto hands over. They are
// process-wide, so a second instance writes them again. They stay null when the core does not list
// the function, which is why Raise tests them before use.
OSSL_FUNC_core_new_error_fn* gNewError = nullptr;
OSSL_FUNC_core_set_error_debug_fn* gSetErrorDebug = nullptr;
OSSL_FUNC_core_vset_error_fn* gVsetError = nullptr;

constexpr const char* kProps = "provider=korvex";
// Colons separate names of one algorithm, so a fetch by the plain name or by the dotted OID finds
// the same entry. Key management and signatures share these macros and so cannot drift apart in
// their names.
#define KX_RSA_NAMES "RSA:rsaEncryption:1.2.840.113549.1.1.1"
#define KX_SM2_NAMES "SM2:1.2.156.10197.1.301"

const OSSL_ALGORITHM kKeymgmts[] = {{KX_SM2_NAMES, kProps, kSm2Keymgmt, "SM2 keys inside Korvex keys"},
                                    {KX_RSA_NAMES, kProps, kRsaKeymgmt, "RSA keys inside Korvex keys"},
                                    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kSignatures[] = {{KX_SM2_NAMES, kProps, kSm2Signature, "SM2 with SM3 on Korvex keys"},
                                      {KX_RSA_NAMES, kProps, kRsaSignature, "RSA PKCS#1 v1.5 and PSS on Korvex keys"},
                                      {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kCiphers[] = {
    {KX_RSA_CIPHER, kProps, kRsaCipher, "RSA PKCS#1 v1.5 and OAEP decryption on Korvex keys"},
    {KX_SM2_CIPHER, kProps, kSm2Cipher, "SM2 decryption: not offered"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kStores[] = {{"skf", kProps, kStoreLoader, "Korvex keys by skf: URI"},
                                  {nullptr, nullptr, nullptr, nullptr}};

// The table ends at the entry with id 0, so no reason may use 0 as its code. The casts are needed
// because OSSL_ITEM holds a non-const void pointer.
const OSSL_ITEM kReasons[] = {{kReasonBadUri, const_cast<char*>("malformed skf: URI")},
                              {kReasonNoKey, const_cast<char*>("key not attached")},
                              {kReasonNoObject, const_cast<char*>("no such object on the key")},
                              {kReasonAmbiguous, const_cast<char*>("URI matches more than one key")},
                              {kReasonPinIncorrect, const_cast<char*>("wrong PIN")},
                              {kReasonPinLocked, const_cast<char*>("PIN locked")},
                              {kReasonNoPin, const_cast<char*>("no PIN given")},
                              {kReasonPinSource, const_cast<char*>("pin-source refused")},
                              {kReasonKeyRemoved, const_cast<char*>("key unplugged")},
                              {kReasonRefused, const_cast<char*>("operation refused by the key")},
                              {kReasonNotSupported, const_cast<char*>("operation not supported")},
                              {kReasonDevice, const_cast<char*>("key error")},
                              {kReasonBadInput, const_cast<char*>("bad input")},
                              {kReasonInternal, const_cast<char*>("internal error")},
                              {kReasonNotLoggedIn, const_cast<char*>("not logged in")},
                              {0, nullptr}};

const OSSL_PARAM* GettableParams(void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
                                 OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
                                 OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
                                 OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr), OSSL_PARAM_END};
  return p;
}

// Every parameter is optional: one the caller did not ask for is skipped, and one that cannot be
// stored fails the whole call. The utf8_ptr setters hand out the pointer itself, not a copy, so
// the strings must stay valid after the return, as literals do.
int GetParams(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) != nullptr &&
      !OSSL_PARAM_set_utf8_ptr(p, "Korvex SKF key provider"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION)) != nullptr &&
      !OSSL_PARAM_set_utf8_ptr(p, KORVEX_PROVIDER_VERSION))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO)) != nullptr &&
      !OSSL_PARAM_set_utf8_ptr(p, "libKorvexSKF " KORVEX_PROVIDER_VERSION ", OpenSSL " OPENSSL_VERSION_STR))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
  return 1;
}

// noCache is set to 0 because the answer for an operation never changes: the tables are constant,
// so libcrypto may keep what it got. An operation without a table gives nullptr, which means
// nothing is offered for it.
const OSSL_ALGORITHM* QueryOperation(void*, int id, int* noCache) {
  *noCache = 0;
  switch (id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmts;
    case OSSL_OP_SIGNATURE:
      return kSignatures;
    case OSSL_OP_ASYM_CIPHER:
      return kCiphers;
    case OSSL_OP_STORE:
      return kStores;
    default:
      return nullptr;
  }
}

const OSSL_ITEM* ReasonStrings(void*) { return kReasons; }

// Counts the live instances over all library contexts, under gInstancesMu. OSSL_provider_init
// raises it and Teardown lowers it, so the links the instances share are dropped with the last one
// and not under an instance still at work.
int gInstances = 0;
std::mutex gInstancesMu;

// The inner default provider must be unloaded before the library context it was loaded into is
// freed. Both may be null, since Inner() creates them on first use and an instance may never have
// needed them.
void Teardown(void* vctx) {
  auto* prov = static_cast<ProvCtx*>(vctx);
  if (prov->innerDefault != nullptr) OSSL_PROVIDER_unload(prov->innerDefault);
  if (prov->inner != nullptr) OSSL_LIB_CTX_free(prov->inner);
  delete prov;
  std::lock_guard<std::mutex> g(gInstancesMu);
  if (--gInstances == 0) DropAllLinks();
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(Teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(GettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)()>(GetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reinterpret_cast<void (*)()>(ReasonStrings)},
    {0, nullptr}};

std::mutex gRefsMu;
// The map is allocated once and never deleted, so no static destructor takes it away at process
// exit while a late ForgetReference or FindReference may still come. Callers hold gRefsMu for as
// long as they use the returned map.
std::map<const void*, std::shared_ptr<const KeyData>>& Refs() {
  static auto* refs = new std::map<const void*, std::shared_ptr<const KeyData>>();
  return *refs;
}

// The core's function takes a va_list, which can only be made inside a variadic function, so this
// one exists to turn Raise's arguments into one.
void CallVsetError(const OSSL_CORE_HANDLE* h, uint32_t reason, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  gVsetError(h, reason, fmt, ap);
  va_end(ap);
}

}  // namespace

// The first call creates the context, and later or concurrent calls wait for it and share it. A
// failure is not tried again: innerDefault stays null and each call returns nullptr, so callers
// must check. The context itself remains in inner for Teardown to free even when the default
// provider did not load.
OSSL_LIB_CTX* ProvCtx::Inner() {
  std::call_once(innerOnce, [this] {
    inner = OSSL_LIB_CTX_new();
    if (inner != nullptr) innerDefault = OSSL_PROVIDER_load(inner, "default");
  });
  return innerDefault != nullptr ? inner : nullptr;
}

// The order matters: a new error record is opened first, then its debug data and reason are set on
// that record. The text goes through "%s" so that a percent sign in it, say from a caller's digest
// name, is not taken as a format directive.
void Raise(const ProvCtx* prov, int reason, const std::string& text) {
  if (prov == nullptr || gNewError == nullptr || gVsetError == nullptr) return;
  gNewError(prov->handle);
  if (gSetErrorDebug != nullptr) gSetErrorDebug(prov->handle, "korvex", 0, nullptr);
  CallVsetError(prov->handle, static_cast<uint32_t>(reason), "%s", text.c_str());
}

// The key's address is both the map key and the value FindReference later looks up. The stored
// shared_ptr keeps the key alive until ForgetReference, and registering the same object twice
// leaves one entry, which one ForgetReference removes.
void RegisterReference(const std::shared_ptr<const KeyData>& k) {
  std::lock_guard<std::mutex> g(gRefsMu);
  Refs()[k.get()] = k;
}

void ForgetReference(const KeyData* k) {
  std::lock_guard<std::mutex> g(gRefsMu);
  Refs().erase(k);
}

// The reference is the bytes of a pointer, 8 of them on a 64-bit platform, copied out because the
// buffer need not be aligned. The pointer is looked up and never followed, so an unknown value
// gives nullptr. The returned shared_ptr keeps the key alive after a later ForgetReference.
std::shared_ptr<const KeyData> FindReference(const void* ref, size_t size) {
  const void* p = nullptr;
  if (ref == nullptr || size != sizeof p) return nullptr;
  std::memcpy(&p, ref, sizeof p);
  std::lock_guard<std::mutex> g(gRefsMu);
  auto it = Refs().find(p);
  return it == Refs().end() ? nullptr : it->second;
}

}  // namespace korvex::ossl

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE* handle,
                                                                         const OSSL_DISPATCH* in,
                                                                         const OSSL_DISPATCH** out, void** provctx) {
  using namespace korvex::ossl;
  // The core's table ends at function id 0. Ids not handled here are passed over, so a core that
  // offers more functions does no harm.
  for (; in != nullptr && in->function_id != 0; ++in) {
    switch (in->function_id) {
      case OSSL_FUNC_CORE_NEW_ERROR:
        gNewError = OSSL_FUNC_core_new_error(in);
        break;
      case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
        gSetErrorDebug = OSSL_FUNC_core_set_error_debug(in);
        break;
      case OSSL_FUNC_CORE_VSET_ERROR:
        gVsetError = OSSL_FUNC_core_vset_error(in);
        break;
      default:
        break;
    }
  }
  // OpenSSL tears providers down from its own exit handler, after the SKF library's statics are
  // gone; ours, registered later, runs first and tells the provider to leave the keys alone.
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(MarkExiting); });
  auto* prov = new (std::nothrow) ProvCtx();
  if (prov == nullptr) return 0;
  prov->handle = handle;
  {
    // The instance is counted once its ProvCtx exists, so a failed allocation leaves no count
    // behind that Teardown would have to match.
    std::lock_guard<std::mutex> g(gInstancesMu);
    ++gInstances;
  }
  *provctx = prov;
  *out = kProviderFunctions;
  return 1;
}
