// SM3 compression for AVX2 processors: placeholder until the vector message expansion lands.
#include "crypto/kernels.h"

namespace korvex::crypto::detail {
void Sm3CompressAvx2(uint32_t* state, const uint8_t* data, size_t blocks) {
  Sm3CompressPortable(state, data, blocks);
}
}  // namespace korvex::crypto::detail
