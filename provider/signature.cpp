// Signatures with keys inside the key. SM2: Z and e = SM3(Z || M) on the host, under the ID the
// caller sets (distid), the key signs e, the result is DER (r, s). RSA: PKCS#1 v1.5 with the
// DigestInfo made on the host and signed by SKF_RSASignData; PSS encoded on the host and put
// through the key's raw private operation.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "provider.h"

namespace korvex::ossl {

namespace {

// The state of one signing or verifying operation. It owns one reference each to md and mgf1 and
// owns mdctx outright; the key is shared with the key object it came from. A null md means that no
// digest was chosen, a null mgf1 means that MGF1 uses md, and zPending says that Z has yet to go
// into mdctx ahead of the message.
struct SigCtx {
  ProvCtx* prov = nullptr;
  KeyAlg alg = KeyAlg::kSm2;
  std::shared_ptr<const KeyData> key;
  EVP_MD* md = nullptr;
  EVP_MD_CTX* mdctx = nullptr;
  Bytes id;
  bool zPending = false;
  int pad = RSA_PKCS1_PADDING;
  EVP_MD* mgf1 = nullptr;
  int saltlen = RSA_PSS_SALTLEN_AUTO;

  ~SigCtx() {
    EVP_MD_free(md);
    EVP_MD_free(mgf1);
    EVP_MD_CTX_free(mdctx);
  }
};

// libcrypto's call to create a context does not say which key type it is for, so the template
// argument carries it: each dispatch table names its own instance. The default ID is stored for
// RSA too, where nothing reads it.
template <KeyAlg A>
void* NewCtx(void* provctx, const char*) {
  auto* c = new (std::nothrow) SigCtx();
  if (c == nullptr) return nullptr;
  c->prov = static_cast<ProvCtx*>(provctx);
  c->alg = A;
  const char* id = DefaultSm2Id();
  c->id.assign(id, id + std::strlen(id));
  return c;
}

void FreeCtx(void* vctx) { delete static_cast<SigCtx*>(vctx); }

// Copies a context in mid-operation, so that both can go on from the same data. zPending has to be
// copied along with the digest state: otherwise the copy would hash Z twice or leave it out.
void* DupCtx(void* vctx) {
  const auto* from = static_cast<SigCtx*>(vctx);
  auto* c = new (std::nothrow) SigCtx();
  if (c == nullptr) return nullptr;
  c->prov = from->prov;
  c->alg = from->alg;
  c->key = from->key;
  c->id = from->id;
  c->zPending = from->zPending;
  c->pad = from->pad;
  c->saltlen = from->saltlen;
  // Both reference counts are raised before the pointers go into c, so the delete on this path
  // does not release a reference that belongs to the context being copied.
  if ((from->md != nullptr && !EVP_MD_up_ref(from->md)) || (from->mgf1 != nullptr && !EVP_MD_up_ref(from->mgf1))) {
    delete c;
    return nullptr;
  }
  c->md = from->md;
  c->mgf1 = from->mgf1;
  if (from->mdctx != nullptr) {
    // The digest state is copied in full and not shared, so data added to one context afterwards
    // does not change the hash of the other.
    c->mdctx = EVP_MD_CTX_new();
    if (c->mdctx == nullptr || !EVP_MD_CTX_copy_ex(c->mdctx, from->mdctx)) {
      delete c;
      return nullptr;
    }
  }
  return c;
}

// Fetches a digest by name and puts it into slot, which is the signature's own digest or the one
// for MGF1. The old digest is released after the new one has passed the checks, so a refused name
// leaves the context as it was. The name is resolved in the inner library context, which does not
// depend on what the caller has loaded.
bool SetMd(SigCtx* c, const char* name, EVP_MD** slot) {
  OSSL_LIB_CTX* inner = c->prov->Inner();
  EVP_MD* md = inner != nullptr ? EVP_MD_fetch(inner, name, nullptr) : nullptr;
  if (md == nullptr) {
    Raise(c->prov, kReasonNotSupported, std::string("digest ") + name + " is not available");
    return false;
  }
  // The check goes by NID and not by the name, since one digest has several names: "SHA256" and
  // "SHA2-256" both give NID_sha256.
  const int type = EVP_MD_get_type(md);
  const bool allowed = c->alg == KeyAlg::kSm2 ? type == NID_sm3
                                              : (type == NID_sha1 || type == NID_sha224 || type == NID_sha256 ||
                                                 type == NID_sha384 || type == NID_sha512);
  if (!allowed) {
    EVP_MD_free(md);
    Raise(c->prov, kReasonNotSupported,
          std::string("digest ") + name +
              (c->alg == KeyAlg::kSm2 ? " with SM2 (SM2 signs with SM3 only)"
                                      : " with RSA (SHA-1, SHA-224, SHA-256, SHA-384, SHA-512)"));
    return false;
  }
  EVP_MD_free(*slot);
  *slot = md;
  return true;
}

// Declared ahead because the init functions apply their parameters through it, and it stands
// further down.
int SetCtxParams(void* vctx, const OSSL_PARAM params[]);

// A null vkey means that the key of an earlier init is used again; with no earlier key the call
// fails. The checks for a private half and for the signing pair are made here, so the caller hears
// of a wrong key before any data is hashed or the key is asked for anything.
int SignInit(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  auto* k = static_cast<KxKey*>(vkey);
  if (k != nullptr) {
    if (k->d == nullptr || k->alg != c->alg) {
      Raise(c->prov, kReasonBadInput, "no key to sign with");
      return 0;
    }
    if (!k->d->hasPrivate) {
      Raise(c->prov, kReasonNotSupported,
            "this is a public key: verify with OpenSSL's default provider, sign with the key's private key");
      return 0;
    }
    if (k->d->enc) {
      Raise(c->prov, kReasonNotSupported,
            "the encryption pair's private key only unwraps session keys inside the key; sign with usage=sign");
      return 0;
    }
    c->key = k->d;
  }
  if (c->key == nullptr) return 0;
  return SetCtxParams(vctx, params);
}

// DER of r and s, each 32 big-endian bytes.
bool DerSignature(const uint8_t* r, const uint8_t* s, unsigned char* out, size_t* outLen, size_t cap) {
  // After ECDSA_SIG_set0 succeeds, sig owns br and bs, and freeing sig frees all three. Until then
  // they are separate, so the failure path frees each of them; the free functions accept null.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(r, 32, nullptr);
  BIGNUM* bs = BN_bin2bn(s, 32, nullptr);
  if (sig == nullptr || br == nullptr || bs == nullptr || !ECDSA_SIG_set0(sig, br, bs)) {
    ECDSA_SIG_free(sig);
    BN_free(br);
    BN_free(bs);
    return false;
  }
  // The first call measures and the second writes, so nothing is written unless it fits in cap.
  // The length varies, because DER drops leading zero bytes and adds one when the top bit is set.
  // The encoder moves the pointer it is given, hence the copy p.
  const int n = i2d_ECDSA_SIG(sig, nullptr);
  bool ok = n > 0 && static_cast<size_t>(n) <= cap;
  if (ok) {
    unsigned char* p = out;
    ok = i2d_ECDSA_SIG(sig, &p) == n;
    *outLen = static_cast<size_t>(n);
  }
  ECDSA_SIG_free(sig);
  return ok;
}

// The key signs e (32 bytes).
int Sm2SignE(SigCtx* c, const uint8_t* e, unsigned char* sig, size_t* siglen, size_t sigsize) {
  ECCSIGNATUREBLOB blob{};
  const KeyData& k = *c->key;
  Failure f = k.link->Run(k.app, k.container, "SM2 signature",
                          [&](HCONTAINER h) { return SKF_ECCSignData(h, const_cast<uint8_t*>(e), 32, &blob); });
  if (f.Failed()) {
    Raise(c->prov, f);
    return 0;
  }
  // The two values are read from 32 bytes into their fields of the blob, since the fields are
  // wider than a 256-bit number and hold it at the end.
  if (!DerSignature(blob.r + 32, blob.s + 32, sig, siglen, sigsize)) {
    Raise(c->prov, kReasonBadInput, "the signature does not fit the buffer");
    return 0;
  }
  return 1;
}

// DigestInfo prefixes (the DER before the hash bytes) of RFC 8017.
Bytes DigestInfoPrefix(int nid) {
  static const uint8_t sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const uint8_t sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
  static const uint8_t sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static const uint8_t sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const uint8_t sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  switch (nid) {
    case NID_sha1:
      return Bytes(sha1, sha1 + sizeof sha1);
    case NID_sha224:
      return Bytes(sha224, sha224 + sizeof sha224);
    case NID_sha256:
      return Bytes(sha256, sha256 + sizeof sha256);
    case NID_sha384:
      return Bytes(sha384, sha384 + sizeof sha384);
    case NID_sha512:
      return Bytes(sha512, sha512 + sizeof sha512);
    default:
      return {};
  }
}

// XORs the mask straight into the buffer instead of returning it, so on entry mask holds the data
// to be masked. Each round hashes the seed and a four-byte big-endian counter. For 223 bytes with
// SHA-256 there are seven rounds: six of 32 bytes, and a last one that uses 31 bytes of its
// output.
bool Mgf1(OSSL_LIB_CTX*, const EVP_MD* md, const uint8_t* seed, size_t seedLen, uint8_t* mask, size_t len) {
  const size_t h = static_cast<size_t>(EVP_MD_get_size(md));
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  bool ok = m != nullptr;
  uint8_t out[EVP_MAX_MD_SIZE];
  for (uint32_t counter = 0; ok && len > 0; ++counter) {
    const uint8_t cb[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                           static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    ok = EVP_DigestInit_ex(m, md, nullptr) && EVP_DigestUpdate(m, seed, seedLen) && EVP_DigestUpdate(m, cb, 4) &&
         EVP_DigestFinal_ex(m, out, nullptr);
    const size_t n = len < h ? len : h;
    // A failed digest leaves out without a usable value, so nothing is XORed then, and the loop
    // ends at its next test.
    for (size_t i = 0; ok && i < n; ++i) mask[i] ^= out[i];
    mask += n;
    len -= n;
  }
  EVP_MD_CTX_free(m);
  return ok;
}

// EMSA-PSS encoding of mHash into em (k bytes, a leading zero when the modulus' bit count is
// 1 mod 8), with the salt length rule OpenSSL passes.
bool PssEncode(SigCtx* c, const uint8_t* mHash, size_t hLen, unsigned modBits, uint8_t* em, size_t k) {
  const EVP_MD* mgf = c->mgf1 != nullptr ? c->mgf1 : c->md;
  // The encoded message is one bit shorter than the modulus, so that as a number it stays below
  // it. For 2048 bits, emBits is 2047 and emLen 256, equal to k. For 2049 bits, emBits is 2048 and
  // emLen still 256 while k is 257, which leaves one zero byte in front.
  const size_t emBits = modBits - 1;
  const size_t emLen = (emBits + 7) / 8;
  long sLen;
  // The negative settings are resolved here. With a 2048-bit key and SHA-256, "digest" gives 32
  // bytes of salt, and "max" and "auto" both give 256 - 32 - 2 = 222 when signing.
  if (c->saltlen == RSA_PSS_SALTLEN_DIGEST)
    sLen = static_cast<long>(hLen);
  else if (c->saltlen == RSA_PSS_SALTLEN_MAX || c->saltlen == RSA_PSS_SALTLEN_AUTO)
    sLen = static_cast<long>(emLen) - static_cast<long>(hLen) - 2;
  else
    sLen = c->saltlen;
  // The test for a negative length comes first, because the cast in the second half would turn it
  // into a huge number. The 2 stands for the 0x01 before the salt and the 0xBC at the end. Past
  // this point none of the subtractions below can wrap.
  if (sLen < 0 || emLen < hLen + static_cast<size_t>(sLen) + 2) {
    Raise(c->prov, kReasonBadInput, "PSS salt length too long for the key");
    return false;
  }
  std::memset(em, 0, k);
  uint8_t* out = em + (k - emLen);
  // The layout is DB, then H, then one closing byte. For emLen 256 and SHA-256, DB takes bytes 0
  // to 222, H takes 223 to 254, and 0xBC is byte 255.
  const size_t dbLen = emLen - hLen - 1;
  Bytes salt(static_cast<size_t>(sLen));
  if (sLen > 0 && RAND_bytes_ex(c->prov->Inner(), salt.data(), salt.size(), 0) != 1) {
    Raise(c->prov, kReasonInternal, "no random salt");
    return false;
  }
  uint8_t H[EVP_MAX_MD_SIZE];
  static const uint8_t zeros[8] = {};
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  // H covers eight zero bytes, the message hash and the salt. The salt is not kept apart from the
  // signature: a verifier gets it back by unmasking DB, then repeats this hash.
  bool ok = m != nullptr && EVP_DigestInit_ex(m, c->md, nullptr) && EVP_DigestUpdate(m, zeros, 8) &&
            EVP_DigestUpdate(m, mHash, hLen) && (sLen == 0 || EVP_DigestUpdate(m, salt.data(), salt.size())) &&
            EVP_DigestFinal_ex(m, H, nullptr);
  EVP_MD_CTX_free(m);
  if (!ok) return false;
  // DB = PS || 0x01 || salt, masked with MGF1(H).
  uint8_t* db = out;
  // PS is already zero from the memset. With dbLen 223 and a 32-byte salt, the 0x01 goes to byte
  // 190 and the salt fills bytes 191 to 222.
  db[dbLen - static_cast<size_t>(sLen) - 1] = 0x01;
  if (sLen > 0) std::memcpy(db + dbLen - static_cast<size_t>(sLen), salt.data(), salt.size());
  if (!Mgf1(nullptr, mgf, H, hLen, db, dbLen)) return false;
  // Clears the top bits that lie beyond emBits, and has to come after the masking, which may have
  // set them. For emBits 2047 the shift is 8 * 256 - 2047 = 1 and the mask is 0x7F; for 2048 the
  // shift is 0 and nothing is cleared.
  db[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
  std::memcpy(out + dbLen, H, hLen);
  out[emLen - 1] = 0xBC;
  return true;
}

// An RSA signature of a hash (md set) or of raw data (PKCS#1 v1.5 without a digest).
int RsaSignHash(SigCtx* c, const uint8_t* h, size_t hLen, unsigned char* sig, size_t* siglen, size_t sigsize) {
  const KeyData& k = *c->key;
  // Rounds up to whole bytes: 2048 bits give 256 and 2049 give 257. An RSA signature always has
  // this full length, leading zeros included, so the buffer is checked against it before the key
  // is used.
  const size_t modLen = (k.pub.bits + 7) / 8;
  if (sigsize < modLen) {
    Raise(c->prov, kReasonBadInput, "the signature buffer is smaller than the modulus");
    return 0;
  }
  Failure f;
  ULONG outLen = static_cast<ULONG>(modLen);
  if (c->pad == RSA_PKCS1_PADDING) {
    Bytes input;
    // Without a digest the caller's bytes are signed as they are, with no DigestInfo around them.
    // With one, the length must match exactly, or the DigestInfo would announce a hash length that
    // the data does not have.
    if (c->md != nullptr) {
      input = DigestInfoPrefix(EVP_MD_get_type(c->md));
      if (input.empty() || hLen != static_cast<size_t>(EVP_MD_get_size(c->md))) {
        Raise(c->prov, kReasonBadInput, "the input is not a digest of the signature's hash");
        return 0;
      }
    }
    input.insert(input.end(), h, h + hLen);
    // PKCS#1 v1.5 padding takes at least 11 bytes: two leading bytes, eight of filler and a zero
    // separator. A SHA-256 DigestInfo of 51 bytes thus needs a modulus of at least 62 bytes. The
    // padding itself is not added here.
    if (input.size() + 11 > modLen) {
      Raise(c->prov, kReasonBadInput, "the input is too long for a PKCS#1 v1.5 signature with this key");
      return 0;
    }
    f = k.link->Run(k.app, k.container, "RSA signature", [&](HCONTAINER hc) {
      // outLen carries the buffer size in and the signature length out, so it is set inside the
      // lambda: each run of it starts with the full size and not with what an earlier one left
      // there.
      outLen = static_cast<ULONG>(modLen);
      return SKF_RSASignData(hc, input.data(), static_cast<ULONG>(input.size()), sig, &outLen);
    });
  } else if (c->pad == RSA_PKCS1_PSS_PADDING) {
    // PSS cannot do without a hash, and SHA-1 is the default its parameters have in RFC 8017. The
    // choice stays in the context, so later calls and GetCtxParams see it too.
    if (c->md == nullptr && !SetMd(c, "SHA1", &c->md)) return 0;
    if (hLen != static_cast<size_t>(EVP_MD_get_size(c->md))) {
      Raise(c->prov, kReasonBadInput, "the input is not a digest of the signature's hash");
      return 0;
    }
    Bytes em(modLen);
    if (!PssEncode(c, h, hLen, k.pub.bits, em.data(), modLen)) return 0;
    // The key gets the finished encoding, exactly modLen bytes with any leading zero, and applies
    // the bare private operation. All of the PSS work, the random salt included, is done by then.
    f = k.link->Run(k.app, k.container, "RSA-PSS signature", [&](HCONTAINER hc) {
      outLen = static_cast<ULONG>(modLen);
      return SKF_KX_RSAPrivateRaw(hc, em.data(), static_cast<ULONG>(em.size()), sig, &outLen);
    });
  } else {
    Raise(c->prov, kReasonNotSupported, "RSA signatures here are PKCS#1 v1.5 or PSS");
    return 0;
  }
  if (f.Failed()) {
    Raise(c->prov, f);
    return 0;
  }
  // A call can succeed and still report another length. *siglen is written after this test, so the
  // caller never gets a length for a signature that was refused.
  if (outLen != modLen) {
    Raise(c->prov, kReasonDevice, "the key gave a signature of the wrong length");
    return 0;
  }
  *siglen = modLen;
  return 1;
}

// An upper bound for size queries. For SM2, each number takes at most 33 content bytes and 2 of
// header, and the outer sequence adds 2 more: 2 * 35 + 2 = 72. The real signature may be shorter,
// and the signing call reports its true length. For RSA c->key must be set.
size_t MaxSignature(const SigCtx* c) { return c->alg == KeyAlg::kSm2 ? 72 : (c->key->pub.bits + 7) / 8; }

int Sign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t tbslen) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c->key == nullptr) return 0;
  // A null sig asks for the size: the answer comes without touching the key, and the input is not
  // checked yet.
  if (sig == nullptr) {
    *siglen = MaxSignature(c);
    return 1;
  }
  if (c->alg == KeyAlg::kSm2) {
    if (tbslen != 32) {
      Raise(c->prov, kReasonBadInput, "an SM2 signature of a digest takes the 32-byte e = SM3(Z || M)");
      return 0;
    }
    return Sm2SignE(c, tbs, sig, siglen, sigsize);
  }
  return RsaSignHash(c, tbs, tbslen, sig, siglen, sigsize);
}

// Works for a fresh context and for one used before: SignInit settles the key and parameters, then
// the digest is set and restarted. An absent or empty digest name selects SM3 for SM2 and SHA-256
// for RSA.
int DigestSignInit(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (!SignInit(vctx, vkey, params)) return 0;
  const char* name = mdname != nullptr && *mdname != 0 ? mdname : (c->alg == KeyAlg::kSm2 ? "SM3" : "SHA256");
  if (!SetMd(c, name, &c->md)) return 0;
  if (c->mdctx == nullptr) c->mdctx = EVP_MD_CTX_new();
  if (c->mdctx == nullptr || !EVP_DigestInit_ex2(c->mdctx, c->md, nullptr)) return 0;
  // Z is not hashed here but marked as due, so the caller can still set another ID between this
  // init and the first data. RSA has no such prefix.
  c->zPending = c->alg == KeyAlg::kSm2;
  return 1;
}

// Puts Z in front of the message the first time it is needed and does nothing after that. The
// update and final functions both call it before they go on, so Z goes in once whichever comes
// first, and the ID is fixed from then on.
bool FeedZ(SigCtx* c) {
  if (!c->zPending) return true;
  uint8_t z[32];
  if (!Sm2Z(c->prov, c->key->pub, c->id, z)) {
    Raise(c->prov, kReasonBadInput, "cannot compute Z for this ID");
    return false;
  }
  c->zPending = false;
  return EVP_DigestUpdate(c->mdctx, z, sizeof z) == 1;
}

int DigestSignUpdate(void* vctx, const unsigned char* data, size_t datalen) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c->mdctx == nullptr || !FeedZ(c)) return 0;
  return EVP_DigestUpdate(c->mdctx, data, datalen);
}

