/*
 * Checks the registry from outside, by recording through its public calls and searching the
 * rendered text, and in one test by also passing that text to a Prometheus client parser. Each
 * test but one works on private registries, so these do not affect each other. The exception uses
 * the process-wide slot, which can be filled once and never cleared; its steps depend on their
 * order, and a second run in the same process would fail.
 */
#include "observability/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "observability/tests/prometheus_client_parse.h"
#include "observability/workflow_counters.h"

#include <fmt/format.h>

namespace rudivir::observability {
namespace {

using testing::parse_with_prometheus_client;
using testing::python_has_prometheus_client;

// With cap 2, "a" and "b" take both places, "c" is folded into the marker, and the later "b" still
// resolves to itself, so a full cap affects new values only. With cap 0 no value is ever stored.
TEST(MetricsTest, CardinalityCapKeepsFirstValuesOnly) {
  struct Case {
    std::uint64_t cap;
    std::vector<std::string> values;
    std::vector<std::string> expected;
  };
  const std::string over(kOverCardinality);
  const Case cases[] = {
      {2, {"a", "b", "a", "c", "b"}, {"a", "b", "a", over, "b"}},
      {0, {"a", "", "a"}, {over, over, over}},
      {1, {"", "x", ""}, {"", over, ""}},
  };
  for (const Case& c : cases) {
    auto registry = MetricsRegistry::create({.cardinality_cap = c.cap});
    std::vector<std::string> got;
    for (const std::string& v : c.values) got.emplace_back(registry->cap_label_cardinality(v));
    EXPECT_EQ(got, c.expected) << "cap " << c.cap;
  }
}

TEST(MetricsTest, CappedValueIsTheRegistrysOwnCopy) {
  auto registry = MetricsRegistry::create({.cardinality_cap = 4});
  std::string caller = "tenant-1";
  std::string_view kept = registry->cap_label_cardinality(caller);
  // Changes the caller's buffer; a view into it would no longer read "tenant-1".
  caller.assign("overwritten");
  EXPECT_EQ(kept, "tenant-1");
  // Comparing addresses shows that the second call returns the stored copy, not just equal text.
  EXPECT_EQ(registry->cap_label_cardinality("tenant-1").data(), kept.data());
}

TEST(MetricsTest, CardinalityCapUnderConcurrencyStaysNearTheCap) {
  auto registry = MetricsRegistry::create({.cardinality_cap = 100});
  std::vector<std::thread> threads;
  // Sized before the threads start and indexed by thread number, so each thread writes to its own
  // set without a lock.
  std::vector<std::set<std::string>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // 7 and 400 share no factor, so each thread goes through all 400 values once, from a
        // different start; that is far more than the cap of 100.
        std::string value = fmt::format("v{}", (i * 7 + t) % 400);
        seen[t].emplace(registry->cap_label_cardinality(value));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  ASSERT_TRUE(all.count(std::string(kOverCardinality)));
  all.erase(std::string(kOverCardinality));
  // Racing inserts may overshoot by at most one per thread.
  EXPECT_GE(all.size(), 100u);
  EXPECT_LE(all.size(), 108u);
  // Every value kept keeps resolving to itself.
  for (const std::string& v : all) EXPECT_EQ(registry->cap_label_cardinality(v), v);
}

TEST(MetricsTest, RecordsAndRendersAllKinds) {
  auto registry = MetricsRegistry::create({
      .descriptions = {{"rudivir_requests_total", "Requests served.\nBy \\route."}},
  });
  registry->counter_add("rudivir_requests_total", {{"route", "/a"}, {"method", "GET"}}, 2);
  registry->counter_add("rudivir_requests_total", {{"route", "/a"}, {"method", "GET"}}, 3);
  registry->counter_add("rudivir_requests_total", {{"route", "quote\"back\\slash\nnl"}}, 1);
  registry->gauge_set("rudivir_queue_depth", {}, 4.5);
  registry->gauge_set("rudivir_queue_depth", {}, -2.25);
  // In the short table the two 0.003 values land at 0.005, 7 lands at 10, and 1000 exceeds every
  // bound and shows only in +Inf; the sum is 0.006 + 7 + 1000 = 1007.006.
  registry->histogram_record("rudivir_step_seconds", {{"step", "load"}}, 0.003);
  registry->histogram_record("rudivir_step_seconds", {{"step", "load"}}, 0.003);
  registry->histogram_record("rudivir_step_seconds", {{"step", "load"}}, 7);
  registry->histogram_record("rudivir_step_seconds", {{"step", "load"}}, 1000);
  // Another kind under a known name is dropped rather than corrupting the family.
  registry->gauge_set("rudivir_requests_total", {}, 99);

  const std::string text = registry->render_prometheus();
  EXPECT_NE(text.find("# TYPE rudivir_requests_total counter\n"
                      "rudivir_requests_total{route=\"/a\",method=\"GET\"} 5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("rudivir_step_seconds_bucket{step=\"load\",le=\"0.005\"} 2\n"),
            std::string::npos)
      << text;

  if (!python_has_prometheus_client()) {
    // Where CI is "true" a missing parser is a failure, so the parse cannot be skipped there
    // unnoticed; elsewhere the test is marked as skipped.
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL();
    GTEST_SKIP() << "prometheus_client is not installed";
  }
  auto lines = parse_with_prometheus_client(text);
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines[0].rfind("ERROR", 0), 0u) << lines[0] << "\n" << text;
  // The parsed lines list labels in alphabetical order, with le before step, name counter families
  // without _total and print values as floats.
  const std::vector<std::string> expected = {
      "help|rudivir_requests|Requests served.\nBy \\route.",
      "rudivir_requests|counter|rudivir_requests_total|method=GET,route=/a|5.0",
      "rudivir_requests|counter|rudivir_requests_total|route=quote\"back\\slash\nnl|1.0",
      "rudivir_queue_depth|gauge|rudivir_queue_depth||-2.25",
      "rudivir_step_seconds|histogram|rudivir_step_seconds_bucket|le=0.001,step=load|0.0",
      "rudivir_step_seconds|histogram|rudivir_step_seconds_bucket|le=0.005,step=load|2.0",
      "rudivir_step_seconds|histogram|rudivir_step_seconds_bucket|le=5,step=load|2.0",
      "rudivir_step_seconds|histogram|rudivir_step_seconds_bucket|le=10,step=load|3.0",
      "rudivir_step_seconds|histogram|rudivir_step_seconds_bucket|le=+Inf,step=load|4.0",
      "rudivir_step_seconds|histogram|rudivir_step_seconds_count|step=load|4.0",
      "rudivir_step_seconds|histogram|rudivir_step_seconds_sum|step=load|1007.006",
  };
  std::string all;
  for (const auto& l : lines) {
    all += l;
    all += '\n';
  }
  for (const std::string& line : expected) {
    // Multi-line help texts and label values come back with real newlines; compare whole.
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n--- parsed:\n" << all;
  }
  // No accepted value contains 99, so finding it would mean that the mismatched gauge got through.
  EXPECT_EQ(all.find("99"), std::string::npos) << all;
}

// 90 tells the two tables apart: the long one has a bound at 120 that holds it, while the short
// one ends at 10 and leaves it to +Inf.
TEST(MetricsTest, HistogramBucketTablesFollowTheRules) {
  auto registry = MetricsRegistry::create({
      .buckets = {{"rudivir_llm_request_duration_seconds", true},
                  {"rudivir_inference_duration_seconds", true}},
  });
  registry->histogram_record("rudivir_llm_request_duration_seconds", {}, 90);
  registry->histogram_record("rudivir_other_seconds", {}, 90);
  const std::string text = registry->render_prometheus();
  EXPECT_NE(text.find("rudivir_llm_request_duration_seconds_bucket{le=\"60\"} 0\n"
                      "rudivir_llm_request_duration_seconds_bucket{le=\"120\"} 1\n"
                      "rudivir_llm_request_duration_seconds_bucket{le=\"+Inf\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("rudivir_other_seconds_bucket{le=\"10\"} 0\n"
                      "rudivir_other_seconds_bucket{le=\"+Inf\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("rudivir_other_seconds_bucket{le=\"120\"}"), std::string::npos);

  auto long_default = MetricsRegistry::create({.default_long_latency = true});
  long_default->histogram_record("anything_seconds", {}, 0.001);
  EXPECT_NE(long_default->render_prometheus().find("anything_seconds_bucket{le=\"0.01\"} 1\n"),
            std::string::npos);
}

// Threads also race to create the same series on their first recording; a duplicate or lost series
// would split or lower the totals.
TEST(MetricsTest, ConcurrentRecordingLosesNothing) {
  auto registry = MetricsRegistry::create({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, t] {
      // Four of the 8 threads share each label: 4 x 2000 = 8000 per pool. The unlabelled histogram
      // gets all 16000 recordings.
      std::string label = fmt::format("worker-{}", t % 2);
      for (int i = 0; i < 2000; ++i) {
        registry->counter_add("jobs_total", {{"pool", label}}, 1);
        registry->histogram_record("job_seconds", {}, 0.5);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = registry->render_prometheus();
  EXPECT_NE(text.find("jobs_total{pool=\"worker-0\"} 8000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("jobs_total{pool=\"worker-1\"} 8000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("job_seconds_count 16000\n"), std::string::npos) << text;
  // 0.5 and its running sums are exact in binary, so the total is exactly 8000 whatever the order
  // of the additions.
  EXPECT_NE(text.find("job_seconds_sum 8000\n"), std::string::npos) << text;
}

// The global slot lives for the process, so its whole story is one test.
TEST(MetricsTest, GlobalRegistryIsInstalledOnceAndCountersPreregister) {
  // The checks before installation have to come first, because nothing clears the slot afterwards.
  EXPECT_EQ(global_metrics(), nullptr);
  EXPECT_FALSE(render_global_prometheus().has_value());
  global_counter_add("rudivir_workflow_started_total", {}, 5);  // no registry: no-op
  preregister_workflow_counters();

  auto first = MetricsRegistry::create({
      .buckets = {{"rudivir_llm_request_duration_seconds", true}},
      .descriptions = {{"rudivir_workflow_started_total", "Workflows started."}},
  });
  auto second = MetricsRegistry::create({.descriptions = {{"rudivir_workflow_started_total",
                                                          "Second registry."}}});
  // Watches the second registry without keeping it alive, so expiry proves that the refused
  // installation let go of the last reference.
  std::weak_ptr<MetricsRegistry> second_weak = second;
  EXPECT_TRUE(install_global_metrics(first));
  EXPECT_FALSE(install_global_metrics(std::move(second)));
  EXPECT_TRUE(second_weak.expired());
  EXPECT_EQ(global_metrics(), first);

  preregister_workflow_counters();
  global_counter_add("rudivir_workflow_started_total", {}, 2);
  preregister_workflow_counters();  // keeps existing values
  const std::string text = first->render_prometheus();
  EXPECT_EQ(render_global_prometheus(), text);
  for (std::string_view name : kWorkflowCounters) {
    // The leading newline ties the match to a whole sample line. The started counter reads 2, so
    // the 5 added before installation was lost, and the others read 0 from preregistration alone.
    std::string expected =
        fmt::format("\n{} {}\n", name, name == "rudivir_workflow_started_total" ? 2 : 0);
    EXPECT_NE(text.find(expected), std::string::npos) << name << "\n" << text;
  }
  EXPECT_NE(text.find("# HELP rudivir_workflow_started_total Workflows started.\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Second registry."), std::string::npos);
}

}  // namespace
}  // namespace rudivir::observability

namespace rudivir::observability {
namespace {

// The earlier text stays in place whether it came from the configuration or from describe(), which
// also works before the metric is first recorded.
TEST(MetricsTest, FirstDescriptionWins) {
  auto registry = MetricsRegistry::create({.descriptions = {{"configured_total", "From the configuration."}}});
  EXPECT_FALSE(registry->describe("configured_total", "Later text."));
  EXPECT_TRUE(registry->describe("described_total", "First."));
  EXPECT_FALSE(registry->describe("described_total", "Second."));
  // A family without series is not rendered, so each metric needs a recording before its HELP line
  // can appear.
  registry->counter_add("configured_total", {}, 1);
  registry->counter_add("described_total", {}, 1);
  const std::string text = registry->render_prometheus();
  EXPECT_NE(text.find("# HELP configured_total From the configuration.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP described_total First.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Second."), std::string::npos);
}

}  // namespace
}  // namespace rudivir::observability
