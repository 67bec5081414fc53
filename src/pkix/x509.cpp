// Certificate reader: a fixed walk over Certificate, TBSCertificate, AlgorithmIdentifier,
// Name and Validity. No recursion: nesting the layout does not name is refused where it
// appears, whatever its depth.
#include "pkix/x509.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::pkix {
namespace {

// Turns a DER certificate into an X509Certificate in one forward walk. Cursor hands out elements
// as views into the caller's buffer, and the Parse functions check tags and order and copy what is
// kept into heap buffers or fixed fields. They do not clean up after themselves: a failure returns
// false up to X509ParseCertificate, which frees whatever the record already holds. After success
// the record owns its buffers until X509FreeCertificate. The signature is copied, not verified.
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagVersion = 0xA0;
constexpr uint8_t kTagExtensions = 0xA3;

// A view that owns nothing and is good only while the certificate buffer lives. tag() needs an
// element filled by Cursor::Next, as data starts out null.
struct Element {
  const uint8_t* data = nullptr;  // first byte: the tag
  uint32_t size = 0;
  const uint8_t* content = nullptr;
  uint32_t contentLen = 0;
  uint8_t tag() const { return data[0]; }
};

// The elements of one content, taken in turn; each must fit in what is left.
class Cursor {
 public:
  Cursor(const uint8_t* p, uint32_t len) : p_(p), left_(len) {}
  explicit Cursor(const Element& e) : p_(e.content), left_(e.contentLen) {}
  bool Empty() const { return left_ == 0; }
  bool Next(Element& e) {
    uint32_t headerLen = 0, contentLen = 0;
    if (left_ == 0 || !DerReadHeader(p_, left_, &headerLen, &contentLen)) return false;
    // DerReadHeader leaves the content length unchecked, so this test keeps the view inside what
    // is left. On either failure the cursor has not moved and e is unchanged.
    if (contentLen > left_ - headerLen) return false;
    e.data = p_;
    e.size = headerLen + contentLen;
    e.content = p_ + headerLen;
    e.contentLen = contentLen;
    p_ += e.size;
    left_ -= e.size;
    return true;
  }
  // On a wrong tag the cursor has already moved past the element, so there is no second try. Where
  // an element is optional, the callers use the untagged form and look at the tag themselves.
  bool Next(Element& e, uint8_t tag) { return Next(e) && e.tag() == tag; }

