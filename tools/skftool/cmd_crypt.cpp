// skftool encrypt, decrypt and digest: SM2 to a container's encryption key or to an outside
// public key, SM4 under a key kept on the host or a session key wrapped to the container, and
// SM3, SHA-1 and SHA-256 digests (SM3 with Z over a container's signing key) through the key.
// OpenSSL only reads outside public-key files here; the key and the library do the rest.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "crypto/secure.h"
#include "platform/platform.h"
#include "tools/skftool/public_key.h"
#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

namespace {

using Bytes = std::vector<uint8_t>;

// Stands in when digest is run without --id. The ID goes into Z, so whoever checks a signature
// over the digest must use the same ID, or the two digests differ. HelpDigest spells the value out
// and has to change with it.
const char* const kDefaultId = "1234567812345678";
// The SM4 block length, which is also the length of an SM4 key and of the CBC IV, so the one
// constant sizes all three.
constexpr size_t kBlock = 16;
// How much input goes to the key per call when SM4 or a digest runs over a stream.
constexpr size_t kPiece = 65536;
// SM2 on the key: at most 1,952 enciphered bytes, its 2,048-byte command or reply less C1 and C3.
constexpr size_t kMaxSm2 = 1952;
// The cipher record: X (64), Y (64), HASH (32), CipherLen (4, little-endian), then the bytes.
constexpr size_t kRecordHead = offsetof(ECCCIPHERBLOB, Cipher);

// Bytes that may be secret (plaintext, keys), wiped when they go.
struct Wiped {
  Bytes b;
  Wiped() = default;
  // Copying is off so that one object owns the secret bytes and its destructor is what wipes them.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    // An empty vector may hand out a null pointer, so there is no wipe call for it.
    if (!b.empty()) crypto::SecureWipe(b.data(), b.size());
  }
};

// The value of one hex digit in either case, or -1 for any other character, so callers test the
// sign before they use it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A 16-byte value (an SM4 key or an IV) from the variable named by `option`, as 32 hex digits.
// Taken from the environment so that it never shows on the command line.
bool BlockFromEnv(const std::string& command, const Options& o, const std::string& option, uint8_t out[kBlock]) {
  const std::string var = o.Get(option);
  std::string read;
  // A variable that is set but empty counts as not set. The answer is kept in a flag because the
  // text itself is wiped before the flag is tested.
  const bool set = platform::GetEnv(var.c_str(), read) && !read.empty();
  const crypto::SecureBuffer<> text = crypto::SecureBuffer<>::FromText(read);
  // The plain string is wiped as soon as the text is in its SecureBuffer and ahead of the first
  // return, so every path out of here passes the wipe.
  crypto::SecureWipe(read.data(), read.size());
  if (!set) {
    Err("skftool " + command + ": the variable " + var + " named by " + option + " is not set");
    return false;
  }
  bool ok = text.size() == 2 * kBlock + 1;  // the text and its closing zero
  // Each pair of digits makes one byte: "3f" gives hi = 3 and lo = 15, so 3 << 4 | 15 = 63. The
  // first bad digit ends the loop through `ok`, and the conditional keeps a negative digit from
  // being shifted.
  for (size_t i = 0; ok && i < kBlock; ++i) {
    const int hi = HexDigit(static_cast<char>(text.data()[2 * i])),
              lo = HexDigit(static_cast<char>(text.data()[2 * i + 1]));
    ok = hi >= 0 && lo >= 0;
    out[i] = ok ? static_cast<uint8_t>(hi << 4 | lo) : 0;
  }
  if (!ok) {
    // The digits before the bad one have already been written to `out`, so a failed parse clears
    // the whole block rather than leave part of a key with the caller.
    crypto::SecureWipe(out, kBlock);
    Err("skftool " + command + ": the variable " + var + " named by " + option + " must hold 32 hex digits (16 bytes)");
  }
  return ok;
}

