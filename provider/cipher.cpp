// Decryption with the RSA signing pair: the key's raw private operation, then PKCS#1 v1.5 or
// OAEP unpadding on the host in constant time (OpenSSL's own checks). SM2 decryption is not
// offered: the encryption pair's private key only unwraps session keys inside the key.
#define OPENSSL_SUPPRESS_DEPRECATED  // the padding checks are the constant-time ones we want
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "provider.h"

namespace korvex::ossl {

namespace {

// The state of one decryption. DecryptInit puts the key and the default padding here, SetCtxParams
// adds padding, digests and label, and Decrypt reads them all. A null key means no successful
// DecryptInit check has run, and Decrypt then refuses. The key data is shared, so it outlives the
// key object it came from for as long as the context needs it. The two digests are counted
// references owned by the context.
struct CipherCtx {
  ProvCtx* prov = nullptr;
  std::shared_ptr<const KeyData> key;
  int pad = RSA_PKCS1_PADDING;
  EVP_MD* oaepMd = nullptr;
  EVP_MD* mgf1 = nullptr;
  Bytes label;
  ~CipherCtx() {
    EVP_MD_free(oaepMd);
    EVP_MD_free(mgf1);
  }
};

// Allocation failure comes back as null, which libcrypto takes as an error; a C++ exception here
// would have to cross its C frames.
void* NewCtx(void* provctx) {
  auto* c = new (std::nothrow) CipherCtx();
  if (c != nullptr) c->prov = static_cast<ProvCtx*>(provctx);
  return c;
}

void FreeCtx(void* vctx) { delete static_cast<CipherCtx*>(vctx); }

void* DupCtx(void* vctx) {
  const auto* from = static_cast<CipherCtx*>(vctx);
  auto* c = new (std::nothrow) CipherCtx();
  if (c == nullptr) return nullptr;
  c->prov = from->prov;
  c->key = from->key;
  c->pad = from->pad;
  c->label = from->label;
  if ((from->oaepMd != nullptr && !EVP_MD_up_ref(from->oaepMd)) ||
      (from->mgf1 != nullptr && !EVP_MD_up_ref(from->mgf1))) {
    delete c;
    return nullptr;
  }
  // The digests are shared with the source context, so these pointers are set only after the
  // references are taken: the destructor drops one reference for each pointer it finds.
  c->oaepMd = from->oaepMd;
  c->mgf1 = from->mgf1;
  return c;
}

// Replaces the digest in a slot of the context. The new one is fetched before the old one is
// released, so a name that is not found leaves the former digest in place. A null Inner() is
// reported as not available, because EVP_MD_fetch would read null as the default library context.
bool FetchMd(CipherCtx* c, const char* name, EVP_MD** slot) {
  EVP_MD* md = c->prov->Inner() != nullptr ? EVP_MD_fetch(c->prov->Inner(), name, nullptr) : nullptr;
  if (md == nullptr) {
    Raise(c->prov, kReasonNotSupported, std::string("digest ") + name + " is not available");
    return false;
  }
  EVP_MD_free(*slot);
  *slot = md;
  return true;
}

// A certificate of the pair whose key usage leaves out key and data encipherment forbids
// decryption; a pair without a certificate, or a certificate without the extension, allows it.
bool CertificateAllowsDecryption(const Bytes& cert) {
  if (cert.empty()) return true;
  // d2i_X509 moves the pointer it is given past what it parsed, hence a separate variable. Bytes
  // that do not parse count as no certificate.
  const unsigned char* p = cert.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  if (x == nullptr) return true;
  const uint32_t ku = X509_get_key_usage(x);
  X509_free(x);
  // X509_get_key_usage gives UINT32_MAX when the extension is absent. With digitalSignature alone
  // (0x80) the AND with 0x20 | 0x10 is 0 and decryption is refused; adding keyEncipherment gives
  // 0xA0, and 0x20 remains.
  return ku == UINT32_MAX || (ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0;
}

int SetCtxParams(void* vctx, const OSSL_PARAM params[]);

// Binds a private signing key to the context. The checks come before anything is stored, so a key
// refused by them leaves the context as it was.
int DecryptInit(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<CipherCtx*>(vctx);
  auto* k = static_cast<KxKey*>(vkey);
  if (k == nullptr || k->d == nullptr || k->alg != KeyAlg::kRsa) return 0;
  if (!k->d->hasPrivate) {
    Raise(c->prov, kReasonNotSupported, "this is a public key: decryption needs the key's private key (type=private)");
    return 0;
  }
  if (k->d->enc) {
    Raise(c->prov, kReasonNotSupported,
          "the encryption pair's private key only unwraps session keys inside the key; decrypt with usage=sign");
    return 0;
  }
  if (!CertificateAllowsDecryption(k->d->cert)) {
    Raise(c->prov, kReasonRefused, "the pair's certificate does not allow encipherment (key usage)");
    return 0;
  }
  c->key = k->d;
  // The padding goes back to PKCS#1 v1.5 before the parameters are applied, so that a choice made
  // for an earlier operation does not carry over, while one given in this call still wins.
  c->pad = RSA_PKCS1_PADDING;
  return SetCtxParams(vctx, params);
}

// Runs the key's private operation into em, strips the padding into plain, and copies to the
// caller once the message length is known to fit. Returns 1 on success and 0 on failure, as
// libcrypto expects.
int Decrypt(void* vctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in, size_t inlen) {
  auto* c = static_cast<CipherCtx*>(vctx);
  if (c->key == nullptr) return 0;
  const KeyData& k = *c->key;
  const size_t modLen = (k.pub.bits + 7) / 8;
  // A size query: the answer is the modulus length, an upper bound (256 for 2048 bits), since the
  // real length is known only after unpadding. The key is not used for it.
  if (out == nullptr) {
    *outlen = modLen;
    return 1;
  }
  // A raw RSA input is exactly one modulus long, so leading zero bytes of the ciphertext must be
  // kept by the caller.
  if (inlen != modLen) {
    Raise(c->prov, kReasonBadInput, "the ciphertext is not as long as the modulus");
    return 0;
  }
  Bytes em(modLen);
  ULONG emLen = static_cast<ULONG>(modLen);
  Failure f = k.link->Run(k.app, k.container, "RSA decryption", [&](HCONTAINER h) {
    // The length is both capacity and result, so it is set again inside the callback: each time
    // Run calls it, the call starts with the full capacity whatever an earlier one left there.
    emLen = static_cast<ULONG>(modLen);
    return SKF_KX_RSAPrivateRaw(h, const_cast<uint8_t*>(in), static_cast<ULONG>(inlen), em.data(), &emLen);
  });
  if (f.Failed()) {
    Raise(c->prov, f);
    return 0;
  }
  if (emLen != modLen) {
    OPENSSL_cleanse(em.data(), em.size());
    Raise(c->prov, kReasonDevice, "the key gave a block of the wrong length");
    return 0;
  }
  // A message is always shorter than its block, so modLen bytes are enough. With 256 bytes, PKCS#1
  // v1.5 carries at most 256 - 11 = 245 and OAEP with SHA-1 at most 256 - 2*20 - 2 = 214.
  Bytes plain(modLen);
  int n = -1;
  if (c->pad == RSA_PKCS1_PADDING) {
    n = RSA_padding_check_PKCS1_type_2(plain.data(), static_cast<int>(modLen), em.data(), static_cast<int>(modLen),
                                       static_cast<int>(modLen));
  } else if (c->pad == RSA_PKCS1_OAEP_PADDING) {
    if (c->oaepMd == nullptr && !FetchMd(c, "SHA1", &c->oaepMd)) return 0;
    // Without a digest of its own MGF1 uses the OAEP digest: choosing just SHA256 for OAEP gives
    // SHA256 for both.
    n = RSA_padding_check_PKCS1_OAEP_mgf1(plain.data(), static_cast<int>(modLen), em.data(), static_cast<int>(modLen),
                                          static_cast<int>(modLen), c->label.data(), static_cast<int>(c->label.size()),
                                          c->oaepMd, c->mgf1 != nullptr ? c->mgf1 : c->oaepMd);
  } else {
    Raise(c->prov, kReasonNotSupported, "RSA decryption here is PKCS#1 v1.5 (pkcs1) or OAEP (oaep)");
  }
  // The block still contains the message in clear, so it is wiped before the result is looked at.
  OPENSSL_cleanse(em.data(), em.size());
  if (n < 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    // Both paddings report a failed check in the same words. For another padding value the reason
    // was raised above, and a second error would hide it.
    if (c->pad == RSA_PKCS1_PADDING || c->pad == RSA_PKCS1_OAEP_PADDING)
      Raise(c->prov, kReasonBadInput, "decryption failed");
    return 0;
  }
  // The real message length is compared, not the modulus length, so a 48-byte message fits a
  // 48-byte buffer even with a 256-byte modulus. On failure neither out nor *outlen is written.
  if (static_cast<size_t>(n) > outsize) {
    OPENSSL_cleanse(plain.data(), plain.size());
    Raise(c->prov, kReasonBadInput, "the output buffer is too small");
    return 0;
  }
  std::memcpy(out, plain.data(), static_cast<size_t>(n));
  OPENSSL_cleanse(plain.data(), plain.size());
  *outlen = static_cast<size_t>(n);
  return 1;
}

// Applies the parameters that are present and ignores the rest; null means nothing to set. They
// are taken in turn, so those before a failing one stay in effect.
int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto* c = static_cast<CipherCtx*>(vctx);
  if (params == nullptr) return 1;
  const OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_PAD_MODE)) != nullptr) {
    int pad = -1;
    // The padding mode may come as a number (the RSA_*_PADDING constants) or as a name; both end
    // in the same integer, and an unknown name becomes -1, which the check below refuses.
    if (p->data_type == OSSL_PARAM_INTEGER || p->data_type == OSSL_PARAM_UNSIGNED_INTEGER) {
      if (!OSSL_PARAM_get_int(p, &pad)) return 0;
    } else {
      const char* s = nullptr;
      if (!OSSL_PARAM_get_utf8_string_ptr(p, &s)) return 0;
      pad = std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0 ? RSA_PKCS1_PADDING
            : std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_OAEP) == 0  ? RSA_PKCS1_OAEP_PADDING
                                                                : -1;
    }
    if (pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_OAEP_PADDING) {
      Raise(c->prov, kReasonNotSupported, "RSA decryption here is PKCS#1 v1.5 (pkcs1) or OAEP (oaep)");
      return 0;
    }
    c->pad = pad;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST)) != nullptr) {
    const char* s = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &s) || !FetchMd(c, s, &c->oaepMd)) return 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST)) != nullptr) {
    const char* s = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &s) || !FetchMd(c, s, &c->mgf1)) return 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL)) != nullptr) {
    const void* v = nullptr;
    size_t n = 0;
    if (!OSSL_PARAM_get_octet_string_ptr(p, &v, &n)) return 0;
    // The label is copied, because the pointer leads into the caller's parameter array, which need
    // not live until Decrypt. A new label replaces the former one.
    c->label.assign(static_cast<const uint8_t*>(v), static_cast<const uint8_t*>(v) + n);
  }
  return 1;
}