 private:
  const uint8_t* p_;
  uint32_t left_;
};

// Overwrites dst without freeing it, so the field must be empty at the call. An empty source still
// gets a one-byte buffer, with a length of 0.
bool CopyBytes(const uint8_t* src, uint32_t len, uint8_t*& dst, uint32_t& dstLen) {
  dst = new (std::nothrow) uint8_t[len == 0 ? 1 : len];
  if (dst == nullptr) return false;
  if (len != 0) std::memcpy(dst, src, len);
  dstLen = len;
  return true;
}

// Dotted text of an OID element on the heap.
bool OidText(const Element& e, char*& text, uint32_t& textLen) {
  // Each content byte adds at most four characters ('.' and three digits, or the two first
  // arcs), and the terminating zero byte.
  std::vector<char> buf(4 * static_cast<size_t>(e.contentLen) + 8);
  // n goes in as capacity and comes out as text length + 1, so the copy below includes the zero
  // byte. Content 2A 86 48 gets a 20-byte buffer, and its text 1.2.840 needs 8.
  uint32_t n = static_cast<uint32_t>(buf.size());
  if (e.tag() != kTagOid || !DerOidToText(e.data, e.size, buf.data(), &n)) return false;
  text = new (std::nothrow) char[n];
  if (text == nullptr) return false;
  std::memcpy(text, buf.data(), n);
  textLen = n;
  return true;
}

// Gives an empty string on failure. That matches neither attribute list, so ParseName refuses the
// name without a separate error path.
std::string OidString(const Element& e) {
  std::vector<char> buf(4 * static_cast<size_t>(e.contentLen) + 8);
  uint32_t n = static_cast<uint32_t>(buf.size());
  if (e.tag() != kTagOid || !DerOidToText(e.data, e.size, buf.data(), &n)) return {};
  return std::string(buf.data(), n - 1);
}

// AlgorithmIdentifier: an OID, then NULL, an OID, or nothing.
bool ParseAlgorithmId(const Element& seq, X509AlgorithmId& alg) {
  if (seq.tag() != kTagSequence) return false;
  Cursor c(seq);
  Element oid, params;
  if (!c.Next(oid, kTagOid) || !OidText(oid, alg.algorithm, alg.algorithmLength)) return false;
  // Parameters left out is the usual form for EC signature algorithms (SM2 with SM3 among
  // them) and reads as NULL.
  if (c.Empty()) return true;
  if (!c.Next(params) || !c.Empty()) return false;
  // A size of 2 means exactly 05 00. The parameters field then stays null, the same result as when
  // they are left out.
  if (params.tag() == kTagNull) return params.size == 2;
  if (params.tag() == kTagOid) return OidText(params, alg.parameters, alg.parametersLength);
  return false;
}

// Null means only that the type has no field; KnownUnslottedAttribute decides whether it is
// accepted.
char* NameSlot(X509Name& name, std::string_view oid) {
  if (oid == "2.5.4.3") return name.commonName;
  if (oid == "2.5.4.11") return name.organizationalUnitName;
  if (oid == "2.5.4.12") return name.title;
  if (oid == "2.5.4.10") return name.organizationName;
  if (oid == "2.5.4.6") return name.countryName;
  return nullptr;
}

// Surname, serial number, locality, state and street are accepted, but their values are kept only
// in the raw bytes of the name.
bool KnownUnslottedAttribute(std::string_view oid) {
  return oid == "2.5.4.4" || oid == "2.5.4.5" || oid == "2.5.4.7" || oid == "2.5.4.8" || oid == "2.5.4.9";
}

// Checked before decoding, so DerDecodeValue can yield only string bytes for a name, not an
// Asn1Time or dotted text.
bool AllowedNameValueKind(uint32_t kind) {
  return kind == kKindOctetString || kind == kKindIa5String || kind == kKindPrintableString ||
         kind == kKindUtf8String || kind == kKindBmpString;
}

// Name: RDNs of one attribute each, of the ten known types and the five string kinds.
bool ParseName(const Element& seq, X509Name& name) {
  if (seq.tag() != kTagSequence || seq.contentLen == 0 || seq.contentLen > kX509NameRawMax) {
    return false;
  }
  // raw holds the content without its SEQUENCE header, the form the PKCS#7 builders wrap again as
  // the issuer.
  std::memcpy(name.raw, seq.content, seq.contentLen);
  name.rawLength = seq.contentLen;
  Cursor rdns(seq);
  std::vector<uint8_t> value;
  while (!rdns.Empty()) {
    Element set, attr, oid, val;
    if (!rdns.Next(set, kTagSet) || set.contentLen == 0) return false;
    Cursor inSet(set);
    // The second test refuses a SET with more than one attribute.
    if (!inSet.Next(attr, kTagSequence) || !inSet.Empty()) return false;
    Cursor inAttr(attr);
    if (!inAttr.Next(oid, kTagOid) || !inAttr.Next(val) || !inAttr.Empty()) return false;
    uint32_t kind = DerKindOfTag(val.tag());
    if (!AllowedNameValueKind(kind)) return false;
    std::string type = OidString(oid);
    char* slot = NameSlot(name, type);
    if (slot == nullptr && !KnownUnslottedAttribute(type)) return false;
    // Sized for the decoded text, whose length can differ from the content because UTF-8 becomes
    // GBK and gains a zero byte. Five content bytes get 22. The buffer is refilled with zeros for
    // each attribute.
    value.assign(4 * static_cast<size_t>(val.contentLen) + 2, 0);
    uint32_t valueLen = static_cast<uint32_t>(value.size());
    if (!DerDecodeValue(val.data, val.size, &kind, value.data(), &valueLen)) return false;
    if (slot != nullptr) {
      // Cleared first, so that a shorter later value of the same type leaves no tail behind.
      std::memset(slot, 0, kX509NameSlot);
      // valueLen is what the decoder wrote; a longer value is cut at kX509NameSlot bytes.
      std::memcpy(slot, value.data(), valueLen < kX509NameSlot ? valueLen : kX509NameSlot);
    }
  }
  return true;
}

bool ParseValidity(const Element& seq, X509Certificate& cert) {
  if (seq.tag() != kTagSequence) return false;
  Cursor c(seq);
  Element from, to;
  uint32_t n = 0;
  // Both times must be UTCTime; a GeneralizedTime is refused. They are stored as read, neither
  // compared with each other nor with a clock. n only satisfies the parser's signature.
  return c.Next(from, kTagUtcTime) && c.Next(to, kTagUtcTime) && c.Empty() &&
         DerParseUtcTime(from.data, from.size, &cert.notBefore, &n) &&
         DerParseUtcTime(to.data, to.size, &cert.notAfter, &n);
}

bool ParseSubjectPublicKeyInfo(const Element& seq, X509Certificate& cert) {
  if (seq.tag() != kTagSequence) return false;
  Cursor c(seq);
  Element alg, key;
  // The copied key is the whole BIT STRING content, so its first byte is the count of unused bits
  // and the key proper starts at the second.
  return c.Next(alg) && ParseAlgorithmId(alg, cert.publicKeyAlgorithm) && c.Next(key, kTagBitString) && c.Empty() &&
         CopyBytes(key.content, key.contentLen, cert.publicKey, cert.publicKeyLength);
}

bool ParseTbsCertificate(const Element& tbs, X509Certificate& cert) {
  if (tbs.tag() != kTagSequence) return false;
  Cursor c(tbs);
  Element e;
  if (!c.Next(e)) return false;
  // Version 1 certificates leave the field out, so this is the default. An encoded 0, 1 or 2 means
  // version 1, 2 or 3, hence the + 1 below.
  cert.version = 1;
  if (e.tag() == kTagVersion) {
    Cursor inVersion(e);
    Element v;
    if (!inVersion.Next(v, kTagInteger) || !inVersion.Empty() || v.contentLen != 1) return false;
    if (v.content[0] > 2) return false;
    cert.version = static_cast<uint8_t>(v.content[0] + 1);
    // Brings e to the serial number, where it already stands if there was no version field.
    if (!c.Next(e)) return false;
  }
  // The serial keeps its sign byte: 00 8F stays two bytes, so it can be written back as INTEGER
  // content unchanged.
  if (e.tag() != kTagInteger || e.contentLen == 0 ||
      !CopyBytes(e.content, e.contentLen, cert.serialNumber, cert.serialNumberLength)) {
    return false;
  }
  if (!c.Next(e) || !ParseAlgorithmId(e, cert.signature)) return false;
  if (!c.Next(e) || !ParseName(e, cert.issuer)) return false;
  if (!c.Next(e) || !ParseValidity(e, cert)) return false;
  if (!c.Next(e) || !ParseName(e, cert.subject)) return false;
  if (!c.Next(e) || !ParseSubjectPublicKeyInfo(e, cert)) return false;
  // Everything after the public key is optional, but version 1 allows none of it.
  if (c.Empty()) return true;
  if (cert.version == 1 || !c.Next(e)) return false;
  // The unique identifiers are [1] and [2] IMPLICIT BIT STRING (primitive tags 0x81, 0x82);
  // the constructed forms are taken as well.
  if (e.tag() == 0x81 || e.tag() == 0xA1) {
    if (!CopyBytes(e.content, e.contentLen, cert.issuerUniqueID, cert.issuerUniqueIDLength)) {
      return false;
    }
    if (c.Empty()) return true;
    if (!c.Next(e)) return false;
  }
  if (e.tag() == 0x82 || e.tag() == 0xA2) {
    if (!CopyBytes(e.content, e.contentLen, cert.subjectUniqueID, cert.subjectUniqueIDLength)) {
      return false;
    }
    if (c.Empty()) return true;
    if (!c.Next(e)) return false;
  }
  // The extensions are kept as the raw content of the [3] wrapper; no single extension is read or
  // judged here.
  if (e.tag() != kTagExtensions || !CopyBytes(e.content, e.contentLen, cert.extensions, cert.extensionsLength)) {
    return false;
  }
  return c.Empty();
}

void FreeAlgorithmId(X509AlgorithmId& alg) {
  delete[] alg.algorithm;
  delete[] alg.parameters;
  // Resetting the pointers makes a second free harmless, since delete[] on null does nothing.
  alg = X509AlgorithmId{};
}

void FreeBytes(uint8_t*& p, uint32_t& len) {
  delete[] p;
  p = nullptr;
  len = 0;
}

}  // namespace

