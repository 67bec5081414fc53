// skftool keygen, pubkey, sign and verify: a container's signing key pair, its public key as a
// SubjectPublicKeyInfo, signatures made on the key and checked on the key or offline.
// OpenSSL shapes and judges the public-key formats here; the key does the private-key work.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto/secure.h"
#include "platform/platform.h"
#include "tools/skftool/public_key.h"
#include "tools/skftool/skf_session.h"
#include "tools/skftool/sm2_envelope.h"

namespace korvex::skftool {

using Bytes = std::vector<uint8_t>;

// The DER SubjectPublicKeyInfo of a container's public key (see public_key.h).
std::vector<uint8_t> SpkiDer(const PublicKey& key) {
  // The coordinates of an SM2 key have a fixed length, so the bytes before them can be fixed too:
  // 27 of prefix and 2 times 32 of coordinates make 91.
  if (!key.rsa) {
    static const uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                      0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                      0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
    Bytes der(kPrefix, kPrefix + sizeof kPrefix);
    // The blob's coordinate fields are 64 bytes wide and right-aligned, so a 256-bit value is in
    // bytes 32 to 63.
    der.insert(der.end(), key.ecc.XCoordinate + 32, key.ecc.XCoordinate + 64);
    der.insert(der.end(), key.ecc.YCoordinate + 32, key.ecc.YCoordinate + 64);
    return der;
  }
  // The modulus is right-aligned as well: 1024 bits give k = 128, and the number is the last 128
  // bytes of its field. BitLen must not exceed the field, or the start would lie before it.
  const size_t k = key.rsaBlob.BitLen / 8;
  BIGNUM* n = BN_bin2bn(key.rsaBlob.Modulus + MAX_RSA_MODULUS_LEN - k, static_cast<int>(k), nullptr);
  BIGNUM* e = BN_bin2bn(key.rsaBlob.PublicExponent, MAX_RSA_EXPONENT_LEN, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  // Each step runs only when the one before it gave a result, so any failure ends at the frees
  // below with der still empty. The OpenSSL free functions used there accept null.
  if (bld != nullptr && n != nullptr && e != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  EVP_PKEY* pkey = nullptr;
  Bytes der;
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    unsigned char* out = nullptr;
    // With a null pointer passed in, i2d_PUBKEY allocates the output itself, and it has to be
    // released with OPENSSL_free.
    const int len = i2d_PUBKEY(pkey, &out);
    if (len > 0) der.assign(out, out + len);
    OPENSSL_free(out);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return der;
}

namespace {

// Sign and both ways of Verify fall back to this one ID. The ID goes into the SM2 digest, so
// different defaults would make good signatures fail.
const char* const kDefaultId = "1234567812345678";

// Fills in key.rsa and the matching blob for the callers. Container type 1 is an RSA pair and type
// 2 an SM2 pair; anything else is refused, and the user is sent to keygen.
bool ExportSigningKey(Session& s, const std::string& command, HCONTAINER c, PublicKey& key) {
  ULONG type = 0;
  if (!s.Check("SKF_GetContainerType", SKF_GetContainerType(c, &type))) return false;
  if (type != 1 && type != 2) {
    Err("skftool " + command + ": the container holds no key pair; make one with 'skftool keygen'");
    return false;
  }
  key.rsa = type == 1;
  BYTE* blob = key.rsa ? reinterpret_cast<BYTE*>(&key.rsaBlob) : reinterpret_cast<BYTE*>(&key.ecc);
  ULONG len = key.rsa ? sizeof key.rsaBlob : sizeof key.ecc;
  // TRUE asks for the signing key; ImportEnc passes FALSE to look for the encryption key. len goes
  // in as the size of the blob chosen above.
  if (!s.Check("SKF_ExportPublicKey", SKF_ExportPublicKey(c, TRUE, blob, &len))) return false;
  // SpkiDer computes offsets from these sizes, so a blob with any other bit length is stopped
  // here.
  if (key.rsa ? (key.rsaBlob.BitLen != 1024 && key.rsaBlob.BitLen != 2048) : key.ecc.BitLen != 256) {
    Err("skftool " + command + ": the key returned a public key of an unknown size");
    return false;
  }
  return true;
}

// 48 bytes make exactly 64 Base64 characters, so only the last line can carry padding. An SM2 key
// of 91 bytes gives a line of 64 and, from the other 43 bytes, one of 60. The line buffer has room
// for 64 and the terminator.
Bytes Pem(const Bytes& der) {
  std::string text = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < der.size(); i += 48) {
    const size_t n = std::min<size_t>(48, der.size() - i);
    unsigned char line[80];
    const int len = EVP_EncodeBlock(line, der.data() + i, static_cast<int>(n));
    text.append(reinterpret_cast<char*>(line), static_cast<size_t>(len));
    text += "\n";
  }
  text += "-----END PUBLIC KEY-----\n";
  return Bytes(text.begin(), text.end());
}

// The hash covers the DER form, so a key gives the same fingerprint whether it was just generated,
// imported or exported. A failing digest shows as "?" and does not stop the caller.
std::string Fingerprint(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) != 1) return "?";
  return "SHA256:" + Hex(md, n);
}

// The data to sign: a file, or standard input for "-".
bool ReadInput(const std::string& command, const std::string& path, Bytes& data) {
  if (path != "-") return ReadLocalFile(path, data);
  // Bytes, not text, even where the C library translates line ends.
  platform::UseBinaryStdio();
  uint8_t buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.insert(data.end(), buf, buf + n);
  // fread returns 0 at the end of the input and on an error alike; only ferror tells a truncated
  // input from a complete one.
  if (std::ferror(stdin)) {
    Err("skftool " + command + ": cannot read standard input");
    return false;
  }
  return true;
}

// Reads one INTEGER of at most 32 significant bytes into out[0..32), right-aligned.
bool ReadDerInteger(const Bytes& in, size_t& pos, uint8_t* out) {
  // On success pos is left just after the integer, so the caller can read the second one from
  // there. On failure pos may have moved and out is not to be used.
  if (pos + 2 > in.size() || in[pos] != 0x02) return false;
  size_t len = in[pos + 1];
  pos += 2;
  // 33 bytes are possible only because DER puts a zero byte before a 32-byte value whose top bit
  // is set; that byte is checked and dropped below. Lengths above 127 use another form, and they
  // are refused here with the rest.
  if (len == 0 || len > 33 || pos + len > in.size()) return false;
  const uint8_t* v = in.data() + pos;
  pos += len;
  if (v[0] & 0x80) return false;  // negative
  if (len == 33) {
    if (v[0] != 0) return false;
    ++v;
    --len;
  }
  // A shorter value keeps its leading zeros: one of 31 bytes is copied to out + 1 and out[0] stays
  // 0.
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - len, v, len);
  return true;
}

