// The contract of every IdempotencyStore.
#include <thread>

#include "core/durability/utc_text.h"
#include <fmt/format.h>

#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// Checks that an IdempotencyStore returns the outputs stored under a key until they expire, and
// that gc() removes and counts the expired ones. Tests use put() with a time to live in seconds
// for ordinary entries, and put_entry() with an explicit expiry text where the moment itself
// matters. The number given to outputs() marks which write a later get() returned.
core::ValueMap outputs(std::int64_t n) {
  return core::ValueMap{{"n", core::Value(n)}, {"nested", core::Value(core::ValueMap{{"s", core::Value("t")}})}};
}

// The creation time is fixed in the past, so a test varies only the key and the expiry.
IdempotencyEntry entry_expiring(std::string key, std::string expires_at) {
  return IdempotencyEntry{std::move(key), "node", "hash", outputs(1), "2000-01-01T00:00:00Z", std::move(expires_at)};
}

TEST_P(IdempotencyStoreSuite, PutThenGetAndOverwrite) {
  EXPECT_FALSE(ok(store->get("k")));
  ok(store->put("k", "node", "hash", outputs(1), 86'400));
  EXPECT_EQ(ok(store->get("k")), outputs(1));
  ok(store->put("k", "node", "hash", outputs(2), 86'400));
  EXPECT_EQ(ok(store->get("k")), outputs(2));
  EXPECT_FALSE(ok(store->get("other")));
}

TEST_P(IdempotencyStoreSuite, ZeroTimeToLiveStaysVisibleWithinItsSecond) {
  // expires_at equals now: still returned, not collected.
  const std::string now = core::utc_now_text();
  ok(store->put_entry(entry_expiring("edge", now)));
  const bool visible = ok(store->get("edge")).has_value();
  const std::uint64_t collected = ok(store->gc());
  // Judged only when both calls ran within that second.
  if (core::utc_now_text() == now) {
    EXPECT_TRUE(visible);
    EXPECT_EQ(collected, 0u);
  }
}

TEST_P(IdempotencyStoreSuite, ExpiredEntriesAreInvisibleAndCollected) {
  for (const char* key : {"old1", "old2", "old3"}) ok(store->put_entry(entry_expiring(key, "2001-01-01T00:00:00Z")));
  ok(store->put("live1", "node", "hash", outputs(5), 3600));
  ok(store->put_entry(entry_expiring("live2", "2999-01-01T00:00:00Z")));
  // Only the three entries from 2001 are due; the entry with an hour to live and the one from 2999
  // must survive, as the reads below confirm.
  EXPECT_EQ(ok(store->gc()), 3u);
  EXPECT_FALSE(ok(store->get("old1")));
  EXPECT_EQ(ok(store->get("live1")), outputs(5));
  EXPECT_EQ(ok(store->get("live2")), outputs(1));
  EXPECT_EQ(ok(store->gc()), 0u);
}

TEST_P(IdempotencyStoreSuite, AnExpiredEntryIsAMissUntilPutAgain) {
  ok(store->put_entry(entry_expiring("k", "2001-01-01T00:00:00Z")));
  EXPECT_FALSE(ok(store->get("k")));
  // The expired entry was not collected first, so put() has to replace it along with its old
  // expiry.
  ok(store->put("k", "node", "hash", outputs(3), 60));
  EXPECT_EQ(ok(store->get("k")), outputs(3));
}

TEST_P(IdempotencyStoreSuite, ConcurrentPutsAndGets) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string key = fmt::format("k{}", i);
        // All eight threads write the same 25 keys, so the puts collide. Which thread wins is
        // open, hence only presence is checked, here and after the join.
        ok(store->put(key, "node", "hash", outputs(t), 60));
        EXPECT_TRUE(ok(store->get(key)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(ok(store->get(fmt::format("k{}", i))));
}

}  // namespace
}  // namespace rudivir::stores::testing
