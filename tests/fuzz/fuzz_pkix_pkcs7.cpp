// Fuzzes the signed-message builders: arbitrary issuer, serial and signature inputs must give
// either a failure or one well-formed DER element that fits the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkix/der.h"
#include "pkix/pkcs1.h"
#include "pkix/pkcs7.h"

using namespace korvex::pkix;

namespace {

// The message is one element whose header, and every nested header, stays inside it.
void CheckWellFormed(const uint8_t* msg, uint32_t len) {
  if (DerElementSize(msg, len) != len) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 6000) return 0;
  // Split: issuer | serial | signature, lengths from the first bytes.
  size_t body = size - 4;
  const uint8_t* p = data + 4;
  size_t issuerLen = (static_cast<size_t>(data[0]) << 8 | data[1]) % (body + 1);
  size_t serialLen = data[2] % (body - issuerLen + 1);
  size_t sigLen = body - issuerLen - serialLen;
  std::vector<uint8_t> issuer(p, p + issuerLen), serial(p + issuerLen, p + issuerLen + serialLen),
      sig(p + issuerLen + serialLen, p + body);
  uint32_t cap = 4096 - data[3] * 16;
  std::vector<uint8_t> out(cap);
  uint32_t len = cap;
  const uint8_t* iss = issuer.empty() ? data : issuer.data();
  const uint8_t* ser = serial.empty() ? data : serial.data();
  const uint8_t* sg = sig.empty() ? data : sig.data();
  if (Pkcs7BuildRsaSignedData(iss, static_cast<uint32_t>(issuerLen), ser, static_cast<uint32_t>(serialLen), sg,
                              static_cast<uint32_t>(sigLen), out.data(), &len)) {
    if (len > cap) __builtin_trap();
    CheckWellFormed(out.data(), len);
  }
  if (sig.size() >= 64) {
    len = cap;
    if (Pkcs7BuildSm2SignedData(iss, static_cast<uint32_t>(issuerLen), ser, static_cast<uint32_t>(serialLen),
                                sig.data(), sig.data() + 32, out.data(), &len)) {
      if (len > cap) __builtin_trap();
      CheckWellFormed(out.data(), len);
    }
  }
  uint8_t info[128];
  uint32_t infoLen = sizeof info;
  Pkcs1DigestInfo(0x400u + data[3] % 12, sg, static_cast<uint32_t>(sigLen), info, &infoLen);
  if (infoLen > sizeof info) __builtin_trap();
  std::vector<uint8_t> block(sigLen + 16);
  Pkcs1PadType1(sg, static_cast<uint32_t>(sigLen), data[3] & 1, static_cast<uint32_t>(block.size()), block.data());
  return 0;
}