// A signature file holds DER or, as --raw writes it, exactly 64 bytes r||s.
bool ParseSm2Signature(const Bytes& sig, Bytes& rs) {
  rs.assign(64, 0);
  // The length byte must cover exactly the rest of the file. One byte is enough: two integers of
  // at most 35 bytes each make 70. The smallest possible signature, with two one-byte integers,
  // has 8 bytes.
  if (sig.size() >= 8 && sig[0] == 0x30 && sig[1] == sig.size() - 2) {
    size_t pos = 2;
    if (ReadDerInteger(sig, pos, rs.data()) && ReadDerInteger(sig, pos, rs.data() + 32) && pos == sig.size())
      return true;
  }
  // DER is tried first, but a raw signature can begin with 0x30 and 62 by chance. It then fails
  // the parse above and is still taken here as r||s.
  if (sig.size() == 64) {
    rs = sig;
    return true;
  }
  return false;
}

// --hash: SM3 is the only hash of SM2 signatures; RSA takes SHA-256 (default) or SHA-1.
bool HashOption(const std::string& command, const Options& o, bool rsa, std::string& hash) {
  // The default depends on the kind of key, so callers must know the key before they call this.
  hash = o.Get("--hash", rsa ? "sha256" : "sm3");
  if (rsa ? (hash == "sha1" || hash == "sha256") : hash == "sm3") return true;
  Err("skftool " + command + (rsa ? ": --hash is sha1 or sha256 for an RSA key" : ": --hash is sm3 for an SM2 key"));
  return false;
}

// Writes the result to --out atomically, or prints `text` when there is no --out.
int Emit(const Options& o, const Bytes& data, const std::string& text) {
  // The two forms differ on purpose: data is the exact bytes for a file, text is what can be shown
  // on a terminal, such as hex.
  if (o.Has("--out")) return WriteLocalFile(o.Get("--out"), data) ? 0 : 1;
  Out(text);
  return 0;
}

