// The export frame's text buffer and its bounded formatter.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace korvex::api {

// 4,096 characters and a terminator, kept terminated as it fills (no fill of the whole buffer
// per call: a traced export pays only for the text it writes). Formats understand %p (a pointer
// as upper-case hexadecimal, zero-padded to 8 digits: exactly 8 on the 32-bit build), %08X and
// %d; anything longer than the buffer is cut.
class FrameText {
 public:
  static constexpr size_t kCapacity = 4096;

  FrameText() { buf_[0] = 0; }
  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }
  void Clear() {
    buf_[0] = 0;
    len_ = 0;
  }

  template <class... A>
  void Format(const char* fmt, const A&... args) {
    const Arg list[] = {Arg::Of(args)..., Arg{}};
    size_t next = 0;
    for (const char* p = fmt; *p != 0; ++p) {
      if (*p != '%') {
        Put(*p);
        continue;
      }
      const Arg& a = list[next < sizeof...(A) ? next : sizeof...(A)];
      char tmp[32] = {};
      // Hex by hand: these run for every traced call, where snprintf would cost more than the rest.
      if (std::strncmp(p, "%p", 2) == 0) {
        Hex(tmp, static_cast<uintptr_t>(a.value), 8);
        p += 1;
      } else if (std::strncmp(p, "%08X", 4) == 0) {
        Hex(tmp, static_cast<uint32_t>(a.value), 8);
        p += 3;
      } else if (std::strncmp(p, "%d", 2) == 0) {
        std::snprintf(tmp, sizeof tmp, "%" PRId32, static_cast<int32_t>(a.value));
        p += 1;
      } else {
        Put(*p);
        continue;
      }
      ++next;
      for (const char* q = tmp; *q != 0; ++q) Put(*q);
    }
  }

 private:
  // Upper-case hex of v, zero-padded to at least `width` digits, into out (room for 17).
  static void Hex(char* out, uint64_t v, int width) {
    static const char kDigits[] = "0123456789ABCDEF";
    int n = 1;
    while (n < 16 && (v >> (4 * n)) != 0) ++n;
    if (n < width) n = width;
    for (int i = n - 1; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 15];
    out[n] = 0;
  }
  struct Arg {
    uint64_t value = 0;
    template <class T>
    static Arg Of(const T& v) {
      if constexpr (std::is_pointer_v<T>)
        return Arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v))};
      else if constexpr (std::is_signed_v<T>)
        return Arg{static_cast<uint64_t>(static_cast<int64_t>(v))};
      else
        return Arg{static_cast<uint64_t>(v)};
    }
  };
  void Put(char c) {
    if (len_ < kCapacity) {
      buf_[len_++] = c;
      buf_[len_] = 0;
    }
  }

  char buf_[kCapacity + 1];
  size_t len_ = 0;
};

}  // namespace korvex::api