int DigestSignFinal(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c->mdctx == nullptr || c->key == nullptr) return 0;
  // The size query returns before the digest is finished, so the caller can ask for the length and
  // then call again for the signature on the same data.
  if (sig == nullptr) {
    *siglen = MaxSignature(c);
    return 1;
  }
  // With an empty message no update may have come, and Z must still be hashed: for SM2, e is then
  // SM3 of Z alone.
  if (!FeedZ(c)) return 0;
  uint8_t h[EVP_MAX_MD_SIZE];
  unsigned int hLen = 0;
  if (!EVP_DigestFinal_ex(c->mdctx, h, &hLen)) return 0;
  if (c->alg == KeyAlg::kSm2) return Sm2SignE(c, h, sig, siglen, sigsize);
  return RsaSignHash(c, h, hLen, sig, siglen, sigsize);
}

// Verification is OpenSSL's own, in the provider's library context, with the public key: a
// program that has this provider loaded may well verify through it.
int PublicToPkey(const OSSL_PARAM params[], void* arg) {
  auto* a = static_cast<std::pair<EVP_PKEY_CTX*, EVP_PKEY**>*>(arg);
  return EVP_PKEY_fromdata(a->first, a->second, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params));
}

// Builds an ordinary OpenSSL public key in the inner library context. The caller owns the result
// and frees it; nullptr means failure. The names resolve to the default provider's algorithms
// there, so verification does not come back to this provider.
EVP_PKEY* InnerPublicKey(ProvCtx* prov, const KeyData& k) {
  OSSL_LIB_CTX* inner = prov->Inner();
  if (inner == nullptr) return nullptr;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(inner, k.alg == KeyAlg::kSm2 ? "SM2" : "RSA", nullptr);
  EVP_PKEY* pk = nullptr;
  std::pair<EVP_PKEY_CTX*, EVP_PKEY**> arg(pc, &pk);
  if (pc == nullptr || EVP_PKEY_fromdata_init(pc) != 1 || !ExportPublic(k, PublicToPkey, &arg)) {
    EVP_PKEY_free(pk);
    pk = nullptr;
  }
  EVP_PKEY_CTX_free(pc);
  return pk;
}

