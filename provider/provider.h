// The korvex OpenSSL 3 provider: what its parts share. The provider offers key management,
// signatures and decryption for SM2 and RSA keys that stay inside the key, and a STORE loader
// for skf: URIs; everything reaches the keys through the SKF exports (token.h).
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "token.h"

namespace korvex::ossl {

// One instance of the provider (one per library context that loads it).
struct ProvCtx {
  const OSSL_CORE_HANDLE* handle = nullptr;
  // A library context of the provider's own with OpenSSL's default provider in it, for digests,
  // random numbers and curve constants: the caller's context may not have them.
  OSSL_LIB_CTX* inner = nullptr;
  OSSL_PROVIDER* innerDefault = nullptr;
  std::once_flag innerOnce;
  OSSL_LIB_CTX* Inner();
};

// Raises an OpenSSL error with one of the provider's reasons and the words of `text`.
void Raise(const ProvCtx* prov, int reason, const std::string& text);
inline void Raise(const ProvCtx* prov, const Failure& f) { Raise(prov, f.reason, f.text); }

// A key as the provider holds it: the public key, and where its private half lives.
struct KeyData {
  KeyAlg alg = KeyAlg::kSm2;
  PublicKey pub;
  bool hasPrivate = false;  // the private half is inside a key (link, app, container, enc)
  std::shared_ptr<CKeyLink> link;
  std::string serial, app, container;
  bool enc = false;
  Bytes cert;  // the pair's certificate, when it has one
};

// The keydata of the key management: nullptr `d` while empty (made by new, before an import).
struct KxKey {
  ProvCtx* prov = nullptr;
  KeyAlg alg = KeyAlg::kSm2;
  std::shared_ptr<const KeyData> d;
};

// References the STORE loader hands to libcrypto, valid while its loader context is open.
void RegisterReference(const std::shared_ptr<const KeyData>& k);
void ForgetReference(const KeyData* k);
std::shared_ptr<const KeyData> FindReference(const void* ref, size_t size);

// The public key as OpenSSL's key parameters, through cb (export and export_object).
int ExportPublic(const KeyData& k, OSSL_CALLBACK* cb, void* cbarg);

// SM3(Z) prefix inputs: Z of SM2 for the public key under `id`.
bool Sm2Z(ProvCtx* prov, const PublicKey& pub, const Bytes& id, uint8_t z[32]);

// libcrypto 3.0 looks for decryption only in the provider it fetches by the key type's name,
// which is the default provider's; names of our own, which the key management gives for
// decryption, bring it here.
#define KX_RSA_CIPHER "KORVEX-RSA-DECRYPT"
#define KX_SM2_CIPHER "KORVEX-SM2-DECRYPT"

extern const OSSL_DISPATCH kSm2Keymgmt[];
extern const OSSL_DISPATCH kRsaKeymgmt[];
extern const OSSL_DISPATCH kSm2Signature[];
extern const OSSL_DISPATCH kRsaSignature[];
extern const OSSL_DISPATCH kRsaCipher[];
extern const OSSL_DISPATCH kSm2Cipher[];
extern const OSSL_DISPATCH kStoreLoader[];

// The ID SM2 signatures use unless the caller sets its own: the one the keys and skftool use.
inline const char* DefaultSm2Id() { return "1234567812345678"; }

}  // namespace korvex::ossl
