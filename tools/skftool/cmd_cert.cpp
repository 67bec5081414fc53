// skftool req and cert: a PKCS#10 request for a container's signing key, signed on the key,
// and the container's certificates moved in and out as PEM or DER.
// OpenSSL builds and checks the encodings here; the key makes the signature.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/skftool/public_key.h"
#include "tools/skftool/skf_session.h"
#include "tools/skftool/subcommand.h"

namespace korvex::skftool {

namespace {

using Bytes = std::vector<uint8_t>;

// The SM2 signer ID when --id is missing. HelpReq prints the same text, so change both together.
const char* const kDefaultId = "1234567812345678";
const char* const kSm2WithSm3 = "1.2.156.10197.1.501";

// The free function is a template argument, so the deleter holds no state. It must return void,
// which is why Bio uses BIO_free_all: BIO_free returns an int and would not fit.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// A container's public key of one use (signing or encryption): the interface's blob and the
// same key for OpenSSL.
struct ContainerKey {
  // Tells which blob is filled: rsaBlob when true, ecc when false. The other one stays zeroed.
  bool rsa = false;
  ECCPUBLICKEYBLOB ecc{};
  RSAPUBLICKEYBLOB rsaBlob{};
  PKey pkey;
};

// Each OpenSSL step runs only if the one before it worked, and one block at the end frees
// everything, so any failure gives an empty PKey. BitLen must be checked before the call: a size
// beyond the modulus field would make the subtraction below point in front of it.
PKey RsaKey(const RSAPUBLICKEYBLOB& blob) {
  const size_t k = blob.BitLen / 8;
  // The modulus is big-endian and sits at the end of its fixed field. For 1024 bits k is 128 and
  // the last 128 bytes are read; for 2048 bits k is 256, the whole field.
  BIGNUM* n = BN_bin2bn(blob.Modulus + MAX_RSA_MODULUS_LEN - k, static_cast<int>(k), nullptr);
  BIGNUM* e = BN_bin2bn(blob.PublicExponent, MAX_RSA_EXPONENT_LEN, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (bld != nullptr && n != nullptr && e != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  EVP_PKEY* pkey = nullptr;
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  // The builder only refers to n and e until OSSL_PARAM_BLD_to_param has copied them, so they are
  // freed down here and not right after the push. These free functions accept null, so the failure
  // paths need no branches of their own.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return PKey(pkey);
}

// The SM2 point as a SubjectPublicKeyInfo (id-ecPublicKey on the SM2 curve), which OpenSSL
// reads as an SM2 key.
PKey Sm2Key(const ECCPUBLICKEYBLOB& blob) {
  static const uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                    0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  Bytes der(kPrefix, kPrefix + sizeof kPrefix);
  // Each coordinate is right-aligned in a 64-byte field, so its 256-bit number is the last 32
  // bytes. Leading zero bytes must stay: the prefix fits two coordinates of exactly 32 bytes, 64
  // in all.
  der.insert(der.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  der.insert(der.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy. A point that is not on the curve
  // is refused there, and the empty PKey makes ExportKey fail.
  const unsigned char* p = der.data();
  return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Exports the container's signing (`sign`) or encryption public key.
bool ExportKey(Session& s, const std::string& command, HCONTAINER c, bool sign, ContainerKey& key) {
  // The container type picks the blob, the blob's size is checked, and only then is it turned into
  // an OpenSSL key. Every failure prints its own message, so callers just return, or weigh the
  // failure against --force as CertImport does.
  const std::string use = sign ? "signing" : "encryption";
  ULONG type = 0;
  if (!s.Check("SKF_GetContainerType", SKF_GetContainerType(c, &type))) return false;
  if (type != 1 && type != 2) {
    Err("skftool " + command + ": the container holds no key pair; make one with 'skftool keygen'");
    return false;
  }
  key.rsa = type == 1;
  BYTE* blob = key.rsa ? reinterpret_cast<BYTE*>(&key.rsaBlob) : reinterpret_cast<BYTE*>(&key.ecc);
  ULONG len = key.rsa ? sizeof key.rsaBlob : sizeof key.ecc;
  // Not passed through s.Check, so that a container lacking just this one key pair gets a message
  // naming the use, with the library's code beside it.
  const ULONG rv = SKF_ExportPublicKey(c, sign ? TRUE : FALSE, blob, &len);
  if (rv != SAR_OK) {
    Err("skftool " + command + ": the container has no " + use + " public key (SKF_ExportPublicKey: " + CodeName(rv) +
        ")");
    return false;
  }
  // Must stay ahead of RsaKey, which computes its read position from BitLen. Accepted are 1024 and
  // 2048 for RSA and 256 for SM2.
  if (key.rsa ? (key.rsaBlob.BitLen != 1024 && key.rsaBlob.BitLen != 2048) : key.ecc.BitLen != 256) {
    Err("skftool " + command + ": the key returned a public key of an unknown size");
    return false;
  }
  key.pkey = key.rsa ? RsaKey(key.rsaBlob) : Sm2Key(key.ecc);
  if (!key.pkey) {
    Err("skftool " + command + ": the key returned a public key that cannot be used");
    return false;
  }
  return true;
}

// "/CN=alice/O=Example": attributes by their short or long names or dotted numbers, values in
// UTF-8; a backslash takes the next character as it is, "+" joins attributes into one RDN.
bool ParseSubject(const std::string& text, Name& name, std::string& error) {
  if (text.size() < 2 || text[0] != '/') {
    error = "--subject looks like /CN=alice/O=Example";
    return false;
  }
  name.reset(X509_NAME_new());
  if (!name) {
    error = "out of memory";
    return false;
  }
  // Starts after the leading slash. Each turn reads one TYPE=VALUE and takes the separator behind
  // it: "/CN=alice/O=Example" gives two RDNs, "/CN=a+OU=b" gives one RDN with two attributes.
  size_t i = 1;
  bool joined = false;
  while (i < text.size()) {
    std::string type, value;
    // Stops at a separator as well, so "/CN/O=x" is reported as an attribute without a value sign
    // instead of being looked up as the type "CN/O". A backslash has no special meaning in a type.
    while (i < text.size() && text[i] != '=') {
      if (text[i] == '/' || text[i] == '+') break;
      type.push_back(text[i++]);
    }
    if (i >= text.size() || text[i] != '=' || type.empty()) {
      error = "--subject: each attribute is TYPE=VALUE, as in /CN=alice/O=Example";
      return false;
    }
    ++i;
    // Stays 0 when the text runs out inside the value; otherwise it holds the separator, which
    // decides below whether the next attribute joins this RDN.
    char end = 0;
    while (i < text.size()) {
      const char ch = text[i++];
      // "a\/b" gives the value "a/b". The test for a following character matters: a backslash at
      // the very end fails it and reaches the error branch below. An equals sign in a value needs
      // no backslash.
      if (ch == '\\' && i < text.size()) {
        value.push_back(text[i++]);
      } else if (ch == '/' || ch == '+') {
        end = ch;
        break;
      } else if (ch == '\\') {
        error = "--subject ends in a lone backslash";
        return false;
      } else {
        value.push_back(ch);
      }
    }
    // Dotted numbers go through the same lookup, so an OID that OpenSSL has no NID for is refused
    // as unknown.
    const int nid = OBJ_txt2nid(type.c_str());
    if (nid == NID_undef) {
      error = "--subject: unknown attribute type '" + type + "'";
      return false;
    }
    if (value.empty()) {
      error = "--subject: " + type + " has no value";
      return false;
    }
    // Location -1 appends, so attributes are encoded in the order typed. The last argument is 0
    // for a new RDN and -1 to join the previous one. OpenSSL applies its own limits to the value
    // here; a country, for one, must have two characters.
    if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, joined ? -1 : 0) != 1) {
      error = "--subject: the value of " + type + " is not accepted for that attribute";
      return false;
    }
    joined = end == '+';
    // Without this test "/CN=alice/" would pass, because the loop ends right after taking the last
    // slash.
    if (end != 0 && i >= text.size()) {
      error = "--subject ends in a separator";
      return false;
    }
  }
  return true;
}

// Signs `tbs` on the key: SM2 as the DER SEQUENCE of r and s, RSA PKCS#1 v1.5 over a SHA-256
// DigestInfo.
bool SignOnKey(Session& s, HCONTAINER c, ContainerKey& key, const std::string& id, const Bytes& tbs, Bytes& sig) {
  // The host sends the key a digest, never the request text, in the signing call. For SM2 the
  // digest depends on the public key and on id, so both must match what a verifier will use.
  Bytes digest;
  // SM3 with Z for SM2, SHA-256 for RSA: always 32 bytes.
  if (!TokenDigest(s, key.rsa ? SGD_SHA256 : SGD_SM3, key.rsa ? nullptr : &key.ecc, id, tbs, digest)) return false;
  // Both signing paths rely on this length, since the digest is passed on with whatever size it
  // has.
  if (digest.size() != 32) {
    Err("skftool: the library returned a digest of " + std::to_string(digest.size()) + " bytes, not 32");
    return false;
  }
  if (!key.rsa) {
    ECCSIGNATUREBLOB blob{};
    if (!s.Check("SKF_ECCSignData", SKF_ECCSignData(c, digest.data(), static_cast<ULONG>(digest.size()), &blob)))
      return false;
    // As with the coordinates, r and s are right-aligned in 64-byte fields, and the last 32 bytes
    // of each are taken.
    sig = Sm2SignatureDer(blob.r + 32, blob.s + 32);
    return true;
  }
  // PKCS#1 v1.5 signs the hash algorithm's name together with the digest, so the RSA call gets the
  // DigestInfo and not the bare 32 bytes.
  Bytes info = DigestInfo("sha256", digest);
  // The buffer fits the largest modulus. len goes in as that capacity and comes back as the
  // signature's length, 128 for a 1024-bit key; the resize below drops the rest and cannot grow
  // the buffer if len is too large.
  sig.assign(MAX_RSA_MODULUS_LEN, 0);
  ULONG len = static_cast<ULONG>(sig.size());
  if (!s.Check("SKF_RSASignData", SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), sig.data(), &len)))
    return false;
  sig.resize(std::min<size_t>(len, sig.size()));
  return true;
}

// OpenSSL's own check of a request, SM2 under `id`.
bool RequestVerifies(X509_REQ* req, EVP_PKEY* pkey, bool sm2, const std::string& id) {
  if (sm2) {
    ASN1_OCTET_STRING* dist = ASN1_OCTET_STRING_new();
    if (dist == nullptr || ASN1_OCTET_STRING_set(dist, reinterpret_cast<const unsigned char*>(id.data()),
                                                 static_cast<int>(id.size())) != 1) {
      ASN1_OCTET_STRING_free(dist);
      return false;
    }
    // The request owns dist from here, so only the failure path above frees it. The ID has to be
    // the one SignOnKey hashed with, or a correct signature would fail the check.
    X509_REQ_set0_distinguishing_id(req, dist);
  }
  return X509_REQ_verify(req, pkey) == 1;
}

// Returns a copy because the memory belongs to the BIO and goes away with it. An empty BIO gives
// empty bytes.
Bytes FromBio(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? Bytes(p, p + n) : Bytes();
}

// Writes `data` to --out whole or not at all, or prints it (PEM text) when there is no --out;
// a print that does not reach its end (a full disk, a closed pipe) fails the command.
int Emit(const std::string& command, const Options& o, const Bytes& data) {
  if (o.Has("--out")) return WriteLocalFile(o.Get("--out"), data) ? 0 : 1;
  // Standard output is buffered, so a full disk may show only at the flush; that is why fflush is
  // part of the test. Empty data skips fwrite, as its pointer could be null.
  if ((!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) || std::fflush(stdout) != 0) {
    Err("skftool " + command + ": cannot write standard output");
    return 1;
  }
  return 0;
}

// Options and the subject are checked before the session opens, so a typing mistake returns 2
// without a key or a PIN. Then the request is built, signed on the key, verified and, last of all,
// written: a failure at any earlier step puts out nothing.
int Request(const Options& o) {
  const std::string command = "req";
  if (!o.Require({"--app", "--container", "--subject"})) return 2;
  if (o.Has("--der") && !o.Has("--out")) {
    Err("skftool req: --der writes binary; name a file with --out");
    return 2;
  }
  Name subject;
  std::string error;
  if (!ParseSubject(o.Get("--subject"), subject, error)) {
    Err("skftool req: " + error);
    return 2;
  }
  // A missing --id takes the default, while an --id given as empty text is an error.
  const std::string id = o.Get("--id", kDefaultId);
  if (id.empty()) {
    Err("skftool req: --id is empty");
    return 2;
  }
  Session s(command);
  // The order is fixed: the application is opened on the connected device, the login is to that
  // application, and the container is opened inside it.
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  ContainerKey key;
  if (!OpenContainer(s, command, o.Get("--container"), c) || !ExportKey(s, command, c, true, key)) return 1;

  Req req(X509_REQ_new());
  X509_ALGOR* alg = X509_ALGOR_new();
  ASN1_OBJECT* oid = key.rsa ? OBJ_nid2obj(NID_sha256WithRSAEncryption) : OBJ_txt2obj(kSm2WithSm3, 1);
  // Version 0 is how PKCS#10 encodes its version 1. The RSA algorithm carries an explicit NULL as
  // its parameters; the SM2 one carries none, hence V_ASN1_UNDEF.
  bool built = req && alg != nullptr && oid != nullptr && X509_REQ_set_version(req.get(), 0) == 1 &&
               X509_REQ_set_subject_name(req.get(), subject.get()) == 1 &&
               X509_REQ_set_pubkey(req.get(), key.pkey.get()) == 1 &&
               X509_ALGOR_set0(alg, oid, key.rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr) == 1;
  if (built) oid = nullptr;  // the algorithm owns it now
  // The request takes a copy of alg, so alg is freed on success and failure alike. The oid freed
  // below is non-null only when X509_ALGOR_set0 was not reached or failed.
  built = built && X509_REQ_set1_signature_algo(req.get(), alg) == 1;
  X509_ALGOR_free(alg);
  ASN1_OBJECT_free(oid);
  Bytes tbs;
  if (built) {
    unsigned char* p = nullptr;
    // Encodes the signed part of the request afresh: version, subject, public key and attributes.
    // It must follow the setters above, since a later change to those fields would not be covered
    // by the signature. The algorithm and the signature lie outside it.
    const int n = i2d_re_X509_REQ_tbs(req.get(), &p);
    if (n > 0) tbs.assign(p, p + n);
    OPENSSL_free(p);
  }
  if (tbs.empty()) {
    Err("skftool req: cannot encode the request");
    return 1;
  }
  Bytes sig;
  if (!SignOnKey(s, c, key, id, tbs, sig)) return 1;
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, sig.data(), static_cast<int>(sig.size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    Err("skftool req: out of memory");
    return 1;
  }
  // A signature is whole bytes: no unused bits, and none trimmed from its end.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  // The low three flag bits hold the count of unused bits, now 0, and this flag makes the encoder
  // use that count. Without it the encoder trims zero bytes at the end, so a signature ending in
  // 0x00 would come out a byte short and fail to verify.
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // The request owns bits from here on; the later error paths must not free it.
  X509_REQ_set0_signature(req.get(), bits);
  // A request that does not verify would only be refused later by the CA: say so now.
  if (!RequestVerifies(req.get(), key.pkey.get(), !key.rsa, id)) {
    Err("skftool req: the key's signature does not verify under the container's public key");
    return 1;
  }
  Bio bio(BIO_new(BIO_s_mem()));
  const bool der = o.Has("--der");
  if (!bio || (der ? i2d_X509_REQ_bio(bio.get(), req.get()) : PEM_write_bio_X509_REQ(bio.get(), req.get())) != 1) {
    Err("skftool req: cannot encode the request");
    return 1;
  }
  return Emit(command, o, FromBio(bio.get()));
}

// --kind: the certificate slot.
enum class Kind { kSign, kEnc, kCa };

// kind picks the library call and word keeps the user's spelling for messages. A missing --kind
// means sign.
bool KindOf(const std::string& command, const Options& o, Kind& kind, std::string& word) {
  word = o.Get("--kind", "sign");
  if (word == "sign")
    kind = Kind::kSign;
  else if (word == "enc")
    kind = Kind::kEnc;
  else if (word == "ca")
    kind = Kind::kCa;
  else {
    Err("skftool " + command + ": --kind is sign, enc or ca");
    return false;
  }
  return true;
}

// One X.509 certificate, DER, exactly: nothing before or after it.
Cert ParseDer(const Bytes& der) {
  // The length goes to d2i_X509 as a long, which has 32 bits on some platforms, so larger input is
  // refused before the cast.
  if (der.empty() || der.size() > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // p now points just past the parsed certificate. If it is not at the end of the input, bytes
  // follow: a DER certificate with one newline added is refused.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// A certificate file: DER, or PEM with exactly one CERTIFICATE block (text around it is
// allowed, as openssl x509 -text writes it). `der` receives the certificate's own bytes, so
// that what the key stores is what the issuer signed.
bool ReadCertificate(const std::string& command, const std::string& path, Bytes& der, Cert& cert) {
  Bytes file;
  if (!ReadLocalFile(path, file)) return false;
  // DER is tried first because ParseDer accepts only a file that is one certificate from end to
  // end; PEM text fails it and goes on to the search below.
  cert = ParseDer(file);
  if (cert) {
    der = std::move(file);
    return true;
  }
  static const char kBegin[] = "-----BEGIN ";
  // The length leaves out the array's closing zero, which the file would not contain after the
  // marker.
  const bool pem = std::search(file.begin(), file.end(), kBegin, kBegin + sizeof kBegin - 1) != file.end();
  int certs = 0, others = 0;
  if (pem && file.size() <= 0x7FFFFFFF) {
    Bio bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading goes on after the first certificate so that further objects are counted. Only the
    // first certificate's bytes are kept, and each turn frees the three buffers that PEM_read_bio
    // allocated.
    while (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      const bool isCert = std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0;
      if (!isCert)
        ++others;  // a key or another object beside it: not one certificate
      else if (++certs == 1 && len > 0)
        der.assign(data, data + len);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
  }
  // A certificate with its private key counts 1 + 1 and is refused here. A lone key counts 0 + 1,
  // passes this test and fails the next one as not being a certificate.
  if (certs + others > 1) {
    Err("skftool " + command + ": " + path + " holds more than one PEM object; give a file with one certificate");
    der.clear();
    return false;
  }
  cert = certs == 1 ? ParseDer(der) : nullptr;
  if (!cert) {
    Err("skftool " + command + ": " + path + " is not an X.509 certificate (PEM or DER)");
    der.clear();
    return false;
  }
  return true;
}

// For messages only: the one-line form is cut to fit the 256-byte buffer, so a long subject
// appears shortened.
std::string SubjectOf(X509* cert) {
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

int CertImport(const Call& call) {
  const Options& o = call.options;
  const std::string& command = call.command;
  Kind kind = Kind::kSign;
  std::string word;
  if (!KindOf(command, o, kind, word)) return 2;
  Bytes der;
  Cert cert;
  // The file is read and parsed before the session opens, so a wrong file is reported without
  // asking for the PIN.
  if (!ReadCertificate(command, o.Get("--in"), der, cert)) return 1;
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  if (!OpenContainer(s, command, o.Get("--container"), c)) return 1;
  // A certificate beside a key it does not certify makes every later signature (or every
  // message encrypted to it) fail far from here: refuse unless asked.
  if (kind != Kind::kCa) {
    ContainerKey key;
    const bool sign = kind == Kind::kSign;
    // A container with no key pair, or none for this use, counts as a mismatch too. With --force a
    // certificate can therefore go in before its key does.
    bool match = ExportKey(s, command, c, sign, key);
    // Only 1 means equal. EVP_PKEY_eq returns 0 or a negative number for different keys, different
    // key types or an unsupported comparison, and all of those count as a mismatch.
    if (match && EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.pkey.get()) != 1) {
      Err("skftool " + command + ": the certificate's public key is not the container's " +
          (sign ? "signing" : "encryption") + " key");
      match = false;
    }
    if (!match && !o.Has("--force")) {
      Err("skftool " + command + ": nothing imported; --force imports it anyway");
      return 1;
    }
    if (!match) Err("skftool " + command + ": warning: imported as asked, though it does not match");
  }
  const ULONG len = static_cast<ULONG>(der.size());
  // The CA slot has a call of its own without the sign flag, and its certificate was not compared
  // with the container's keys.
  if (kind == Kind::kCa) {
    if (!s.Check("SKF_ImportCACertificate", SKF_ImportCACertificate(c, der.data(), len))) return 1;
  } else if (!s.Check("SKF_ImportCertificate",
                      SKF_ImportCertificate(c, kind == Kind::kSign ? TRUE : FALSE, der.data(), len))) {
    return 1;
  }
  Out("imported " + word + " certificate " + SubjectOf(cert.get()) + " (" + std::to_string(der.size()) +
      " bytes) into container " + o.Get("--container"));
  return 0;
}

int CertExport(const Call& call) {
  const Options& o = call.options;
  const std::string& command = call.command;
  Kind kind = Kind::kSign;
  std::string word;
  if (!KindOf(command, o, kind, word)) return 2;
  if (o.Has("--der") && !o.Has("--out")) {
    Err("skftool " + command + ": --der writes binary; name a file with --out");
    return 2;
  }
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app"))) return 1;
  // Export logs in only when --pin-env is given, so the plain command never stops to ask for a
  // PIN.
  if (o.Has("--pin-env") && !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  if (!OpenContainer(s, command, o.Get("--container"), c)) return 1;
  // The length query and the read both go through this, so they cannot ask for different slots.
  auto get = [&](BYTE* buf, ULONG* len) {
    return kind == Kind::kCa ? SKF_ExportCACertificate(c, buf, len)
                             : SKF_ExportCertificate(c, kind == Kind::kSign ? TRUE : FALSE, buf, len);
  };
  ULONG len = 0;
  ULONG rv = get(nullptr, &len);
  Bytes der;
  // A length of 0 skips the read and leaves der empty, which the test below treats as an empty
  // slot. rv holds the result of the last call made, so a failed read is caught below although der
  // already has its size.
  if (rv == SAR_OK && len > 0) {
    der.assign(len, 0);
    rv = get(der.data(), &len);
    der.resize(std::min<size_t>(len, der.size()));
  }
  // An empty slot; SAR_FILE_NOT_EXIST is a container deleted meanwhile.
  if (rv == SAR_CERTNOTFOUNTERR || rv == SAR_FILE_NOT_EXIST || (rv == SAR_OK && der.empty())) {
    Err("skftool " + command + ": container " + o.Get("--container") + " gives no " + word + " certificate (" +
        CodeName(rv) + "); import one with 'skftool cert import'");
    return 1;
  }
  if (!s.Check(kind == Kind::kCa ? "SKF_ExportCACertificate" : "SKF_ExportCertificate", rv)) return 1;
  // Comes before the X.509 check on purpose: --der is the way out for stored bytes that are not a
  // certificate.
  if (o.Has("--der")) return Emit(command, o, der);
  // PEM names what it holds: only a certificate is written as one. Other stored bytes (the
  // raw 'container import-cert' takes anything) leave as they are, with --der.
  if (!ParseDer(der)) {
    Err("skftool " + command + ": the stored " + word + " certificate is not X.509 DER; --der writes it as stored");
    return 1;
  }
  Bio bio(BIO_new(BIO_s_mem()));
  // Wraps the stored bytes themselves instead of encoding the parsed certificate again, so the
  // issuer's signature still covers what is written. The result is a byte count, hence the test
  // against 0.
  if (!bio || PEM_write_bio(bio.get(), PEM_STRING_X509, "", der.data(), static_cast<long>(der.size())) <= 0) {
    Err("skftool " + command + ": cannot encode the certificate");
    return 1;
  }
  return Emit(command, o, FromBio(bio.get()));
}

// --kind is not among the required options of either row, because KindOf falls back to sign.
const SubcommandFamily kCert = {
    "cert",
    {
        {"import",
         {},
         "one X.509 certificate, PEM or DER, into a container's slot",
         {"--serial", "--app", "--container", "--kind", "--in", "--pin-env"},
         {"--force"},
         {"--app", "--container", "--in"},
         CertImport,
         {"skftool cert import [--serial SERIAL] --app NAME --container CONTAINER --in FILE",
          "                    [--kind sign|enc|ca] [--force] [--pin-env VAR]"}},
        {"export",
         {},
         "a container's certificate as PEM or DER",
         {"--serial", "--app", "--container", "--kind", "--out", "--pin-env"},
         {"--der"},
         {"--app", "--container"},
         CertExport,
         {"skftool cert export [--serial SERIAL] --app NAME --container CONTAINER",
          "                    [--kind sign|enc|ca] [--out FILE] [--der] [--pin-env VAR]"}},
    },
    {"", "import reads one X.509 certificate, PEM or DER, and stores its DER in the container's",
     "slot (sign by default), replacing what was there. A sign or enc certificate must",
     "certify the container's signing or encryption public key; --force imports one that",
     "does not. It logs in with the user PIN, read from the terminal without echo or from",
     "the variable named by --pin-env.",
     "export writes the stored certificate as PEM (printed when there is no --out) or as DER",
     "with --der, whole or not at all."},
};

}  // namespace

void HelpReq() {
  Out("usage: skftool req [--serial SERIAL] --app NAME --container CONTAINER --subject /CN=NAME/O=ORG");
  Out("                   [--out FILE] [--der] [--id ID] [--pin-env VAR]");
  Out("");
  Out("Makes a PKCS#10 certificate request for the container's signing public key, signed on");
  Out("the key: SM2 with SM3 over Z under ID (default 1234567812345678), or RSA PKCS#1 v1.5");
  Out("with SHA-256. PEM by default (printed when there is no --out), DER with --der; the file");
  Out("is written whole or not at all. The subject's attributes are TYPE=VALUE after '/', in");
  Out("UTF-8; '\\' takes the next character as it is, '+' joins two attributes into one RDN.");
  Out("OpenSSL checks an SM2 request with: openssl req -verify -in FILE -vfyopt distid:ID");
  Out("The user PIN is read from the terminal without echo or from the variable named by");
  Out("--pin-env, never from the command line.");
}

void HelpCert() { PrintFamilyHelp(kCert); }

// req has no subcommands, so it parses its own options instead of going through RunFamily. Help is
// looked for first, so it works without the required options, which Request checks after parsing.
// The option list here and the text in HelpReq are kept in step by hand.
int RunReq(const Args& args) {
  if (WantsHelp(args)) {
    HelpReq();
    return 0;
  }
  Options o;
  if (!o.Parse("req", args, {"--serial", "--app", "--container", "--subject", "--out", "--id", "--pin-env"}, {"--der"}))
    return 2;
  return Request(o);
}

int RunCert(const Args& args) { return RunFamily(kCert, args); }

}  // namespace korvex::skftool
