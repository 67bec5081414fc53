// SHA-1 (FIPS 180-4) as a streaming context.
#pragma once
#include <cstdint>

namespace korvex::crypto {

class CSHA1 {
 public:
  CSHA1() { Init(); }
  ~CSHA1();
  CSHA1(const CSHA1&) = default;
  CSHA1& operator=(const CSHA1&) = default;

  // Zeroes the whole context and loads the initial hash value.
  void Init();
  // Absorbs `length` bytes; a length of 0 (or null data) does nothing.
  void Update(const uint8_t* data, uint32_t length);
  // Pads and writes the 20-byte digest. The context is left as it is; Init before reuse.
  void Final(uint8_t digest[20]);

  // The record as the digest users lay it out.
  uint32_t state[5];
  uint32_t bitsLow;
  uint32_t bitsHigh;
  uint8_t buffer[64];
};

}  // namespace korvex::crypto