int Keygen(const Options& o) {
  const std::string command = "keygen";
  if (!o.Require({"--app", "--container", "--alg"})) return 2;
  const std::string alg = o.Get("--alg");
  // Checked before the session starts, so a mistyped algorithm costs neither a connection nor a
  // PIN entry.
  if (alg != "sm2" && alg != "rsa1024" && alg != "rsa2048") {
    Err("skftool keygen: --alg is sm2, rsa1024 or rsa2048");
    return 2;
  }
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  if (!OpenContainer(s, command, o.Get("--container"), c)) return 1;
  // A new pair replaces the old one for good: only on request.
  ULONG type = 0;
  if (!s.Check("SKF_GetContainerType", SKF_GetContainerType(c, &type))) return 1;
  // Type 0 is an empty container. Either kind of pair, RSA or SM2, counts as one to keep.
  if (type != 0 && !o.Has("--force")) {
    Err("skftool keygen: the container already holds a key pair; --force replaces it, and it is lost");
    return 1;
  }
  PublicKey key;
  if (alg == "sm2") {
    if (!s.Check("SKF_GenECCKeyPair", SKF_GenECCKeyPair(c, SGD_SM2_1, &key.ecc))) return 1;
  } else {
    // SpkiDer picks the blob to encode by this flag. In the SM2 branch it keeps its initial value.
    key.rsa = true;
    const ULONG bits = alg == "rsa1024" ? 1024 : 2048;
    if (!s.Check("SKF_GenRSAKeyPair", SKF_GenRSAKeyPair(c, bits, &key.rsaBlob))) return 1;
  }
  const Bytes der = SpkiDer(key);
  Out("generated " + alg + " signing key pair in container " + o.Get("--container"));
  Out("public key " + Fingerprint(der));
  return 0;
}

