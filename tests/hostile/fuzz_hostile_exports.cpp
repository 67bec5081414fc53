// A key that lies, played through the exported functions: each input is a script of changes to
// the replies of the realistic sequence (enumerate, connect, device information, application,
// PIN, files, container, public key, signature, certificate, session keys, digest). Nothing may
// crash, leak or touch memory outside the caller's buffers.
#include <cstddef>
#include <cstdint>

#include "tests/hostile/hostile_lab.h"

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  korvex::hostile::RelaunchInLab(argv != nullptr ? *argv : nullptr);
  // The trace of every input would cost more than the input itself.
  (void)korvex::hostile::Lab::Get(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvex::hostile::Script script = korvex::hostile::Script::Parse(data, size);
  // Another program's turn costs a program start, which would cut the inputs run to a third;
  // the selections made again after it are reached here anyway after every failed exchange,
  // and hostile_seeded plays such turns with its checks.
  script.handOvers = 0;
  korvex::hostile::Lab::Get(false).Run(script, nullptr);
  return 0;
}
