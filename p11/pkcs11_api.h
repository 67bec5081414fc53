// The PKCS#11 declarations the module implements, from the p11-kit header. On Windows the
// structures are byte-packed and the module exports its functions from the DLL.
#pragma once

#if defined(_WIN32)
#ifndef CRYPTOKI_EXPORTS
#define CRYPTOKI_EXPORTS 1
#endif
#pragma pack(push, 1)
#endif
#include <p11-kit/pkcs11.h>
#if defined(_WIN32)
#pragma pack(pop)
#endif
