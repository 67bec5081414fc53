// Wiping and constant-time comparison.
#include "crypto/secure.h"

#include <cstring>

namespace korvex::crypto {

void SecureWipe(void* data, size_t length) {
  if (data == nullptr) return;
  std::memset(data, 0, length);
  // The barrier tells the compiler the memory is still observed after the stores, so the
  // memset cannot be dropped as a dead store.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

int ConstantTimeEqual(const void* a, const void* b, size_t length) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= static_cast<unsigned>(x[i] ^ y[i]);
  // Map 0 -> 1 and any 1..255 -> 0 without a data-dependent branch.
  return static_cast<int>(1u & ((diff - 1u) >> 8));
}

}  // namespace korvex::crypto