int Pubkey(const Options& o) {
  const std::string command = "pubkey";
  if (!o.Require({"--app", "--container"})) return 2;
  if (o.Has("--der") && !o.Has("--out")) {
    Err("skftool pubkey: --der writes binary; name a file with --out");
    return 2;
  }
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app"))) return 1;
  // Reading a public key does not ask for a PIN by itself; naming a variable for it asks for the
  // login.
  if (o.Has("--pin-env") && !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  PublicKey key;
  if (!OpenContainer(s, command, o.Get("--container"), c) || !ExportSigningKey(s, command, c, key)) return 1;
  const Bytes der = SpkiDer(key);
  if (der.empty()) {
    Err("skftool pubkey: cannot encode the public key");
    return 1;
  }
  const Bytes pem = Pem(der);
  std::string text(pem.begin(), pem.end());
  text.pop_back();  // Out adds the line end
  // With --der the file gets the binary form. The PEM text is printed only when there is no --out,
  // a case that was refused above for --der.
  return Emit(o, o.Has("--der") ? der : pem, text);
}

// The one-call signing: the library connects, verifies the user PIN and signs with the key the
// one-call set-up provides (SM2: application "SM2", container "SM2CONTAINER0002", as `skftool
// init` makes it; RSA: "APP0", "QUAR0002" and eight blanks), returning a detached PKCS#7 signed-data message as
// Base64 text, written as it comes or, with --der, decoded.
int SignP7(const Options& o) {
  const std::string command = "sign";
  // These options would have no effect on the one-call signing, so each is refused by name rather
  // than ignored.
  for (const char* other : {"--app", "--container", "--raw", "--id", "--hash"})
    if (o.Has(other)) {
      Err(std::string("skftool sign: --p7 signs with the one-call set-up's key and takes no ") + other);
      return 2;
    }
  const std::string alg = o.Get("--alg", "sm2");
  if (alg != "sm2" && alg != "rsa") {
    Err("skftool sign: --alg is sm2 or rsa");
    return 2;
  }
  std::string serial = o.Get("--serial");
  if (!ChooseKey(command, serial)) return 1;
  Bytes data;
  if (!ReadInput(command, o.Get("--in", "-"), data)) return 1;
  crypto::SecureBuffer<> pin;
  if (!ReadPin(o, "--pin-env", "User PIN: ", pin)) return 1;
  const bool rsa = alg == "rsa";
  const char* call = rsa ? "SKF_RSASignDataEx" : "SKF_SM2SignDataEx";
  // Both calls have the same parameters, so one function pointer serves the two passes below.
  auto sign = rsa ? SKF_RSASignDataEx : SKF_SM2SignDataEx;
  // An empty vector may give a null pointer. The address of a spare byte, with length 0, passes
  // empty input without one.
  BYTE none = 0;
  BYTE* in = data.empty() ? &none : data.data();
  ULONG len = 0;
  // This session never connects: it is here for Check and its messages, since the one-call
  // functions find the key by its serial.
  const Session report(command);
  // The first pass has no output buffer and only learns the length. The second repeats it with the
  // same input and PIN and fills the text.
  if (!report.Check(call, sign(serial.data(), pin.chars(), in, static_cast<ULONG>(data.size()), nullptr, &len)))
    return 1;
  std::string text(len, '\0');
  if (!report.Check(call, sign(serial.data(), pin.chars(), in, static_cast<ULONG>(data.size()), text.data(), &len)))
    return 1;
  // The length may count a terminator or spare room, so the text is cut at its first zero byte.
  text.resize(strnlen(text.data(), text.size()));
  if (!o.Has("--der")) return Emit(o, Bytes(text.begin(), text.end()), text);
  // Four characters decode to three bytes, and three more are to spare: 100 characters get a
  // buffer of 78.
  Bytes der(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) {
    Err("skftool sign: the library's PKCS#7 text is not Base64");
    return 1;
  }
  // EVP_DecodeBlock counts the padding's bytes too.
  size_t size = static_cast<size_t>(n);
  // For "QUI=" the decoder reports 3 bytes, but the one '=' means that only 2 are data, so one is
  // taken off for each '=' at the end.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  der.resize(size);
  return Emit(o, der, Hex(der.data(), der.size()));
}

int Sign(const Options& o) {
  const std::string command = "sign";
  if (o.Has("--p7")) return SignP7(o);
  // The mirror of the check in SignP7: options of the one-call form are refused here, so neither
  // form drops an option silently.
  if (o.Has("--der") || o.Has("--alg")) {
    Err("skftool sign: --der and --alg go with --p7");
    return 2;
  }
  if (!o.Require({"--app", "--container"})) return 2;
  Bytes data;
  // The input is read before the session opens, so no connection or login is held while standard
  // input is still arriving.
  if (!ReadInput(command, o.Get("--in", "-"), data)) return 1;
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  PublicKey key;
  if (!OpenContainer(s, command, o.Get("--container"), c) || !ExportSigningKey(s, command, c, key)) return 1;
  std::string hash;
  // This has to wait for the exported key, because the allowed hashes depend on whether it is RSA
  // or SM2.
  if (!HashOption(command, o, key.rsa, hash)) return 2;
  Bytes digest, sig;
  // An SM2 digest also covers the signer's ID and public key, which is why the key's blob is
  // passed along. RSA passes null and gets the plain hash of the data.
  if (!TokenDigest(s, key.rsa ? (hash == "sha1" ? SGD_SHA1 : SGD_SHA256) : SGD_SM3, key.rsa ? nullptr : &key.ecc,
                   o.Get("--id", kDefaultId), data, digest))
    return 1;
  if (!key.rsa) {
    ECCSIGNATUREBLOB blob{};
    if (!s.Check("SKF_ECCSignData", SKF_ECCSignData(c, digest.data(), static_cast<ULONG>(digest.size()), &blob)))
      return 1;
    // r and s sit in the right half of 64-byte fields, like the coordinates in SpkiDer.
    Bytes rs(blob.r + 32, blob.r + 64);
    rs.insert(rs.end(), blob.s + 32, blob.s + 64);
    sig = o.Has("--raw") ? rs : Sm2SignatureDer(rs.data(), rs.data() + 32);
  } else {
    // PKCS#1 v1.5 signs the digest together with the name of its hash. DigestInfo adds that name,
    // so the call gets more than the bare digest.
    Bytes info = DigestInfo(hash, digest);
    sig.assign(MAX_RSA_MODULUS_LEN, 0);
    ULONG len = static_cast<ULONG>(sig.size());
    if (!s.Check("SKF_RSASignData", SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), sig.data(), &len)))
      return 1;
    // The buffer has room for the longest modulus; a 1024-bit key fills only 128 bytes, and the
    // rest must not reach the output.
    sig.resize(std::min<size_t>(len, sig.size()));
  }
  return Emit(o, sig, Hex(sig.data(), sig.size()));
}