// The input of a command, a file or standard input ("-"), read in pieces.
class Input {
 public:
  // Opens nothing yet. Open() must succeed before Read() or ReadAll(), since they use file_
  // without testing it. `command` serves only to begin the error messages.
  Input(std::string command, std::string path) : command_(std::move(command)), path_(std::move(path)) {}
  ~Input() {
    // Standard input belongs to the process, so only a file opened here is closed.
    if (file_ != nullptr && file_ != stdin) std::fclose(file_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool Open() {
    if (path_ == "-") {
      // Bytes, not text, even where the C library translates line ends.
      platform::UseBinaryStdio();
      file_ = stdin;
      return true;
    }
    file_ = std::fopen(path_.c_str(), "rb");
    if (file_ == nullptr) return Fail();
    return true;
  }
  // Up to `n` bytes; 0 at the end. False (with a message) when the input cannot be read.
  bool Read(uint8_t* buf, size_t n, size_t& got) {
    got = std::fread(buf, 1, n, file_);
    // A read that got some bytes before an error still hands them over. The stream remembers the
    // error, and it is reported once a read yields nothing, so a caller that reads until 0 does
    // not take a failure for the end of the input.
    if (got == 0 && std::ferror(file_)) return Fail();
    return true;
  }
  // The whole input, refused (with a message naming `what`) when it is longer than `limit`.
  bool ReadAll(size_t limit, const std::string& what, Bytes& data) {
    uint8_t buf[4096];
    size_t got = 0;
    // Stops as soon as the limit is passed, so an endless input costs at most limit + 4096 bytes.
    // With a limit of 1952, a large file is refused after its first 4096-byte read.
    do {
      if (!Read(buf, sizeof buf, got)) {
        crypto::SecureWipe(buf, sizeof buf);
        return false;
      }
      data.insert(data.end(), buf, buf + got);
    } while (got > 0 && data.size() <= limit);
    // The stack buffer may have held plaintext. It is wiped here for the normal and the too-long
    // result, and above for a failed read.
    crypto::SecureWipe(buf, sizeof buf);
    if (data.size() > limit) {
      Err("skftool " + command_ + ": " + what);
      return false;
    }
    return true;
  }

 private:
  bool Fail() {
    Err("skftool " + command_ + ": cannot read " + (path_ == "-" ? std::string("standard input") : path_));
    return false;
  }
  std::string command_, path_;
  std::FILE* file_ = nullptr;
};

bool ToStdout(const std::string& command, const Bytes& data) {
  platform::UseBinaryStdio();
  // Empty data skips fwrite, where the pointer could be null, but is still flushed. The flush
  // matters because stdout is buffered: a full disk or a closed pipe may show only then, and must
  // not pass as success.
  if ((!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) || std::fflush(stdout) != 0) {
    Err("skftool " + command + ": cannot write standard output");
    return false;
  }
  return true;
}

// The result goes to --out whole or not at all, or to standard output for "-" or no --out.
bool Emit(const std::string& command, const Options& o, const Bytes& data) {
  // A missing --out reads as "-", so both spellings of standard output take the same branch.
  const std::string out = o.Get("--out", "-");
  return out == "-" ? ToStdout(command, data) : WriteLocalFile(out, data);
}

// An SM2 public key of the container: the signing one, or the encryption one.
bool ContainerSm2Key(Session& s, const std::string& command, HCONTAINER c, bool signing, ECCPUBLICKEYBLOB& pub) {
  const std::string what = signing ? "signing" : "encryption";
  if (signing) {
    // Type 0 is a container without keys, which gets a message of its own. Only the signing case
    // asks; a missing encryption pair shows up as SAR_KEYNOTFOUNTERR in the length query below.
    ULONG type = 0;
    if (!s.Check("SKF_GetContainerType", SKF_GetContainerType(c, &type))) return false;
    if (type == 0) {
      Err("skftool " + command + ": the container holds no key pair; make one with 'skftool keygen --alg sm2'");
      return false;
    }
  }
  ULONG len = 0;
  // With a null buffer the call only reports the length it needs, and nothing is written.
  ULONG rv = SKF_ExportPublicKey(c, signing ? TRUE : FALSE, nullptr, &len);
  if (rv == SAR_KEYNOTFOUNTERR) {
    Err("skftool " + command + ": the container holds no " + what + " key pair" +
        (signing ? "; make one with 'skftool keygen --alg sm2'" : "; import an SM2 one with 'skftool import-enc'"));
    return false;
  }
  if (!s.Check("SKF_ExportPublicKey", rv)) return false;
  // The length tells the algorithm: a blob of another size, such as that of an RSA key, is not an
  // ECCPUBLICKEYBLOB. The test has to come before the second call, which writes straight into
  // `pub`.
  if (len != sizeof pub) {
    Err("skftool " + command + ": the container's " + what + " key pair is not SM2");
    return false;
  }
  if (!s.Check("SKF_ExportPublicKey",
               SKF_ExportPublicKey(c, signing ? TRUE : FALSE, reinterpret_cast<BYTE*>(&pub), &len)))
    return false;
  if (pub.BitLen != 256) {
    Err("skftool " + command + ": the key returned a public key of an unknown size");
    return false;
  }
  return true;
}

// An outside SM2 public key: a PEM or DER SubjectPublicKeyInfo read by OpenSSL.
bool OutsideSm2Key(const std::string& command, const std::string& path, ECCPUBLICKEYBLOB& pub) {
  Bytes file;
  if (!ReadLocalFile(path, file)) return false;
  EVP_PKEY* pkey = nullptr;
  // The BIO reads `file` in place without copying it, so the vector must stay alive and unchanged
  // until BIO_free.
  if (BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()))) {
    static const char kPem[] = "-----BEGIN";
    // Looks for the PEM marker anywhere in the file, because PEM allows text ahead of the header.
    // kPem + 10 ends the pattern before the array's closing zero, which would never match. Without
    // a marker the file is taken as DER.
    const bool pem = std::search(file.begin(), file.end(), kPem, kPem + 10) != file.end();
    pkey = pem ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : d2i_PUBKEY_bio(bio, nullptr);
    BIO_free(bio);
  }
  if (pkey == nullptr) {
    Err("skftool " + command + ": " + path + " holds no public key (PEM or DER SubjectPublicKeyInfo)");
    return false;
  }
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // OpenSSL allocates x and y, as they start out null. If the key is of another type or the first
  // call fails, one or both stay null, which BN_free below accepts.
  bool ok = EVP_PKEY_is_a(pkey, "SM2") && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  pub = ECCPUBLICKEYBLOB{};
  pub.BitLen = 256;
  // The coordinate fields are 64 bytes wide and a 256-bit number sits at the right, so bytes 0 to
  // 31 stay zero and the value fills 32 to 63. BN_bn2binpad adds leading zeros: a value of 31
  // bytes becomes one zero byte and the 31, instead of shifting left.
  ok = ok && BN_bn2binpad(x, pub.XCoordinate + 32, 32) == 32 && BN_bn2binpad(y, pub.YCoordinate + 32, 32) == 32;
  BN_free(x);
  BN_free(y);
  EVP_PKEY_free(pkey);
  if (!ok) Err("skftool " + command + ": " + path + " is not an SM2 public key");
  return ok;
}

// ---- SM2 ciphertexts: the DER form and the interface's cipher record ----

// C1 (x, y), C3 (the SM3 hash) and C2 (the enciphered bytes).
struct Sm2Cipher {
  // Coordinates here are the bare 32 bytes, big-endian, without the 32 zero bytes that come before
  // them in the 64-byte fields of the interface's blobs.
  uint8_t x[32] = {}, y[32] = {}, hash[32] = {};
  Bytes c2;
};

