// The shared history suite over the in-memory store, and its bound.
#include "stores/in_memory_history_store.h"

#include <fmt/format.h>

#include "stores/tests/history_store_suite.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, HistoryStoreSuite,
                         ::testing::Values(HistoryStoreFactory{
                             "Memory", [] { return std::make_shared<InMemoryHistoryStore>(); }}),
                         factory_name<HistoryStoreFactory>);

// The start time decides who leaves, not the order of storing: "b" goes in first but "a" has the
// earlier date, so "a" must be the one to go.
TEST(InMemoryHistoryStore, AtCapacityANewRunEvictsTheOldestStarted) {
  InMemoryHistoryStore store(3);
  // Sets just the id and the start, the two values this test varies; the rest of the record keeps
  // its defaults.
  const auto record = [](std::string id, std::string started) {
    RunHistoryRecord r;
    r.run_id = std::move(id);
    r.started_at = std::move(started);
    return r;
  };
  ok(store.record(record("b", "2026-01-02T00:00:00Z")));
  ok(store.record(record("a", "2026-01-01T00:00:00Z")));
  ok(store.record(record("c", "2026-01-03T00:00:00Z")));
  // Replacing a stored run never evicts.
  ok(store.record(record("c", "2026-01-04T00:00:00Z")));
  EXPECT_EQ(store.size(), 3u);
  // The store now holds starts of January 1, 2 and 4, since "c" was moved from the 3rd. A fourth
  // id needs room, so the run of January 1 is dropped.
  ok(store.record(record("d", "2026-01-05T00:00:00Z")));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(ok(store.get_history("a")));
  for (const char* kept : {"b", "c", "d"}) EXPECT_TRUE(ok(store.get_history(kept))) << kept;
}

}  // namespace
}  // namespace rudivir::stores::testing