// Asks for no private half and accepts either pair's key, unlike SignInit, because the public key
// is enough to verify. As there, a null vkey keeps the key from an earlier init.
int VerifyInit(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  auto* k = static_cast<KxKey*>(vkey);
  if (k != nullptr) {
    if (k->d == nullptr || k->alg != c->alg) return 0;
    c->key = k->d;
  }
  if (c->key == nullptr) return 0;
  return SetCtxParams(vctx, params);
}

// tbs is the hash and not the message; for SM2 it is e, with Z already in it. The key never takes
// part. The public key is built anew on each call and freed at the end, and the free functions
// accept the nulls that an early failure leaves.
int Verify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c->key == nullptr) return 0;
  EVP_PKEY* pk = InnerPublicKey(c->prov, *c->key);
  EVP_PKEY_CTX* v = pk != nullptr ? EVP_PKEY_CTX_new_from_pkey(c->prov->Inner(), pk, nullptr) : nullptr;
  int ok = v != nullptr && EVP_PKEY_verify_init(v) == 1;
  if (ok && c->alg == KeyAlg::kRsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(v, c->pad) > 0 &&
         (c->md == nullptr || EVP_PKEY_CTX_set_signature_md(v, c->md) > 0);
    if (ok && c->pad == RSA_PKCS1_PSS_PADDING) {
      // As a setting for signing, "max" names one exact length. Here it becomes "auto", which
      // reads the salt length from the signature itself, so signatures with shorter salts are
      // accepted as well.
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(v, c->saltlen == RSA_PSS_SALTLEN_MAX ? RSA_PSS_SALTLEN_AUTO : c->saltlen) >
               0 &&
           (c->mgf1 == nullptr || EVP_PKEY_CTX_set_rsa_mgf1_md(v, c->mgf1) > 0);
    }
  }
  const int rv = ok ? EVP_PKEY_verify(v, sig, siglen, tbs, tbslen) : 0;
  EVP_PKEY_CTX_free(v);
  EVP_PKEY_free(pk);
  // EVP_PKEY_verify gives 0 for a bad signature and a negative number for an error. Both become 0,
  // so a negative result cannot pass for success in a caller that tests for non-zero.
  return rv == 1 ? 1 : 0;
}