// Writes a DER length in its shortest form, as DER demands: 32 becomes 20, 200 becomes 81 C8 and
// 1952 becomes 82 07 A0 (hex). Two length bytes carry at most 65535, far above the 1952 enciphered
// bytes and their wrapping that are encoded here.
void DerLength(size_t n, Bytes& out) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
}

// Appends tag, length and content. `v` must not point into `out`, since the appends may move its
// storage.
void DerElement(uint8_t tag, const uint8_t* v, size_t n, Bytes& out) {
  out.push_back(tag);
  DerLength(n, out);
  out.insert(out.end(), v, v + n);
}

// SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, ciphertext OCTET STRING }, the form
// OpenSSL's SM2 decryption reads.
Bytes Sm2Der(const Sm2Cipher& c) {
  Bytes body;
  DerInteger(c.x, 32, body);
  DerInteger(c.y, 32, body);
  DerElement(0x04, c.hash, 32, body);
  DerElement(0x04, c.c2.data(), c.c2.size(), body);
  Bytes der;
  DerElement(0x30, body.data(), body.size(), der);
  return der;
}

// The record, with `spare` zero bytes after it (an ECCCIPHERBLOB's own Cipher byte).
Bytes Sm2Record(const Sm2Cipher& c, size_t spare = 0) {
  Bytes r(kRecordHead + c.c2.size() + spare, 0);
  std::memcpy(r.data() + offsetof(ECCCIPHERBLOB, XCoordinate) + 32, c.x, 32);
  std::memcpy(r.data() + offsetof(ECCCIPHERBLOB, YCoordinate) + 32, c.y, 32);
  std::memcpy(r.data() + offsetof(ECCCIPHERBLOB, HASH), c.hash, 32);
  const ULONG len = static_cast<ULONG>(c.c2.size());
  std::memcpy(r.data() + offsetof(ECCCIPHERBLOB, CipherLen), &len, sizeof len);
  if (!c.c2.empty()) std::memcpy(r.data() + kRecordHead, c.c2.data(), c.c2.size());
  return r;
}

// One DER element at `pos` of the given tag; its content is [start, start + len).
bool DerRead(const Bytes& in, size_t& pos, uint8_t tag, size_t& start, size_t& len) {
  if (pos + 2 > in.size() || in[pos] != tag) return false;
  size_t n = in[pos + 1];
  pos += 2;
  // The long form: the low seven bits count the length bytes that follow. 82 07 A0 reads as 7 << 8
  // | 0xA0 = 1952. A count of 0, the indefinite length, does not exist in DER, and more than two
  // bytes are refused.
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 2 || pos + bytes > in.size()) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = n << 8 | in[pos++];
  }
  // Compared by subtraction, with `pos` known to be within the input, so a large claimed length
  // cannot wrap the sum round and pass.
  if (n > in.size() - pos) return false;
  start = pos;
  len = n;
  pos += n;
  return true;
}

// Turns a DER INTEGER into exactly 32 bytes. A coordinate with its top bit set arrives as 33 bytes
// with a zero in front, which is dropped; a short one of 30 bytes is put at out + 2 behind two
// zeros. Negative and empty integers are refused.
bool DerCoordinate(const Bytes& in, size_t& pos, uint8_t out[32]) {
  size_t start = 0, len = 0;
  if (!DerRead(in, pos, 0x02, start, len) || len == 0 || (in[start] & 0x80) != 0) return false;
  while (len > 1 && in[start] == 0) {
    ++start;
    --len;
  }
  if (len > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - len, in.data() + start, len);
  return true;
}

bool ParseSm2Der(const Bytes& in, Sm2Cipher& c) {
  size_t pos = 0, start = 0, len = 0;
  // The SEQUENCE must span the whole input, so trailing bytes are refused. DerRead has left `pos`
  // behind the content, and the next line takes it back to the content's start to read the
  // members.
  if (!DerRead(in, pos, 0x30, start, len) || pos != in.size()) return false;
  pos = start;
  if (!DerCoordinate(in, pos, c.x) || !DerCoordinate(in, pos, c.y)) return false;
  if (!DerRead(in, pos, 0x04, start, len) || len != 32) return false;
  std::memcpy(c.hash, in.data() + start, 32);
  // The ciphertext must be the last member and must not be empty; ending anywhere but at the end
  // of the input means that something follows it.
  if (!DerRead(in, pos, 0x04, start, len) || len == 0 || pos != in.size()) return false;
  c.c2.assign(in.begin() + static_cast<std::ptrdiff_t>(start), in.begin() + static_cast<std::ptrdiff_t>(start + len));
  return true;
}

// Takes the record only when its length field matches the bytes that follow the head exactly, so a
// cut or padded file is refused: a 180-byte input must state 16. A record with no enciphered bytes
// is refused too.
bool ParseSm2Record(const Bytes& in, Sm2Cipher& c) {
  if (in.size() <= kRecordHead) return false;
  ULONG len = 0;
  std::memcpy(&len, in.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof len);
  if (len != in.size() - kRecordHead) return false;
  const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(in.data());
  std::memcpy(c.x, blob->XCoordinate + 32, 32);
  std::memcpy(c.y, blob->YCoordinate + 32, 32);
  std::memcpy(c.hash, blob->HASH, 32);
  c.c2.assign(in.begin() + kRecordHead, in.end());
  return true;
}