// Offline: OpenSSL checks the signature under a public key file, PEM or DER.
int VerifyOffline(const Options& o, const Bytes& data, const Bytes& sig) {
  Bytes keyFile;
  if (!ReadLocalFile(o.Get("--pubkey"), keyFile)) return 1;
  EVP_PKEY* pkey = nullptr;
  BIO* bio = BIO_new_mem_buf(keyFile.data(), static_cast<int>(keyFile.size()));
  if (bio != nullptr) {
    static const char kPem[] = "-----BEGIN";
    const bool pem =
        keyFile.size() > 10 && std::search(keyFile.begin(), keyFile.end(), kPem, kPem + 10) != keyFile.end();
    pkey = pem ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : d2i_PUBKEY_bio(bio, nullptr);
    BIO_free(bio);
  }
  if (pkey == nullptr) {
    Err("skftool verify: " + o.Get("--pubkey") + " holds no public key (PEM or DER SubjectPublicKeyInfo)");
    return 1;
  }
  const bool rsa = EVP_PKEY_is_a(pkey, "RSA");
  const bool sm2 = EVP_PKEY_is_a(pkey, "SM2");
  std::string hash;
  if ((rsa || sm2) && !HashOption("verify", o, rsa, hash)) {
    EVP_PKEY_free(pkey);
    return 2;
  }
  // -1 means that nothing was checked, 0 that the signature does not match and 1 that it does. A
  // key of another kind passes through the blocks below with -1 and gets its own message.
  int result = -1;
  Bytes der = sig;
  if (sm2) {
    Bytes rs;
    if (!ParseSm2Signature(sig, rs)) {
      Err("skftool verify: the signature is neither DER nor 64 bytes r||s");
      EVP_PKEY_free(pkey);
      return 1;
    }
    // OpenSSL takes SM2 signatures as DER, so both accepted forms are brought to it. An RSA
    // signature is used just as it was read.
    der = Sm2SignatureDer(rs.data(), rs.data() + 32);
  }
  if (rsa || sm2) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    const std::string id = o.Get("--id", kDefaultId);
    bool ready = md != nullptr && pctx != nullptr;
    // The ID enters the digest ahead of the data, so it must be set before EVP_DigestVerifyInit
    // starts the hash.
    if (ready && sm2) ready = EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) == 1;
    if (ready) {
      // The digest context only borrows pctx after this call, so pctx is still freed by hand
      // below.
      EVP_MD_CTX_set_pkey_ctx(md, pctx);
      const EVP_MD* alg = sm2 ? EVP_sm3() : hash == "sha1" ? EVP_sha1() : EVP_sha256();
      if (EVP_DigestVerifyInit(md, nullptr, alg, nullptr, pkey) == 1)
        result = EVP_DigestVerify(md, der.data(), der.size(), data.data(), data.size()) == 1 ? 1 : 0;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
  }
  EVP_PKEY_free(pkey);
  if (result < 0) {
    Err("skftool verify: the public key is neither SM2 nor RSA, or cannot be used");
    return 1;
  }
  if (result == 0) {
    Err("skftool verify: signature BAD");
    return 1;
  }
  Out("signature good");
  return 0;
}