int DigestVerifyInit(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (!VerifyInit(vctx, vkey, params)) return 0;
  const char* name = mdname != nullptr && *mdname != 0 ? mdname : (c->alg == KeyAlg::kSm2 ? "SM3" : "SHA256");
  if (!SetMd(c, name, &c->md)) return 0;
  if (c->mdctx == nullptr) c->mdctx = EVP_MD_CTX_new();
  if (c->mdctx == nullptr || !EVP_DigestInit_ex2(c->mdctx, c->md, nullptr)) return 0;
  c->zPending = c->alg == KeyAlg::kSm2;
  return 1;
}

// Finishes the same digest that DigestSignUpdate fed, with Z first for SM2, and leaves the
// comparison to Verify.
int DigestVerifyFinal(void* vctx, const unsigned char* sig, size_t siglen) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c->mdctx == nullptr || c->key == nullptr || !FeedZ(c)) return 0;
  uint8_t h[EVP_MAX_MD_SIZE];
  unsigned int hLen = 0;
  if (!EVP_DigestFinal_ex(c->mdctx, h, &hLen)) return 0;
  return Verify(vctx, sig, siglen, h, hLen);
}

// The AlgorithmIdentifier of the signature, for certificates and requests.
Bytes AlgorithmId(SigCtx* c) {
  if (c->alg == KeyAlg::kSm2) {
    static const uint8_t sm2sm3[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75};
    return Bytes(sm2sm3, sm2sm3 + sizeof sm2sm3);
  }
  // With no digest chosen, the PKCS#1 v1.5 identifier is the one for SHA-256, the same default
  // DigestSignInit uses. The PSS branch requires a digest and otherwise leaves ok false, which
  // gives an empty result.
  const int mdNid = c->md != nullptr ? EVP_MD_get_type(c->md) : NID_sha256;
  X509_ALGOR* a = X509_ALGOR_new();
  if (a == nullptr) return {};
  bool ok = false;
  if (c->pad == RSA_PKCS1_PADDING) {
    int sigNid = NID_undef;
    ok = OBJ_find_sigid_by_algs(&sigNid, mdNid, NID_rsaEncryption) &&
         X509_ALGOR_set0(a, OBJ_nid2obj(sigNid), V_ASN1_NULL, nullptr);
  } else if (c->pad == RSA_PKCS1_PSS_PADDING && c->md != nullptr) {
    // RSASSA-PSS-params: hash, MGF1 with its hash, salt length, trailer field 1 (left out).
    const EVP_MD* mgf = c->mgf1 != nullptr ? c->mgf1 : c->md;
    const size_t hLen = static_cast<size_t>(EVP_MD_get_size(c->md));
    const size_t emLen = (c->key->pub.bits - 1 + 7) / 8;
    // Must agree with the salt length PssEncode picks, since a verifier reads it from here. Both
    // remaining negative settings mean the maximum: 2048 bits with SHA-256 give 256 - 32 - 2 =
    // 222.
    long sLen = c->saltlen == RSA_PSS_SALTLEN_DIGEST ? static_cast<long>(hLen)
                : c->saltlen < 0                     ? static_cast<long>(emLen) - static_cast<long>(hLen) - 2
                                                     : c->saltlen;
    RSA_PSS_PARAMS* pss = RSA_PSS_PARAMS_new();
    X509_ALGOR* mgfHash = X509_ALGOR_new();
    ok = pss != nullptr && mgfHash != nullptr;
    // SHA-1, MGF1 with SHA-1 and a salt of 20 are the defaults of these parameters, and DER
    // requires a field equal to its default to be left out. That is why each of the three is added
    // when it differs and stays null otherwise.
    if (ok && mdNid != NID_sha1) {
      pss->hashAlgorithm = X509_ALGOR_new();
      ok = pss->hashAlgorithm != nullptr &&
           X509_ALGOR_set0(pss->hashAlgorithm, OBJ_nid2obj(mdNid), V_ASN1_NULL, nullptr);
    }
    if (ok && EVP_MD_get_type(mgf) != NID_sha1) {
      // MGF1's parameter is itself an AlgorithmIdentifier, so the hash's identifier is encoded
      // first and then placed inside as a ready sequence. ASN1_STRING_set copies the bytes, so der
      // can be freed at once.
      ok = X509_ALGOR_set0(mgfHash, OBJ_nid2obj(EVP_MD_get_type(mgf)), V_ASN1_NULL, nullptr);
      unsigned char* der = nullptr;
      const int n = ok ? i2d_X509_ALGOR(mgfHash, &der) : -1;
      ASN1_STRING* s = n > 0 ? ASN1_STRING_new() : nullptr;
      ok = s != nullptr && ASN1_STRING_set(s, der, n);
      OPENSSL_free(der);
      pss->maskGenAlgorithm = X509_ALGOR_new();
      ok = ok && pss->maskGenAlgorithm != nullptr &&
           X509_ALGOR_set0(pss->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, s);
      // X509_ALGOR_set0 takes over s when it succeeds. After a failure at any earlier step s still
      // belongs to this function, or is null.
      if (!ok) ASN1_STRING_free(s);
    }
    if (ok && sLen != 20) {
      pss->saltLength = ASN1_INTEGER_new();
      ok = pss->saltLength != nullptr && ASN1_INTEGER_set(pss->saltLength, sLen);
    }
    ASN1_STRING* params = nullptr;
    if (ok) {
      unsigned char* der = nullptr;
      const int n = i2d_RSA_PSS_PARAMS(pss, &der);
      params = n > 0 ? ASN1_STRING_new() : nullptr;
      ok = params != nullptr && ASN1_STRING_set(params, der, n);
      OPENSSL_free(der);
    }
    // The same rule of ownership: on success a holds params and frees it later, on failure it is
    // freed on the next line.
    ok = ok && X509_ALGOR_set0(a, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, params);
    if (!ok) ASN1_STRING_free(params);
    RSA_PSS_PARAMS_free(pss);
    X509_ALGOR_free(mgfHash);
  }
  Bytes out;
  unsigned char* der = nullptr;
  const int n = ok ? i2d_X509_ALGOR(a, &der) : -1;
  // An empty result is how a failure is reported, and GetCtxParams turns it into a failed call.
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  X509_ALGOR_free(a);
  return out;
}