// A ciphertext in either form, of at most `maxC2` enciphered bytes; false with a message.
bool ParseSm2(const std::string& command, const std::string& what, const Bytes& in, size_t maxC2, Sm2Cipher& c) {
  // DER is tried first. A record written by Sm2Record starts with the zero half of X, so its first
  // byte is not the 0x30 that DER needs. A failed DER attempt may leave some fields of `c` filled,
  // but a record that parses overwrites them all.
  if (!ParseSm2Der(in, c) && !ParseSm2Record(in, c)) {
    Err("skftool " + command + ": " + what +
        " is not an SM2 ciphertext (DER or the cipher record of --raw): truncated or damaged?");
    return false;
  }
  if (c.c2.size() > maxC2) {
    Err("skftool " + command + ": " + what + " holds " + std::to_string(c.c2.size()) +
        " enciphered bytes; the key decrypts at most " + std::to_string(maxC2));
    return false;
  }
  return true;
}

// Copies CipherLen bytes from behind the head without a check of its own. The caller must first
// have compared CipherLen with the room in its buffer: Sm4Key expects 16, Sm2Encrypt the length of
// its input.
Sm2Cipher FromBlob(const ECCCIPHERBLOB* blob) {
  Sm2Cipher c;
  std::memcpy(c.x, blob->XCoordinate + 32, 32);
  std::memcpy(c.y, blob->YCoordinate + 32, 32);
  std::memcpy(c.hash, blob->HASH, 32);
  c.c2.assign(blob->Cipher, blob->Cipher + blob->CipherLen);
  return c;
}

// A buffer laid out as ECCCIPHERBLOB with room for the whole ciphertext.
Bytes ToBlob(const Sm2Cipher& c) { return Sm2Record(c, sizeof(ECCCIPHERBLOB) - kRecordHead); }

// ---- SM4 ----

// What --sm4 was given: the mode, the padding, where the key and the IV come from.
struct Sm4Plan {
  bool cbc = true;
  bool pad = true;
  bool hostKey = false;  // --key-env; otherwise a session key wrapped to the container
  bool ivGiven = false;  // --iv-env; otherwise a random IV in front of the ciphertext
  // The same identifier must be used to make the session key and to import it, so both take it
  // from here.
  ULONG alg() const { return cbc ? SGD_SM4_CBC : SGD_SM4_ECB; }
};

// Checks the combination of options; 0 when good, else the usage status 2 (with a message).
int CheckSm4Options(const std::string& command, const Options& o, Sm4Plan& plan) {
  // The same check serves both directions; only the name of the wrapped-key option differs, as
  // encrypt writes that file and decrypt reads it.
  const std::string wrapOption = command == "encrypt" ? "--wrap-out" : "--wrapped";
  const std::string mode = o.Get("--mode", "cbc");
  if (mode != "cbc" && mode != "ecb") {
    Err("skftool " + command + ": --mode is ecb or cbc");
    return 2;
  }
  plan.cbc = mode == "cbc";
  plan.pad = !o.Has("--no-pad");
  plan.hostKey = o.Has("--key-env");
  plan.ivGiven = o.Has("--iv-env");
  // Equal means that both were given or neither, and exactly one source of the key is wanted.
  if (plan.hostKey == o.Has(wrapOption)) {
    Err("skftool " + command + ": --sm4 takes either --key-env VAR or " + wrapOption + " FILE");
    return 2;
  }
  if (o.Has("--pubkey")) {
    Err("skftool " + command + ": --pubkey is for SM2; --sm4 " + wrapOption +
        " works with the container's encryption key");
    return 2;
  }
  // ECB has no IV, so the option is refused rather than silently dropped.
  if (plan.ivGiven && !plan.cbc) {
    Err("skftool " + command + ": --iv-env goes with --mode cbc");
    return 2;
  }
  if (plan.hostKey) {
    if (o.Has("--raw")) {
      Err("skftool " + command + ": --raw is the form of a wrapped key; --key-env has none");
      return 2;
    }
    // A host key needs no application, container or PIN, so the requirements below are left out.
    return 0;
  }
  if (!o.Require({"--app", "--container"})) return 2;
  // Two results cannot share one destination: written to the same file, the ciphertext would
  // replace its own wrapped key. A missing --out counts as "-" here, as it does in Emit.
  if (o.Get(wrapOption) == "-" || o.Get(wrapOption) == o.Get("--out", "-")) {
    Err("skftool " + command + ": " + wrapOption + " names a file of its own, apart from --out");
    return 2;
  }
  return 0;
}

// A session-key or digest handle, closed (a session key is released on the key) when it goes.
struct Handle {
  // Null means that nothing was opened, so a failed call leaves the destructor nothing to do.
  HANDLE h = nullptr;
  Handle() = default;
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) SKF_CloseHandle(h);
  }
};

// Puts the two failures a user can act on into words, and any other code by its name. The length
// error needs the direction: when decrypting it points to the ciphertext, when encrypting to
// --no-pad.
std::string CipherFailure(ULONG rv, bool decrypting) {
  if (rv == SAR_DECRYPTPADERR) return "bad padding: wrong key, mode or IV, or a damaged ciphertext";
  if (rv == SAR_INDATALENERR)
    return decrypting ? "the ciphertext is not a whole number of 16-byte blocks: truncated?"
                      : "with --no-pad the input must be a whole number of 16-byte blocks";
  return CodeName(rv);
}

