// Padding, wrapped records and the 4-byte CBC-MAC of protected device data.
#include "crypto/protect.h"

#include <cstring>

#include "crypto/kernels.h"
#include "crypto/secure.h"
#include "crypto/sm4.h"

namespace korvex::crypto {

namespace {
// Data is padded to 16-byte blocks, wrapped into or out of a length-prefixed SM4 record, and
// authenticated with a truncated CBC-MAC. Wrapping lays the record out in the caller's buffer and
// encrypts it there; unwrapping learns the length from the first decrypted block before it
// releases data. The MAC object carries its chain from the constructor through Update to Final,
// and a successful Final closes it.
constexpr uint32_t kMaxRecordData = 0xffff;
}  // namespace

uint32_t Pad80Length(uint32_t n) { return (n & ~15u) + 16; }

int Pad80(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* capacity) {
  if (capacity == nullptr || (data == nullptr && length != 0)) return 0;
  // Keeps the padded length within 32 bits: 0xffffffef pads to 0xfffffff0, but 0xfffffff0 would
  // wrap to 0 and pass the capacity check.
  if (length > 0xffffffffu - 16) return 0;
  const uint32_t padded = Pad80Length(length);
  if (out == nullptr || *capacity < padded) {
    *capacity = padded;
    return 0;
  }
  if (length != 0 && out != data) std::memmove(out, data, length);
  out[length] = 0x80;
  std::memset(out + length + 1, 0, padded - length - 1);
  *capacity = padded;
  return 1;
}

// The length prefix counts towards the padding: 13 data bytes make 15 and fit one block, while 14
// make 16 and take a second block, giving 32.
uint32_t WrappedRecordLength(uint32_t n) { return n > kMaxRecordData ? 0 : Pad80Length(n + 2); }

int Sm4WrapRecord(const uint8_t key[16], const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* capacity) {
  if (key == nullptr || capacity == nullptr || (data == nullptr && length != 0) || length > kMaxRecordData) return 0;
  const uint32_t padded = WrappedRecordLength(length);
  if (out == nullptr || *capacity < padded) {
    *capacity = padded;
    return 0;
  }
  // memmove: the data moves two bytes up when the caller wraps in place.
  if (length != 0) std::memmove(out + 2, data, length);
  // Written only after the move: with `out` equal to `data`, storing the length first would
  // destroy the first two data bytes.
  out[0] = static_cast<uint8_t>(length >> 8);
  out[1] = static_cast<uint8_t>(length);
  out[length + 2] = 0x80;
  std::memset(out + length + 3, 0, padded - length - 3);
  const uint32_t encrypt = 1;
  Sm4EcbCrypt(&encrypt, key, out, &padded, out);
  *capacity = padded;
  return 1;
}

int Sm4UnwrapRecord(const uint8_t key[16], const uint8_t* record, uint32_t length, uint8_t* out, uint32_t* capacity) {
  if (key == nullptr || record == nullptr || capacity == nullptr) return 0;
  if (length == 0 || length % 16 != 0) return 0;
  // Decrypt the first block alone to learn the data length before touching `out`.
  uint32_t rk[32];
  detail::Sm4ExpandKey(key, rk);
  // SM4 decrypts with the same block routine as it encrypts, given the round keys in reverse
  // order.
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = rk[i];
    rk[i] = rk[31 - i];
    rk[31 - i] = t;
  }
  uint8_t first[16];
  detail::Sm4BlocksPortable(rk, record, first, 1);
  const uint32_t n = (static_cast<uint32_t>(first[0]) << 8) | first[1];
  int ok = 0;
  // In a 16-byte record n = 14 is the largest length accepted; 15 would need 17 bytes.
  if (n + 2 > length) {
    ok = 0;  // a length field past the record: never read beyond it
  } else if (out == nullptr || *capacity < n) {
    *capacity = n;
  } else {
    // Decrypt block by block into a scratch block so that only the data bytes reach `out`.
    uint8_t block[16];
    uint32_t copied = 0;
    const uint32_t inFirst = n < 14 ? n : 14;
    std::memcpy(block, first, 16);
    if (inFirst != 0) std::memcpy(out, block + 2, inFirst);
    copied = inFirst;
    // For n = 20 the first block gives 14 bytes and this loop the other 6. Because n + 2 fits in
    // the record, a full block remains at `off` whenever data is still owed. Writes end two bytes
    // short of the block just read, so `out` may equal `record`.
    for (uint32_t off = 16; copied < n; off += 16) {
      detail::Sm4BlocksPortable(rk, record + off, block, 1);
      const uint32_t take = (n - copied) < 16 ? (n - copied) : 16;
      std::memcpy(out + copied, block, take);
      copied += take;
    }
    SecureWipe(block, sizeof block);
    *capacity = n;
    ok = 1;
  }
  SecureWipe(first, sizeof first);
  SecureWipe(rk, sizeof rk);
  return ok;
}

CSm4CbcMac::CSm4CbcMac(const uint8_t key[16], const uint8_t challenge[16]) {
  detail::Sm4ExpandKey(key, roundKeys_);
  std::memcpy(chain_, challenge, 16);
}

CSm4CbcMac::~CSm4CbcMac() {
  SecureWipe(roundKeys_, sizeof roundKeys_);
  SecureWipe(chain_, sizeof chain_);
}

int CSm4CbcMac::Update(const uint8_t* data, uint32_t length) {
  if (done_ || length % 16 != 0 || (data == nullptr && length != 0)) return 0;
  uint8_t block[16];
  // The ciphertext is discarded; only the chaining value in chain_ links one block, and one Update
  // call, to the next.
  for (uint32_t off = 0; off < length; off += 16) detail::Sm4CbcEncryptChain(roundKeys_, data + off, block, 1, chain_);
  SecureWipe(block, sizeof block);
  return 1;
}

int CSm4CbcMac::Final(uint8_t mac[4]) {
  if (done_ || mac == nullptr) return 0;
  uint8_t pad[16] = {0x80};
  uint8_t block[16];
  detail::Sm4CbcEncryptChain(roundKeys_, pad, block, 1, chain_);
  std::memcpy(mac, block, 4);
  SecureWipe(block, sizeof block);
  SecureWipe(roundKeys_, sizeof roundKeys_);
  SecureWipe(chain_, sizeof chain_);
  // The keys are gone by now, so this flag makes later calls fail instead of computing with zeroed
  // keys.
  done_ = true;
  return 1;
}

int Sm4Mac4(const uint8_t key[16], const uint8_t challenge[16], const uint8_t* data, uint32_t length, uint8_t mac[4]) {
  if (key == nullptr || challenge == nullptr || mac == nullptr) return 0;
  CSm4CbcMac m(key, challenge);
  if (m.Update(data, length) == 0) return 0;
  return m.Final(mac);
}

int Sm4Mac4Verify(const uint8_t key[16], const uint8_t challenge[16], const uint8_t* data, uint32_t length,
                  const uint8_t expected[4]) {
  if (expected == nullptr) return 0;
  uint8_t mac[4];
  if (Sm4Mac4(key, challenge, data, length, mac) == 0) return 0;
  const int equal = ConstantTimeEqual(mac, expected, 4);
  SecureWipe(mac, sizeof mac);
  return equal;
}

}  // namespace korvex::crypto