// The record is reset on entry without freeing what it held, so a record in use must go through
// X509FreeCertificate first.
int X509ParseCertificate(const uint8_t* der, uint32_t derLen, X509Certificate* cert) {
  if (cert == nullptr) return 0;
  *cert = X509Certificate{};
  if (der == nullptr || derLen > kDerMaxObject) return 0;
  Cursor outer(der, derLen);
  Element certSeq, tbs, alg, sig;
  bool ok = outer.Next(certSeq, kTagSequence);
  if (ok) {
    Cursor c(certSeq);
    // The chain follows the encoding order and stops at the first failure, leaving later fields as
    // the reset made them.
    ok = c.Next(tbs) && ParseTbsCertificate(tbs, *cert) && c.Next(alg) &&
         ParseAlgorithmId(alg, cert->signatureAlgorithm) && c.Next(sig, kTagBitString) && c.Empty() &&
         CopyBytes(sig.content, sig.contentLen, cert->signatureValue, cert->signatureValueLength);
  }
  if (!ok) {
    // Works on a half-filled record because fields not reached are still null. The reset after it
    // also clears names, dates and version, which the free leaves alone.
    X509FreeCertificate(cert);
    *cert = X509Certificate{};
    return 0;
  }
  return 1;
}

// Releases the heap buffers and nulls their pointers, but not the record itself, which belongs to
// the caller.
void X509FreeCertificate(X509Certificate* cert) {
  if (cert == nullptr) return;
  FreeBytes(cert->serialNumber, cert->serialNumberLength);
  FreeAlgorithmId(cert->signature);
  FreeAlgorithmId(cert->publicKeyAlgorithm);
  FreeAlgorithmId(cert->signatureAlgorithm);
  FreeBytes(cert->publicKey, cert->publicKeyLength);
  FreeBytes(cert->issuerUniqueID, cert->issuerUniqueIDLength);
  FreeBytes(cert->subjectUniqueID, cert->subjectUniqueIDLength);
  FreeBytes(cert->extensions, cert->extensionsLength);
  FreeBytes(cert->signatureValue, cert->signatureValueLength);
}

