/*
 * Snapshots a run's progress into a checkpoint record and writes it to the run's store. Results,
 * skips and inert gates are copied one after another, each under its own mutex, and the record is
 * built and written from those copies with no lock held.
 */
#include "runtime/internal/run_checkpoint.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/checkpoint.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;

asio::awaitable<void> checkpoint_run(std::shared_ptr<RunState> run, std::uint64_t current_level,
                                     std::optional<core::CheckpointCyclePosition> cycle_position) {
  // The store is unset under CheckpointPolicy::Never, and then nothing is copied.
  if (!run->checkpoint_store) co_return;
  std::map<std::string, core::ValueMap> results;
  {
    // Each lock is released before the next is taken, so no lock order arises here.
    std::lock_guard lock(run->results_mu);
    run->results.for_each(*run->workflow,
                          [&](const std::string& id, const core::ValueMap& out) { results.emplace(id, out); });
  }
  std::map<std::string, SkipReason, std::less<>> skipped;
  {
    std::lock_guard lock(run->skipped_mu);
    skipped = run->skipped;
  }
  InertGates gates;
  {
    std::lock_guard lock(run->gates_mu);
    gates = run->inert_gates;
  }
  core::WorkflowCheckpoint record =
      build_checkpoint(run->run_id, run->workflow_hash(), *run->workflow, std::move(results), skipped,
                       gates, *run->inputs, current_level, cycle_position);
  auto writing = write_checkpoint(run->checkpoint_store, std::move(record));
  co_await std::move(writing);
}

}  // namespace rudivir::runtime::internal