const char* PadName(int pad) {
  return pad == RSA_PKCS1_PSS_PADDING ? OSSL_PKEY_RSA_PAD_MODE_PSS : OSSL_PKEY_RSA_PAD_MODE_PKCSV15;
}

// Answers for the parameters the caller asked for and leaves the rest alone. The algorithm
// identifier needs a key, because the PSS salt length may depend on the modulus. The padding
// parameters are answered for RSA contexts.
int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) != nullptr) {
    if (c->key == nullptr) return 0;
    const Bytes id = AlgorithmId(c);
    if (id.empty() || !OSSL_PARAM_set_octet_string(p, id.data(), id.size())) return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, c->md != nullptr ? EVP_MD_get0_name(c->md) : ""))
    return 0;
  if (c->alg == KeyAlg::kRsa) {
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) != nullptr) {
      // libcrypto and its callers ask for the padding either as a number or as a name, so the type
      // of the caller's parameter decides the form of the answer. The salt length below works the
      // same way.
      if (p->data_type == OSSL_PARAM_INTEGER ? !OSSL_PARAM_set_int(p, c->pad)
                                             : !OSSL_PARAM_set_utf8_string(p, PadName(c->pad)))
        return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) != nullptr) {
      if (p->data_type == OSSL_PARAM_INTEGER) {
        if (!OSSL_PARAM_set_int(p, c->saltlen)) return 0;
      } else {
        const std::string v = c->saltlen == RSA_PSS_SALTLEN_DIGEST ? OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST
                              : c->saltlen == RSA_PSS_SALTLEN_MAX  ? OSSL_PKEY_RSA_PSS_SALT_LEN_MAX
                              : c->saltlen == RSA_PSS_SALTLEN_AUTO ? OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO
                                                                   : std::to_string(c->saltlen);
        if (!OSSL_PARAM_set_utf8_string(p, v.c_str())) return 0;
      }
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST)) != nullptr) {
      // Without a digest of its own MGF1 uses the signature's digest, so that one is reported, in
      // line with what PssEncode does. An empty string means neither is set.
      const EVP_MD* m = c->mgf1 != nullptr ? c->mgf1 : c->md;
      if (!OSSL_PARAM_set_utf8_string(p, m != nullptr ? EVP_MD_get0_name(m) : "")) return 0;
    }
  }
  return 1;
}

