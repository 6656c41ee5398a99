// The terminal transition of a run, and the guard that notices a run ending without one.
#include "runtime/internal/terminal_transition.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/durability/utc_text.h"
#include "core/log.h"
#include "redact/log_safety.h"
#include "runtime/internal/history.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "rudivir_core::runtime";

// Timeouts are stored as Failed, and outcomes not named here as Cancelled. The exact outcome is
// kept in the metadata that finish_run writes, so a new outcome that is not a cancellation needs
// its own case.
stores::ExecutionStatus status_of(TerminalOutcome outcome) noexcept {
  switch (outcome) {
    case TerminalOutcome::Completed:
      return stores::ExecutionStatus::Completed;
    case TerminalOutcome::Failed:
    case TerminalOutcome::TimedOut:
      return stores::ExecutionStatus::Failed;
    default:
      return stores::ExecutionStatus::Cancelled;
  }
}

// Both finish functions ask this, so they agree on when a purge is due. A run cancelled by a drain
// keeps its checkpoints.
bool purges_checkpoints(const TerminalInputs& in) noexcept {
  return in.outcome == TerminalOutcome::CancelledByRequest && in.run.config().purge_checkpoint_on_cancel;
}

// A drained run is dead-lettered although its stored status is Cancelled; a run cancelled by
// request is not.
bool goes_to_dead_letters(TerminalOutcome outcome) noexcept {
  return outcome == TerminalOutcome::Failed || outcome == TerminalOutcome::TimedOut ||
         outcome == TerminalOutcome::CancelledByDrain;
}

void log_transition(const internal::RunState& run, TerminalOutcome outcome) {
  if (run.debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "recording terminal transition",
                {"run_id", run.run_id}, {"outcome", terminal_outcome_name(outcome)},
                {"reattach", false});
  }
}

}  // namespace

// Shortcut without suspension for a run that has nothing to write or delete. False means that
// nothing was logged or marked, and finish_run has to do the work. With only a dead letter queue
// attached, a Completed run finishes here, while a Failed one returns false.
bool finish_run_here(const TerminalInputs& in, const stores::ExecutionStore* execution_store,
                     const stores::DeadLetterQueue* dlq, RunGuard& guard) {
  if (execution_store != nullptr || in.run.history || purges_checkpoints(in) ||
      (dlq != nullptr && goes_to_dead_letters(in.outcome))) {
    return false;
  }
  log_transition(in.run, in.outcome);
  guard.terminal_recorded.store(true, std::memory_order_release);
  return true;
}

// Takes the run out of the in-flight set on every exit, then reports it as abandoned if neither
// finish function set the flag. A destructor cannot co_await, so a metric and a log line are all
// it leaves.
RunGuard::~RunGuard() {
  shared_.in_flight.remove(key_, attempt_);
  if (!terminal_recorded.load(std::memory_order_acquire)) {
    metrics_.record_workflow_abandoned();
    RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                "run ended without a terminal record: its future was dropped or a panic "
                "unwound through it before the terminal transition. No durable record could "
                "be written, so the execution store still reports this run as Running. Usual "
                "causes: racing the run future in a select! (use Runtime::cancel or "
                "ExecuteOpts::time_limit instead — both DO record), or a nested run inside a "
                "node body whose outer node was cancelled or timed out.",
                {"run_id", key_.id});
  }
}

