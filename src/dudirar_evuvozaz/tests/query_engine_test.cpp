// Query statistics, the query cache's state, the fabric's write guard and the preview of
// bound values.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dudirar_evuvozaz/bind_preview.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/fabric_guard.h"
#include "dudirar_evuvozaz/query_engine.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using namespace std::chrono_literals;
using core::Value;

// Three texts sit on either side of a 100 ms threshold: averages of 55 ms, exactly 100 ms and just
// over. Counts, totals and averages all rise in the same direction, so "five" must come first in
// stats() and "SELECT 1" last.
TEST(QueryEngineTest, CountsAveragesAndSlowQueries) {
  QueryEngine engine(100ms);
  engine.record_query("SELECT 1", 50ms);
  engine.record_query("SELECT 1", 60ms);
  // An average equal to the threshold is not slow, so the comparison behind slow_queries() is
  // strict.
  for (int i = 0; i < 3; ++i) engine.record_query("three", 100ms);                       // exactly the threshold
  // The extra 1000 ns puts this average at 100.001 ms, the smallest step here that makes a text
  // slow.
  for (int i = 0; i < 5; ++i) engine.record_query("five", 100ms + std::chrono::nanoseconds(1000));
  auto stats = engine.stats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].first, "five");
  EXPECT_EQ(stats[1].first, "three");
  EXPECT_EQ(stats[2].first, "SELECT 1");
  // Both calls with the same text share one entry: 50 ms + 60 ms = 110 ms, and 110 / 2 = 55 ms.
  EXPECT_EQ(stats[2].second.count, 2u);
  EXPECT_EQ(stats[2].second.total, 110ms);
  EXPECT_EQ(stats[2].second.average, 55ms);
  const auto slow = engine.slow_queries();
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].first, "five");
  engine.clear_stats();
  EXPECT_EQ(engine.query_count(), 0u);
  EXPECT_TRUE(engine.stats().empty());
}

// Four threads with 1024 distinct texts each fill the table exactly, 4 * 1024 = 4096, so a lost or
// doubled entry under contention shows up in the count.
TEST(QueryEngineTest, TracksAtMost4096TextsFromManyThreads) {
  QueryEngine engine(1s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The engine is shared by reference, while t is copied because the loop changes it as the
    // threads run.
    threads.emplace_back([&engine, t] {
      for (int i = 0; i < 1024; ++i) engine.record_query(fmt::format("q{}_{}", t, i), 1ms);
    });
  }
  // The count is final only once each thread has been joined.
  for (auto& th : threads) th.join();
  ASSERT_EQ(engine.query_count(), 4096u);
  // At the cap a new text is dropped without evicting an old one, while a known text still
  // accumulates: q0_0 has 1 ms + 3 ms over 2 calls, an average of 2 ms.
  engine.record_query("one too many", 1ms);
  engine.record_query("q0_0", 3ms);
  EXPECT_EQ(engine.query_count(), 4096u);
  for (const auto& [text, s] : engine.stats()) {
    EXPECT_NE(text, "one too many");
    if (text == "q0_0") {
      EXPECT_EQ(s.average, 2ms);
    }
  }
}

TEST(QueryCacheStateTest, BuiltOnlyWhenEnabled) {
  VuzuvozuConfig config;
  config.database_url = "sqlite::memory:";
  auto plain = Vuzuvozu::connect(config);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->query_cache_state());
  plain->close();
  config.enable_query_cache = true;
  config.query_cache_ttl_secs = 5;
  auto cached = Vuzuvozu::connect(config);
  ASSERT_TRUE(cached);
  const auto state = cached->query_cache_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->max_entries, 10000u);
  EXPECT_EQ(state->ttl, 5s);
  // The counters are unsigned, so a sum of zero shows that none of them has moved.
  EXPECT_EQ(state->hits.load() + state->misses.load() + state->evictions.load(), 0u);
  EXPECT_EQ(state->entries.size(), 0u);
  cached->close();
}

TEST(FabricGuardTest, ClosedFirstThenEmptyBodies) {
  FabricIntegrityCounters counters;
  struct Case {
    const char* operation;
    bool body;
    const char* error;  // nullptr: allowed
  };
  // The operation name is compared exactly: the four lower-case delete names may come without a
  // body, but "Delete" is treated like any other write and refused.
  const Case open[] = {
      {"create", true, nullptr},
      {"create", false, "configuration error: fabric integrity: create on Doc received empty body; refusing to write"},
      {"delete", false, nullptr},
      {"bulk_delete", false, nullptr},
      {"delete_by_filter", false, nullptr},
      {"delete_opt", false, nullptr},
      {"Delete", false, "configuration error: fabric integrity: Delete on Doc received empty body; refusing to write"},
  };
  for (const auto& c : open) {
    auto r = fabric_write_guard(counters, {c.operation, "Doc", c.body});
    if (c.error) {
      EXPECT_EQ(r.error().display(), c.error) << c.operation;
    } else {
      EXPECT_TRUE(r) << c.operation;
    }
  }
  // Only the refused "create" and "Delete" count here; the exempt deletes leave the counter alone.
  EXPECT_EQ(counters.null_body_refusals.load(), 2u);
  // A delete is exempt from the body rule, so only the closed flag can refuse it, and that refusal
  // goes to its own counter.
  counters.closed = true;
  EXPECT_EQ(fabric_write_guard(counters, {"delete", "Doc", false}).error().display(),
            "configuration error: fabric is closed; cannot perform delete on Doc");
  EXPECT_EQ(counters.write_after_close_refusals.load(), 1u);
  EXPECT_EQ(counters.null_body_refusals.load(), 2u);
}

TEST(BindPreviewTest, OneShortTextPerValue) {
  auto nested = core::read_json_value(R"([[1, 2, 3], {"a": 1}])").value();
  // Containers shrink to their size, nested or not, and a whole double loses its fraction. The
  // quote inside 'it's' is not doubled, so the result is text to read and not SQL to run.
  auto preview = render_bind_preview(
      "SELECT ?", {Value(), Value(true), Value(-5), Value(2.0), Value(0.25), Value("it's"), Value::from_bytes(""),
                   nested, core::read_json_value(R"({"a": 1, "b": 2, "c": 3})").value()});
  EXPECT_EQ(preview.sql, "SELECT ?");
  EXPECT_EQ(preview.params, (std::vector<std::string>{"NULL", "true", "-5", "2", "0.25", "'it's'", "<0 bytes>",
                                                      "[2 items]", "{3 keys}"}));
  EXPECT_TRUE(render_bind_preview("SELECT 1", {}).params.empty());
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
