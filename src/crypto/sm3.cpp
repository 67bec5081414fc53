// SM3: the context and the portable compression function.
#include "crypto/sm3.h"

#include "crypto/kernels.h"
#include "crypto/secure.h"

namespace korvex::crypto {
namespace detail {

#include "crypto/sm3_compress.inc"

void Sm3CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  Sm3CompressRolling(state, data, blocks);
}

}  // namespace detail

CSM3::~CSM3() {
  SecureWipe(state, sizeof state);
  SecureWipe(buffer, sizeof buffer);
  bytesLow = bytesHigh = 0;
}

void CSM3::Init() {
  static const uint32_t kInit[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                    0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  bytesLow = bytesHigh = 0;
  for (int i = 0; i < 8; ++i) state[i] = kInit[i];
  SecureWipe(buffer, sizeof buffer);
}

void CSM3::Update(const uint8_t* data, uint32_t length) {
  if (length == 0 || data == nullptr) return;
  // Taken before the counter moves, this is the fill of the pending block: 6 after 70 bytes.
  const size_t used = bytesLow & 63;
  bytesLow += length;
  // A wrapped sum is smaller than what was added: 0xFFFFFFF0 + 0x20 leaves 0x10, so the carry goes
  // to bytesHigh.
  if (bytesLow < length) ++bytesHigh;
  detail::Absorb(state, buffer, used, data, length, detail::Sm3Compressor());
}

int CSM3::Final(uint8_t* digest, uint32_t* length) {
  if (length == nullptr) return 0;
  if (digest == nullptr) {
    *length = 32;
    return 0;
  }
  if (*length < 32) return 0;
  *length = 32;
  uint8_t bits[8];
  // Bytes times 8 as a 64-bit big-endian count; the top three bits of bytesLow move to the high
  // word, so 0x20000000 bytes give high 1, low 0.
  detail::StoreBe32(bits, (bytesHigh << 3) | (bytesLow >> 29));
  detail::StoreBe32(bits + 4, bytesLow << 3);
  // The byte counters are not reset here, so Init must run before the context takes another
  // message.
  detail::FinishBlocks(state, buffer, bytesLow & 63, bits, detail::Sm3Compressor());
  for (int i = 0; i < 8; ++i) detail::StoreBe32(digest + 4 * i, state[i]);
  return 1;
}

}  // namespace korvex::crypto
