// What the files of the module's mechanisms share (module_crypto.cpp: digests, signatures, key
// pairs; module_cipher.cpp: verification, encryption, decryption): the end of an operation,
// the output-length rules, the hashes and parameters of the RSA mechanisms, and the public keys
// as the SKF calls take them.
#pragma once

#include <cstring>

#include "module.h"
#include "rsa_padding.h"
// after the PKCS#11 declarations it builds on
#include "korvex/p11.h"

namespace korvex::p11 {

// Ends an operation: its digest and container handles go, its gathered data is wiped.
void EndOperation(Operation& op);

// Runs a step that ends the operation unless it only asked for a length or met a short buffer.
template <typename F>
CK_RV Finishing(Operation& op, F&& step) {
  const CK_RV rv = step();
  if (rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && op.active)) EndOperation(op);
  return rv;
}

// The result of one part of a multi-part call: a failure ends the operation, a success makes it
// multi-part (its one-shot call is refused from then on).
inline CK_RV PartTaken(Operation& op, CK_RV rv) {
  if (rv != CKR_OK)
    EndOperation(op);
  else
    op.multiPart = true;
  return rv;
}

// The result length rules of the one-shot and final calls: true when the caller's buffer takes
// `size` bytes and the work may go on.
bool Room(CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG size, CK_RV& rv);

// The host hash of a PKCS#11 digest mechanism or MGF; false for another.
bool HashOfMechanism(CK_MECHANISM_TYPE m, HashAlg& alg);
bool HashOfMgf(CK_RSA_PKCS_MGF_TYPE mgf, HashAlg& alg);

// The RSA mechanisms and how each uses its data.
enum class RsaMech { kNone, kPkcs1, kX509, kPkcs1Hashed, kPss, kPssHashed, kOaep };
// The kind of an RSA mechanism; for the hashed ones also the hash.
RsaMech RsaMechanism(CK_MECHANISM_TYPE m, HashAlg* hash = nullptr);
// Reads the PSS parameters of a PSS mechanism into op (hashAlg, mgfAlg, saltLen); a hashed
// mechanism without a parameter takes its own hash, MGF1 with it and a salt of its length.
CK_RV PssParameters(const CK_MECHANISM& m, size_t k, Operation& op);

// The public key of a key object as the SKF calls take it.
RSAPUBLICKEYBLOB RsaBlobOf(const P11Object& key);
inline size_t RsaBytes(const P11Object& key) { return key.modulus.size(); }
inline size_t RsaBits(const P11Object& key) { return ModulusBits(key.modulus.data(), key.modulus.size()); }

// The key's generator as the encodings take it.
class KeyRandom : public RandomSource {
 public:
  explicit KeyRandom(DEVHANDLE dev) : dev_(dev) {}
  bool Fill(uint8_t* out, size_t n) override;

 private:
  DEVHANDLE dev_;
};

}  // namespace korvex::p11
