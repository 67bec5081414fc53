// Processor features on Windows: the DLLs are built for x86 only, where cpuid tells everything.
#include "platform/platform.h"

namespace korvex::platform {

ArmFeatures ArmCpuFeatures() { return {}; }

}  // namespace korvex::platform