// Runs the rest of the input through the key in pieces (EncryptUpdate or DecryptUpdate), then
// the final call, appending to `out`.
bool Sm4Stream(const std::string& command, HANDLE key, bool encrypting, Input& in, Wiped& out) {
  // An update may return more than it was given when it also releases a block held back earlier,
  // so `piece` has two blocks to spare beyond the input size.
  std::vector<uint8_t> buf(kPiece), piece(kPiece + 2 * kBlock);
  bool ok = true;
  ULONG rv = SAR_OK;
  const char* call = encrypting ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate";
  for (;;) {
    size_t got = 0;
    if (!in.Read(buf.data(), buf.size(), got)) {
      // Read has printed its message already. Clearing `ok` skips the final call and keeps the
      // report at the end from printing a second one.
      ok = false;
      break;
    }
    if (got == 0) break;
    ULONG n = static_cast<ULONG>(piece.size());
    rv = encrypting ? SKF_EncryptUpdate(key, buf.data(), static_cast<ULONG>(got), piece.data(), &n)
                    : SKF_DecryptUpdate(key, buf.data(), static_cast<ULONG>(got), piece.data(), &n);
    if (rv != SAR_OK) break;
    // The length reported by the library is capped at the size of the buffer, so the copy stays
    // inside `piece`.
    out.b.insert(out.b.end(), piece.begin(), piece.begin() + std::min<size_t>(n, piece.size()));
  }
  // The final call is made even for an empty input, as padding still yields a block. With padding
  // and a random IV in front, 20 bytes of plaintext come out as 16 + 32 = 48.
  if (ok && rv == SAR_OK) {
    call = encrypting ? "SKF_EncryptFinal" : "SKF_DecryptFinal";
    ULONG n = static_cast<ULONG>(piece.size());
    rv = encrypting ? SKF_EncryptFinal(key, piece.data(), &n) : SKF_DecryptFinal(key, piece.data(), &n);
    if (rv == SAR_OK) out.b.insert(out.b.end(), piece.begin(), piece.begin() + std::min<size_t>(n, piece.size()));
  }
  // One of the two buffers has held plaintext, whichever the direction. Every way out of the loop
  // leads here, so failures are wiped as well.
  crypto::SecureWipe(buf.data(), buf.size());
  crypto::SecureWipe(piece.data(), piece.size());
  if (ok && rv != SAR_OK) {
    Err("skftool " + command + ": " + call + " failed: " + CipherFailure(rv, !encrypting));
    ok = false;
  }
  return ok;
}

// The key for --sm4: SetSymmKey on the device with --key-env (the key stays on the host), or a
// session key of the container's: made and wrapped (encrypt) or imported from its wrapped form.
bool Sm4Key(const std::string& command, const Options& o, const Sm4Plan& plan, Session& s, const Sm2Cipher& wrapped,
            Bytes& wrapOut, Handle& key) {
  if (plan.hostKey) {
    uint8_t k[kBlock];
    // The variable is read before the device is connected, so a malformed key is reported without
    // the device being touched.
    if (!BlockFromEnv(command, o, "--key-env", k) || !s.Connect(o.Get("--serial"))) {
      crypto::SecureWipe(k, sizeof k);
      return false;
    }
    const ULONG rv = SKF_SetSymmKey(s.dev, k, plan.alg(), &key.h);
    // The result is kept in `rv` so that the host's copy of the key can be wiped before Check,
    // whether or not the call succeeded.
    crypto::SecureWipe(k, sizeof k);
    return s.Check("SKF_SetSymmKey", rv);
  }
  HCONTAINER c = nullptr;
  // The order is fixed by what each step needs: a device, then an application on it, then the
  // login, then a container in that application. The chain stops at the first failure.
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o) ||
      !OpenContainer(s, command, o.Get("--container"), c))
    return false;
  ECCPUBLICKEYBLOB pub{};
  // When decrypting, `pub` is not used afterwards. The call then serves to give a clear message if
  // the container has no SM2 encryption pair.
  if (!ContainerSm2Key(s, command, c, false, pub)) return false;
  if (command == "encrypt") {
    // Room for the head and the 16 enciphered bytes of an SM4 key; SM2 leaves the length of what
    // it enciphers unchanged.
    Bytes blob(sizeof(ECCCIPHERBLOB) + kBlock, 0);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    if (!s.Check("SKF_ECCExportSessionKey", SKF_ECCExportSessionKey(c, plan.alg(), &pub, cipher, &key.h))) return false;
    // Must come before FromBlob, which copies as many bytes as CipherLen says.
    if (cipher->CipherLen != kBlock) {
      Err("skftool encrypt: the key wrapped a session key of an unexpected length");
      return false;
    }
    const Sm2Cipher wrappedKey = FromBlob(cipher);
    // Only this path fills wrapOut. Sm4 takes an empty wrapOut to mean that there is no wrapped
    // key to write.
    wrapOut = o.Has("--raw") ? Sm2Record(wrappedKey) : Sm2Der(wrappedKey);
    return true;
  }
  Bytes blob = ToBlob(wrapped);
  const ULONG rv = SKF_ImportSessionKey(c, plan.alg(), blob.data(), static_cast<ULONG>(blob.size()), &key.h);
  if (rv != SAR_OK) {
    Err("skftool decrypt: SKF_ImportSessionKey failed: " + CodeName(rv) + " (" + o.Get("--wrapped") +
        " was not wrapped to this container's encryption key, or is damaged)");
    return false;
  }
  return true;
}

