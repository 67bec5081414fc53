// Wiping of secrets and constant-time comparison, for keys, MACs and plaintext buffers, and the
// one buffer type that holds a secret and wipes it when it goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

namespace korvex::crypto {

// Overwrites `length` bytes with zeros in a way the compiler may not drop as a dead store.
void SecureWipe(void* data, size_t length);

// 1 when the two byte ranges are equal, 0 otherwise; the time taken depends only on `length`.
int ConstantTimeEqual(const void* a, const void* b, size_t length);

// Marks the form of SecureBuffer whose size is chosen at run time.
inline constexpr size_t kRuntimeSize = static_cast<size_t>(-1);

// Secret bytes, wiped when they go. Move-only, so that no copy outlives the wipe: a move takes
// the bytes along and leaves the source wiped (or empty).
//   SecureBuffer<N>  N bytes in place (on the stack or inside an object), zero to begin with;
//   SecureBuffer<>   a size chosen at run time, on the heap; it never grows, so no reallocation
//                    leaves an unwiped copy behind.
template <size_t N = kRuntimeSize>
class SecureBuffer {
 public:
  SecureBuffer() = default;
  ~SecureBuffer() { SecureWipe(bytes_, N); }
  SecureBuffer(SecureBuffer&& other) noexcept { Take(other); }
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  // The bytes as a record of plain data that a parser fills (a private key's numbers), so the
  // record is wiped with them.
  template <class T>
  T& As() {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= N && alignof(T) <= alignof(std::max_align_t));
    return *std::launder(reinterpret_cast<T*>(bytes_));
  }

 private:
  void Take(SecureBuffer& other) noexcept {
    std::memcpy(bytes_, other.bytes_, N);
    SecureWipe(other.bytes_, N);
  }

  alignas(std::max_align_t) uint8_t bytes_[N] = {};
};

template <>
class SecureBuffer<kRuntimeSize> {
 public:
  SecureBuffer() = default;
  // `size` zero bytes; throws std::bad_alloc when the memory cannot be had, as a vector would.
  explicit SecureBuffer(size_t size);
  // A copy of `size` bytes at `bytes`.
  SecureBuffer(const void* bytes, size_t size);
  // The text and a closing zero, for secrets handed on as C strings (PINs, keys in text form).
  static SecureBuffer FromText(std::string_view text);
  ~SecureBuffer() { Release(); }
  SecureBuffer(SecureBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  // Replaces the contents (wiped first) by `size` zero bytes. False, and the buffer empty, when
  // the memory cannot be had: for callers that answer with a code rather than an exception.
  bool Allocate(size_t size) noexcept;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }

 private:
  void Release() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvex::crypto
