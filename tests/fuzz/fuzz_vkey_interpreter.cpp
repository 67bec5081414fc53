// Fuzz target: the virtual key's command interpreter. The input is a sequence of commands
// (direction, length, 16-byte block, data) run on a fresh key; its first byte can have the
// harness log in first and protect the data of chosen commands, so that the handlers behind
// the secure-messaging checks are reached too.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "vkey/crypto.h"
#include "vkey/virtual_key.h"

using namespace korvex::vkey;

namespace {

const korvex::config::Settings& S() { return korvex::config::BuiltinSettings(); }

uint16_t Run(CVirtualKey& key, const uint8_t cdb[16], bool in, const Bytes& data, Bytes& out) {
  return key.Execute(cdb, in, data.data(), data.size(), out);
}

Bytes Challenge(CVirtualKey& key, uint8_t n) {
  uint8_t cdb[16] = {0xFE, 0x6F, 0x04, n};
  Bytes out;
  Run(key, cdb, true, {}, out);
  return out;
}

// Protects `data` for `cdb` under the user PIN with a fresh challenge (family 1).
void Protect(CVirtualKey& key, const std::string& serial, uint8_t cdb[16], Bytes& data) {
  Bytes chal = Challenge(key, 16);
  if (chal.size() != 16) return;
  const std::string& pin = S().defaultUserPin;
  Bytes h = crypto::Sm3(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  Bytes m(h.begin(), h.begin() + 16);
  m.insert(m.end(), serial.begin(), serial.end());
  m.insert(m.end(), chal.begin(), chal.end());
  Bytes k = crypto::Sm3(m);
  size_t n = data.size() > 4000 ? 4000 : data.size();
  Bytes p = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  p.insert(p.end(), data.begin(), data.begin() + static_cast<long>(n));
  p.push_back(0x80);
  while (p.size() % 16) p.push_back(0);
  Bytes c(p.size());
  crypto::Sm4Ecb(k.data(), true, p.data(), p.size(), c.data());
  Bytes macIn(cdb, cdb + 16);
  memset(macIn.data() + 11, 0, 4);
  macIn.insert(macIn.end(), c.begin(), c.end());
  macIn.push_back(0x80);
  macIn.resize(macIn.size() + 15, 0);
  crypto::Sm4CbcMac4(k.data(), chal.data(), macIn, cdb + 11);
  data = c;
}

void Prelude(CVirtualKey& key, const std::string& serial) {
  Bytes out;
  uint8_t sel[16] = {0xFE, 0x6F, 0x01, 1};
  Run(key, sel, true, {}, out);
  Bytes derived = DerivedInternalKey(serial, S());
  for (const Bytes* k : {static_cast<const Bytes*>(&derived), static_cast<const Bytes*>(nullptr)}) {
    Bytes chal = Challenge(key, 16), crypt(16);
    Bytes dev(S().defaultDevAuthKey.begin(), S().defaultDevAuthKey.end());
    crypto::Sm4Ecb(k ? k->data() : dev.data(), true, chal.data(), 16, crypt.data());
    uint8_t cdb[16] = {0xFE, 0x6F, static_cast<uint8_t>(k ? 0x05 : 0x2C)};
    Run(key, cdb, false, crypt, out);
  }
  uint8_t verify[16] = {0xFE, 0x6F, 0x07, 1};
  Bytes none;
  Protect(key, serial, verify, none);
  Run(key, verify, false, none, out);
  uint8_t selc[16] = {0xFE, 0x6F, 0x0D, 1};
  Run(key, selc, true, {}, out);
  uint8_t wr[16] = {0xFE, 0x6F, 0x10, 0, 0, 0x01, 0x09};
  Bytes rec(265, 0);
  rec[0] = 'C';
  rec[64] = 1;
  Protect(key, serial, wr, rec);
  Run(key, wr, false, rec, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string serial = "KX000000000001";
  KeyState st = FactoryState(1, serial, "VELDRANA", "KORVEX", S());
  Bytes k = DerivedInternalKey(serial, S());
  memcpy(st.internalAuthKey.data(), k.data(), 16);
  CVirtualKey key(std::move(st), S());
  uint8_t mode = data[0];
  if (mode & 1) Prelude(key, serial);
  size_t at = 1;
  int count = 0;
  while (at + 18 <= size && count++ < 64) {
    uint8_t flags = data[at];
    size_t len = data[at + 1];
    if (flags & 0x80) len = len * 16;  // room for larger data now and then
    uint8_t cdb[16];
    memcpy(cdb, data + at + 2, 16);
    at += 18;
    if (len > size - at) len = size - at;
    Bytes d(data + at, data + at + len);
    at += len;
    bool in = flags & 1;
    if (flags & 2) {
      cdb[0] = 0xFE;
      cdb[1] = 0x6F;
    }
    if ((flags & 4) && !in) Protect(key, serial, cdb, d);
    Bytes out;
    key.Execute(cdb, in, in ? nullptr : d.data(), in ? 0 : d.size(), out);
  }
  return 0;
}
