// SM3 compression for processors with BMI2 (taken where AVX2 is, as Impl::Avx2): the portable
// rounds, with the schedule inside them, compiled with BMI2's rotates, which leave their source
// in place and so save the register copies the plain rotate needs. A schedule computed ahead
// for eight blocks at once in AVX2 lanes measured slower: its vector work does not overlap the
// rounds, which wait on each other and leave the integer units idle for the in-round schedule.
#include "crypto/kernels.h"
#include "crypto/secure.h"

namespace korvex::crypto::detail {

#if defined(__i386__) || defined(__x86_64__)

#include "crypto/sm3_compress.inc"

__attribute__((target("bmi2"))) void Sm3CompressAvx2(uint32_t* state, const uint8_t* data, size_t blocks) {
  Sm3CompressRolling(state, data, blocks);
}

#else

void Sm3CompressAvx2(uint32_t* state, const uint8_t* data, size_t blocks) { Sm3CompressPortable(state, data, blocks); }

#endif

}  // namespace korvex::crypto::detail