int Verify(const Options& o) {
  const std::string command = "verify";
  if (!o.Require({"--in", "--sig"})) return 2;
  const bool offline = o.Has("--pubkey");
  // Equal means both or neither: --pubkey with --app is true on both sides, and no option at all
  // is false on both. Exactly one way must be chosen.
  if (offline == (o.Has("--serial") || o.Has("--app") || o.Has("--container"))) {
    Err("skftool verify: give either --pubkey FILE or --serial, --app and --container");
    return 2;
  }
  // --serial alone gets through the test above, so the two names are still asked for here.
  if (!offline && !o.Require({"--app", "--container"})) return 2;
  Bytes data, sig;
  if (!ReadInput(command, o.Get("--in"), data) || !ReadLocalFile(o.Get("--sig"), sig)) return 1;
  // Returns before any session exists, so this path needs no key attached.
  if (offline) return VerifyOffline(o, data, sig);

  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app"))) return 1;
  if (o.Has("--pin-env") && !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  PublicKey key;
  if (!OpenContainer(s, command, o.Get("--container"), c) || !ExportSigningKey(s, command, c, key)) return 1;
  std::string hash;
  if (!HashOption(command, o, key.rsa, hash)) return 2;
  Bytes digest;
  // The hash, ID and key must be the ones Sign used, otherwise the digest differs and a good
  // signature is reported as bad.
  if (!TokenDigest(s, key.rsa ? (hash == "sha1" ? SGD_SHA1 : SGD_SHA256) : SGD_SM3, key.rsa ? nullptr : &key.ecc,
                   o.Get("--id", kDefaultId), data, digest))
    return 1;
  ULONG rv;
  if (!key.rsa) {
    Bytes rs;
    if (!ParseSm2Signature(sig, rs)) {
      Err("skftool verify: the signature is neither DER nor 64 bytes r||s");
      return 1;
    }
    ECCSIGNATUREBLOB blob{};
    // r and s go into the right halves of their fields; the initialiser has already zeroed the
    // left halves, as the key's format expects.
    std::memcpy(blob.r + 32, rs.data(), 32);
    std::memcpy(blob.s + 32, rs.data() + 32, 32);
    // The check runs on the device with the public key handed over in the call; the container was
    // needed only to export that key.
    rv = SKF_ECCVerify(s.dev, &key.ecc, digest.data(), static_cast<ULONG>(digest.size()), &blob);
  } else {
    Bytes info = DigestInfo(hash, digest);
    rv = SKF_RSAVerify(s.dev, &key.rsaBlob, info.data(), static_cast<ULONG>(info.size()), sig.data(),
                       static_cast<ULONG>(sig.size()));
  }
  if (rv != SAR_OK) {
    Err("skftool verify: signature BAD (" + CodeName(rv) + ")");
    return 1;
  }
  Out("signature good");
  return 0;
}

// An SM2 private key file of OpenSSL's (PEM or DER: PKCS#8, or the EC form `openssl ecparam
// -genkey` writes), or null with a message. Encrypted files are refused rather than asked about:
// a key for a container is decrypted on purpose first (openssl pkey).
EVP_PKEY* ReadSm2PrivateKey(const std::string& command, const std::string& path) {
  crypto::SecureBuffer<> file;
  {
    // ReadLocalFile fills a plain vector, so the key is moved to a SecureBuffer at once and the
    // vector wiped before anything else can fail.
    Bytes read;
    if (!ReadLocalFile(path, read)) return nullptr;
    file = crypto::SecureBuffer<>(read.data(), read.size());
    crypto::SecureWipe(read.data(), read.size());
  }
  static const char kPem[] = "-----BEGIN";
  const bool pem = std::search(file.data(), file.data() + file.size(), kPem, kPem + 10) != file.data() + file.size();
  EVP_PKEY* key = nullptr;
  if (BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()))) {
    // Without a callback OpenSSL would ask for the password on the terminal. Returning -1 makes an
    // encrypted file fail to parse, and it ends in the message below.
    auto noPassword = [](char*, int, int, void*) { return -1; };
    key = pem ? PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr) : d2i_PrivateKey_bio(bio, nullptr);
    BIO_free(bio);
  }
  if (key == nullptr) {
    Err("skftool " + command + ": " + path +
        " holds no private key that can be read (PEM or DER, not encrypted: 'openssl pkey' decrypts one)");
    return nullptr;
  }
  // OpenSSL may give a key of the SM2 curve as an EC key; the curve is what counts.
  char group[64] = {};
  size_t len = 0;
  const bool sm2 = EVP_PKEY_is_a(key, "SM2") ||
                   (EVP_PKEY_is_a(key, "EC") &&
                    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
                    std::strcmp(group, "SM2") == 0);
  EVP_PKEY_CTX* check = sm2 ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // Confirms that the private and public halves in the file belong together. A mismatched pair
  // would import a public key whose messages the private key cannot open.
  const bool pairs = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!sm2 || !pairs) {
    Err("skftool " + command + ": " + path +
        (sm2 ? " holds an SM2 private key that does not match its public key" : " holds no SM2 private key"));
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

int ImportEnc(const Options& o) {
  const std::string command = "import-enc";
  if (!o.Require({"--app", "--container", "--in"})) return 2;
  using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  // The key file is read and checked before the session starts, so a wrong file costs no PIN
  // entry. The unique_ptr frees the key on each return below.
  PKey pair(ReadSm2PrivateKey(command, o.Get("--in")), EVP_PKEY_free);
  if (pair == nullptr) return 1;
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o)) return 1;
  HCONTAINER c = nullptr;
  PublicKey sign;
  if (!OpenContainer(s, command, o.Get("--container"), c) || !ExportSigningKey(s, command, c, sign)) return 1;
  if (sign.rsa) {
    Err("skftool import-enc: the container's signing key is RSA; an SM2 encryption pair goes beside an SM2 one");
    return 1;
  }
  // Only a container that holds no encryption pair takes one without --force: a pair it shows
  // (an RSA one too, too long for this buffer) is one to keep.
  ECCPUBLICKEYBLOB old{};
  ULONG oldLen = sizeof old;
  // FALSE asks for the encryption key. The code is kept rather than checked, because not finding a
  // key is the usual and wanted answer here.
  const ULONG oldRv = SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&old), &oldLen);
  if ((oldRv == SAR_OK || oldRv == SAR_BUFFER_TOO_SMALL) && !o.Has("--force")) {
    Err("skftool import-enc: the container already holds an encryption key pair; --force replaces it, and it is lost");
    return 1;
  }
  // What gets past is a missing pair, or an existing one with --force. Any other code leaves it
  // open whether a pair exists, so the import stops.
  if (oldRv != SAR_OK && oldRv != SAR_BUFFER_TOO_SMALL && oldRv != SAR_KEYNOTFOUNTERR &&
      !s.Check("SKF_ExportPublicKey", oldRv))
    return 1;
  // The envelope is sealed to the signing key, so only this container can open it.
  const Bytes signDer = SpkiDer(sign);
  // d2i_PUBKEY moves the pointer it is given forward, so it gets a copy and signDer keeps its own.
  const unsigned char* p = signDer.data();
  PKey to(d2i_PUBKEY(nullptr, &p, static_cast<long>(signDer.size())), EVP_PKEY_free);
  std::vector<uint8_t> blob;
  envelope::Sm2EnvelopeParts parts;
  const bool made = to != nullptr && envelope::MakeSm2Envelope(to.get(), pair.get(), blob, parts);
  // Wiped before the result is looked at, so the parts are cleared on failure as well as on
  // success.
  parts.Wipe();
  if (!made) {
    Err("skftool import-enc: OpenSSL could not seal the key pair to the container's signing key");
    return 1;
  }
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data());
  PublicKey enc;
  // The public key is copied out for the fingerprint now, because env points into blob and the
  // wipe below clears it.
  enc.ecc = env->PubKey;
  const bool ok = s.Check("SKF_ImportECCKeyPair", SKF_ImportECCKeyPair(c, env));
  // Comes before the test of ok, so the envelope is cleared whether the key accepted it or not.
  crypto::SecureWipe(blob.data(), blob.size());
  if (!ok) return 1;
  Out("imported SM2 encryption key pair into container " + o.Get("--container"));
  Out("public key " + Fingerprint(SpkiDer(enc)));
  return 0;
}

}  // namespace