const OSSL_PARAM* GettableCtxParams(void*, void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
                                 OSSL_PARAM_END};
  return p;
}

// Applies the parameters in turn and stops at the first bad one; those applied before it stay in
// force. A null list is valid and changes nothing, which the init functions rely on when they pass
// on what they were given.
int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (params == nullptr) return 1;
  const OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || !SetMd(c, name, &c->md)) return 0;
    // A digest set after a digest-sign init is the caller's business; the running one stays.
  }
  if (c->alg == KeyAlg::kSm2) {
    if ((p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID)) != nullptr) {
      const void* v = nullptr;
      size_t n = 0;
      if (!OSSL_PARAM_get_octet_string_ptr(p, &v, &n)) return 0;
      // Z's ENTL counts the ID in bits in two bytes.
      if (n >= 8192) {
        Raise(c->prov, kReasonBadInput, "the SM2 ID is longer than 8191 bytes");
        return 0;
      }
      if (!c->zPending && c->mdctx != nullptr) {
        Raise(c->prov, kReasonBadInput, "the SM2 ID is set before the data");
        return 0;
      }
      c->id.assign(static_cast<const uint8_t*>(v), static_cast<const uint8_t*>(v) + n);
    }
    return 1;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) != nullptr) {
    int pad = 0;
    if (p->data_type == OSSL_PARAM_INTEGER || p->data_type == OSSL_PARAM_UNSIGNED_INTEGER) {
      if (!OSSL_PARAM_get_int(p, &pad)) return 0;
    } else {
      const char* s = nullptr;
      if (!OSSL_PARAM_get_utf8_string_ptr(p, &s)) return 0;
      // An unknown name becomes -1, which the check below refuses together with unsupported
      // numbers, so both forms share one error.
      pad = std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_PSS) == 0       ? RSA_PKCS1_PSS_PADDING
            : std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0 ? RSA_PKCS1_PADDING
                                                                  : -1;
    }
    if (pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_PSS_PADDING) {
      Raise(c->prov, kReasonNotSupported, "RSA signatures here are PKCS#1 v1.5 (pkcs1) or PSS (pss)");
      return 0;
    }
    c->pad = pad;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) != nullptr) {
    int v = 0;
    if (p->data_type == OSSL_PARAM_INTEGER || p->data_type == OSSL_PARAM_UNSIGNED_INTEGER) {
      if (!OSSL_PARAM_get_int(p, &v)) return 0;
    } else {
      const char* s = nullptr;
      if (!OSSL_PARAM_get_utf8_string_ptr(p, &s)) return 0;
      if (std::strcmp(s, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) == 0)
        v = RSA_PSS_SALTLEN_DIGEST;
      else if (std::strcmp(s, OSSL_PKEY_RSA_PSS_SALT_LEN_MAX) == 0)
        v = RSA_PSS_SALTLEN_MAX;
      else if (std::strcmp(s, OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO) == 0)
        v = RSA_PSS_SALTLEN_AUTO;
      else {
        char* end = nullptr;
        const long l = std::strtol(s, &end, 10);
        // The whole string must be a decimal number from 0 to 1024: "32" is taken, while an empty
        // string, "32x" and "-1" are refused. The negative settings have to be given by name here.
        // Whether the length fits the key is decided in PssEncode.
        if (end == s || *end != 0 || l < 0 || l > 1024) {
          Raise(c->prov, kReasonBadInput, std::string("PSS salt length '") + s + "' (digest, max, auto or a number)");
          return 0;
        }
        v = static_cast<int>(l);
      }
    }
    // An integer parameter may carry the negative constants for digest, auto and max.
    // RSA_PSS_SALTLEN_MAX, which is -3, is the lowest one handled here, so anything below it is
    // refused.
    if (v < RSA_PSS_SALTLEN_MAX) {
      Raise(c->prov, kReasonBadInput, "PSS salt length out of range");
      return 0;
    }
    c->saltlen = v;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST)) != nullptr) {
    const char* name = nullptr;
    // The MGF1 digest passes through the same list as the signature's own, and may differ from it.
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || !SetMd(c, name, &c->mgf1)) return 0;
  }
  return 1;
}

