// The wiping buffer: its bytes are zero when it goes and after a move, and the heap form holds
// exactly what it was given.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "crypto/secure.h"

namespace korvex::crypto {
namespace {

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The in-place form built inside storage the test owns, so the bytes it leaves can be read
// after its destructor has run.
TEST(SecureBuffer, InPlaceBytesAreWipedWhenTheyGo) {
  using Buffer = SecureBuffer<32>;
  alignas(Buffer) uint8_t storage[sizeof(Buffer)];
  std::memset(storage, 0xAA, sizeof storage);
  auto* b = new (storage) Buffer;
  ASSERT_EQ(static_cast<void*>(b->data()), static_cast<void*>(storage));
  EXPECT_TRUE(AllZero(b->data(), b->size())) << "starts zero";
  std::memset(b->data(), 0x5C, b->size());
  b->~Buffer();
  EXPECT_TRUE(AllZero(storage, sizeof storage));
}

TEST(SecureBuffer, ARecordInsideIsWipedWithTheBytes) {
  struct Record {
    uint16_t bits;
    uint8_t secret[100];
  };
  using Buffer = SecureBuffer<sizeof(Record)>;
  alignas(Buffer) uint8_t storage[sizeof(Buffer)];
  auto* b = new (storage) Buffer;
  ASSERT_EQ(static_cast<void*>(b->data()), static_cast<void*>(storage));
  Record& r = b->As<Record>();
  r.bits = 2048;
  std::memset(r.secret, 0x77, sizeof r.secret);
  EXPECT_EQ(b->data()[sizeof(uint16_t)], 0x77);
  b->~Buffer();
  EXPECT_TRUE(AllZero(storage, sizeof(Record)));
}

TEST(SecureBuffer, AMoveTakesTheBytesAndWipesTheSource) {
  SecureBuffer<16> a;
  std::memset(a.data(), 0x42, a.size());
  SecureBuffer<16> b(std::move(a));
  EXPECT_TRUE(AllZero(a.data(), a.size()));
  EXPECT_EQ(b[0], 0x42);
  EXPECT_EQ(b[15], 0x42);

  SecureBuffer<> h(std::string("secret").data(), 6);
  SecureBuffer<> g;
  g = std::move(h);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.data(), nullptr);
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(std::memcmp(g.data(), "secret", 6), 0);
}

TEST(SecureBuffer, HeapFormHoldsWhatItWasGiven) {
  const SecureBuffer<> zeros(40);
  ASSERT_EQ(zeros.size(), 40u);
  EXPECT_TRUE(AllZero(zeros.data(), zeros.size()));

  // Text keeps its closing zero, so it can be handed on as a C string.
  auto pin = SecureBuffer<>::FromText("12345678");
  ASSERT_EQ(pin.size(), 9u);
  EXPECT_STREQ(pin.chars(), "12345678");
  auto empty = SecureBuffer<>::FromText("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], 0);

  SecureBuffer<> b(std::string("abc").data(), 3);
  ASSERT_TRUE(b.Allocate(5));
  ASSERT_EQ(b.size(), 5u);
  EXPECT_TRUE(AllZero(b.data(), 5)) << "the old bytes do not carry over";
  ASSERT_TRUE(b.Allocate(0));
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace korvex::crypto