// Returns the exit status: 0 for success, 2 for wrong usage, 1 for any other failure. Options,
// wrapped key, input and IV are dealt with before the session starts, so most mistakes show before
// a PIN is needed.
int Sm4(const std::string& command, const Options& o) {
  Sm4Plan plan;
  if (const int usage = CheckSm4Options(command, o, plan)) return usage;
  const bool encrypting = command == "encrypt";
  // The wrapped key and the input are checked before the key is asked for anything.
  Sm2Cipher wrapped;
  if (!encrypting && !plan.hostKey) {
    Bytes file;
    if (!ReadLocalFile(o.Get("--wrapped"), file) || !ParseSm2(command, o.Get("--wrapped"), file, kMaxSm2, wrapped))
      return 1;
  }
  Input in(command, o.Get("--in", "-"));
  if (!in.Open()) return 1;
  BLOCKCIPHERPARAM param{};
  param.PaddingType = plan.pad ? 1 : 0;
  // For ECB the length stays 0 from the initialiser, as there is no IV to pass.
  if (plan.cbc) param.IVLen = kBlock;
  if (plan.ivGiven && !BlockFromEnv(command, o, "--iv-env", param.IV)) return 1;
  if (plan.cbc && !plan.ivGiven && !encrypting) {
    // The IV is the first block of the input.
    size_t have = 0, got = 0;
    // Takes exactly 16 bytes, so Sm4Stream goes on with the first block of ciphertext. A 10-byte
    // input gives have = 10, then got = 0, and is refused below.
    do {
      if (!in.Read(param.IV + have, kBlock - have, got)) return 1;
      have += got;
    } while (got > 0 && have < kBlock);
    if (have < kBlock) {
      Err("skftool decrypt: the input is too short to hold the 16-byte IV in front: truncated?");
      return 1;
    }
  }

  // Declared before `key`, so destroyed after it: the handle is closed while the session still
  // exists. Swapping the two declarations would reverse that.
  Session s(command);
  Handle key;
  Bytes wrapOut;
  if (!Sm4Key(command, o, plan, s, wrapped, wrapOut, key)) return 1;
  Wiped out;
  // The random IV comes from the device and so has to wait until Sm4Key has connected it. It goes
  // into `out` first, where decrypt expects it, and the stream is appended behind it.
  if (plan.cbc && !plan.ivGiven && encrypting) {
    if (!s.Check("SKF_GenRandom", SKF_GenRandom(s.dev, param.IV, kBlock))) return 1;
    out.b.assign(param.IV, param.IV + kBlock);
  }
  const ULONG rv = encrypting ? SKF_EncryptInit(key.h, param) : SKF_DecryptInit(key.h, param);
  crypto::SecureWipe(param.IV, sizeof param.IV);
  if (!s.Check(encrypting ? "SKF_EncryptInit" : "SKF_DecryptInit", rv)) return 1;
  // The whole result is gathered in `out`, and nothing is written before the final call has
  // succeeded. Bad padding at the very end therefore leaves no partial plaintext in the output.
  if (!Sm4Stream(command, key.h, encrypting, in, out)) return 1;

  // The wrapped key first: without it the ciphertext is of no use, so a failure to write the
  // ciphertext takes the wrapped key away again.
  if (!wrapOut.empty() && !WriteLocalFile(o.Get("--wrap-out"), wrapOut)) return 1;
  if (!Emit(command, o, out.b)) {
    if (!wrapOut.empty()) platform::RemoveFile(o.Get("--wrap-out"));
    return 1;
  }
  return 0;
}

// ---- SM2 ----

int Sm2Encrypt(const Options& o) {
  const std::string command = "encrypt";
  if (!o.Require({"--app"})) return 2;
  const bool outside = o.Has("--pubkey");
  // As with the SM4 key source, equal means both or neither, and exactly one recipient is wanted.
  if (outside == o.Has("--container")) {
    Err("skftool encrypt: give --container CONTAINER (its encryption key) or --pubkey FILE");
    return 2;
  }
  Wiped data;
  Input in(command, o.Get("--in", "-"));
  // One read past the limit is enough to refuse, so a large file is turned away before any PIN is
  // asked for.
  if (!in.Open() || !in.ReadAll(kMaxSm2,
                                "SM2 encrypts at most " + std::to_string(kMaxSm2) +
                                    " bytes on the key; encrypt more with --sm4 --wrap-out FILE",
                                data.b))
    return 1;
  if (data.b.empty()) {
    Err("skftool encrypt: the input is empty; SM2 has nothing to encrypt");
    return 1;
  }
  ECCPUBLICKEYBLOB pub{};
  if (outside && !OutsideSm2Key(command, o.Get("--pubkey"), pub)) return 1;
  // The key takes the command only from a logged-in user of one of its applications.
  Session s(command);
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o)) return 1;
  if (!outside) {
    HCONTAINER c = nullptr;
    if (!OpenContainer(s, command, o.Get("--container"), c) || !ContainerSm2Key(s, command, c, false, pub)) return 1;
  }
  Bytes buf(sizeof(ECCCIPHERBLOB) + data.b.size(), 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
  if (!s.Check("SKF_ExtECCEncrypt",
               SKF_ExtECCEncrypt(s.dev, &pub, data.b.data(), static_cast<ULONG>(data.b.size()), blob)))
    return 1;
  // SM2 enciphers byte for byte, so C2 is as long as the input. The buffer was sized on that, and
  // FromBlob relies on it.
  if (blob->CipherLen != data.b.size()) {
    Err("skftool encrypt: the key returned a ciphertext of an unexpected length");
    return 1;
  }
  const Sm2Cipher cipher = FromBlob(blob);
  return Emit(command, o, o.Has("--raw") ? Sm2Record(cipher) : Sm2Der(cipher)) ? 0 : 1;
}

