// SHA-256 (FIPS 180-4) as a streaming context with a virtual table (heap objects are released
// through Release).
#pragma once
#include <cstdint>

namespace korvex::crypto {

class CSHA256 {
 public:
  CSHA256() { Init(); }
  virtual ~CSHA256();
  CSHA256(const CSHA256&) = default;
  CSHA256& operator=(const CSHA256&) = default;

  // Destroys and frees an object made with new.
  virtual void Release();

  // Loads the initial hash value and clears the counters and the buffer.
  void Init();
  // Absorbs `length` bytes; a length of 0 (or null data) does nothing.
  void Update(const uint8_t* data, uint32_t length);
  // Pads, writes the 32-byte digest, then clears state, counters and buffer; Init before reuse.
  void Final(uint8_t digest[32]);

  uint32_t state[8];
  uint32_t bitsLow;
  uint32_t bitsHigh;
  uint8_t buffer[64];
};

}  // namespace korvex::crypto
