// The five metric families every model call feeds (requests, errors, latency, tokens,
// cost), recorded into the process-wide metrics registry with a bound on distinct model
// labels, and MetricsCollector, a self-contained table of per-agent counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sharded_map.h"

namespace rudivir::morvel {

// Distinct model labels a process keeps; later new names share the overflow label.
inline constexpr std::size_t kModelLabelBound = 64;
inline constexpr std::string_view kModelLabelOverflow = "__over_cardinality__";

// Registers the five help texts with the installed registry (first description wins).
// Runs once per process, at the first recording that finds a registry installed.
void describe_llm_metrics();

// One model call: requests +1, errors +1 when `is_error`, the duration into the latency
// histogram (failed calls too; their finish reason is "error"). Nothing happens, and no
// registry is created, before one is installed.
void record_llm_metrics(std::string_view provider, std::string_view model, std::string_view finish_reason,
                        std::chrono::nanoseconds duration, bool is_error);

// The tokens ("input", "output") and the cost in microdollars of one priced call.
void record_llm_cost_metrics(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                             std::uint64_t cost_microdollars);

// The model label for `value`: itself while the process has seen fewer than 64 distinct
// names (or has seen this one), else "__over_cardinality__".
std::string_view bound_label_cardinality(std::string_view value);
// How many distinct model labels the process holds (at most 64).
std::size_t model_label_count();

struct AgentMetricsSnapshot {
  std::uint64_t total_calls = 0;
  std::uint64_t total_latency_ms = 0;
  double avg_latency_ms = 0.0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t error_count = 0;
  std::uint64_t tool_calls = 0;
  friend bool operator==(const AgentMetricsSnapshot&, const AgentMetricsSnapshot&) = default;
};

// Per-agent counters; entries appear on an agent's first record. Nothing here fails.
class MetricsCollector {
 public:
  void record_latency(std::string_view agent, std::chrono::nanoseconds duration);
  // The same in whole milliseconds; the totals wrap modulo 2^64.
  void record_latency_ms(std::string_view agent, std::uint64_t millis);
  void record_tokens(std::string_view agent, std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_error(std::string_view agent, std::string_view error_type);
  void record_tool_call(std::string_view agent, std::string_view tool, std::chrono::nanoseconds duration);
  // Counters are read one by one: a snapshot during recording may mix before and after.
  std::unordered_map<std::string, AgentMetricsSnapshot> snapshot() const;
  void reset();

 private:
  struct Entry {
    std::atomic<std::uint64_t> total_calls{0};
    std::atomic<std::uint64_t> total_latency_ms{0};
    std::atomic<std::uint64_t> input_tokens{0};
    std::atomic<std::uint64_t> output_tokens{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> tool_calls{0};
  };
  // Finds or creates the agent's entry and applies `fn` under its shard's write lock.
  template <typename Fn>
  void with_entry(std::string_view agent, Fn&& fn);

  core::ShardedMap<std::string, Entry> entries_;
};

}  // namespace rudivir::morvel