// The names SetCtxParams looks for; keep the two in step. The table is static because libcrypto
// keeps using the pointer after the return.
const OSSL_PARAM* SettableCtxParams(void*, void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, nullptr, 0),
                                 OSSL_PARAM_octet_string(OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL, nullptr, 0),
                                 OSSL_PARAM_END};
  return p;
}

int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
  auto* c = static_cast<CipherCtx*>(vctx);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_PAD_MODE);
  if (p != nullptr) {
    // Answers in the form the caller's parameter asks for, number or name, mirroring what
    // SetCtxParams accepts.
    if (p->data_type == OSSL_PARAM_INTEGER) return OSSL_PARAM_set_int(p, c->pad);
    return OSSL_PARAM_set_utf8_string(
        p, c->pad == RSA_PKCS1_OAEP_PADDING ? OSSL_PKEY_RSA_PAD_MODE_OAEP : OSSL_PKEY_RSA_PAD_MODE_PKCSV15);
  }
  return 1;
}

const OSSL_PARAM* GettableCtxParams(void*, void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0), OSSL_PARAM_END};
  return p;
}

// Fails for every key, giving the caller a specific reason. Since it never sets the context's key,
// a Decrypt called anyway stops at its null check.
int Sm2DecryptInit(void* vctx, void*, const OSSL_PARAM*) {
  auto* c = static_cast<CipherCtx*>(vctx);
  Raise(c->prov, kReasonNotSupported,
        "SM2 decryption is not offered: the encryption pair's private key only unwraps session keys inside the key");
  return 0;
}

// Dispatch tables hold untyped function pointers, and libcrypto casts each back to the type its id
// stands for. The compiler cannot check the pairing, so a function's signature must match its id
// exactly.
#define KX_FN(id, f) \
  { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

const OSSL_DISPATCH kRsaCipher[] = {KX_FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, NewCtx),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_FREECTX, FreeCtx),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_DUPCTX, DupCtx),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, DecryptInit),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT, Decrypt),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, SetCtxParams),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, SettableCtxParams),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, GetCtxParams),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, GettableCtxParams),
                                    {0, nullptr}};

// The same functions as for RSA except the init, which refuses; the shared Decrypt is therefore
// never reached with a key through this table.
const OSSL_DISPATCH kSm2Cipher[] = {KX_FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, NewCtx),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_FREECTX, FreeCtx),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_DUPCTX, DupCtx),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, Sm2DecryptInit),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT, Decrypt),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, SetCtxParams),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, SettableCtxParams),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, GetCtxParams),
                                    KX_FN(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, GettableCtxParams),
                                    {0, nullptr}};

}  // namespace korvex::ossl
