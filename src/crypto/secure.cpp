// Wiping, constant-time comparison and the heap form of the wiping buffer.
#include "crypto/secure.h"

#include <cstring>
#include <new>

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

SecureBuffer<kRuntimeSize>::SecureBuffer(size_t size) {
  if (!Allocate(size)) throw std::bad_alloc();
}

SecureBuffer<kRuntimeSize>::SecureBuffer(const void* bytes, size_t size) : SecureBuffer(size) {
  if (size != 0) std::memcpy(data_, bytes, size);
}

SecureBuffer<kRuntimeSize> SecureBuffer<kRuntimeSize>::FromText(std::string_view text) {
  SecureBuffer buffer(text.size() + 1);
  if (!text.empty()) std::memcpy(buffer.data_, text.data(), text.size());
  return buffer;
}

SecureBuffer<kRuntimeSize>& SecureBuffer<kRuntimeSize>::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool SecureBuffer<kRuntimeSize>::Allocate(size_t size) noexcept {
  Release();
  if (size == 0) return true;
  data_ = new (std::nothrow) uint8_t[size]();
  if (data_ == nullptr) return false;
  size_ = size;
  return true;
}

void SecureBuffer<kRuntimeSize>::Release() noexcept {
  if (data_ != nullptr) SecureWipe(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace korvex::crypto