int Sm2Decrypt(const Options& o) {
  const std::string command = "decrypt";
  if (!o.Require({"--app", "--container"})) return 2;
  Bytes file;
  Input in(command, o.Get("--in", "-"));
  // The bound, 2 * 1952 + 256 = 4160, is looser than the longest valid record of 164 + 1952 = 2116
  // bytes. A ciphertext that is only somewhat too long, say of 2000 enciphered bytes, thus reaches
  // ParseSm2, whose message gives the actual count.
  if (!in.Open() || !in.ReadAll(2 * kMaxSm2 + 256, "the input is too long for an SM2 ciphertext", file)) return 1;
  Sm2Cipher cipher;
  if (!ParseSm2(command, "the input", file, kMaxSm2, cipher)) return 1;
  Session s(command);
  HCONTAINER c = nullptr;
  ECCPUBLICKEYBLOB pub{};
  // `pub` is not needed to decrypt; ContainerSm2Key is called for its messages about a missing
  // encryption pair or one that is not SM2.
  if (!s.Connect(o.Get("--serial")) || !s.OpenApp(o.Get("--app")) || !s.Login(o) ||
      !OpenContainer(s, command, o.Get("--container"), c) || !ContainerSm2Key(s, command, c, false, pub))
    return 1;
  Bytes blob = ToBlob(cipher);
  Wiped plain;
  // The plaintext has the length of C2, so this is room enough, and `len` tells the library how
  // much there is.
  plain.b.assign(cipher.c2.size(), 0);
  ULONG len = static_cast<ULONG>(plain.b.size());
  const ULONG rv = SKF_ECCDecrypt(c, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), plain.b.data(), &len);
  if (rv != SAR_OK) {
    Err("skftool decrypt: SKF_ECCDecrypt failed: " + CodeName(rv) +
        " (the ciphertext was made for another key, or is damaged)");
    return 1;
  }
  // Cuts the buffer to the length reported, and never beyond what was allocated.
  plain.b.resize(std::min<size_t>(len, plain.b.size()));
  return Emit(command, o, plain.b) ? 0 : 1;
}

// The SM4 options mean nothing to SM2: refused rather than ignored.
bool Sm2OptionsOnly(const std::string& command, const Options& o) {
  // One list serves both commands. --raw is not in it because it also chooses the output form of
  // SM2 encryption. A new option that only --sm4 understands belongs here too.
  for (const char* name : {"--key-env", "--iv-env", "--mode", "--no-pad", "--wrap-out", "--wrapped"})
    if (o.Has(name)) {
      Err("skftool " + command + ": " + name + " goes with --sm4");
      return false;
    }
  return true;
}

// SM2 is the default and --sm4 switches. Status 2 marks wrong usage, 1 a failure at work.
int Encrypt(const Options& o) {
  if (o.Has("--sm4")) return Sm4("encrypt", o);
  return Sm2OptionsOnly("encrypt", o) ? Sm2Encrypt(o) : 2;
}

int Decrypt(const Options& o) {
  if (o.Has("--sm4")) return Sm4("decrypt", o);
  return Sm2OptionsOnly("decrypt", o) ? Sm2Decrypt(o) : 2;
}

// ---- digest ----

int Digest(const Options& o) {
  const std::string command = "digest";
  if (!o.Require({"--alg"})) return 2;
  const std::string alg = o.Get("--alg");
  // 0 serves as the mark for an unknown name, tested just below.
  const ULONG algId = alg == "sm3" ? SGD_SM3 : alg == "sha1" ? SGD_SHA1 : alg == "sha256" ? SGD_SHA256 : 0;
  if (algId == 0) {
    Err("skftool digest: --alg is sm3, sha1 or sha256");
    return 2;
  }
  const bool withZ = o.Has("--container");
  // Any one of the three options asks for Z, and then both --app and --container are required. A
  // lone --id is therefore an error instead of being ignored while a plain digest is printed.
  if (withZ || o.Has("--id") || o.Has("--app")) {
    if (alg != "sm3") {
      Err("skftool digest: --container and --id (Z over the signing key) go with --alg sm3");
      return 2;
    }
    if (!o.Require({"--app", "--container"})) return 2;
  }
  std::string id = o.Get("--id", kDefaultId);
  // The default covers only a missing option; an --id given as an empty string still gets here.
  if (id.empty()) {
    Err("skftool digest: --id must not be empty");
    return 2;
  }
  Input in(command, o.Get("--in", "-"));
  if (!in.Open()) return 1;
  Session s(command);
  if (!s.Connect(o.Get("--serial"))) return 1;
  ECCPUBLICKEYBLOB pub{};
  if (withZ) {
    HCONTAINER c = nullptr;
    // A login takes place only when --pin-env is given, so without it the command does not stop to
    // ask for a PIN. The signing key is fetched here, since Z is taken over that one and not the
    // encryption key.
    if (!s.OpenApp(o.Get("--app")) || (o.Has("--pin-env") && !s.Login(o)) ||
        !OpenContainer(s, command, o.Get("--container"), c) || !ContainerSm2Key(s, command, c, true, pub))
      return 1;
  }
  // Declared after the session so that the digest handle is closed first.
  Handle h;
  // Z comes ahead of the message in the hash, so the public key and the ID must be handed over at
  // the start. Null pointers and a zero length ask for the plain digest.
  if (!s.Check("SKF_DigestInit", SKF_DigestInit(s.dev, algId, withZ ? &pub : nullptr,
                                                withZ ? reinterpret_cast<unsigned char*>(id.data()) : nullptr,
                                                withZ ? static_cast<ULONG>(id.size()) : 0, &h.h)))
    return 1;
  std::vector<uint8_t> buf(kPiece);
  for (;;) {
    size_t got = 0;
    if (!in.Read(buf.data(), buf.size(), got)) return 1;
    // An empty input leaves the loop without an update, and the final call then gives the digest
    // of no data.
    if (got == 0) break;
    if (!s.Check("SKF_DigestUpdate", SKF_DigestUpdate(h.h, buf.data(), static_cast<ULONG>(got)))) return 1;
  }
  // More than the longest digest offered needs, which is 32 bytes. `len` comes back as the real
  // length, so SHA-1 prints 20 bytes as 40 hex digits.
  uint8_t md[64];
  ULONG len = sizeof md;
  if (!s.Check("SKF_DigestFinal", SKF_DigestFinal(h.h, md, &len))) return 1;
  Out(Hex(md, std::min<size_t>(len, sizeof md)));
  return 0;
}

}  // namespace