void HelpImportEnc() {
  Out("usage: skftool import-enc [--serial SERIAL] --app NAME --container CONTAINER --in KEY.pem|KEY.der");
  Out("                          [--force] [--pin-env VAR]");
  Out("");
  Out("Imports an SM2 key pair as the container's encryption pair (SKF_ImportECCKeyPair), from");
  Out("an unencrypted private key file of OpenSSL's ('openssl genpkey -algorithm SM2' or");
  Out("'openssl ecparam -name SM2 -genkey'), PEM or DER. The private key travels enveloped:");
  Out("under a fresh SM4 key, which is encrypted to the container's SM2 signing key (make that");
  Out("first with 'skftool keygen --alg sm2'). Prints the public key's SHA-256 fingerprint.");
  Out("A container that already holds an encryption pair is left alone unless --force is");
  Out("given. The user PIN is read from the terminal without echo or from the variable named");
  Out("by --pin-env. Keep or destroy the key file as your key policy says: skftool leaves it.");
}

void HelpKeygen() {
  Out("usage: skftool keygen [--serial SERIAL] --app NAME --container CONTAINER");
  Out("                      --alg sm2|rsa1024|rsa2048 [--force] [--pin-env VAR]");
  Out("");
  Out("Generates the container's signing key pair and prints its public key's SHA-256");
  Out("fingerprint (over the DER SubjectPublicKeyInfo). A container that already holds a");
  Out("key pair is left alone unless --force is given. The user PIN is read from the");
  Out("terminal without echo or from the variable named by --pin-env, never from the");
  Out("command line.");
}

