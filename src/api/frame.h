// The export frame: every export traces its entry, calls its route, traces the raw result and
// returns it normalised. What differs between exports (entry form, argument text, extra lines)
// is described by a definition type Def_<export> (export_defs.h).
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include "api/frame_text.h"
#include "api/normalize.h"
#include "api/provider.h"
#include "trace/trace_log.h"

namespace korvex::api {

enum class Entry { A, B, C };  // A: argument text; B: empty text; C: tag without " Enter"
enum class Frame {
  Standard,  // trace entry, route, trace result, normalise
  Untraced,  // route and normalise, no trace
  Own,       // the route frames itself and its result is returned as it is
};

constexpr int kFrameLevel = 3;

// Defaults for the definitions; each Def_ overrides what its export needs.
struct Standard {
  static constexpr Frame kFrame = Frame::Standard;
  static constexpr Entry kEntry = Entry::C;
  static constexpr bool kLeaveText = true;  // the Leave line carries "RV = ..."
  static constexpr bool kBlankLine = true;  // an empty line closes the call
  struct Context {};                        // what the entry hooks keep for the exit hooks
  template <class... A>
  static void Args(FrameText&, const A&...) {}
  template <class... A>
  static void Enter(Context&, const A&...) {}
  template <class... A>
  static void Leave(Context&, uint32_t, const A&...) {}
};

// A handle refused because its key went away answers so: the caller may still hold it, and a
// program tells an unplug from a fault by this code. Only exports whose first argument is a
// handle are judged.
template <class First, class... Rest>
uint32_t RemovedOrInvalid(const First& first, const Rest&...) {
  if constexpr (std::is_same_v<First, void*>) {
    if (first != nullptr && CSKFProvider::Instance().Pool().IsOfRemovedKey(first)) return SAR_DEVICE_REMOVED;
  }
  return SAR_INVALIDHANDLEERR;
}

// Runs a route, turning anything thrown into a code: nothing crosses an export.
template <class... P>
uint32_t CallRoute(uint32_t (CSKFProvider::*route)(P...), std::type_identity_t<P>... args) {
  try {
    const uint32_t rv = (CSKFProvider::Instance().*route)(args...);
    if constexpr (sizeof...(P) > 0) {
      if (rv == SAR_INVALIDHANDLEERR) return RemovedOrInvalid(args...);
    }
    return rv;
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  } catch (...) {
    return SAR_FAIL;
  }
}

template <class Def, class... P>
uint32_t Dispatch(uint32_t (CSKFProvider::*route)(P...), std::type_identity_t<P>... args) {
  if constexpr (Def::kFrame == Frame::Untraced) {
    return NormalizeResult(CallRoute<P...>(route, args...));
  } else if constexpr (Def::kFrame == Frame::Own) {
    return CallRoute<P...>(route, args...);
  } else {
    if (!ProcessTraceLog().Writing()) return NormalizeResult(CallRoute<P...>(route, args...));
    CTraceCall call;  // in the errors-only mode the lines wait for the result
    typename Def::Context context{};
    FrameText text;
    // "SKF_<name> Enter" / " Leave" built once, on the stack.
    char tag[64];
    const size_t nameLength = std::strlen(Def::kName) < 48 ? std::strlen(Def::kName) : 48;
    std::memcpy(tag, Def::kName, nameLength);
    tag[nameLength] = 0;
    try {
      if constexpr (Def::kEntry == Entry::A) Def::Args(text, args...);
      if constexpr (Def::kEntry == Entry::C) {
        TraceText(kFrameLevel, tag, "Enter");
      } else {
        std::memcpy(tag + nameLength, " Enter", 7);
        TraceText(kFrameLevel, tag, text.c_str());
      }
      Def::Enter(context, args...);
    } catch (...) {
    }
    const uint32_t raw = CallRoute<P...>(route, args...);
    try {
      Def::Leave(context, raw, args...);
      text.Clear();
      if constexpr (Def::kLeaveText) text.Format("RV = %08X", raw);
      std::memcpy(tag + nameLength, " Leave", 7);
      TraceText(kFrameLevel, tag, text.c_str());
      if constexpr (Def::kBlankLine) TraceText(kFrameLevel, "", "");
    } catch (...) {
    }
    call.End(raw);
    return NormalizeResult(raw);
  }
}

}  // namespace korvex::api
