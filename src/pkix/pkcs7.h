// Detached PKCS#7 SignedData messages: RSA with SHA-1, and SM2 with SM3 under the GM/T 0010
// object identifiers. The signer is named by its certificate's issuer and serial number;
// no content, certificates, CRLs or attributes are carried.
#pragma once

#include <cstdint>

namespace korvex::pkix {

// Largest message the builders produce.
constexpr uint32_t kPkcs7MaxMessage = 4096;

// `issuer` is the raw content of the certificate's issuer SEQUENCE and `serial` the content of
// its serial number INTEGER, as X509GetIssuerAndSerial gives them. *outLen: in, capacity of
// `out`; out, the message length (0 on failure).
int Pkcs7BuildRsaSignedData(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* signature, uint32_t signatureLen, uint8_t* out, uint32_t* outLen);

// `r` and `s` are the signature halves, 32 bytes each, big-endian.
int Pkcs7BuildSm2SignedData(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* r, const uint8_t* s, uint8_t* out, uint32_t* outLen);

// The SignerInfo of each message alone.
int Pkcs7BuildRsaSignerInfo(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* signature, uint32_t signatureLen, uint8_t* out, uint32_t* outLen);
int Pkcs7BuildSm2SignerInfo(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* r, const uint8_t* s, uint8_t* out, uint32_t* outLen);

}  // namespace korvex::pkix
