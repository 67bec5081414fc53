// The rule for an output buffer that a caller hands in with a pointer to its length, kept in
// one place for every call that returns bytes, names or indices:
//   a null buffer asks for the length: the length becomes what is needed, the answer SAR_OK;
//   a buffer shorter than that receives nothing: the length becomes what is needed, the answer
//   SAR_BUFFER_TOO_SMALL;
//   otherwise the output is written and the length becomes its size.
// Lengths count the buffer's units: bytes, or the entries of an index array.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "korvex/skf.h"

namespace korvex {

// True when `out` has room for `need` units; the caller then writes them and sets the length.
// Otherwise *outLen becomes `need` and `rv` the call's answer: SAR_OK for a null `out` (a length
// query), SAR_BUFFER_TOO_SMALL for a short one.
template <class Len>
bool OutputRoom(const void* out, Len* outLen, std::type_identity_t<Len> need, uint32_t& rv) {
  if (out != nullptr && *outLen >= need) return true;
  rv = out == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  *outLen = need;
  return false;
}

// The whole rule for `length` bytes already at hand.
template <class Len>
uint32_t CopyOut(void* out, Len* outLen, const void* bytes, std::type_identity_t<Len> length) {
  uint32_t rv = SAR_OK;
  if (!OutputRoom(out, outLen, length, rv)) return rv;
  if (length != 0) std::memcpy(out, bytes, length);
  *outLen = length;
  return SAR_OK;
}

// The names, each followed by its zero byte, then `closingZeros` more zero bytes.
inline std::string JoinNames(const std::vector<std::string>& names, size_t closingZeros = 1) {
  std::string list;
  for (const std::string& n : names) {
    list += n;
    list += '\0';
  }
  list.append(closingZeros, '\0');
  return list;
}

// A name list as callers receive it: each name and its zero byte, then the closing zero. No
// names make an empty list: length 0, and nothing is written, not even the closing zero.
inline uint32_t CopyNameList(char* out, ULONG* outLen, const std::vector<std::string>& names) {
  if (names.empty()) {
    *outLen = 0;
    return SAR_OK;
  }
  const std::string list = JoinNames(names);
  return CopyOut(out, outLen, list.data(), static_cast<ULONG>(list.size()));
}

}  // namespace korvex
