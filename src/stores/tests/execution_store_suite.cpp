// The contract of every ExecutionStore.
#include <set>
#include <thread>

#include <fmt/format.h>

#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// Puts an ExecutionStore through writing, replacing, listing, searching and concurrent use, with
// records built by rec(). The run id is the key: recording it again updates the stored record.
// Start times are fixed UTC texts of one format, so comparing them as strings gives their order in
// time. Results are reduced with run_ids(), which keeps the sequence, so most list and search
// expectations check order as well as content.
ExecutionRecord rec(std::string run, std::string started, ExecutionStatus status = ExecutionStatus::Running,
                    std::string hash = "h1", TextMap metadata = {}) {
  ExecutionRecord r;
  r.run_id = std::move(run);
  r.workflow_hash = std::move(hash);
  r.status = status;
  r.started_at = std::move(started);
  r.node_count = 4;
  r.metadata = std::move(metadata);
  return r;
}

std::vector<std::string> run_ids(const std::vector<ExecutionRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.run_id);
  return out;
}

TEST_P(ExecutionStoreSuite, RecordGetReplaceDelete) {
  auto first = rec("r1", "2026-01-01T00:00:00Z", ExecutionStatus::Running, "h1", {{"k", "v"}});
  ok(store->record(first));
  EXPECT_EQ(ok(store->get("r1")), first);

  // A terminal write of the same run: every back end takes its status, end,
  // duration, error and metadata.
  ExecutionRecord done = rec("r1", "2026-01-01T00:00:00Z", ExecutionStatus::Failed, "h1");
  done.completed_at = "2026-01-01T00:00:09Z";
  done.duration_us = 4'000'000;
  // Quotes and a newline in the error show that the text is stored without damage from escaping.
  done.error = "boom \"quoted\"\n";
  done.metadata = {{"k", "v2"}, {"other", ""}};
  ok(store->record(done));
  // `done` has the same hash, start and node count as `first`, so the comparison holds whether a
  // back end rewrites those fields or leaves them as they were.
  EXPECT_EQ(ok(store->get("r1")), done);

  EXPECT_FALSE(ok(store->get("r2")));
  EXPECT_TRUE(ok(store->remove("r1")));
  // The result tells whether a record was there, so the second removal yields false and no error.
  EXPECT_FALSE(ok(store->remove("r1")));
  EXPECT_FALSE(ok(store->get("r1")));
}

TEST_P(ExecutionStoreSuite, ListRecentIsNewestFirstAndLimited) {
  // The start times are recorded out of order (2nd, 4th, 1st, 3rd), so returning insertion order,
  // forwards or backwards, fails.
  for (const char* t : {"2026-01-02T00:00:00Z", "2026-01-04T00:00:00Z", "2026-01-01T00:00:00Z",
                        "2026-01-03T00:00:00Z"}) {
    ok(store->record(rec(std::string("run-") + t, t)));
  }
  auto all = ok(store->list_recent(100));
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i - 1].started_at, all[i].started_at);
  EXPECT_EQ(run_ids(ok(store->list_recent(2))),
            (std::vector<std::string>{"run-2026-01-04T00:00:00Z", "run-2026-01-03T00:00:00Z"}));
  EXPECT_TRUE(ok(store->list_recent(0)).empty());
}

TEST_P(ExecutionStoreSuite, RecordsWithEqualStartAreAllReturned) {
  // A store that used the start time as a key, or as a unique sort position, would fold these five
  // into fewer. The order among equal times is left open.
  for (int i = 0; i < 5; ++i) ok(store->record(rec(fmt::format("same-{}", i), "2026-01-01T00:00:00Z")));
  auto ids = run_ids(ok(store->list_recent(10)));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
}

TEST_P(ExecutionStoreSuite, SearchAppliesEveryFilter) {
  ok(store->record(rec("a", "2026-01-01T00:00:00Z", ExecutionStatus::Completed, "h1", {{"team", "x"}})));
  ok(store->record(rec("b", "2026-01-02T00:00:00Z", ExecutionStatus::Failed, "h1", {{"team", "y"}})));
  ok(store->record(rec("c", "2026-01-03T00:00:00Z", ExecutionStatus::Completed, "h2", {{"team", "x"}, {"z", "1"}})));
  // The newest record has no metadata, so no metadata filter may match it.
  ok(store->record(rec("d", "2026-01-04T00:00:00Z", ExecutionStatus::Running, "h2")));

  struct Case {
    const char* what;
    ExecutionQuery query;
    std::vector<std::string> expected;  // newest first
  };
  ExecutionQuery team_x;
  team_x.metadata = {{"team", "x"}};
  ExecutionQuery two_pairs;
  two_pairs.metadata = {{"team", "x"}, {"z", "1"}};
  ExecutionQuery team_y;
  team_y.metadata = {{"team", "y"}};
  // Only "b" has team y, and it is third from the top. Applying the limit of 1 before the filter
  // would look at "d" alone and find nothing.
  team_y.limit = 1;
  ExecutionQuery missing_key;
  missing_key.metadata = {{"nope", "x"}};
  // Bounds are half-open: from January 2 until January 4 gives "c" and "b", while "d", which
  // starts exactly at the upper bound, is left out.
  const Case cases[] = {
      {"empty query", ExecutionQuery{}, {"d", "c", "b", "a"}},
      {"status", ExecutionQuery{}.with_status(ExecutionStatus::Completed), {"c", "a"}},
      {"since is inclusive", ExecutionQuery{}.with_since("2026-01-02T00:00:00Z"), {"d", "c", "b"}},
      {"until is exclusive", ExecutionQuery{}.with_until("2026-01-03T00:00:00Z"), {"b", "a"}},
      {"range", ExecutionQuery{}.with_since("2026-01-02T00:00:00Z").with_until("2026-01-04T00:00:00Z"),
       {"c", "b"}},
      {"workflow hash", ExecutionQuery{}.with_workflow_hash("h2"), {"d", "c"}},
      {"metadata pair", team_x, {"c", "a"}},
      {"metadata pairs all hold", two_pairs, {"c"}},
      {"metadata key absent", missing_key, {}},
      {"metadata filter looks past the newest rows", team_y, {"b"}},
      {"combined", ExecutionQuery(team_x).with_status(ExecutionStatus::Completed).with_workflow_hash("h1"), {"a"}},
      {"limit", ExecutionQuery{}.with_limit(1), {"d"}},
      {"limit 0", ExecutionQuery{}.with_limit(0), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_ids(ok(store->search(c.query))), c.expected) << c.what;
  }
}

TEST_P(ExecutionStoreSuite, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 8, kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string run = fmt::format("t{}-{}", t, i);
        ok(store->record(rec(run, "2026-01-01T00:00:00Z")));
        // A record must be readable by its writer as soon as record() has finished, even while
        // other threads write.
        EXPECT_TRUE(ok(store->get(run)));
        ok(store->search(ExecutionQuery{}.with_limit(5)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The limit of 1000 is well above the 8 * 20 = 160 records, so it cannot hide a lost one.
  EXPECT_EQ(ok(store->list_recent(1000)).size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace rudivir::stores::testing