const OSSL_PARAM* Sm2SettableCtxParams(void*, void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                 OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0), OSSL_PARAM_END};
  return p;
}

const OSSL_PARAM* RsaSettableCtxParams(void*, void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0), OSSL_PARAM_END};
  return p;
}

// libcrypto takes every function as one generic pointer type and casts it back according to the
// id. The cast hides a wrong signature from the compiler, so each function must match the
// prototype of its id exactly.
#define KX_FN(id, f) \
  { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

// Z is SM3 over the ID's length in bits, the ID, the curve's a, b and generator, and the public
// point, in that order. It ties a signature to the signer's ID and key, and both sides must
// compute it alike. z receives 32 bytes and is meaningful when the result is true.
bool Sm2Z(ProvCtx* prov, const PublicKey& pub, const Bytes& id, uint8_t z[32]) {
  // a, b, xG, yG of the SM2 curve, read once from OpenSSL's definition of it.
  static uint8_t curve[128];
  static std::once_flag once;
  static bool haveCurve = false;
  // Runs once for the process, with the library context of whichever instance comes first; the
  // values are constants of the curve, so every instance can share them. BN_bn2binpad pads on the
  // left to 32 bytes, which keeps each value at its fixed offset. If this fails, haveCurve stays
  // false.
  std::call_once(once, [&] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name_ex(prov->Inner(), nullptr, NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    haveCurve = g != nullptr && p && a && b && x && y && EC_GROUP_get_curve(g, p, a, b, nullptr) &&
                EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr) &&
                BN_bn2binpad(a, curve, 32) == 32 && BN_bn2binpad(b, curve + 32, 32) == 32 &&
                BN_bn2binpad(x, curve + 64, 32) == 32 && BN_bn2binpad(y, curve + 96, 32) == 32;
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    EC_GROUP_free(g);
  });
  // The limit keeps the length in bits within two bytes: 8191 * 8 = 65528 still fits, 8192 * 8 =
  // 65536 would wrap to 0.
  if (!haveCurve || id.size() >= 8192) return false;
  EVP_MD* sm3 = EVP_MD_fetch(prov->Inner(), "SM3", nullptr);
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  // The default ID has 16 characters, so bits is 128 and the two bytes are 0x00 and 0x80, the high
  // byte first.
  const unsigned bits = static_cast<unsigned>(id.size() * 8);
  const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  const bool ok = sm3 != nullptr && m != nullptr && EVP_DigestInit_ex(m, sm3, nullptr) &&
                  EVP_DigestUpdate(m, entl, 2) && (id.empty() || EVP_DigestUpdate(m, id.data(), id.size())) &&
                  EVP_DigestUpdate(m, curve, sizeof curve) && EVP_DigestUpdate(m, pub.x, 32) &&
                  EVP_DigestUpdate(m, pub.y, 32) && EVP_DigestFinal_ex(m, z, nullptr);
  EVP_MD_CTX_free(m);
  EVP_MD_free(sm3);
  return ok;
}

