// A container's public key in the interface's blobs, and its DER SubjectPublicKeyInfo (the
// form OpenSSL and X.509 read). Shared by the key commands and the self-test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex/skf.h"

namespace korvex::skftool {

// The signing public key of a container, in the interface's blob of its kind.
struct PublicKey {
  bool rsa = false;
  ECCPUBLICKEYBLOB ecc{};
  RSAPUBLICKEYBLOB rsaBlob{};
};

// SM2 as id-ecPublicKey on the SM2 curve, RSA as rsaEncryption; empty when it cannot be made.
std::vector<uint8_t> SpkiDer(const PublicKey& key);

// An unsigned big-endian value of `n` bytes as a DER INTEGER, appended to `out`.
inline void DerInteger(const uint8_t* v, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i + 1 < n && v[i] == 0) ++i;
  const bool pad = (v[i] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(n - i + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  out.insert(out.end(), v + i, v + n);
}

// An SM2 signature's r and s (32 bytes each, big-endian) as the DER SEQUENCE of two INTEGERs
// that X.509, CMS and OpenSSL carry.
inline std::vector<uint8_t> Sm2SignatureDer(const uint8_t* r, const uint8_t* s) {
  std::vector<uint8_t> body;
  DerInteger(r, 32, body);
  DerInteger(s, 32, body);
  std::vector<uint8_t> der(body.size() + 2);
  der[0] = 0x30;
  der[1] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), der.begin() + 2);
  return der;
}

// What PKCS#1 v1.5 signs: the hash's DigestInfo ("sha1", else SHA-256), then the digest.
inline std::vector<uint8_t> DigestInfo(const std::string& hash, const std::vector<uint8_t>& digest) {
  static const uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                  0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  static const uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<uint8_t> out = hash == "sha1" ? std::vector<uint8_t>(kSha1, kSha1 + sizeof kSha1)
                                            : std::vector<uint8_t>(kSha256, kSha256 + sizeof kSha256);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

}  // namespace korvex::skftool