// The limit of 1952 bytes and the record layout are written out here as text, so a change to
// kMaxSm2 or to the record has to be made here as well.
void HelpEncrypt() {
  Out("usage: skftool encrypt [--serial SERIAL] --app NAME --container CONTAINER [--in FILE|-]");
  Out("                       [--out FILE|-] [--raw] [--pin-env VAR]");
  Out("       skftool encrypt [--serial SERIAL] --app NAME --pubkey KEY.pem|KEY.der [...]");
  Out("       skftool encrypt --sm4 [--serial SERIAL] --key-env VAR [--mode ecb|cbc] [--iv-env VAR]");
  Out("                       [--no-pad] [--in FILE|-] [--out FILE|-]");
  Out("       skftool encrypt --sm4 [--serial SERIAL] --app NAME --container CONTAINER");
  Out("                       --wrap-out FILE [--raw] [--mode ecb|cbc] [--iv-env VAR] [--no-pad] [...]");
  Out("");
  Out("SM2 (the default) encrypts the input on the key to the container's encryption public key,");
  Out("or to an outside SM2 public key (a PEM or DER SubjectPublicKeyInfo), at most 1952 bytes.");
  Out("The output is the DER SEQUENCE { x, y INTEGER,");
  Out("hash OCTET STRING (C3), ciphertext OCTET STRING (C2) } that OpenSSL decrypts, or with --raw");
  Out("the cipher record: X (64 bytes), Y (64), hash (32), length (4, little-endian), ciphertext.");
  Out("");
  Out("--sm4 encrypts with SM4, PKCS#7 padding unless --no-pad, mode CBC unless --mode ecb.");
  Out("The key is 32 hex digits in the variable named by --key-env (kept on the host), or a");
  Out("session key the key makes: --wrap-out writes it wrapped to the container's encryption key");
  Out("(an SM2 ciphertext as above; 'decrypt --sm4 --wrapped FILE' takes it). In CBC mode a random");
  Out("IV is written in front of the ciphertext, unless --iv-env names a variable holding the IV");
  Out("(32 hex digits): then the output is the bare ciphertext and decrypt needs the same --iv-env.");
  Out("");
  Out("Input is standard input when --in is - or missing; output goes to standard output when --out");
  Out("is - or missing, or to a file written whole or not at all. The user PIN (SM2, --wrap-out) is");
  Out("read from the terminal or the variable named by --pin-env, never from the command line.");
}

// Mode, IV option and padding are not stored with the ciphertext, which is why the text tells the
// user to repeat them.
void HelpDecrypt() {
  Out("usage: skftool decrypt [--serial SERIAL] --app NAME --container CONTAINER [--in FILE|-]");
  Out("                       [--out FILE|-] [--pin-env VAR]");
  Out("       skftool decrypt --sm4 [--serial SERIAL] --key-env VAR [--mode ecb|cbc] [--iv-env VAR]");
  Out("                       [--no-pad] [--in FILE|-] [--out FILE|-]");
  Out("       skftool decrypt --sm4 [--serial SERIAL] --app NAME --container CONTAINER");
  Out("                       --wrapped FILE [--mode ecb|cbc] [--iv-env VAR] [--no-pad] [...]");
  Out("");
  Out("Decrypts what 'skftool encrypt' wrote. SM2: with the container's encryption private key, on");
  Out("the key; the ciphertext is DER or the cipher record. --sm4: with the key in the variable named");
  Out("by --key-env, or the session key of --wrapped imported into the container; the same --mode,");
  Out("--iv-env and --no-pad as at encryption. In CBC mode without --iv-env the IV is the first 16");
  Out("bytes of the input. The plaintext goes to --out whole or not at all, or to standard output.");
}

void HelpDigest() {
  Out("usage: skftool digest --alg sm3|sha1|sha256 [--in FILE|-] [--serial SERIAL]");
  Out("       skftool digest --alg sm3 --app NAME --container CONTAINER [--id ID] [--in FILE|-]");
  Out("                      [--serial SERIAL] [--pin-env VAR]");
  Out("");
  Out("Prints the digest of the input (standard input when --in is - or missing) in lowercase hex,");
  Out("computed through the key's digest calls, the input passed in pieces. With --container, SM3");
  Out("starts with Z over the container's signing public key and ID (default 1234567812345678): the");
  Out("value SM2 signs. Without --serial the only attached key is used.");
}

// The first list holds the options that take a value, the second the plain flags. A new option
// needs an entry here, a line in the help and, if it is for SM4 alone, one in Sm2OptionsOnly.
int RunEncrypt(const Args& args) {
  return Dispatch("encrypt", args,
                  {"--serial", "--app", "--container", "--pubkey", "--in", "--out", "--pin-env", "--key-env",
                   "--iv-env", "--mode", "--wrap-out"},
                  {"--raw", "--sm4", "--no-pad"}, Encrypt, HelpEncrypt);
}

// There is no --raw here because ParseSm2 finds out by itself which of the two forms it was given.
int RunDecrypt(const Args& args) {
  return Dispatch("decrypt", args,
                  {"--serial", "--app", "--container", "--in", "--out", "--pin-env", "--key-env", "--iv-env", "--mode",
                   "--wrapped"},
                  {"--sm4", "--no-pad"}, Decrypt, HelpDecrypt);
}

// digest has no plain flags, hence the empty second list.
int RunDigest(const Args& args) {
  return Dispatch("digest", args, {"--serial", "--app", "--container", "--alg", "--in", "--id", "--pin-env"}, {},
                  Digest, HelpDigest);
}

}  // namespace korvex::skftool