// Verification shares DigestSignUpdate, because hashing the message is the same work in both
// directions. The table differs from the RSA one in the key type NewCtx is made for and in the
// list of settable parameters. The entry with id 0 ends it.
const OSSL_DISPATCH kSm2Signature[] = {KX_FN(OSSL_FUNC_SIGNATURE_NEWCTX, NewCtx<KeyAlg::kSm2>),
                                       KX_FN(OSSL_FUNC_SIGNATURE_FREECTX, FreeCtx),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DUPCTX, DupCtx),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, SignInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SIGN, Sign),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, DigestSignInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, DigestSignUpdate),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, DigestSignFinal),
                                       KX_FN(OSSL_FUNC_SIGNATURE_VERIFY_INIT, VerifyInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_VERIFY, Verify),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, DigestVerifyInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, DigestSignUpdate),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, DigestVerifyFinal),
                                       KX_FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, GetCtxParams),
                                       KX_FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, GettableCtxParams),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, SetCtxParams),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, Sm2SettableCtxParams),
                                       {0, nullptr}};

// The functions are shared with SM2 and branch on the alg that NewCtx stored in the context, so a
// change to one of them affects both tables.
const OSSL_DISPATCH kRsaSignature[] = {KX_FN(OSSL_FUNC_SIGNATURE_NEWCTX, NewCtx<KeyAlg::kRsa>),
                                       KX_FN(OSSL_FUNC_SIGNATURE_FREECTX, FreeCtx),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DUPCTX, DupCtx),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, SignInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SIGN, Sign),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, DigestSignInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, DigestSignUpdate),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, DigestSignFinal),
                                       KX_FN(OSSL_FUNC_SIGNATURE_VERIFY_INIT, VerifyInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_VERIFY, Verify),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, DigestVerifyInit),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, DigestSignUpdate),
                                       KX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, DigestVerifyFinal),
                                       KX_FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, GetCtxParams),
                                       KX_FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, GettableCtxParams),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, SetCtxParams),
                                       KX_FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, RsaSettableCtxParams),
                                       {0, nullptr}};

}  // namespace korvex::ossl
