// Key management for SM2 and RSA keys: the public part is read from the key (or imported, for
// comparisons with a certificate's key) and can be exported; the private part never leaves the
// key, so an export that asks for it fails, and libcrypto then runs the operation here.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/param_build.h>

#include <cstring>

#include "provider.h"

namespace korvex::ossl {

namespace {

// An empty key of a fixed type: its data pointer stays null until an import fills it, and the
// functions below treat null data as no key present.
template <KeyAlg A>
void* NewKey(void* provctx) {
  auto* k = new (std::nothrow) KxKey();
  if (k == nullptr) return nullptr;
  k->prov = static_cast<ProvCtx*>(provctx);
  k->alg = A;
  return k;
}

void FreeKey(void* keydata) { delete static_cast<KxKey*>(keydata); }

// Turns a reference into a key object that shares the registered data. A reference that is unknown
// or belongs to the other algorithm gives null, so the SM2 table cannot end up holding an RSA key.
template <KeyAlg A>
void* LoadKey(const void* reference, size_t size) {
  std::shared_ptr<const KeyData> d = FindReference(reference, size);
  if (d == nullptr || d->alg != A) return nullptr;
  auto* k = new (std::nothrow) KxKey();
  if (k == nullptr) return nullptr;
  k->alg = A;
  k->d = std::move(d);
  // The loader's context is not at hand here: the provider context comes from the reference's
  // registration, which is this provider's.
  return k;
}

// A copy that must include the private half is refused when the source has none, rather than
// handing back less than was asked for.
void* DupKey(const void* keydata, int selection) {
  const auto* from = static_cast<const KxKey*>(keydata);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && (from->d == nullptr || !from->d->hasPrivate))
    return nullptr;
  auto* k = new (std::nothrow) KxKey(*from);
  return k;
}

// Tells whether the selected parts are present. For the private half this means that the key can
// be used for private operations, not that its value is in memory.
int Has(const void* keydata, int selection) {
  const auto* k = static_cast<const KxKey*>(keydata);
  if (k == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;  // parameters only: fixed by the type
  if (k->d == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !k->d->hasPrivate) return 0;
  return 1;
}

// Two keys match when their types and public parts are equal. The private halves cannot be read,
// so a selection that names them is decided by the public parts as well. With neither half
// selected, equal types are enough.
int Match(const void* a, const void* b, int selection) {
  const auto* x = static_cast<const KxKey*>(a);
  const auto* y = static_cast<const KxKey*>(b);
  if (x->alg != y->alg) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  if (x->d == nullptr || y->d == nullptr) return 0;
  return x->d->pub.Equal(y->d->pub) ? 1 : 0;
}

// Validation amounts to the presence test of Has; the kind of check libcrypto asks for is ignored.
int Validate(const void* keydata, int selection, int) { return Has(keydata, selection); }

// Serves both as the import and the export list in the dispatch table, so it must agree with what
// Sm2Import reads and ExportPublic pushes.
const OSSL_PARAM* Sm2ImportTypes(int) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                 OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0), OSSL_PARAM_END};
  return p;
}

const OSSL_PARAM* RsaImportTypes(int) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                 OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0), OSSL_PARAM_END};
  return p;
}

// A public key from parameters; a set that carries private values is refused: this provider
// holds no private key in memory.
int Sm2Import(void* keydata, int selection, const OSSL_PARAM params[]) {
  auto* k = static_cast<KxKey*>(keydata);
  if (k == nullptr || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
  if (OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY) != nullptr) return 0;
  const OSSL_PARAM* g = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  const char* group = nullptr;
  // The group may be left out, since the key type already fixes the curve, but a group that is
  // given must be SM2 in any letter case.
  if (g != nullptr && (!OSSL_PARAM_get_utf8_string_ptr(g, &group) || OPENSSL_strcasecmp(group, "SM2") != 0)) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  const void* pt = nullptr;
  size_t n = 0;
  // Just the uncompressed form is taken: 0x04, then 32 bytes of x and 32 of y, 1 + 32 + 32 = 65.
  // Hence x is copied from offset 1 and y from offset 33.
  if (p == nullptr || !OSSL_PARAM_get_octet_string_ptr(p, &pt, &n) || n != 65 ||
      static_cast<const uint8_t*>(pt)[0] != 0x04)
    return 0;
  auto d = std::make_shared<KeyData>();
  d->alg = KeyAlg::kSm2;
  d->pub.alg = KeyAlg::kSm2;
  d->pub.bits = 256;
  std::memcpy(d->pub.x, static_cast<const uint8_t*>(pt) + 1, 32);
  std::memcpy(d->pub.y, static_cast<const uint8_t*>(pt) + 33, 32);
  // The data is attached when complete, so a refused import leaves the key object unchanged.
  k->d = std::move(d);
  return 1;
}

