// A container's public key in the interface's blobs, and its DER SubjectPublicKeyInfo (the
// form OpenSSL and X.509 read). Shared by the key commands and the self-test.
#pragma once

#include <cstdint>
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

}  // namespace korvex::skftool