// Works in a fixed order: dead letter, execution record, history, checkpoint purge, then the
// guard's flag. A failed push or purge is counted and logged, but the later steps still run; only
// a failed execution record is returned to the caller. The run and the guard are held by reference
// and must outlive this coroutine.
asio::awaitable<std::optional<TerminalRecordFailure>> finish_run(
    const TerminalInputs in, std::shared_ptr<stores::ExecutionStore> execution_store,
    std::shared_ptr<stores::DeadLetterQueue> dlq, RunGuard& guard) {
  internal::RunState& run = in.run;
  const RuntimeConfig& config = run.config();
  // Taken once, before the first suspension, so the dead letter, the record, the history and the
  // kill marker all carry the same time.
  const std::string now = core::utc_now_text();
  const std::optional<std::string> error_text =
      in.error ? std::optional<std::string>(in.error->message()) : std::nullopt;
  const bool purge = purges_checkpoints(in);
  log_transition(run, in.outcome);

  const bool dead_letter = goes_to_dead_letters(in.outcome);
  if (dead_letter && dlq) {
    stores::DeadLetterEntry entry;
    entry.run_id = run.run_id;
    entry.workflow_hash = run.workflow_hash();
    entry.error = error_text ? *error_text
                             : fmt::format("terminal outcome {} carried no error",
                                           terminal_outcome_name(in.outcome));
    entry.failed_at = now;
    // Redacted payloads carry no inputs and, without a non-empty redaction policy, no
    // partial results; the run's own results are never changed.
    std::shared_ptr<const RedactionPolicy> policy;
    {
      // Held just long enough to copy the pointer, so neither the redaction nor a co_await runs
      // under this mutex.
      std::lock_guard lock(run.shared().services_mu);
      policy = run.shared().extensions->get<RedactionPolicy>();
    }
    // With redaction on, this is true only if a policy exists, which is what makes the *policy
    // dereference below valid. With redaction off, inputs and outputs are both copied as they are.
    const bool keep_outputs = !config.redact_dead_letter_payloads || (policy && !policy->empty());
    if (!config.redact_dead_letter_payloads) entry.inputs = *run.inputs;
    if (keep_outputs) {
      // Guards the results while they are copied; the block ends before the push suspends.
      std::lock_guard lock(run.results_mu);
      run.results.for_each(*run.workflow, [&](const std::string& id, const core::ValueMap& out) {
        auto& copy = entry.partial_results.emplace(id, out).first->second;
        if (config.redact_dead_letter_payloads) redact_value_map(*policy, copy);
      });
    }
    auto pushing = dlq->push(std::move(entry));
    auto pushed = co_await std::move(pushing);
    if (!pushed) {
      run.metrics().record_dlq_push_failed();
      RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                  "failed to push terminal execution to the dead letter queue: this run is NOT on "
                  "the retry surface",
                  {"run_id", run.run_id}, {"outcome", terminal_outcome_name(in.outcome)},
                  {"error", pushed.error().to_string()});
    }
  }

  std::optional<TerminalRecordFailure> failure;
  if (execution_store) {
    stores::TextMap metadata;
    // The prior row is read first because recording replaces its metadata. A row that does not
    // exist is no error, and the merge then starts from an empty map.
    auto getting = execution_store->get(run.run_id);
    auto prior = co_await std::move(getting);
    if (!prior) {
      RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                  "execution_store.get(terminal) failed: the record below REPLACES the prior row's "
                  "metadata instead of merging over it. Any kill marker on this run_id is lost, and "
                  "a later resume of a pre-kill checkpoint will not be refused",
                  {"run_id", run.run_id}, {"operation", "get"}, {"error", prior.error().to_string()});
    } else if (*prior) {
      metadata = (*prior)->metadata;
    }
    // Later writes win: the prior row, then this run's metadata, then the fixed keys below. A
    // prior {a: 1, b: 2} and a run's {b: 3} give {a: 1, b: 3} plus the fixed keys.
    for (const auto& [key, value] : in.metadata) metadata.insert_or_assign(key, value);
    metadata.insert_or_assign("rudivir_terminal_outcome", std::string(terminal_outcome_name(in.outcome)));
    metadata.insert_or_assign("rudivir_checkpoint_purged", purge ? "true" : "false");
    // Kept outside the metadata as well, so that a failed write can return the marker to the
    // caller.
    std::optional<std::string> kill_marker;
    if (purge) {
      kill_marker = now;
      metadata.insert_or_assign("rudivir_run_killed_at", now);
    }
    stores::ExecutionRecord record;
    record.run_id = run.run_id;
    record.workflow_hash = run.workflow_hash();
    record.status = status_of(in.outcome);
    record.started_at = in.started_at;
    record.completed_at = now;
    // Clamped because the stored field is signed: 9223372036854775808 is stored as
    // 9223372036854775807 instead of turning negative.
    record.duration_us = static_cast<std::int64_t>(
        std::min<std::uint64_t>(in.duration_us, std::numeric_limits<std::int64_t>::max()));
    record.node_count = in.node_count;
    record.error = error_text;
    record.metadata = std::move(metadata);
    auto recording = execution_store->record(record);
    auto recorded = co_await std::move(recording);
    if (!recorded) {
      // The store's text may quote a connection URL: only the masked form leaves here.
      std::string safe = redact::log_safe_error({.message = recorded.error().to_string()});
      RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                  "execution_store.record(terminal) FAILED: the run's row is not its terminal "
                  "record, and the run reports this as RuntimeError::TerminalRecordNotWritten",
                  {"run_id", run.run_id}, {"outcome", terminal_outcome_name(in.outcome)},
                  {"kill_marker_lost", kill_marker.has_value()}, {"error", safe});
      // Built after the log line, since this moves the masked text away. History below copies it
      // from here.
      failure = TerminalRecordFailure{std::move(safe), kill_marker};
    }
  }
  if (run.history) {
    // History receives the run's own metadata, without the keys merged from the prior row or added
    // above.
    internal::TerminalHistory terminal{.outcome = in.outcome,
                                       .status = status_of(in.outcome),
                                       .error = error_text,
                                       .started_at = in.started_at,
                                       .completed_at = now,
                                       .duration_us = in.duration_us,
                                       .node_count = in.node_count,
                                       .metadata = in.metadata,
                                       .execution_record_error =
                                           failure ? std::optional<std::string>(failure->source) : std::nullopt};
    auto writing = internal::record_history_terminal(run.history, run.run_id, run.workflow_hash(),
                                                     run.runtime->extensions(), std::move(terminal));
    co_await std::move(writing);
  }
  // An operator cancel removes the run's checkpoints: they hold every completed output and the
  // raw inputs, and must not stay resumable.
  if (purge) {
    // The copied pointer keeps the store alive across the await after the lock is released. With
    // no checkpoint store there is nothing to purge.
    std::shared_ptr<stores::CheckpointStore> checkpoints;
    {
      std::lock_guard lock(run.shared().services_mu);
      checkpoints = run.shared().checkpoint_store;
    }
    if (checkpoints) {
      auto purging = checkpoints->delete_run(run.run_id);
      auto purged = co_await std::move(purging);
      if (purged) {
        if (run.debug) {
          RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "purged the cancelled run's checkpoint payload",
                      {"run_id", run.run_id}, {"checkpoints_deleted", *purged});
        }
      } else {
        run.metrics().record_checkpoint_purge_failed();
        RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                    "checkpoint purge FAILED: this run was cancelled and its checkpoint payload — "
                    "every completed node's full output plus the raw workflow inputs — is still in "
                    "the checkpoint store, and still resumable. Re-run the purge or delete the run's "
                    "checkpoints out of band.",
                    {"run_id", run.run_id}, {"error", purged.error().to_string()});
      }
    }
  }
  // Set last, so a coroutine destroyed at an earlier co_await is still reported as abandoned by
  // the guard. It is also set when the record failed, because the caller learns of that through
  // the returned failure.
  guard.terminal_recorded.store(true, std::memory_order_release);
  co_return failure;
}

}  // namespace rudivir::runtime::internal
