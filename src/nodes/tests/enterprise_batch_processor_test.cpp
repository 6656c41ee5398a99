/*
 * Runs the batch processor node end to end and checks its counts, result order, error texts and
 * timing. Each test builds inputs and config from JSON or core values and passes them through a
 * helper that creates the node from the registry, blocks until its asynchronous run ends, and
 * returns the output map or an error string. Successful items land in "results" and failed ones in
 * "errors", so the tests look at both arrays along with the counters. The tests share no mutable
 * state of their own and can run in any order.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "nodes/enterprise/batch_processor_node.h"
#include "nodes/tests/edge_test_support.h"

namespace rudivir::nodes::testing {
namespace {

constexpr std::string_view kType = "BatchProcessorNode";

// Creation errors get the prefix "create: " while execution errors come back bare, so a test can
// tell from the text which stage refused the data.
std::expected<core::ValueMap, std::string> batch(core::ValueMap inputs, std::string_view config = "{}") {
  auto node = full_registry().create(kType, json_map(config));
  if (!node) return std::unexpected("create: " + node.error().message());
  const core::AsyncNode* async = (*node)->as_async();
  if (async == nullptr) return std::unexpected(std::string("not asynchronous"));
  // The context and the node are locals here; blocking below keeps both alive until the run has
  // finished.
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), async->execute_async(ctx, std::move(inputs)));
  // Two layers of expected are unwrapped: the outer one says whether blocking worked, the inner
  // one whether the node succeeded.
  if (!done) return std::unexpected(std::string("block_on failed"));
  if (!*done) return std::unexpected(done->error().message());
  return std::move(**done);
}

// For runs that must succeed. A failure is recorded with its inputs and yields an empty map, so
// the test itself is not stopped here.
core::ValueMap batch_ok(std::string_view inputs, std::string_view config = "{}") {
  auto out = batch(json_map(inputs), config);
  EXPECT_TRUE(out) << inputs << ": " << (out ? "" : out.error());
  return out ? std::move(*out) : core::ValueMap();
}

// The key must be present, since the lookup is dereferenced directly. A value that is not an
// integer gives -1, which no real count equals.
std::int64_t count(const core::ValueMap& out, std::string_view key) { return out.get(key)->as_integer().value_or(-1); }

TEST(BatchProcessor, StrategiesOnANullItem) {
  core::ValueMap cont = batch_ok(R"({"items": [1, null, 3]})");
  EXPECT_EQ(count(cont, "processed"), 2);
  EXPECT_EQ(count(cont, "failed"), 1);
  EXPECT_EQ(core::to_json(*cont.get("results")),
            R"([{"item":1,"status":"processed"},{"item":3,"status":"processed"}])");
  EXPECT_EQ(core::to_json(*cont.get("errors")), R"([{"error":"cannot process null item"}])");
  // Adding an output key changes this size. The tests here read six: processed, failed, results,
  // errors, duration_ms and throughput_ops_per_sec.
  EXPECT_EQ(cont.size(), 6u);

  struct Case {
    std::string_view inputs;
    std::int64_t processed;
    std::int64_t failed;
  };
  // With "stop", the 3 after the null is not counted even when all three items share one batch.
  // Zero or negative sizes are tolerated as inputs, though the same values are refused in config.
  // "STOP" acts like the default of carrying on, so the strategy match is case-sensitive. A
  // negative retry count still gives each null one failure.
  const Case cases[] = {
      {R"({"items": [1, null, 3], "on_error": "stop", "batch_size": 1})", 1, 1},
      {R"({"items": [1, null, 3], "on_error": "stop", "batch_size": 3})", 1, 1},
      {R"({"items": [1, null, 3], "on_error": "stop", "batch_size": 0, "concurrency": -4})", 1, 1},
      {R"({"items": [1, null, 3], "on_error": "STOP", "batch_size": 1})", 2, 1},
      {R"({"items": [null, null, 5], "on_error": "retry", "retry_attempts": -5})", 1, 2},
  };
  for (const Case& c : cases) {
    core::ValueMap out = batch_ok(c.inputs);
    EXPECT_EQ(count(out, "processed"), c.processed) << c.inputs;
    EXPECT_EQ(count(out, "failed"), c.failed) << c.inputs;
    EXPECT_EQ(out.get("errors")->array_unchecked().size(), static_cast<std::size_t>(c.failed)) << c.inputs;
  }
  // The strategy may also come from config when the inputs leave it out; the null comes first, so
  // nothing is processed before the stop.
  core::ValueMap config_stop = batch_ok(R"({"items": [null, 2]})", R"({"on_error": "stop", "batch_size": 1})");
  EXPECT_EQ(count(config_stop, "processed"), 0);
}

TEST(BatchProcessor, RetriesBackOffExponentially) {
  // 1 + 2 + 4 + 8 + 16 + 32 ms of pauses between seven attempts.
  core::ValueMap out = batch_ok(R"({"items": [null], "on_error": "retry", "retry_attempts": 6})");
  EXPECT_EQ(count(out, "failed"), 1);
  // Seven failed attempts still leave a single error entry.
  EXPECT_EQ(out.get("errors")->array_unchecked().size(), 1u);
  EXPECT_GE(count(out, "duration_ms"), 63);
  // Same setting through config: 1 + 2 + 4 = 7 ms. Only a lower bound is checked, because pauses
  // may overrun.
  core::ValueMap three = batch_ok(R"({"items": [null]})", R"({"on_error": "retry", "retry_attempts": 3})");
  EXPECT_GE(count(three, "duration_ms"), 7);
}

TEST(BatchProcessor, ItemsRoundTripThroughJson) {
  core::ValueMap inputs;
  core::ValueArray items;
  items.emplace_back(core::Value::from_bytes(std::string_view("hi")));
  // NaN is written as null in JSON yet counts as processed, unlike an item that is null on
  // arrival.
  items.emplace_back(std::nan(""));
  items.emplace_back(core::Value(1.5));
  inputs.insert("items", core::Value(std::move(items)));
  auto out = batch(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(core::to_json(*out->get("results")),
            R"([{"item":"aGk=","status":"processed"},{"item":null,"status":"processed"},)"
            R"({"item":1.5,"status":"processed"}])");
}

TEST(BatchProcessor, EveryItemComesBackAsItsJsonRoundTrip) {
  // Items the round trip hands back unchanged are kept as they are; the rest must still come
  // back exactly as the writer and reader make them, or fail with the reader's text.
  auto nested = [](int depth) {
    // Wraps the integer in one array per step, so nested(2) is [[1]].
    core::Value v(std::int64_t{1});
    for (int i = 0; i < depth; ++i) {
      core::ValueArray a;
      a.push_back(std::move(v));
      v = core::Value(std::move(a));
    }
    return v;
  };
  // Kept apart from the array given to the node, because the expected values are worked out from
  // these originals after the run.
  std::vector<core::Value> items;
  items.push_back(core::read_json_value(R"({"a":[1,2.0,-0.0,1e16,"x\"\u00e9\n"],"b":{"c":null,"d":true}})").value());
  core::ValueMap with_bytes;
  with_bytes.insert("raw", core::Value::from_bytes(std::string_view("hi")));
  with_bytes.insert("nan", core::Value(std::nan("")));
  items.emplace_back(std::move(with_bytes));
  items.emplace_back(std::string("bad \xff utf-8"));
  items.push_back(nested(100));  // past the kept depth, within the reader's
  items.push_back(nested(130));  // past the reader's
  core::ValueArray array(items.begin(), items.end());
  core::ValueMap inputs;
  inputs.insert("items", core::Value(std::move(array)));
  auto out = batch(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  const core::ValueArray& results = out->get("results")->array_unchecked();
  const core::ValueArray& errors = out->get("errors")->array_unchecked();
  // Separate cursors, as each output array holds only its own kind of outcome, in input order.
  std::size_t r = 0, e = 0;
  for (const core::Value& item : items) {
    std::string json;
    core::write_json(json, item);
    auto expected = core::read_json_value(json);
    if (expected) {
      // Must stop the test rather than just record, since the next line indexes with r.
      ASSERT_LT(r, results.size());
      EXPECT_TRUE(*results[r++].as_object()->get("item") == *expected) << json.substr(0, 80);
    } else {
      ASSERT_LT(e, errors.size());
      EXPECT_EQ(*errors[e++].as_object()->get("error")->as_str(), "cannot process item: " + expected.error().to_string());
    }
  }
  // Both cursors must end at the array sizes, or the node returned entries that no item accounts
  // for.
  EXPECT_EQ(r, results.size());
  EXPECT_EQ(e, errors.size());
  // Makes sure the error branch above was really exercised.
  EXPECT_GE(e, 1u);
}

TEST(BatchProcessor, ManyItemsInOrder) {
  std::string list = "[";
  for (int i = 0; i < 1000; ++i) list += fmt::format("{}{}", i ? "," : "", i);
  // 1000 items in batches of 64 make 15 full batches and a last one of 40, so order must hold
  // across concurrent work and a partial batch.
  core::ValueMap out = batch_ok(R"({"items": )" + list + R"(], "batch_size": 64, "concurrency": 8})");
  ASSERT_EQ(count(out, "processed"), 1000);
  const core::ValueArray& results = out.get("results")->array_unchecked();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(*results[static_cast<std::size_t>(i)].as_object()->get("item"), core::Value(i)) << i;
  }
  double throughput = out.get("throughput_ops_per_sec")->as_float().value_or(-1);
  // A run under one millisecond reports a duration of 0 and an infinite rate. The -1 fallback
  // fails either branch.
  if (count(out, "duration_ms") == 0) {
    EXPECT_TRUE(std::isinf(throughput));
  } else {
    EXPECT_GT(throughput, 0.0);
  }
}

TEST(BatchProcessor, EmptyAndRefused) {
  core::ValueMap empty = batch_ok(R"({"items": []})");
  EXPECT_EQ(count(empty, "processed"), 0);
  // No items gives a rate of exactly 0.0, not the infinity that a zero duration gives otherwise.
  EXPECT_EQ(*empty.get("throughput_ops_per_sec"), core::Value(0.0));
  EXPECT_TRUE(empty.get("results")->array_unchecked().empty());

  EXPECT_EQ(batch(json_map(R"({})")).error(), "missing required input: items");
  EXPECT_EQ(batch(json_map(R"({"items": 5})")).error(), "invalid input 'items': expected Array, got Integer(5)");
  EXPECT_EQ(batch(json_map(R"({"items": []})"), R"({"batch_size": 0})").error(),
            "create: invalid input 'batch_size': expected positive integer, got 0");
  EXPECT_EQ(batch(json_map(R"({"items": []})"), R"({"concurrency": -2})").error(),
            "create: invalid input 'concurrency': expected positive integer, got -2");
  // With both settings bad, batch_size is the one reported.
  EXPECT_EQ(batch(json_map(R"({"items": []})"), R"({"batch_size": 0, "concurrency": 0})").error(),
            "create: invalid input 'batch_size': expected positive integer, got 0");
  // Config values of the wrong type and unknown keys do not block creation or the run, unlike
  // integers out of range.
  EXPECT_TRUE(batch(json_map(R"({"items": [1]})"), R"({"batch_size": "x", "on_error": 3, "other": 1})"));
}

}  // namespace
}  // namespace rudivir::nodes::testing
