// SM3 (GB/T 32905) as a streaming context.
#pragma once
#include <cstdint>

namespace korvex::crypto {

class CSM3 {
 public:
  CSM3() { Init(); }
  ~CSM3();
  CSM3(const CSM3&) = default;
  CSM3& operator=(const CSM3&) = default;

  // Zeroes the whole context and loads the initial values.
  void Init();
  // Absorbs `length` bytes; a length of 0 (or null data) does nothing.
  void Update(const uint8_t* data, uint32_t length);
  // Length protocol: a null `digest` only sets *length to 32 (context untouched); a *length
  // below 32 writes nothing and leaves it; otherwise sets it to 32 and writes the digest.
  // Returns 1 when the digest was written, 0 otherwise.
  int Final(uint8_t* digest, uint32_t* length);

  uint32_t bytesLow;
  uint32_t bytesHigh;
  uint32_t state[8];
  uint8_t buffer[64];
};

}  // namespace korvex::crypto