void HelpPubkey() {
  Out("usage: skftool pubkey [--serial SERIAL] --app NAME --container CONTAINER [--out FILE] [--der]");
  Out("");
  Out("Exports the signing public key as a SubjectPublicKeyInfo, PEM by default (printed");
  Out("when there is no --out) or DER with --der. The file is written whole or not at all.");
}

void HelpSign() {
  Out("usage: skftool sign [--serial SERIAL] --app NAME --container CONTAINER [--in FILE|-]");
  Out("                    [--out FILE] [--id ID] [--raw] [--hash sha1|sha256] [--pin-env VAR]");
  Out("");
  Out("Signs the input (standard input when --in is - or missing) with the container's");
  Out("signing key. SM2 signs the SM3 digest with Z under ID (default 1234567812345678) and");
  Out("writes a DER signature, or r||s (64 bytes) with --raw. RSA signs PKCS#1 v1.5 over");
  Out("SHA-256 (or --hash sha1). Without --out the signature is printed in hex.");
  Out("");
  Out("       skftool sign --p7 [--serial SERIAL] [--alg sm2|rsa] [--in FILE|-] [--out FILE] [--der]");
  Out("                    [--pin-env VAR]");
  Out("");
  Out("--p7 signs in one call (SKF_SM2SignDataEx / SKF_RSASignDataEx) with the key the one-call");
  Out("set-up provides (SM2: application SM2, container SM2CONTAINER0002, as skftool init makes");
  Out("it, with its certificate imported; RSA: APP0, \"QUAR0002\" and eight blanks) and writes");
  Out("the detached PKCS#7 signed-data message as Base64 text, or as DER with --der.");
}

void HelpVerify() {
  Out("usage: skftool verify [--serial SERIAL] --app NAME --container CONTAINER --in FILE --sig FILE");
  Out("                      [--id ID] [--hash sha1|sha256]");
  Out("       skftool verify --pubkey KEY.pem|KEY.der --in FILE --sig FILE [--id ID] [--hash sha1|sha256]");
  Out("");
  Out("Checks a signature made by 'skftool sign': on the key with the container's public key,");
  Out("or offline with a public key file. Exit status 0 when good, 1 when not.");
}

// The sets here say what parses; what is required and which options exclude each other is decided
// in Keygen. An option read there has to be listed here too.
int RunKeygen(const Args& args) {
  return Dispatch("keygen", args, {"--serial", "--app", "--container", "--alg", "--pin-env"}, {"--force"}, Keygen,
                  HelpKeygen);
}

int RunImportEnc(const Args& args) {
  return Dispatch("import-enc", args, {"--serial", "--app", "--container", "--in", "--pin-env"}, {"--force"}, ImportEnc,
                  HelpImportEnc);
}

int RunPubkey(const Args& args) {
  return Dispatch("pubkey", args, {"--serial", "--app", "--container", "--out", "--pin-env"}, {"--der"}, Pubkey,
                  HelpPubkey);
}

// The options of both forms of sign are in one list, since --p7 is itself a flag and is known only
// after parsing. Sign and SignP7 then refuse what belongs to the other.
int RunSign(const Args& args) {
  return Dispatch("sign", args,
                  {"--serial", "--app", "--container", "--in", "--out", "--id", "--hash", "--alg", "--pin-env"},
                  {"--raw", "--p7", "--der"}, Sign, HelpSign);
}

// Likewise one list for the key and the offline way; Verify rejects a mixture of them.
int RunVerify(const Args& args) {
  return Dispatch("verify", args,
                  {"--serial", "--app", "--container", "--in", "--sig", "--id", "--hash", "--pubkey", "--pin-env"}, {},
                  Verify, HelpVerify);
}

}  // namespace korvex::skftool
