// Constructions the device command layer builds from SM4: 0x80 padding, the wrapped record
// (2-byte length, data, padding, SM4-ECB) and the 4-byte CBC-MAC chained from the device's
// challenge. All return 1 on success and 0 on failure, writing nothing on failure.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvex::crypto {

// Padded length of n bytes: n rounded down to a multiple of 16, plus 16 (always grows).
uint32_t Pad80Length(uint32_t n);

// Copies the data and appends 0x80 and zeros up to Pad80Length(length). *capacity is the room
// at `out` and becomes the padded length. A null `out` or a capacity too small: *capacity is set
// to the length needed and 0 is returned. `out` may equal `data`.
int Pad80(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* capacity);

// Padded length of a wrapped record of n data bytes (n + 2 padded); 0 when n > 65535.
uint32_t WrappedRecordLength(uint32_t n);

// Builds [n as 2 bytes big-endian][data][0x80 padding] and encrypts it with SM4-ECB under
// `key`. Capacity protocol as Pad80; n must be at most 65535. `out` may equal `data`.
int Sm4WrapRecord(const uint8_t key[16], const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* capacity);

// Decrypts a wrapped record (a non-zero multiple of 16 bytes) and copies its data to `out`.
// Refuses a record whose length field reaches past the record. Capacity protocol as Pad80;
// *capacity becomes the data length.
int Sm4UnwrapRecord(const uint8_t key[16], const uint8_t* record, uint32_t length, uint8_t* out, uint32_t* capacity);

// The 4-byte MAC: SM4-CBC encryption under `key` with `challenge` as the chaining value over
// the input (a multiple of 16 bytes, given in pieces) and one final block 0x80 00..00; the MAC
// is the first 4 bytes of the last output block. Round keys and the chain are wiped at the end.
class CSm4CbcMac {
 public:
  CSm4CbcMac(const uint8_t key[16], const uint8_t challenge[16]);
  ~CSm4CbcMac();
  CSm4CbcMac(const CSm4CbcMac&) = delete;
  CSm4CbcMac& operator=(const CSm4CbcMac&) = delete;

  // Chains more input; 0 (nothing absorbed) when the length is not a multiple of 16 or a
  // pointer is null with a non-zero length, or after Final.
  int Update(const uint8_t* data, uint32_t length);
  // Adds the padding block and writes the MAC; 0 when called twice.
  int Final(uint8_t mac[4]);

 private:
  uint32_t roundKeys_[32];
  uint8_t chain_[16];
  bool done_ = false;
};

// One-call MAC over a single input.
int Sm4Mac4(const uint8_t key[16], const uint8_t challenge[16], const uint8_t* data, uint32_t length, uint8_t mac[4]);

// 1 when `expected` equals the MAC of the input, compared in constant time.
int Sm4Mac4Verify(const uint8_t key[16], const uint8_t challenge[16], const uint8_t* data, uint32_t length,
                  const uint8_t expected[4]);

}  // namespace korvex::crypto
