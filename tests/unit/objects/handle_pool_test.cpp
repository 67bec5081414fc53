// The handle record pool: liveness, registration counts, quarantine, and refusal of forged,
// freed and orphaned handles without reading memory that is not a live record.
#include "objects/handle_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace korvex {
namespace {

TEST(HandlePool, RegisterValidateUnregister) {
  CHandlePool pool;
  int object = 0;
  HandleRecord* r = pool.Create(kTagApplication, &object);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tag, kTagApplication);
  EXPECT_EQ(r->object, &object);
  EXPECT_TRUE(pool.IsLive(r));
  EXPECT_FALSE(pool.IsRegistered(r));
  pool.Register(r);
  pool.Register(r);  // a shared device record is handed out once per connect
  EXPECT_TRUE(pool.IsRegistered(r));
  EXPECT_EQ(pool.RegisteredCount(), 2u);
  pool.Unregister(r);
  EXPECT_TRUE(pool.IsRegistered(r));
  pool.Unregister(r);
  EXPECT_FALSE(pool.IsRegistered(r));
  pool.Unregister(r);  // nothing left: no effect
  EXPECT_EQ(pool.RegisteredCount(), 0u);
  EXPECT_TRUE(pool.IsLive(r));  // unregistering never frees
}

TEST(HandlePool, ForgedAndInteriorPointersAreNeverAccepted) {
  CHandlePool pool;
  HandleRecord* r = pool.Create(kTagDevice, nullptr);
  pool.Register(r);
  auto stackValue = std::make_unique<HandleRecord>(HandleRecord{kTagDevice, nullptr});
  const void* forged[] = {
      nullptr,
      stackValue.get(),                                  // looks like a record, not ours
      reinterpret_cast<const char*>(r) + 1,              // inside a record
      reinterpret_cast<const void*>(uintptr_t{0x1234}),  // anything at all
      reinterpret_cast<const void*>(~uintptr_t{0}),
  };
  for (const void* h : forged) {
    EXPECT_FALSE(pool.IsRegistered(h)) << h;
    EXPECT_FALSE(pool.IsLive(h)) << h;
    pool.Register(h);  // refused: not a live record
    pool.Unregister(h);
  }
  EXPECT_EQ(pool.RegisteredCount(), 1u);
}

TEST(HandlePool, FreedRecordLosesItsRegistrationAndStaysOutOfReuse) {
  CHandlePool pool(/*quarantine=*/64);
  HandleRecord* freed = pool.Create(kTagContainer, nullptr);
  pool.Register(freed);
  pool.Free(freed);
  EXPECT_FALSE(pool.IsRegistered(freed));
  EXPECT_FALSE(pool.IsLive(freed));
  EXPECT_EQ(pool.RegisteredCount(), 0u);
  pool.Register(freed);  // a stale handle cannot be brought back
  EXPECT_FALSE(pool.IsRegistered(freed));
  pool.Free(freed);  // double free: ignored
  // Until 64 more records have been freed the address is not handed out again.
  std::vector<HandleRecord*> made;
  for (int i = 0; i < 5000; ++i) {
    HandleRecord* r = pool.Create(kTagSessionKey, nullptr);
    ASSERT_NE(r, freed);
    made.push_back(r);
  }
  for (HandleRecord* r : made) pool.Free(r);
}

TEST(HandlePool, AddressReturnsOnlyAfterTheQuarantine) {
  const size_t kQuarantine = 16;
  CHandlePool pool(kQuarantine);
  HandleRecord* first = pool.Create(kTagMac, nullptr);
  pool.Free(first);
  bool seen = false;
  for (size_t i = 0; i < 4 * CHandlePool::kDefaultQuarantine && !seen; ++i) {
    HandleRecord* r = pool.Create(kTagMac, nullptr);
    if (r == first) {
      seen = true;
      EXPECT_GE(i, kQuarantine);
    }
    pool.Free(r);
  }
  EXPECT_TRUE(seen);
}

// A parent that owns its children's records, as tokens, applications and containers do.
struct Parent {
  CHandlePool& pool;
  HandleRecord* self;
  std::vector<HandleRecord*> children;
  ~Parent() {
    for (HandleRecord* c : children) pool.Free(c);
    pool.Free(self);
  }
};

TEST(HandlePool, ClosingAnAncestorEndsItsDescendantsHandles) {
  CHandlePool pool;
  std::set<const void*> stale;
  {
    Parent device{pool, pool.Create(kTagDevice, nullptr), {}};
    pool.Register(device.self);
    for (int i = 0; i < 3; ++i) {
      HandleRecord* app = pool.Create(kTagApplication, nullptr);
      pool.Register(app);
      device.children.push_back(app);
      stale.insert(app);
    }
    stale.insert(device.self);
  }
  for (const void* h : stale) EXPECT_FALSE(pool.IsRegistered(h));
  // New records made afterwards never take a stale handle's address.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(stale.count(pool.Create(kTagApplication, nullptr)), 0u);
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

TEST(HandlePool, UnregisterTreeEndsOnlyTheDescendantsHandles) {
  CHandlePool pool;
  HandleRecord* dev = pool.Create(kTagDevice, nullptr);
  HandleRecord* app = pool.Create(kTagApplication, nullptr, dev);
  HandleRecord* con = pool.Create(kTagContainer, nullptr, app);
  HandleRecord* other = pool.Create(kTagDevice, nullptr);
  HandleRecord* otherApp = pool.Create(kTagApplication, nullptr, other);
  for (HandleRecord* r : {dev, app, con, other, otherApp}) pool.Register(r);
  pool.UnregisterTree(dev);
  EXPECT_FALSE(pool.IsRegistered(dev));
  EXPECT_FALSE(pool.IsRegistered(app));
  EXPECT_FALSE(pool.IsRegistered(con));
  EXPECT_TRUE(pool.IsLive(con));  // the objects stay
  EXPECT_TRUE(pool.IsRegistered(other));
  EXPECT_TRUE(pool.IsRegistered(otherApp));
  EXPECT_EQ(pool.RegisteredCount(), 2u);
}

}  // namespace
}  // namespace korvex
