// The few DER shapes the module reads and writes: the fields of an X.509 certificate that
// become its attributes, OIDs and octet strings of EC keys, and the DigestInfo prefixes of
// RSA signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvex::p11 {

using Bytes = std::vector<uint8_t>;

// One element: its tag, where its whole encoding and its contents lie inside a buffer.
struct DerElement {
  uint8_t tag = 0;
  size_t start = 0;     // first byte of the tag
  size_t contents = 0;  // first byte of the contents
  size_t end = 0;       // one past the last byte of the contents
};

// Reads the element at pos within [pos, limit); false when it is malformed or runs past limit.
bool DerRead(const uint8_t* buf, size_t pos, size_t limit, DerElement& out);

struct CertificateFields {
  Bytes serialNumber;  // the whole INTEGER element
  Bytes issuer;        // the whole Name element
  Bytes subject;
};

// The serial number, issuer and subject of a DER certificate; false unless it parses as one
// and nothing trails it.
bool ParseCertificate(const Bytes& cert, CertificateFields& out);

// An element with a tag and contents (short or long length form).
Bytes DerWrap(uint8_t tag, const Bytes& contents);

// The named-curve parameters of the SM2 curve: OBJECT IDENTIFIER 1.2.156.10197.1.301.
const Bytes& Sm2CurveParams();

// A DigestInfo prefix (everything before the hash bytes) for SHA-1 or SHA-256.
const Bytes& Sha1DigestInfoPrefix();
const Bytes& Sha256DigestInfoPrefix();

}  // namespace korvex::p11
