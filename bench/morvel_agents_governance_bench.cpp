// Orchestration governance hot paths: budget admission from 8 threads (the tracker as it
// is, drawing leased slices once the threads race, and behind one std::mutex), accountability
// assignment, and audit-trail append and copy. bench/morvel_agents_governance_bench.py
// runs the Python peers and prints the ratios.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvel_agents/governance/accountability.h"
#include "morvel_agents/governance/audit_trail.h"
#include "morvel_agents/governance/budget.h"

namespace rudivir::morvel_agents {
namespace {

// Every admission books an event, so runs are bounded to keep the log's memory small, and
// repeated: the median of short runs is steadier on a busy machine.
constexpr std::int64_t kAdmissionsPerThread = 50'000;

// Shared by all threads of a run. Returning the pointer by reference lets one thread swap in a new
// tracker that the others then reach through the same call.
std::unique_ptr<GovernanceBudgetTracker>& tracker() {
  static std::unique_ptr<GovernanceBudgetTracker> t;
  return t;
}

// Thread 0 alone replaces the tracker, which also frees the previous run's booked events. The
// other threads may get here first, but the library holds all of them at the start of the timed
// loop until the last arrives, so call this before the loop and don't touch the tracker in
// between.
void fresh_tracker(const benchmark::State& state) {
  if (state.thread_index() == 0) tracker() = std::make_unique<GovernanceBudgetTracker>(1e12);
}

void budget_admission(benchmark::State& state) {
  fresh_tracker(state);
  // Eight threads booking 50,000 times 0.000001 add up to 0.4, tiny beside the 1e12 the tracker is
  // built with.
  for (auto _ : state) benchmark::DoNotOptimize(tracker()->record_consumption("financial", 0.000001));
  state.SetItemsProcessed(state.iterations());
}

std::mutex& tracker_mutex() {
  static std::mutex m;
  return m;
}

void budget_admission_mutex(benchmark::State& state) {
  fresh_tracker(state);
  for (auto _ : state) {
    // Locked per admission, inside the loop, so the time includes taking the lock and waiting for
    // it.
    std::lock_guard lock(tracker_mutex());
    benchmark::DoNotOptimize(tracker()->record_consumption("financial", 0.000001));
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  // Tens and units of i go to separate fields, so the 1,000 addresses are distinct: 0 gives
  // D0-T0-R1 and 999 gives D9-T99-R6.
  for (int i = 0; i < 1000; ++i) out.push_back(fmt::format("D{}-T{}-R{}", i % 10, i / 10, i % 7 + 1));
  return out;
}

void accountability_assign(benchmark::State& state) {
  static const std::vector<std::string> addrs = addresses();
  std::vector<core::Uuid> agents;
  for (int i = 0; i < 16; ++i) agents.push_back(*core::Uuid::new_v4());
  AccountabilityTracker t;
  std::size_t i = 0;
  for (auto _ : state) {
    // The first 1,000 calls meet new addresses and later ones reassign. As 16 does not divide
    // 1,000, address 0 gets agent 0, then agent 8 at i = 1,000.
    benchmark::DoNotOptimize(t.assign(addrs[i % addrs.size()], agents[i % agents.size()]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void audit_append(benchmark::State& state) {
  AuditTrail trail;
  const auto agent = *core::Uuid::new_v4();
  for (auto _ : state)
    benchmark::DoNotOptimize(trail.record(AuditEventType::AgentSpawned, "spawned agent for node n1", agent,
                                          std::nullopt, core::Value()));
  state.SetItemsProcessed(state.iterations());
}

void audit_copy_10000(benchmark::State& state) {
  AuditTrail trail;
  const auto agent = *core::Uuid::new_v4();
  // Filled before the timed loop, so the loop measures records() alone.
  for (int i = 0; i < 10'000; ++i)
    (void)trail.record(AuditEventType::GovernanceDecision, fmt::format("node n{} completed", i), agent, std::nullopt,
                       core::Value());
  for (auto _ : state) benchmark::DoNotOptimize(trail.records());
  state.SetItemsProcessed(state.iterations() * 10'000);
}

}  // namespace
}  // namespace rudivir::morvel_agents

int main(int argc, char** argv) {
  using namespace rudivir::morvel_agents;
  // Wall-clock time counts a thread's wait for a lock, which CPU time would miss. Keep these
  // settings equal to the mutex variant's, or the two rates stop being comparable.
  benchmark::RegisterBenchmark("budget_admission/threads:8", budget_admission)
      ->Threads(8)
      ->Iterations(kAdmissionsPerThread)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
  benchmark::RegisterBenchmark("budget_admission_mutex/threads:8", budget_admission_mutex)
      ->Threads(8)
      ->Iterations(kAdmissionsPerThread)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
  benchmark::RegisterBenchmark("accountability_assign", accountability_assign);
  // The trail grows with each iteration, so a fixed count bounds its memory.
  benchmark::RegisterBenchmark("audit_append", audit_append)->Iterations(500'000);
  benchmark::RegisterBenchmark("audit_copy/10000", audit_copy_10000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
