// The output-buffer rule: length queries, short buffers that receive nothing, exact and larger
// buffers, counts of entries, and name lists with their closing zero.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "objects/out_buffer.h"

namespace korvex {
namespace {

constexpr uint8_t kUntouched = 0xEE;

TEST(OutBuffer, CopyOutFollowsTheRule) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  struct Case {
    bool buffer;     // a buffer is given, else null (a length query)
    ULONG capacity;  // *outLen on entry
    ULONG length;    // bytes to give
    uint32_t result;
    ULONG outLen;    // *outLen after
    size_t written;  // bytes of the buffer that change
  };
  const Case cases[] = {
      {false, 0, 5, SAR_OK, 5, 0},  // a query, whatever the capacity
      {false, 100, 5, SAR_OK, 5, 0},
      {true, 0, 5, SAR_BUFFER_TOO_SMALL, 5, 0},
      {true, 4, 5, SAR_BUFFER_TOO_SMALL, 5, 0},  // one short: nothing written
      {true, 5, 5, SAR_OK, 5, 5},                // exact
      {true, 8, 5, SAR_OK, 5, 5},                // larger: the length is what was written
      {true, 8, 0, SAR_OK, 0, 0},                // nothing to give
      {false, 3, 0, SAR_OK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "buffer " << c.buffer << ", capacity " << c.capacity << ", length "
                                      << c.length);
    uint8_t out[8];
    std::memset(out, kUntouched, sizeof out);
    ULONG len = c.capacity;
    EXPECT_EQ(CopyOut(c.buffer ? out : nullptr, &len, data, c.length), c.result);
    EXPECT_EQ(len, c.outLen);
    for (size_t i = 0; i < sizeof out; ++i) EXPECT_EQ(out[i], i < c.written ? data[i] : kUntouched) << i;
  }
}

TEST(OutBuffer, RoomCountsTheCallersUnits) {
  // An index array counted in entries, and a 32-bit length as the host objects keep it.
  uint32_t indices[4];
  uint32_t count = 3, rv = 0x12345678;
  EXPECT_FALSE(OutputRoom(indices, &count, 4u, rv));
  EXPECT_EQ(rv, SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 4u);
  rv = 0x12345678;
  EXPECT_TRUE(OutputRoom(indices, &count, 4u, rv));
  EXPECT_EQ(rv, 0x12345678u) << "a buffer with room leaves the answer to the caller";
  EXPECT_EQ(count, 4u) << "and its length too";
  EXPECT_FALSE(OutputRoom(nullptr, &count, 9u, rv));
  EXPECT_EQ(rv, SAR_OK);
  EXPECT_EQ(count, 9u);
}

TEST(OutBuffer, NameListsCarryTheirClosingZero) {
  struct Case {
    std::vector<std::string> names;
    std::string list;  // what a large enough buffer receives
  };
  const Case cases[] = {
      {{"C"}, std::string("C\0\0", 3)},
      {{"AAAA", "BB"}, std::string("AAAA\0BB\0\0", 9)},
      {{""}, std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size());
    const ULONG need = static_cast<ULONG>(c.list.size());
    char out[16];
    ULONG len = 0;
    EXPECT_EQ(CopyNameList(nullptr, &len, c.names), SAR_OK);
    EXPECT_EQ(len, need);
    std::memset(out, kUntouched, sizeof out);
    len = need - 1;
    EXPECT_EQ(CopyNameList(out, &len, c.names), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, need);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), kUntouched);
    len = sizeof out;
    EXPECT_EQ(CopyNameList(out, &len, c.names), SAR_OK);
    EXPECT_EQ(len, need);
    EXPECT_EQ(std::string(out, need), c.list);
    EXPECT_EQ(static_cast<uint8_t>(out[need]), kUntouched);
  }
  // No names: an empty list, with not even the closing zero written.
  char out[4];
  std::memset(out, kUntouched, sizeof out);
  ULONG len = sizeof out;
  EXPECT_EQ(CopyNameList(out, &len, {}), SAR_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), kUntouched);
}

}  // namespace
}  // namespace korvex
