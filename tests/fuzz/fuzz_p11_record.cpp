// Fuzzes the PKCS#11 module's attribute record. The first byte picks the use of the rest: as a
// record file to read (under a checksum the input can meet, 32 zero bytes), which must then write
// within one copy; or as entries to keep, which must read back exactly as they were written
// (under a checksum that depends on every byte). Reading outside the input, crashing, or an entry
// that does not come back is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "attribute_record.h"

using namespace korvex::p11;

namespace {

bool ZeroSum(const Bytes&, Bytes& d) {
  d.assign(32, 0);
  return true;
}

bool MixedSum(const Bytes& in, Bytes& d) {
  d.assign(32, 0);
  for (size_t i = 0; i < in.size(); ++i) d[i % 32] = static_cast<uint8_t>(d[i % 32] * 31 + in[i] + (i >> 5));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes in(data + 1, data + size);
  Bytes copy;
  uint32_t offset = 0;
  if ((data[0] & 1) != 0) {
    const CAttributeRecord r = CAttributeRecord::Decode(in, ZeroSum);
    if (r.Encode(ZeroSum, copy, offset) && (copy.size() != kRecordCopySize || offset % kRecordCopySize != 0))
      std::abort();
    return 0;
  }
  // Entries: kind, name length, name, tag, value length, value; repeated.
  CAttributeRecord r;
  std::map<std::tuple<uint8_t, std::string, uint8_t>, Bytes> want;
  size_t i = 0;
  while (i + 5 <= in.size()) {
    const auto kind = static_cast<RecordKind>(1 + in[i] % 3);
    const size_t nameLen = 1 + in[i + 1] % 64;
    if (i + 2 + nameLen + 2 > in.size()) break;
    const std::string name(reinterpret_cast<const char*>(in.data() + i + 2), nameLen);
    const uint8_t tag = in[i + 2 + nameLen];
    const size_t valueLen = 1 + in[i + 3 + nameLen] % 200;
    i += 4 + nameLen;
    if (i + valueLen > in.size()) break;
    const Bytes value(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + valueLen));
    i += valueLen;
    r.Set(kind, name, tag, value);
    want[{static_cast<uint8_t>(kind), name, tag}] = value;
  }
  if (!r.Encode(MixedSum, copy, offset)) return 0;  // more than one copy holds
  Bytes file(kRecordFileSize, 0);
  std::memcpy(file.data() + offset, copy.data(), copy.size());
  const CAttributeRecord back = CAttributeRecord::Decode(file, MixedSum);
  for (const auto& [key, value] : want) {
    const Bytes* got = back.Value(static_cast<RecordKind>(std::get<0>(key)), std::get<1>(key), std::get<2>(key));
    if (got == nullptr || *got != value) std::abort();
  }
  return 0;
}