// Big-endian bytes without leading zeros: an exponent of 65537 becomes 01 00 01. RSA keys are
// stored in this form, and SetBn and ExportPublic turn it back into a BIGNUM.
Bytes BnBytes(const BIGNUM* bn) {
  Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  return b;
}

// Needs both modulus and exponent, and refuses a set with a private exponent. The key's bit length
// is taken from the modulus itself.
int RsaImport(void* keydata, int selection, const OSSL_PARAM params[]) {
  auto* k = static_cast<KxKey*>(keydata);
  if (k == nullptr || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
  if (OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_D) != nullptr) return 0;
  BIGNUM *n = nullptr, *e = nullptr;
  const OSSL_PARAM* pn = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
  const OSSL_PARAM* pe = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
  // OSSL_PARAM_get_BN allocates the number when it is given a null pointer. If the second read
  // fails the first number already exists, so both are freed below on either outcome; BN_free
  // accepts null.
  int ok = pn != nullptr && pe != nullptr && OSSL_PARAM_get_BN(pn, &n) && OSSL_PARAM_get_BN(pe, &e);
  if (ok) {
    auto d = std::make_shared<KeyData>();
    d->alg = KeyAlg::kRsa;
    d->pub.alg = KeyAlg::kRsa;
    d->pub.bits = static_cast<unsigned>(BN_num_bits(n));
    d->pub.n = BnBytes(n);
    d->pub.e = BnBytes(e);
    k->d = std::move(d);
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

// Passes the public part to the callback through ExportPublic. The refusal depends on the key
// really having a private half: a public key is exported even when the selection includes the
// private bit.
template <KeyAlg A>
int Export(void* keydata, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  auto* k = static_cast<KxKey*>(keydata);
  if (k == nullptr || k->d == nullptr) return 0;
  // The private half stays inside the key: whoever asks for it gets nothing, so that libcrypto
  // brings the operation here instead of handing a key without its private half elsewhere.
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && k->d->hasPrivate) return 0;
  return ExportPublic(*k->d, cb, cbarg);
}

const OSSL_PARAM* Sm2GettableParams(void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                 OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                 OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                 OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                 OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
                                 OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                 OSSL_PARAM_END};
  return p;
}

const OSSL_PARAM* RsaGettableParams(void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                 OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                 OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                 OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
                                 OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                 OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
                                 OSSL_PARAM_END};
  return p;
}

// Writes big-endian bytes into an integer parameter. The detour through a BIGNUM is needed because
// OSSL_PARAM integers are in the machine's byte order.
int SetBn(OSSL_PARAM* p, const Bytes& b) {
  BIGNUM* bn = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  const int ok = bn != nullptr && OSSL_PARAM_set_BN(p, bn);
  BN_free(bn);
  return ok;
}

// Fills in the parameters the caller asked for and skips the others. Sizes, digests and group are
// constants of the type, so they are answered even for an empty key; just the two point names need
// key data.
int Sm2GetParams(void* keydata, OSSL_PARAM params[]) {
  auto* k = static_cast<KxKey*>(keydata);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr && !OSSL_PARAM_set_int(p, 256)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr && !OSSL_PARAM_set_int(p, 128))
    return 0;
  // A DER SM2 signature: two INTEGERs of at most 33 bytes in a SEQUENCE.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr && !OSSL_PARAM_set_int(p, 72)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SM3"))
    return 0;
  // A mandatory digest, unlike a default one, tells libcrypto that no other digest may be used
  // with this key.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MANDATORY_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SM3"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr && !OSSL_PARAM_set_utf8_string(p, "SM2"))
    return 0;
  // Both names give the same 65-byte uncompressed point, rebuilt from the stored coordinates.
  for (const char* name : {OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY}) {
    if ((p = OSSL_PARAM_locate(params, name)) == nullptr) continue;
    if (k->d == nullptr) return 0;
    uint8_t point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, k->d->pub.x, 32);
    std::memcpy(point + 33, k->d->pub.y, 32);
    if (!OSSL_PARAM_set_octet_string(p, point, sizeof point)) return 0;
  }
  return 1;
}

int RsaGetParams(void* keydata, OSSL_PARAM params[]) {
  auto* k = static_cast<KxKey*>(keydata);
  // Every RSA answer but the digest depends on the modulus or exponent, so an empty key fails here
  // whatever is asked.
  if (k->d == nullptr) return 0;
  const unsigned bits = k->d->pub.bits;
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(bits)))
    return 0;
  // Security strength by modulus size, in steps: 2048 bits give 112, 3072 and also 4096 give 128,
  // and anything under 2048 is reported as 80.
  const int security = bits >= 15360 ? 256 : bits >= 7680 ? 192 : bits >= 3072 ? 128 : bits >= 2048 ? 112 : 80;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr && !OSSL_PARAM_set_int(p, security))
    return 0;
  // The modulus length in bytes, rounded up: 2048 bits give 256, and 2049 would give 257. Callers
  // size signature and ciphertext buffers from it.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>((bits + 7) / 8)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SHA256"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_N)) != nullptr && !SetBn(p, k->d->pub.n)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_E)) != nullptr && !SetBn(p, k->d->pub.e)) return 0;
  return 1;
}

