// Helper process of the persistence tests: drives one key file through its plug-in layer.
//   writer_child loop FILE     alternates a wrong and a right internal authentication for ever,
//                              so that every command rewrites the file (killed by the test)
//   writer_child work FILE N   does the same N times and exits 0 when every answer was right
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "vkey/crypto.h"
#include "vkey/virtual_key.h"
#include "vkey/virtual_key_file.h"

using namespace korvex::vkey;

namespace {
uint16_t Run(CKeyDevice& dev, uint8_t ins, uint8_t p1, bool dataIn, const Bytes& data, Bytes& reply) {
  uint8_t cdb[16] = {0xFE, 0x6F, ins, p1};
  uint16_t sw = 0;
  std::string error;
  if (!dev.Exchange(cdb, dataIn, data.data(), data.size(), reply, sw, error)) {
    std::fprintf(stderr, "exchange failed: %s\n", error.c_str());
    std::exit(3);
  }
  return sw;
}

uint16_t Auth(CKeyDevice& dev, const Bytes& key) {
  Bytes chal, none;
  if (Run(dev, 0x04, 16, true, {}, chal) != kSwOk) return 0;
  Bytes crypt(16);
  crypto::Sm4Ecb(key.data(), true, chal.data(), 16, crypt.data());
  return Run(dev, 0x05, 0, false, crypt, none);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  const korvex::config::Settings& settings = korvex::config::CurrentSettings();
  CKeyDevice dev;
  std::string error;
  if (!dev.Open(argv[2], settings, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  Bytes right = DerivedInternalKey(dev.State()->serial, settings), wrong(16, 0x5A), reply;
  if (Run(dev, 0x01, 1, true, {}, reply) != kSwOk) return 4;
  long count = mode == "work" && argc > 3 ? std::atol(argv[3]) : -1;
  if (count < 0) {
    // Until killed; a previous run may have been cut between the two halves.
    for (;;) {
      Auth(dev, right);
      Auth(dev, wrong);
    }
  }
  for (long i = 0; i < count; ++i) {
    if (Auth(dev, wrong) != SwTriesLeft(14)) return 5;
    if (Auth(dev, right) != kSwOk) return 6;
  }
  return 0;
}
