// The module's own SHA-1, SHA-256, SHA-384 and SHA-512 on the host, for the RSA encodings
// (PSS, OAEP and MGF1 hash the padded blocks, which may hold a decrypted secret: they never go
// through a library call or its trace) and the SHA-384/512 signature mechanisms. The module runs
// on Windows too, where no outside crypto library is at hand, hence its own code. Every function
// runs the same steps whatever the bytes: no branch or table index depends on the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "der_lite.h"

namespace korvex::p11 {

// Overwrites bytes in a way the compiler keeps (these files stand alone, for their tests).
inline void WipeBytes(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

enum class HashAlg { kSha1, kSha256, kSha384, kSha512 };

// The digest size of an algorithm in bytes.
size_t HashSize(HashAlg alg);

// A digest in progress; Update any number of times, then Final once.
class HostHash {
 public:
  explicit HostHash(HashAlg alg = HashAlg::kSha256);
  ~HostHash();
  HostHash(const HostHash&) = default;
  HostHash& operator=(const HostHash&) = default;

  HashAlg Alg() const { return alg_; }
  void Update(const uint8_t* p, size_t n);
  // Writes HashSize(Alg()) bytes.
  void Final(uint8_t* out);
  Bytes Final();

 private:
  void Block(const uint8_t* p);
  HashAlg alg_;
  uint32_t h32_[8];
  uint64_t h64_[8];
  uint8_t buf_[128] = {};
  size_t used_ = 0;
  uint64_t total_ = 0;  // bytes so far (the 128-bit length of SHA-512 never exceeds 2^64 bits here)
};

Bytes HashOf(HashAlg alg, const uint8_t* p, size_t n);
inline Bytes HashOf(HashAlg alg, const Bytes& b) { return HashOf(alg, b.data(), b.size()); }

}  // namespace korvex::p11
