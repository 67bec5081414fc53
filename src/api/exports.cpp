// The exported functions. Each only runs the frame around its route; nothing else lives here.
#include "api/export_defs.h"
#include "api/export_list.h"

#if defined(_WIN32)
#define KORVEX_EXPORT_ATTR
#else
#define KORVEX_EXPORT_ATTR __attribute__((visibility("default")))
#endif

#define KORVEX_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
#define KORVEX_DEFINE_EXPORT(Name, Params, Args)                                                             \
  extern "C" KORVEX_EXPORT_ATTR ULONG SKF_API SKF_##Name Params {                                            \
    return korvex::api::Dispatch<korvex::api::Def_SKF_##Name>(&korvex::CSKFProvider::Name KORVEX_ARGS Args); \
  }

KORVEX_EXPORTS(KORVEX_DEFINE_EXPORT)
