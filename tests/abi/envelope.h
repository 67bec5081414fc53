// An SM2 key pair of OpenSSL's, put in the envelope the interface imports as a container's
// encryption pair (the builder skftool's import uses too). The test keeps the private key, so
// OpenSSL can judge what the token does with it, and the envelope's parts, to look for them.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "abi/apps_lab.h"
#include "korvex/skf.h"
#include "skftool/sm2_envelope.h"
#include "sm2_oracle.h"

namespace korvex::test {

struct Sm2Envelope {
  std::vector<uint8_t> blob;  // an ENVELOPEDKEYBLOB with room for its cipher text
  Bytes symKey;               // the SM4 key that wraps the private key
  Bytes privateField;         // the private key as the record's 64-byte field
  Bytes encryptedField;       // that field under symKey
  ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data()); }
};

// `pair` in an envelope to the signing public key `to`; an empty blob when OpenSSL cannot give
// the private key. `x` and `y`, the pair's public point as the test made it, must be what the
// envelope carries.
inline Sm2Envelope MakeSm2Envelope(EVP_PKEY* to, EVP_PKEY* pair, const Bytes& x, const Bytes& y) {
  Sm2Envelope e;
  envelope::Sm2EnvelopeParts parts;
  if (!envelope::MakeSm2Envelope(to, pair, e.blob, parts)) return e;
  e.symKey.assign(parts.symKey, parts.symKey + sizeof parts.symKey);
  e.privateField.assign(parts.privateField, parts.privateField + sizeof parts.privateField);
  e.encryptedField.assign(parts.encryptedField, parts.encryptedField + sizeof parts.encryptedField);
  parts.Wipe();
  const ENVELOPEDKEYBLOB* env = e.get();
  if (x.size() != 32 || y.size() != 32 || std::memcmp(env->PubKey.XCoordinate + 32, x.data(), 32) != 0 ||
      std::memcmp(env->PubKey.YCoordinate + 32, y.data(), 32) != 0)
    e.blob.clear();
  return e;
}

}  // namespace korvex::test
