// Agent-core hot paths: fine-ranking 10,000 candidates of 768 dimensions, the canonical
// text of 100,000 trace events, reserve-and-settle on one budget from 8 threads, and
// circuit-breaker admission; bench/morvel_agent_core_bench.py runs the Python peers and
// prints the ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvel/circuit_breaker.h"
#include "morvel/cost_tracker.h"
#include "morvel/retrieval.h"
#include "morvel/trace_event.h"

namespace rudivir::morvel {
namespace {

// These sizes and the formula in component define the workload shared with the peer script;
// changing them on one side makes the ratios meaningless. The candidate vectors hold 7.68 million
// doubles, about 61 MB.
constexpr std::size_t kCandidates = 10'000;
constexpr std::size_t kDims = 768;
constexpr std::size_t kEvents = 100'000;

// The same pseudo-random vectors as the peer script: x(k) = sin(k * 0.7) for the k-th
// component over all vectors, the query first.
double component(std::size_t k) { return std::sin(static_cast<double>(k) * 0.7); }

// Built once on first use and then shared. It takes components 0 to 767 and carries the same space
// name as the candidates.
const QueryEmbedding& query() {
  static const QueryEmbedding q = [] {
    QueryEmbedding e{std::vector<double>(kDims), "space"};
    for (std::size_t i = 0; i < kDims; ++i) e.vector[i] = component(i);
    return e;
  }();
  return q;
}

const std::vector<RankCandidate<std::size_t>>& candidates() {
  static const std::vector<RankCandidate<std::size_t>> all = [] {
    std::vector<RankCandidate<std::size_t>> out(kCandidates);
    for (std::size_t c = 0; c < kCandidates; ++c) {
      out[c] = {std::vector<double>(kDims), "space", c};
      // The c + 1 skips the query's block, so candidate 0 uses components 768 to 1535 and no
      // vector repeats another's indices.
      for (std::size_t i = 0; i < kDims; ++i) out[c].vector[i] = component((c + 1) * kDims + i);
    }
    return out;
  }();
  return all;
}

// One item is a whole ranking of 10,000 candidates, not one candidate. The deep copy is made with
// the timer paused because the ranking takes its input by move and would otherwise leave nothing
// for the next pass.
void fine_rank_10000x768(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = candidates();  // the call consumes its candidates
    state.ResumeTiming();
    benchmark::DoNotOptimize(fine_rank(query(), std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations());
}

// Events alternate between tool and model calls, and the matching name is set while the other
// stays an empty optional, so the serializer meets both cases. A run id covers 100 events: event
// 250 belongs to run-2.
const std::vector<TraceEvent>& events() {
  static const std::vector<TraceEvent> all = [] {
    std::vector<TraceEvent> out(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      TraceEvent& e = out[i];
      e.event_type = i % 2 ? TraceEventType::LlmCallEnd : TraceEventType::ToolCallEnd;
      e.run_id = "run-" + std::to_string(i / 100);
      e.agent_id = "agent-7";
      // Pads the index to 12 digits, so 42 gets ten zeros in front. The subtraction cannot wrap,
      // as i has at most five digits.
      e.event_id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
      e.timestamp = core::Timestamp{1'772'356'502 + static_cast<std::int64_t>(i), 4'000'000};
      e.cost_microdollars = i * 3;
      // The two escaped bytes are one accented letter in UTF-8, which puts non-ASCII text through
      // the serializer.
      e.tool_name = i % 2 ? std::optional<std::string>() : std::optional<std::string>("caf\xc3\xa9-search");
      e.llm_model = i % 2 ? std::optional<std::string>("gpt-4o") : std::optional<std::string>();
      e.prompt_tokens = i % 1000;
      e.completion_tokens = i % 300;
      e.duration_ms = static_cast<double>(i % 5000) + 0.25;
      e.status = TraceStatus::Ok;
    }
    return out;
  }();
  return all;
}

void canonical_text_100000(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const TraceEvent& e : events()) {
      std::string text = e.serialize_canonical_json();
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The sum runs over all passes, so dividing by the iterations gives the bytes of one pass over
  // the 100,000 events. Items likewise count passes, not events.
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// A function-local static is initialized once even when the eight threads arrive together, and all
// of them then contend for this one tracker. The largest possible limit keeps the growing spend
// from exhausting the budget during a run.
BudgetTracker& budget() {
  static BudgetTracker b(std::numeric_limits<std::uint64_t>::max());
  return b;
}

void reserve_settle(benchmark::State& state) {
  BudgetTracker& b = budget();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.try_reserve(5));
    // Passes the same 5 that was reserved, with 3 as the actual cost; the two amounts must stay
    // paired or reservations would pile up.
    b.record(5, 3);
  }
  state.SetItemsProcessed(state.iterations());
}

CircuitBreakerRegistry& breakers() {
  static CircuitBreakerRegistry r;
  return r;
}

// Follows each admission with a success and records no failure, so this measures the admitted path
// for a single key in a shared registry.
void breaker_admission(benchmark::State& state) {
  CircuitBreakerRegistry& r = breakers();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.can_execute("agent-7"));
    r.record_success("agent-7");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace rudivir::morvel

// The benchmarks are registered by hand, so this must happen before RunSpecifiedBenchmarks, and
// Initialize must read the command-line flags before the run.
int main(int argc, char** argv) {
  using namespace rudivir::morvel;
  benchmark::RegisterBenchmark("fine_rank/10000x768", fine_rank_10000x768)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("canonical_text/100000", canonical_text_100000)->Unit(benchmark::kMillisecond);
  // Threads(8) sets the thread count; the name is just text. Wall-clock time is used so that
  // waiting on the shared tracker shows in the result.
  benchmark::RegisterBenchmark("reserve_settle/threads:8", reserve_settle)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("breaker_admission", breaker_admission);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
