// Wiping of key material that this folder handled, in a way the compiler keeps.
#pragma once

#include <cstddef>

namespace korvex::pkix::detail {

inline void SecureWipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- != 0) *v++ = 0;
}

}  // namespace korvex::pkix::detail
