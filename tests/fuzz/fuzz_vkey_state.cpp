// Fuzz target: the virtual key's state-file parser, on raw images and on bodies framed with a
// valid checksum (so that the field parser itself is reached). A parsed state must serialise
// back to the same image.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vkey/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex::vkey;
  KeyState state;
  std::string error;
  ParseState(data, size, state, error);
  Bytes framed = FrameStateBody(Bytes(data, data + size));
  if (ParseState(framed.data(), framed.size(), state, error)) {
    if (SerializeState(state) != framed) std::abort();
  }
  return 0;
}
