// Wiping of secrets and constant-time comparison, for keys, MACs and plaintext buffers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvex::crypto {

// Overwrites `length` bytes with zeros in a way the compiler may not drop as a dead store.
void SecureWipe(void* data, size_t length);

// 1 when the two byte ranges are equal, 0 otherwise; the time taken depends only on `length`.
int ConstantTimeEqual(const void* a, const void* b, size_t length);

}  // namespace korvex::crypto