int X509GetIssuerAndSerial(const uint8_t* der, uint32_t derLen, uint8_t* issuer, uint32_t* issuerLen, uint8_t* serial,
                           uint32_t* serialLen) {
  if (issuer == nullptr || issuerLen == nullptr || serial == nullptr || serialLen == nullptr) {
    return 0;
  }
  // Capacities are saved before the lengths are zeroed, so every later failure reports two lengths
  // of 0.
  uint32_t issuerCap = *issuerLen, serialCap = *serialLen;
  *issuerLen = 0;
  *serialLen = 0;
  // The record holds two 512-byte names: keep it off the stack of deep callers.
  auto* cert = new (std::nothrow) X509Certificate{};
  if (cert == nullptr) return 0;
  int ok = X509ParseCertificate(der, derLen, cert);
  // Both sizes are checked before either copy, so neither buffer is written unless both values
  // fit.
  if (ok && (cert->issuer.rawLength > issuerCap || cert->serialNumberLength > serialCap)) ok = 0;
  if (ok) {
    std::memcpy(issuer, cert->issuer.raw, cert->issuer.rawLength);
    *issuerLen = cert->issuer.rawLength;
    std::memcpy(serial, cert->serialNumber, cert->serialNumberLength);
    *serialLen = cert->serialNumberLength;
  }
  // Also reached after a failed parse, where the record is already reset and there is nothing to
  // release.
  X509FreeCertificate(cert);
  delete cert;
  return ok;
}

}  // namespace korvex::pkix
