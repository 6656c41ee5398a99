// The terminal transition of a run (dead-letter push, terminal execution and history records,
// checkpoint purge), and the guard that releases a run's in-flight entry and counts a run that
// ended without it. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/internal/run_state.h"
#include "runtime/runtime_metrics.h"
#include "stores/dead_letter_queue.h"
#include "stores/execution_store.h"

namespace rudivir::runtime::internal {

// Releases a run's in-flight entry on every exit, and counts the run as abandoned when it
// ends without its terminal transition (its future dropped, or an exception unwinding).
class RunGuard {
 public:
  // `key` views the run state's id, which must outlive the guard; so must `shared` and
  // `metrics`, which the run's caller (or its coroutine frame) holds.
  RunGuard(Runtime::Shared& shared, RuntimeMetrics& metrics, InFlightKey key, std::uint64_t attempt)
      : shared_(shared), metrics_(metrics), key_(key), attempt_(attempt) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

  std::atomic<bool> terminal_recorded{false};

 private:
  Runtime::Shared& shared_;
  RuntimeMetrics& metrics_;
  InFlightKey key_;
  std::uint64_t attempt_;
};

// What a run hands its terminal transition.
struct TerminalInputs {
  internal::RunState& run;
  TerminalOutcome outcome;
  const RuntimeError* error;
  const std::string& started_at;
  const stores::TextMap& metadata;
  std::uint64_t node_count;
  std::uint64_t duration_us;
};

// A terminal execution record the store refused.
struct TerminalRecordFailure {
  std::string source;
  std::optional<std::string> killed_at;
};


// The terminal transition: dead-letter push, terminal execution record, terminal history
// record, then the guard's mark. Every store is optional; only a refused terminal execution
// record is reported back. An operator cancel purges the run's checkpoints last.
// The terminal transition of a run that writes to no store and purges nothing, taken without
// suspending: then true. False, with nothing done, when finish_run has to take it.
bool finish_run_here(const TerminalInputs& in, const stores::ExecutionStore* execution_store,
                     const stores::DeadLetterQueue* dlq, RunGuard& guard);

boost::asio::awaitable<std::optional<TerminalRecordFailure>> finish_run(
    const TerminalInputs in, std::shared_ptr<stores::ExecutionStore> execution_store,
    std::shared_ptr<stores::DeadLetterQueue> dlq, RunGuard& guard);

}  // namespace rudivir::runtime::internal