// Tells libcrypto under which name to fetch the algorithm for an operation with this key.
// Decryption has its own name; all other operations use the key type's. These names must agree
// with those the provider registers.
const char* Sm2OperationName(int op) { return op == OSSL_OP_ASYM_CIPHER ? KX_SM2_CIPHER : "SM2"; }
const char* RsaOperationName(int op) { return op == OSSL_OP_ASYM_CIPHER ? KX_RSA_CIPHER : "RSA"; }

#define KX_FN(id, f) \
  { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

// Builds a parameter array with the public key and hands it to the callback, whose result decides
// the return value. The array is freed right afterwards, so the callback must copy whatever it
// wants to keep.
int ExportPublic(const KeyData& k, OSSL_CALLBACK* cb, void* cbarg) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return 0;
  BIGNUM *n = nullptr, *e = nullptr;
  // The builder keeps pointers to the values until it makes the parameters.
  uint8_t point[65];
  int ok;
  // SM2 goes out as group name and uncompressed point, the same form Sm2Import accepts; RSA goes
  // out as modulus and exponent, as RsaImport reads them.
  if (k.alg == KeyAlg::kSm2) {
    point[0] = 0x04;
    std::memcpy(point + 1, k.pub.x, 32);
    std::memcpy(point + 33, k.pub.y, 32);
    ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
         OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  } else {
    n = BN_bin2bn(k.pub.n.data(), static_cast<int>(k.pub.n.size()), nullptr);
    e = BN_bin2bn(k.pub.e.data(), static_cast<int>(k.pub.e.size()), nullptr);
    ok = n != nullptr && e != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  ok = params != nullptr && cb(params, cbarg);
  // One cleanup for all outcomes: each of these calls accepts null, so values never created need
  // no test. The numbers go last, after the builder that refers to them.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return ok;
}

// The template functions are instantiated per algorithm, while those that work from the type
// stored in the key are shared with the RSA table. The {0, nullptr} entry ends the list for
// libcrypto and must stay last.
const OSSL_DISPATCH kSm2Keymgmt[] = {KX_FN(OSSL_FUNC_KEYMGMT_NEW, NewKey<KeyAlg::kSm2>),
                                     KX_FN(OSSL_FUNC_KEYMGMT_FREE, FreeKey),
                                     KX_FN(OSSL_FUNC_KEYMGMT_LOAD, LoadKey<KeyAlg::kSm2>),
                                     KX_FN(OSSL_FUNC_KEYMGMT_DUP, DupKey),
                                     KX_FN(OSSL_FUNC_KEYMGMT_HAS, Has),
                                     KX_FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
                                     KX_FN(OSSL_FUNC_KEYMGMT_VALIDATE, Validate),
                                     KX_FN(OSSL_FUNC_KEYMGMT_IMPORT, Sm2Import),
                                     KX_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Sm2ImportTypes),
                                     KX_FN(OSSL_FUNC_KEYMGMT_EXPORT, Export<KeyAlg::kSm2>),
                                     KX_FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Sm2ImportTypes),
                                     KX_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, Sm2GetParams),
                                     KX_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Sm2GettableParams),
                                     KX_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Sm2OperationName),
                                     {0, nullptr}};

// Same layout as the SM2 table; import, type lists, parameters and operation name are the RSA
// versions. A function added to one table usually needs its counterpart in the other.
const OSSL_DISPATCH kRsaKeymgmt[] = {KX_FN(OSSL_FUNC_KEYMGMT_NEW, NewKey<KeyAlg::kRsa>),
                                     KX_FN(OSSL_FUNC_KEYMGMT_FREE, FreeKey),
                                     KX_FN(OSSL_FUNC_KEYMGMT_LOAD, LoadKey<KeyAlg::kRsa>),
                                     KX_FN(OSSL_FUNC_KEYMGMT_DUP, DupKey),
                                     KX_FN(OSSL_FUNC_KEYMGMT_HAS, Has),
                                     KX_FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
                                     KX_FN(OSSL_FUNC_KEYMGMT_VALIDATE, Validate),
                                     KX_FN(OSSL_FUNC_KEYMGMT_IMPORT, RsaImport),
                                     KX_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, RsaImportTypes),
                                     KX_FN(OSSL_FUNC_KEYMGMT_EXPORT, Export<KeyAlg::kRsa>),
                                     KX_FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, RsaImportTypes),
                                     KX_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, RsaGetParams),
                                     KX_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, RsaGettableParams),
                                     KX_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, RsaOperationName),
                                     {0, nullptr}};

}  // namespace korvex::ossl
