// DER reading and writing for the module's attributes: lengths are checked against the
// enclosing element before anything is used.
#include "der_lite.h"

namespace korvex::p11 {

// Offsets in out count from buf, so a caller descends by passing contents and end as the next pos
// and limit, and steps to the next sibling by passing end as pos. On false, out is left untouched.
bool DerRead(const uint8_t* buf, size_t pos, size_t limit, DerElement& out) {
  if (buf == nullptr || pos >= limit || limit - pos < 2) return false;
  const uint8_t tag = buf[pos];
  if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags do not occur in what we read
  size_t p = pos + 1;
  size_t len = buf[p++];
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    // The check against limit comes before the loop, so the length bytes themselves are not read
    // past it. The cap of four keeps the shifts from overflowing.
    if (n == 0 || n > 4 || limit - p < n) return false;  // no indefinite lengths in DER
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | buf[p++];
    // 81 7F fails because 7F fits the short form; 82 00 90 fails on its leading zero, found at p -
    // n because p has moved past the length bytes.
    if (len < 0x80 || (n > 1 && buf[p - n] == 0)) return false;  // not the shortest form
  }
  // Comparing with the remainder avoids p + len, which a huge length could wrap around.
  if (limit - p < len) return false;
  out.tag = tag;
  out.start = pos;
  out.contents = p;
  out.end = p + len;
  return true;
}

// Fields are stored as the walk reaches them, so after false, out may hold some new values.
// Elements after the public key info are not examined.
bool ParseCertificate(const Bytes& cert, CertificateFields& out) {
  const uint8_t* b = cert.data();
  DerElement certificate, tbs, e;
  if (!DerRead(b, 0, cert.size(), certificate) || certificate.tag != 0x30 || certificate.end != cert.size())
    return false;
  if (!DerRead(b, certificate.contents, certificate.end, tbs) || tbs.tag != 0x30) return false;
  size_t p = tbs.contents;
  if (!DerRead(b, p, tbs.end, e)) return false;
  // Without this optional element, e is already the serial number.
  if (e.tag == 0xA0) {  // explicit version
    p = e.end;
    if (!DerRead(b, p, tbs.end, e)) return false;
  }
  if (e.tag != 0x02) return false;
  out.serialNumber.assign(b + e.start, b + e.end);
  p = e.end;
  if (!DerRead(b, p, tbs.end, e) || e.tag != 0x30) return false;  // signature algorithm
  p = e.end;
  if (!DerRead(b, p, tbs.end, e) || e.tag != 0x30) return false;  // issuer
  out.issuer.assign(b + e.start, b + e.end);
  p = e.end;
  if (!DerRead(b, p, tbs.end, e) || e.tag != 0x30) return false;  // validity
  p = e.end;
  if (!DerRead(b, p, tbs.end, e) || e.tag != 0x30) return false;  // subject
  out.subject.assign(b + e.start, b + e.end);
  p = e.end;
  if (!DerRead(b, p, tbs.end, e) || e.tag != 0x30) return false;  // subject public key info
  return true;
}

// Lengths 5, 200 and 300 are written as 05, 81 C8 and 82 01 2C.
Bytes DerWrap(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

const Bytes& Sm2CurveParams() {
  static const Bytes oid{0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
  return oid;
}

const Bytes& Sha1DigestInfoPrefix() {
  static const Bytes p{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  return p;
}

const Bytes& Sha256DigestInfoPrefix() {
  static const Bytes p{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  return p;
}

}  // namespace korvex::p11
