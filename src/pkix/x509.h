// X.509 certificate fields: the reader walks the certificate layout element by element and
// refuses anything outside it (result 0). The signing calls take the issuer name and serial
// number from here for their signed messages.
#pragma once

#include <cstdint>

#include "pkix/der.h"

namespace korvex::pkix {

// An AlgorithmIdentifier: the algorithm OID as dotted text (length counts the terminating
// zero byte) and the parameters OID as dotted text (null and 0 when the parameters are NULL
// or absent).
struct X509AlgorithmId {
  char* algorithm;
  uint32_t algorithmLength;
  char* parameters;
  uint32_t parametersLength;
};

constexpr uint32_t kX509NameSlot = 64;
constexpr uint32_t kX509NameRawMax = 512;

// A Name: five attribute slots (a value of 64 bytes or more fills its slot without a
// terminator; UTF8String text is held in GBK) and the raw content of the name's SEQUENCE.
struct X509Name {
  char commonName[kX509NameSlot];              // 2.5.4.3
  char organizationalUnitName[kX509NameSlot];  // 2.5.4.11
  char title[kX509NameSlot];                   // 2.5.4.12
  char organizationName[kX509NameSlot];        // 2.5.4.10
  char countryName[kX509NameSlot];             // 2.5.4.6
  uint8_t raw[kX509NameRawMax];
  uint32_t rawLength;
};

struct X509Certificate {
  uint8_t version;        // 1, 2 or 3
  uint8_t* serialNumber;  // INTEGER content, sign byte included
  uint32_t serialNumberLength;
  X509AlgorithmId signature;
  X509Name issuer;
  Asn1Time notBefore;
  Asn1Time notAfter;
  X509Name subject;
  X509AlgorithmId publicKeyAlgorithm;
  uint8_t* publicKey;  // BIT STRING content, unused-bits byte first
  uint32_t publicKeyLength;
  uint8_t* issuerUniqueID;
  uint32_t issuerUniqueIDLength;
  uint8_t* subjectUniqueID;
  uint32_t subjectUniqueIDLength;
  uint8_t* extensions;  // content of [3]
  uint32_t extensionsLength;
  X509AlgorithmId signatureAlgorithm;
  uint8_t* signatureValue;  // BIT STRING content
  uint32_t signatureValueLength;
};

// Reads a DER certificate (at most 4,096 bytes; bytes after the certificate's SEQUENCE are
// ignored). The record is cleared first, so it must not hold heap parts of an earlier parse.
// On failure the record is left cleared, with nothing allocated.
int X509ParseCertificate(const uint8_t* der, uint32_t derLen, X509Certificate* cert);

// Frees every heap part and clears the pointers; null parts are skipped.
void X509FreeCertificate(X509Certificate* cert);

// The issuer's raw name content and the serial number's INTEGER content, as the signed
// message needs them. *issuerLen and *serialLen: in, capacity; out, bytes written. 0 when the
// certificate does not parse or a buffer is too small.
int X509GetIssuerAndSerial(const uint8_t* der, uint32_t derLen, uint8_t* issuer, uint32_t* issuerLen, uint8_t* serial,
                           uint32_t* serialLen);

}  // namespace korvex::pkix
