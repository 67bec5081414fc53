// Processor features that only the kernel can tell: on ARM64 the instructions a core has are
// not readable from user space without trapping, so the crypto paths ask for the hardware
// capabilities the kernel gives every process in its auxiliary vector.
#include "platform/platform.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace korvex::platform {

ArmFeatures ArmCpuFeatures() {
  ArmFeatures f;
#if defined(__aarch64__)
  // SM3 and SM4 are reported in the first word too; the second holds only their SVE forms.
  const unsigned long caps = getauxval(AT_HWCAP);
  f.neon = (caps & HWCAP_ASIMD) != 0;
  f.aes = (caps & HWCAP_AES) != 0;
  f.sha1 = (caps & HWCAP_SHA1) != 0;
  f.sha2 = (caps & HWCAP_SHA2) != 0;
  f.sm3 = (caps & HWCAP_SM3) != 0;
  f.sm4 = (caps & HWCAP_SM4) != 0;
#endif
  return f;
}

}  // namespace korvex::platform
