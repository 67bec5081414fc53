// The address of every export, as the public header declares it. Only the build reads this
// object: the names its references carry are the names a caller's compiler links against
// (__stdcall decorated on 32-bit Windows, such as _SKF_EnumDev@12), and the module definition
// file is written from them, so the argument sizes come from the header and the compiler and
// never from a list kept by hand.
#include "api/export_list.h"

#define KX_REFERENCE(Name, Params, Args) reinterpret_cast<const void*>(&SKF_##Name),
extern "C" const void* const korvex_export_references[] = {KORVEX_EXPORTS(KX_REFERENCE)};
#undef KX_REFERENCE
