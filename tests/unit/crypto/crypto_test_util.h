// Shared helpers of the crypto tests: hex, a deterministic generator, OpenSSL as the oracle and
// a scope that forces one implementation path.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu.h"

namespace korvex::crypto::test {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "0fA0" gives 0x0f and 0xa0. Writing the bound as i + 1 avoids the
// wrap of size() - 1 on an empty string; an odd last digit is ignored.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// The generator is passed by reference, so successive calls continue one sequence; the same seed
// and the same order of calls give the same data.
inline Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline Bytes OpenSslDigest(const char* name, const Bytes& data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // An unknown name or a failed digest gives an empty result, which cannot equal a real digest in
  // a comparison. EVP_MD_free accepts null, so one exit path is enough.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) len = 0;
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

// SM4 through OpenSSL, without padding.
inline Bytes OpenSslSm4(const char* mode, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, mode, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  // The chain stops at the first failed step, and the result is then empty. With padding off, a
  // block mode such as ECB or CBC fails in the final step unless the input is whole 16-byte
  // blocks. An empty iv is passed as null, for modes that take none.
  bool ok =
      cipher != nullptr &&
      EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

// Forces one path for the lifetime of the scope, then returns to the automatic choice.
class ForcedImpl {
 public:
  // Check ok() before relying on the path. Scopes should not be nested: the inner destructor goes
  // back to the automatic choice, not to the path the outer scope forced.
  ForcedImpl(Algorithm a, Impl i) { ok_ = ForceImplementation(a, i); }
  ~ForcedImpl() { ResetImplementations(); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct Path {
  Algorithm algorithm;
  Impl impl;
};

// Every (algorithm, path) pair this processor can run, for parameterized tests.
inline std::vector<Path> PathsOf(Algorithm a) {
  std::vector<Path> out;
  for (Impl i : AvailableImplementations(a)) out.push_back({a, i});
  return out;
}

inline std::string AlgorithmName(Algorithm a) {
  switch (a) {
    case Algorithm::Md5:
      return "Md5";
    case Algorithm::Sha1:
      return "Sha1";
    case Algorithm::Sha256:
      return "Sha256";
    case Algorithm::Sm3:
      return "Sm3";
    case Algorithm::Sm4:
      return "Sm4";
  }
  return "X";
}

inline std::string PathName(const Path& p) {
  std::string s = AlgorithmName(p.algorithm) + "_" + ImplName(p.impl);
  // GoogleTest does not allow a dash in parameterized test names, so it becomes an underscore.
  for (auto& ch : s)
    if (ch == '-') ch = '_';
  return s;
}

}  // namespace korvex::crypto::test
