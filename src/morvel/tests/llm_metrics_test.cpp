/*
 * Tests LLM metrics at two levels: the process-wide Prometheus registry, fed by the record
 * functions and CostTracker, and MetricsCollector, which counts per agent. The registry tests
 * share process state: once registry() has installed a registry, later tests in the same process
 * see it, together with the series and model labels already recorded. They therefore use provider
 * and model names of their own, and the test that needs no registry skips itself when one exists.
 * Rendered lines are compared as text, which pins metric names, label order and help texts. The
 * MetricsCollector tests build their own instance and do not depend on test order.
 */
#include "morvel/llm_metrics.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "morvel/cost_tracker.h"
#include "observability/metrics.h"

namespace rudivir::morvel {
namespace {

using namespace std::chrono_literals;

// The process-wide registry: installed by the first test that needs it.
std::shared_ptr<observability::MetricsRegistry> registry() {
  if (!observability::global_metrics()) observability::install_global_metrics(observability::MetricsRegistry::create({}));
  return observability::global_metrics();
}

// The added newline makes the match reach the end of a line, so an expected value of 1 does not
// match a rendered 1.5 or 10. The start of the line is not anchored.
bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(LlmMetrics, NothingIsRecordedBeforeARegistryExists) {
  // Nothing here uninstalls a registry, so this case can only be checked when no earlier test in
  // the process has called registry().
  if (observability::global_metrics()) GTEST_SKIP() << "another test of this process installed the registry";
  record_llm_metrics("openai", "gpt", "stop", 1s, false);
  record_llm_cost_metrics("gpt", 1, 1, 1);
  EXPECT_EQ(observability::global_metrics(), nullptr);
}

TEST(LlmMetrics, CallsTokensAndCostWithTheirHelpTexts) {
  auto r = registry();
  // Same provider and model, different finish reasons: the request counter adds the calls up to 2,
  // the duration histogram keeps one series per reason, and only the call flagged true counts as
  // an error.
  record_llm_metrics("prov-a", "model-a", "stop", 1500ms, false);
  record_llm_metrics("prov-a", "model-a", "error", 250ms, true);

  CostConfig config;
  // Prices are per token, input first: 10 * 0.000001 + 5 * 0.000002 = 0.00002 USD, which is
  // rendered below as 20 microdollars.
  config.models["model-a"] = {0.000001, 0.000002};
  CostTracker costs(config);
  ASSERT_TRUE(costs.record("model-a", TokenUsage{10, 5, 15}));

  const std::string text = r->render_prometheus();
  for (const char* help : {
           "# HELP rudivir_llm_request_duration_seconds LLM chat-completion request latency in seconds, by "
           "provider/model/finish_reason.",
           "# HELP rudivir_llm_requests_total Total LLM chat-completion requests, by provider/model.",
           "# HELP rudivir_llm_errors_total Total failed LLM chat-completion requests, by provider/model.",
           "# HELP rudivir_llm_tokens_total Total LLM tokens by direction (input/output), by model.",
           "# HELP rudivir_llm_cost_microdollars_total Total LLM cost in microdollars (1e-6 USD), by model.",
       }) {
    EXPECT_TRUE(has_line(text, help)) << help << "\n" << text;
  }
  for (const char* series : {
           "rudivir_llm_requests_total{provider=\"prov-a\",model=\"model-a\"} 2",
           "rudivir_llm_errors_total{provider=\"prov-a\",model=\"model-a\"} 1",
           "rudivir_llm_request_duration_seconds_count{provider=\"prov-a\",model=\"model-a\",finish_reason=\"stop\"} 1",
           "rudivir_llm_request_duration_seconds_sum{provider=\"prov-a\",model=\"model-a\",finish_reason=\"stop\"} 1.5",
           "rudivir_llm_request_duration_seconds_count{provider=\"prov-a\",model=\"model-a\",finish_reason=\"error\"} 1",
           "rudivir_llm_tokens_total{model=\"model-a\",direction=\"input\"} 10",
           "rudivir_llm_tokens_total{model=\"model-a\",direction=\"output\"} 5",
           "rudivir_llm_cost_microdollars_total{model=\"model-a\"} 20",
       }) {
    EXPECT_TRUE(has_line(text, series)) << series << "\n" << text;
  }
}

TEST(LlmMetrics, SixtyFourModelLabelsThenOverflow) {
  // Labels are counted per process and earlier tests may have used some, so the loop fills only
  // the slots left. With a bound of 64 and one label taken, it adds 63.
  const std::size_t before = model_label_count();
  ASSERT_LE(before, kModelLabelBound);
  std::vector<std::string> kept;
  for (std::size_t i = 0; kept.size() + before < kModelLabelBound; ++i) {
    std::string name = fmt::format("bound-model-{}", i);
    ASSERT_EQ(bound_label_cardinality(name), name);
    kept.push_back(name);
  }
  EXPECT_EQ(model_label_count(), kModelLabelBound);
  // Both new names fold into one overflow label and take no slot, while names admitted before the
  // bound was reached still come back unchanged.
  EXPECT_EQ(bound_label_cardinality("bound-model-new"), kModelLabelOverflow);
  EXPECT_EQ(bound_label_cardinality("bound-model-newer"), kModelLabelOverflow);
  for (const std::string& name : kept) EXPECT_EQ(bound_label_cardinality(name), name);
  EXPECT_EQ(model_label_count(), kModelLabelBound);

  auto r = registry();
  record_llm_metrics("p", "bound-model-late", "stop", 1ms, false);
  EXPECT_TRUE(has_line(r->render_prometheus(),
                       "rudivir_llm_requests_total{provider=\"p\",model=\"__over_cardinality__\"} 1"));
}

TEST(MetricsCollector, CountsPerAgent) {
  MetricsCollector m;
  m.record_tokens("tokens-only", 7, 3);
  m.record_latency("a", std::chrono::nanoseconds(1'999'900));  // 1.9999 ms counts as 1
  m.record_latency("a", 10ms);
  m.record_error("a", "timeout");
  m.record_tool_call("a", "search", 5ms);
  m.record_tool_call("a", "search", 5ms);
  auto s = m.snapshot();
  ASSERT_EQ(s.size(), 2u);
  // Latency is 1 + 10 = 11 ms over 2 calls, so the average is 5.5. The tool calls and the error
  // have their own counts and add neither calls nor latency.
  EXPECT_EQ(s["a"], (AgentMetricsSnapshot{2, 11, 5.5, 0, 0, 1, 2}));
  // With tokens but no calls, the average is 0.0 instead of the result of a division by zero.
  EXPECT_EQ(s["tokens-only"], (AgentMetricsSnapshot{0, 0, 0.0, 7, 3, 0, 0}));
  m.reset();
  EXPECT_TRUE(m.snapshot().empty());
}

TEST(MetricsCollector, EightThreadsLoseNoCount) {
  MetricsCollector m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        m.record_latency(fmt::format("agent-{}", i % 4), 2ms);
        m.record_tokens("shared", 1, 2);
        // Snapshots run while other threads write. The result is dropped because its counts depend
        // on timing.
        if (i % 100 == 0) (void)m.snapshot();
      }
      (void)t;
    });
  }
  for (auto& th : threads) th.join();
  auto s = m.snapshot();
  // Each thread spreads 5000 rounds over four agents, 1250 each; eight threads make 10,000 calls
  // per agent, at 2 ms each 20,000 ms.
  for (int a = 0; a < 4; ++a) {
    const auto& e = s[fmt::format("agent-{}", a)];
    EXPECT_EQ(e.total_calls, 10'000u);
    EXPECT_EQ(e.total_latency_ms, 20'000u);
  }
  EXPECT_EQ(s["shared"].total_input_tokens, 40'000u);
  EXPECT_EQ(s["shared"].total_output_tokens, 80'000u);
}

}  // namespace
}  // namespace rudivir::morvel
