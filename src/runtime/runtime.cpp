#include "runtime/runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <limits>

#include "core/async/block_on.h"
#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "crypto/siphash.h"
#include "redact/log_safety.h"
#include "events/event_routing.h"
#include "runtime/checkpoint.h"
#include "runtime/internal/history.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime {

namespace asio = boost::asio;
using core::async::AsyncError;

namespace {

constexpr std::string_view kTarget = "rudivir_core::runtime";

std::string semaphore_limit_message(std::uint64_t permits) {
  return fmt::format("a semaphore may not have more than MAX_PERMITS permits ({})", permits);
}

std::size_t resolve_permits(std::size_t permits) {
  return permits == 0 ? default_max_concurrent_nodes() : permits;
}

// UTC now at whole seconds, "2026-01-15T10:30:00Z"; a clock before the epoch shows the epoch.
std::string utc_now_text() {
  core::Timestamp now = core::Timestamp::now();
  if (now.secs < 0) now.secs = 0;
  now.nanos = 0;
  return core::format_rfc3339(now, core::Rfc3339Fraction::Secs);
}

std::uint64_t duration_us(core::Duration d) noexcept {
  const unsigned __int128 us = static_cast<unsigned __int128>(d.secs()) * 1'000'000 +
                               d.subsec_nanos() / 1000;
  return us > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(us);
}

// Releases a run's in-flight entry on every exit, and counts the run as abandoned when it
// ends without its terminal transition (its future dropped, or an exception unwinding).
class RunGuard {
 public:
  RunGuard(std::shared_ptr<Runtime::Shared> shared, std::shared_ptr<RuntimeMetrics> metrics,
           std::string run_id, std::uint64_t attempt)
      : shared_(std::move(shared)),
        metrics_(std::move(metrics)),
        run_id_(std::move(run_id)),
        attempt_(attempt) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    shared_->in_flight.remove(run_id_, attempt_);
    if (!terminal_recorded.load(std::memory_order_acquire)) {
      metrics_->record_workflow_abandoned();
      RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                  "run ended without a terminal record: its future was dropped or a panic "
                  "unwound through it before the terminal transition. No durable record could "
                  "be written, so the execution store still reports this run as Running. Usual "
                  "causes: racing the run future in a select! (use Runtime::cancel or "
                  "ExecuteOpts::time_limit instead — both DO record), or a nested run inside a "
                  "node body whose outer node was cancelled or timed out.",
                  {"run_id", run_id_});
    }
  }

  std::atomic<bool> terminal_recorded{false};

 private:
  std::shared_ptr<Runtime::Shared> shared_;
  std::shared_ptr<RuntimeMetrics> metrics_;
  std::string run_id_;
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

// The terminal transition: dead-letter push, terminal execution record, terminal history
// record, then the guard's mark. Every store is optional; only a refused terminal execution
// record is reported back. An operator cancel purges the run's checkpoints last.
asio::awaitable<std::optional<TerminalRecordFailure>> finish_run(
    const TerminalInputs in, std::shared_ptr<stores::ExecutionStore> execution_store,
    std::shared_ptr<stores::DeadLetterQueue> dlq, RunGuard& guard) {
  internal::RunState& run = in.run;
  const RuntimeConfig& config = run.config();
  const std::string now = utc_now_text();
  const std::optional<std::string> error_text =
      in.error ? std::optional<std::string>(in.error->message()) : std::nullopt;
  const bool purge = in.outcome == TerminalOutcome::CancelledByRequest && config.purge_checkpoint_on_cancel;
  if (run.debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "recording terminal transition",
                {"run_id", run.run_id}, {"outcome", terminal_outcome_name(in.outcome)},
                {"reattach", false});
  }

  const bool dead_letter = in.outcome == TerminalOutcome::Failed ||
                           in.outcome == TerminalOutcome::TimedOut ||
                           in.outcome == TerminalOutcome::CancelledByDrain;
  if (dead_letter && dlq) {
    stores::DeadLetterEntry entry;
    entry.run_id = run.run_id;
    entry.workflow_hash = run.workflow_hash;
    entry.error = error_text ? *error_text
                             : fmt::format("terminal outcome {} carried no error",
                                           terminal_outcome_name(in.outcome));
    entry.failed_at = now;
    // Redacted payloads carry no inputs and, without a non-empty redaction policy, no
    // partial results; the run's own results are never changed.
    std::shared_ptr<const RedactionPolicy> policy;
    {
      std::lock_guard lock(run.shared().services_mu);
      policy = run.shared().extensions->get<RedactionPolicy>();
    }
    const bool keep_outputs = !config.redact_dead_letter_payloads || (policy && !policy->empty());
    if (!config.redact_dead_letter_payloads) entry.inputs = *run.inputs;
    if (keep_outputs) {
      std::lock_guard lock(run.results_mu);
      for (const auto& [id, out] : run.results) {
        auto& copy = entry.partial_results.emplace(id, out).first->second;
        if (config.redact_dead_letter_payloads) redact_value_map(*policy, copy);
      }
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
    for (const auto& [key, value] : in.metadata) metadata.insert_or_assign(key, value);
    metadata.insert_or_assign("rudivir_terminal_outcome", std::string(terminal_outcome_name(in.outcome)));
    metadata.insert_or_assign("rudivir_checkpoint_purged", purge ? "true" : "false");
    std::optional<std::string> kill_marker;
    if (purge) {
      kill_marker = now;
      metadata.insert_or_assign("rudivir_run_killed_at", now);
    }
    stores::ExecutionRecord record;
    record.run_id = run.run_id;
    record.workflow_hash = run.workflow_hash;
    record.status = status_of(in.outcome);
    record.started_at = in.started_at;
    record.completed_at = now;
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
      failure = TerminalRecordFailure{std::move(safe), kill_marker};
    }
  }
  if (run.history) {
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
    auto writing = internal::record_history_terminal(run.history, run.run_id, run.workflow_hash,
                                                     run.runtime->extensions(), std::move(terminal));
    co_await std::move(writing);
  }
  // An operator cancel removes the run's checkpoints: they hold every completed output and the
  // raw inputs, and must not stay resumable.
  if (purge) {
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
  guard.terminal_recorded.store(true, std::memory_order_release);
  co_return failure;
}

// Sleeps for the soft limit, then cancels the soft-limit token; ends early, cancelling
// nothing, when the run ends first.
asio::awaitable<void> soft_limit_timer(core::async::CancellationToken soft,
                                       core::async::CancellationToken run_done,
                                       std::chrono::steady_clock::duration limit) {
  auto pending = core::async::with_cancellation(core::async::sleep_for(limit), run_done);
  auto slept = co_await std::move(pending);
  if (slept) soft.cancel();
}

std::optional<std::chrono::steady_clock::time_point> checked_deadline(
    std::chrono::steady_clock::time_point now, core::Duration limit) {
  using Clock = std::chrono::steady_clock;
  const unsigned __int128 ns = limit.as_nanos();
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto room = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max() -
                                                   now_ns.count());
  if (ns > room) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

struct RunControls {
  core::async::CancellationToken token;
  std::shared_ptr<std::atomic<std::uint8_t>> cause_cell =
      std::make_shared<std::atomic<std::uint8_t>>(0);
  std::optional<core::async::CancellationToken> soft_limit;
  std::optional<core::Duration> time_limit;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set for a resumed run: the record whose state the run starts from.
  std::shared_ptr<const core::WorkflowCheckpoint> resume_from;
};

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> execute_core(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, std::string run_id, core::ValueMap inputs,
    RunControls controls, events::ExecutionEventSender event_sender,
    core::LogSpanHandle parent_span) {
  using Clock = std::chrono::steady_clock;
  const RuntimeConfig& config = runtime->config();
  const std::uint32_t node_count = workflow->node_count();

  // Refusals: nothing is recorded and no counter moves.
  if (shared->draining.load(std::memory_order_acquire)) {
    co_return std::unexpected(
        RuntimeError::internal("runtime is draining — not accepting new workflow executions"));
  }
  if (workflow->has_cycles() && !config.enable_cycles) {
    co_return std::unexpected(RuntimeError::internal(
        "workflow contains cycles but RuntimeConfig.enable_cycles is false; set "
        "enable_cycles=true in RuntimeConfig to execute cyclic workflows"));
  }
  if (config.max_nodes_per_workflow && node_count > *config.max_nodes_per_workflow) {
    co_return std::unexpected(RuntimeError::internal(fmt::format(
        "workflow has {} nodes, exceeding the maximum of {}", node_count,
        *config.max_nodes_per_workflow)));
  }
  const auto time_left = [&]() -> core::Duration {
    return core::Duration::from_chrono(*controls.deadline - Clock::now());
  };
  core::async::SemaphorePermit workflow_permit;
  if (shared->workflow_semaphore) {
    if (controls.deadline) {
      auto pending = core::async::with_timeout(shared->workflow_semaphore->acquire(),
                                               time_left().to_chrono());
      auto permit = co_await std::move(pending);
      if (!permit) {
        if (permit.error().kind() == AsyncError::Kind::TimedOut) {
          co_return std::unexpected(RuntimeError::timeout(*controls.time_limit));
        }
        co_return std::unexpected(
            RuntimeError::internal("workflow concurrency semaphore closed unexpectedly"));
      }
      workflow_permit = std::move(*permit);
    } else {
      auto pending = shared->workflow_semaphore->acquire();
      auto permit = co_await std::move(pending);
      if (!permit) {
        co_return std::unexpected(
            RuntimeError::internal("workflow concurrency semaphore closed unexpectedly"));
      }
      workflow_permit = std::move(*permit);
    }
  }
  if (controls.deadline && Clock::now() >= *controls.deadline) {
    co_return std::unexpected(RuntimeError::timeout(*controls.time_limit));
  }

  auto run = std::make_shared<internal::RunState>();
  run->runtime = runtime;
  run->workflow = workflow;
  run->results.reserve(node_count);
  run->durations.resize(node_count);
  run->run_id = run_id;
  run->inputs = std::make_shared<const core::ValueMap>(std::move(inputs));
  run->token = controls.token;
  run->cause_cell = controls.cause_cell;
  if (controls.soft_limit) run->soft_limit.emplace(*controls.soft_limit);
  run->debug = config.debug;
  run->events = std::move(event_sender);
  {
    std::lock_guard lock(shared->services_mu);
    if (config.checkpoint_policy != CheckpointPolicy::Never) run->checkpoint_store = shared->checkpoint_store;
    if (config.idempotency_strategy.kind() != core::IdempotencyKeyStrategy::Kind::None) {
      run->idempotency_store = shared->idempotency_store;
    }
    run->extensions = shared->extensions;
    if (auto tenant = shared->extensions->get<TenantId>()) run->tenant = tenant->value;
    run->history = internal::make_run_history(shared->history_store, shared->extensions);
  }
  if (controls.resume_from) {
    // The run picks up where the record left off: completed outputs, declined nodes and the
    // gates known to have decided nothing.
    const core::WorkflowCheckpoint& cp = *controls.resume_from;
    for (const auto& [id, out] : cp.completed_nodes) run->results.insert_or_assign(id, out);
    if (cp.gate_record) {
      for (const auto& [id, reason] : cp.gate_record->skipped) {
        run->skipped.insert_or_assign(id, from_checkpoint_skip(reason));
      }
      run->inert_gates.known.insert(cp.gate_record->inert_gates.gates.begin(),
                                    cp.gate_record->inert_gates.gates.end());
      run->inert_gates.incomplete_below_resume =
          cp.gate_record->inert_gates.kind == core::InertGates::Kind::IncompleteBelowResume;
    } else {
      run->inert_gates.incomplete_below_resume = true;
    }
    run->resume_level = cp.current_level;
    run->resume_cycle = cp.cycle_position;
  }
  // The run's sender is released on every exit of the run, so its forwarder can finish even
  // while tasks of an abandoned level still hold the run state.
  struct ReleaseSender {
    internal::RunState& run;
    ~ReleaseSender() { run.events.reset(); }
  } release_sender{*run};

  const std::uint64_t attempt = internal::InFlightRegistry::next_attempt();
  if (!shared->in_flight.insert(run_id,
                                internal::InFlightRun{controls.token, controls.cause_cell, attempt})) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "REFUSED a run whose run_id is already in flight. A derived run_id addresses "
                "exactly one execution: two concurrent runs under it cannot both be cancelled, "
                "drained, or signalled. Usual cause: two concurrent execute_with_idempotency_key "
                "calls under one key, or resuming a run that is still running",
                {"run_id", run_id});
    co_return std::unexpected(RuntimeError(RuntimeError::RunAlreadyActive{run_id}));
  }
  RunGuard guard(shared, runtime->metrics_handle(), run_id, attempt);

  const auto started = Clock::now();
  runtime->metrics_handle()->record_workflow_start();
  run->workflow_hash = shared->hash_of(workflow);
  const std::string started_at = utc_now_text();
  // Everything from here to the end of the run belongs to this span; node spans hang below it.
  const core::LogSpan run_span(core::LogLevel::Info, kTarget, "workflow_execution",
                               {{"workflow_id", run->workflow_hash}, {"run_id", run_id}},
                               parent_span);
  run->span = run_span.handle();
  std::shared_ptr<stores::ExecutionStore> execution_store;
  std::shared_ptr<stores::DeadLetterQueue> dlq;
  {
    std::lock_guard lock(shared->services_mu);
    execution_store = shared->execution_store;
    dlq = shared->dlq;
  }
  stores::TextMap metadata;
  if (execution_store) {
    auto getting = execution_store->get(run_id);
    auto prior = co_await std::move(getting);
    if (!prior) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                  "execution_store.get(start) failed; the Running marker below carries no inherited "
                  "search metadata, and any sticky kill marker on this run_id is not carried "
                  "forward — a later resume of a pre-kill checkpoint will not be refused",
                  {"run_id", run_id}, {"operation", "get"}, {"error", prior.error().to_string()});
    } else if (*prior) {
      metadata = (*prior)->metadata;
      metadata.erase("rudivir_terminal_outcome");
      metadata.erase("rudivir_checkpoint_purged");
    }
    stores::ExecutionRecord record;
    record.run_id = run_id;
    record.workflow_hash = run->workflow_hash;
    record.status = stores::ExecutionStatus::Running;
    record.started_at = started_at;
    record.node_count = node_count;
    record.metadata = metadata;
    auto recording = execution_store->record(record);
    auto recorded = co_await std::move(recording);
    if (!recorded) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "execution_store.record(start) failed; continuing",
                  {"run_id", run_id}, {"error", recorded.error().to_string()});
    }
  }
  if (run->history) {
    auto writing = internal::record_history_start(run->history, run_id, run->workflow_hash, started_at, node_count);
    co_await std::move(writing);
  }
  if (run->debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "starting workflow execution",
                {"run_id", run_id}, {"node_count", node_count});
  }
  run->events.try_send(events::WorkflowStarted{run_id, node_count});

  // The orchestration's limit: the configured one, bounded by the call's deadline.
  std::optional<core::Duration> configured =
      config.max_workflow_duration ? config.max_workflow_duration : config.workflow_timeout;
  std::optional<core::Duration> effective;
  std::optional<core::Duration> reported;
  if (controls.deadline) {
    const core::Duration left = time_left();
    if (configured && *configured < left) {
      effective = configured;
      reported = configured;
    } else {
      effective = left;
      reported = controls.time_limit;
    }
  } else if (configured) {
    effective = configured;
    reported = configured;
  }

  std::expected<void, RuntimeError> outcome;
  if (effective) {
    auto pending = core::async::with_timeout(internal::run_levels(run), effective->to_chrono());
    auto raced = co_await std::move(pending);
    if (raced) {
      outcome = std::move(*raced);
    } else if (run->token.is_cancelled()) {
      outcome = std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
    } else {
      outcome = std::unexpected(RuntimeError::timeout(*reported));
    }
  } else {
    auto pending = internal::run_levels(run);
    outcome = co_await std::move(pending);
  }

  const core::Duration total = internal::elapsed_since(started);
  const std::uint64_t us = duration_us(total);
  const TerminalOutcome terminal = outcome_of(outcome ? nullptr : &outcome.error());
  if (terminal == TerminalOutcome::Completed) {
    runtime->metrics_handle()->record_workflow_complete(us);
  } else {
    runtime->metrics_handle()->record_workflow_failed(us);
  }
  auto finishing = finish_run(
      TerminalInputs{*run, terminal, outcome ? nullptr : &outcome.error(), started_at, metadata,
                     node_count, us},
      execution_store, dlq, guard);
  std::optional<TerminalRecordFailure> not_written = co_await std::move(finishing);
  const auto record_failure = [&](RunResult result) {
    return RuntimeError(RuntimeError::TerminalRecordNotWritten{
        run_id, std::make_shared<const RunResult>(std::move(result)), not_written->killed_at,
        not_written->source});
  };
  if (!outcome) {
    if (not_written) co_return std::unexpected(record_failure(RunResult{std::move(outcome.error())}));
    co_return std::unexpected(std::move(outcome.error()));
  }

  ExecutionResult result;
  result.run_id = run_id;
  {
    // In id order, every entry goes in at the end of its map without a search.
    const auto order = shared->node_order.sorted_by_id(workflow);
    std::scoped_lock lock(run->results_mu, run->durations_mu);
    for (const core::NodeIndex index : *order) {
      const std::string& id = workflow->node_id(index);
      if (auto it = run->results.find(id); it != run->results.end()) {
        result.results.emplace_hint(result.results.end(), id, std::move(it->second));
      }
      if (index < run->durations.size() && run->durations[index]) {
        result.metadata.node_durations.emplace_hint(result.metadata.node_durations.end(), id,
                                                    *run->durations[index]);
      }
    }
    // Results under ids the workflow does not hold (none are expected) are kept all the same.
    if (result.results.size() != run->results.size()) {
      for (auto& [id, out] : run->results) {
        if (!result.results.contains(id)) result.results.emplace(id, std::move(out));
      }
    }
    run->results.clear();
  }
  result.metadata.total_duration = total;
  result.metadata.nodes_executed = run->nodes_executed.load(std::memory_order_acquire);
  result.metadata.levels_executed = workflow->level_count();
  if (run->debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "workflow execution completed",
                {"run_id", run_id}, {"total_duration", core::duration_text(total)},
                {"nodes_executed", result.metadata.nodes_executed});
  }
  run->events.try_send(
      events::WorkflowCompleted{run_id, total, result.metadata.nodes_executed});
  {
    std::lock_guard lock(run->skipped_mu);
    result.skipped = run->skipped;
  }
  {
    std::lock_guard lock(run->gates_mu);
    result.inert_gates = run->inert_gates;
  }
  if (not_written) co_return std::unexpected(record_failure(RunResult{std::move(result)}));
  co_return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::size_t default_max_concurrent_nodes() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n <= 0 ? 4 : static_cast<std::size_t>(n);
}

std::string workflow_hash(const core::Workflow& workflow) {
  std::string text = workflow.to_definition().to_json();
  text.push_back(static_cast<char>(0xFF));
  const crypto::SipHashKey zero{};
  return fmt::format("{:016x}", crypto::siphash13(zero, std::string_view(text)));
}

std::string Runtime::Shared::hash_of(const core::WorkflowHandle& workflow) {
  {
    std::lock_guard lock(hashes_mu_);
    auto it = hashes_.find(workflow.get());
    // A dead workflow's address may be reused by a new one: the weak pointer tells them apart.
    if (it != hashes_.end() && it->second.workflow.lock() == workflow) return it->second.hash;
  }
  std::string hash = workflow_hash(*workflow);
  std::lock_guard lock(hashes_mu_);
  if (hashes_.size() >= 256) {
    std::erase_if(hashes_, [](const auto& e) { return e.second.workflow.expired(); });
  }
  hashes_.insert_or_assign(workflow.get(), HashEntry{workflow, hash});
  return hash;
}

namespace internal {

core::Duration elapsed_since(std::chrono::steady_clock::time_point start) noexcept {
  return core::Duration::from_chrono(std::chrono::steady_clock::now() - start);
}

bool InFlightRegistry::insert(const std::string& run_id, InFlightRun run) {
  return runs_.with_shard_exclusive(run_id,
                                    [&](auto& runs) { return runs.try_emplace(run_id, std::move(run)).second; });
}

void InFlightRegistry::remove(const std::string& run_id, std::uint64_t attempt) {
  runs_.with_shard_exclusive(run_id, [&](auto& runs) {
    auto it = runs.find(run_id);
    if (it != runs.end() && it->second.attempt == attempt) runs.erase(it);
  });
}

std::optional<InFlightRun> InFlightRegistry::find(std::string_view run_id) const {
  std::optional<InFlightRun> found;
  runs_.find_shared(run_id, [&](const std::string&, const InFlightRun& run) { found = run; });
  return found;
}

std::vector<InFlightRun> InFlightRegistry::snapshot() const {
  std::vector<InFlightRun> out;
  runs_.for_each_shared([&](const std::string&, const InFlightRun& run) { out.push_back(run); });
  return out;
}

std::vector<std::string> InFlightRegistry::run_ids() const {
  std::vector<std::string> out;
  runs_.for_each_shared([&](const std::string& id, const InFlightRun&) { out.push_back(id); });
  return out;
}

std::size_t InFlightRegistry::size() const { return runs_.size(); }

std::uint64_t InFlightRegistry::next_attempt() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(
    RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry) {
  config.max_concurrent_nodes = resolve_permits(config.max_concurrent_nodes);
  if (config.max_concurrent_nodes > kMaxPermits) {
    return std::unexpected(semaphore_limit_message(config.max_concurrent_nodes));
  }
  if (config.max_concurrent_workflows) {
    *config.max_concurrent_workflows = resolve_permits(*config.max_concurrent_workflows);
    if (*config.max_concurrent_workflows > kMaxPermits) {
      return std::unexpected(semaphore_limit_message(*config.max_concurrent_workflows));
    }
  }
  return std::shared_ptr<Runtime>(new Runtime(std::move(config), std::move(registry)));
}

Runtime::Runtime(RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      shared_(std::make_shared<Shared>(config_.max_concurrent_nodes)),
      metrics_(std::make_shared<RuntimeMetrics>()) {
  if (config_.max_concurrent_workflows) {
    shared_->workflow_semaphore =
        std::make_unique<core::async::Semaphore>(*config_.max_concurrent_workflows);
  }
}

Runtime::~Runtime() = default;

core::async::ThreadPoolHost& Runtime::host() {
  std::call_once(shared_->host_once, [this] {
    shared_->host = std::make_unique<core::async::ThreadPoolHost>("rudivir-runtime");
  });
  return *shared_->host;
}

bool Runtime::cancel(std::string_view run_id) {
  auto run = shared_->in_flight.find(run_id);
  if (!run) return false;
  std::uint8_t none = 0;
  run->cause_cell->compare_exchange_strong(none, 1, std::memory_order_acq_rel);
  run->token.cancel(1);
  return true;
}

void Runtime::start_draining() noexcept { shared_->draining.store(true, std::memory_order_release); }

bool Runtime::is_draining() const noexcept {
  return shared_->draining.load(std::memory_order_acquire);
}

std::size_t Runtime::cancel_in_flight_for_drain() {
  std::size_t n = 0;
  for (auto& run : shared_->in_flight.snapshot()) {
    std::uint8_t none = 0;
    run.cause_cell->compare_exchange_strong(none, kDrainCauseCell, std::memory_order_acq_rel);
    if (run.token.cancel(kDrainCauseCell)) ++n;
  }
  return n;
}

void Runtime::set_event_bus(events::SharedEventBus bus) {
  std::lock_guard lock(shared_->services_mu);
  shared_->event_bus = std::move(bus);
}

events::SharedEventBus Runtime::event_bus() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->event_bus;
}

void Runtime::set_termination_callbacks(
    std::shared_ptr<const TerminationCallbackRegistry> callbacks) {
  std::lock_guard lock(shared_->services_mu);
  shared_->termination_callbacks = std::move(callbacks);
}

std::shared_ptr<const TerminationCallbackRegistry> Runtime::termination_callbacks() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->termination_callbacks;
}

void Runtime::set_execution_store(std::shared_ptr<stores::ExecutionStore> store) {
  std::lock_guard lock(shared_->services_mu);
  shared_->execution_store = std::move(store);
}

void Runtime::set_checkpoint_store(std::shared_ptr<stores::CheckpointStore> store) {
  std::lock_guard lock(shared_->services_mu);
  shared_->checkpoint_store = std::move(store);
}

std::shared_ptr<stores::CheckpointStore> Runtime::checkpoint_store() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->checkpoint_store;
}

void Runtime::set_idempotency_store(std::shared_ptr<stores::IdempotencyStore> store) {
  std::lock_guard lock(shared_->services_mu);
  shared_->idempotency_store = std::move(store);
}

RedactionCounts redact_value_map(const RedactionPolicy& policy, core::ValueMap& map) {
  RedactionCounts counts;
  const auto pass = [&](const std::set<std::string, std::less<>>& keys, std::uint64_t& count) {
    for (const auto& key : keys) {
      if (core::Value* v = map.get(key)) {
        *v = core::Value("[REDACTED]");
        if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
      }
    }
  };
  pass(policy.first_keys, counts.first);
  pass(policy.second_keys, counts.second);
  return counts;
}

void Runtime::set_dead_letter_queue(std::shared_ptr<stores::DeadLetterQueue> dlq) {
  std::lock_guard lock(shared_->services_mu);
  shared_->dlq = std::move(dlq);
}

std::size_t Runtime::in_flight_count() const { return shared_->in_flight.size(); }

std::vector<std::string> Runtime::in_flight_run_ids() const { return shared_->in_flight.run_ids(); }

namespace {

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> execute_entry(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, core::ValueMap inputs, ExecuteOpts opts,
    std::shared_ptr<const core::WorkflowCheckpoint> resume_from = nullptr,
    bool open_execute_span = false) {
  // Runtime::execute runs inside its own span; the other entries open none.
  std::optional<core::LogSpan> execute_span;
  if (open_execute_span) {
    execute_span.emplace(core::LogLevel::Info, kTarget, "execute",
                         std::initializer_list<core::LogField>{{"node_count", workflow->node_count()}});
  }
  std::string run_id;
  if (resume_from) {
    run_id = resume_from->run_id;
  } else {
    auto uuid = core::Uuid::new_v4();
    if (!uuid) {
      co_return std::unexpected(RuntimeError::internal(
          fmt::format("could not draw a run id: {}", uuid.error())));
    }
    run_id = uuid->hyphenated();
  }
  RunControls controls;
  controls.resume_from = std::move(resume_from);
  if (opts.time_limit) {
    auto deadline = checked_deadline(std::chrono::steady_clock::now(), *opts.time_limit);
    if (!deadline) {
      co_return std::unexpected(RuntimeError::internal(fmt::format(
          "time_limit {} is too large: its deadline cannot be represented",
          core::duration_text(*opts.time_limit))));
    }
    controls.time_limit = opts.time_limit;
    controls.deadline = deadline;
  }
  // Cancelled when this call ends, so the soft-limit timer never outlives its run.
  core::async::CancellationToken run_done;
  struct DoneOnExit {
    core::async::CancellationToken token;
    ~DoneOnExit() { token.cancel(); }
  } done_on_exit{run_done};
  if (opts.soft_time_limit && !opts.soft_time_limit->is_zero()) {
    controls.soft_limit.emplace();
    auto timer_executor = co_await asio::this_coro::executor;
    asio::co_spawn(timer_executor,
                   soft_limit_timer(*controls.soft_limit, run_done,
                                    opts.soft_time_limit->to_chrono()),
                   asio::detached);
  }
  events::SharedEventBus bus;
  {
    std::lock_guard lock(shared->services_mu);
    bus = shared->event_bus;
  }
  auto executor = co_await asio::this_coro::executor;
  auto forwarder = events::RunEventForwarder::start(executor, std::move(bus), run_id);
  events::ExecutionEventSender sender = forwarder.sender();
  auto core_run = execute_core(std::move(runtime), std::move(shared), std::move(workflow),
                               std::move(run_id), std::move(inputs), std::move(controls),
                               std::move(sender),
                               execute_span ? execute_span->handle() : core::LogSpanHandle());
  auto result = co_await std::move(core_run);
  // Everything the run sent before its end reaches the bus before the caller sees the result.
  auto finishing = forwarder.finish();
  (void)co_await std::move(finishing);
  co_return result;
}

// Loads the run's latest record, checks it, and runs the workflow from it.
asio::awaitable<std::expected<ExecutionResult, RuntimeError>> resume_entry(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, std::string run_id, ExecuteOpts opts) {
  const auto refused = [&](std::string checkpoint_id, const core::ResumeRefusalReason& reason) {
    return std::unexpected(RuntimeError(RuntimeError::ResumeRefused{
        run_id, std::move(checkpoint_id), reason.message()}));
  };
  std::shared_ptr<stores::CheckpointStore> store = runtime->checkpoint_store();
  if (!store) co_return refused("(latest)", core::ResumeRefusalReason::no_checkpoint_store());
  auto loading = store->load_latest(run_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return refused("(latest)", core::ResumeRefusalReason::checkpoint_store_unreadable(
                                      loaded.error().to_string()));
  }
  if (!*loaded) co_return refused("(latest)", core::ResumeRefusalReason::checkpoint_absent());
  auto checkpoint = std::make_shared<const core::WorkflowCheckpoint>(std::move(**loaded));
  if (auto fault = check_resumable(*workflow, *checkpoint)) {
    co_return std::unexpected(RuntimeError(RuntimeError::CheckpointNotResumable{
        run_id, checkpoint->checkpoint_id, checkpoint->version, fault->message()}));
  }
  // Outputs and positions recorded for one definition must not feed another.
  if (auto fault = workflow_hash_fault(checkpoint->workflow_hash, shared->hash_of(workflow))) {
    co_return std::unexpected(RuntimeError(RuntimeError::CheckpointNotResumable{
        run_id, checkpoint->checkpoint_id, checkpoint->version, std::move(*fault)}));
  }
  // A run an operator killed must not come back: its kill marker is in the execution record.
  std::shared_ptr<stores::ExecutionStore> executions;
  {
    std::lock_guard lock(shared->services_mu);
    executions = shared->execution_store;
  }
  if (executions) {
    auto getting = executions->get(run_id);
    auto prior = co_await std::move(getting);
    if (!prior) {
      co_return refused(checkpoint->checkpoint_id,
                        core::ResumeRefusalReason::execution_record_unreadable(prior.error().to_string()));
    }
    if (*prior) {
      if (auto it = (*prior)->metadata.find("rudivir_run_killed_at"); it != (*prior)->metadata.end()) {
        co_return refused(checkpoint->checkpoint_id,
                          core::ResumeRefusalReason::killed_by_operator(it->second));
      }
    }
  }
  core::ValueMap inputs = checkpoint->workflow_inputs;
  auto running = execute_entry(std::move(runtime), std::move(shared), std::move(workflow),
                               std::move(inputs), std::move(opts), std::move(checkpoint));
  co_return co_await std::move(running);
}

// Waits for a run from a thread outside the runtime's pool; never lets an exception out.
std::expected<ExecutionResult, RuntimeError> wait_for_run(
    core::async::ThreadPoolHost& host,
    asio::awaitable<std::expected<ExecutionResult, RuntimeError>> work) {
  std::expected<std::expected<ExecutionResult, RuntimeError>, AsyncError> done =
      std::unexpected(AsyncError(AsyncError::Kind::ShutDown));
  try {
    done = core::async::block_on(host, std::move(work));
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError::internal(fmt::format("the run raised an exception: {}", e.what())));
  } catch (...) {
    return std::unexpected(RuntimeError::internal("the run raised an unknown exception"));
  }
  if (!done) {
    return std::unexpected(RuntimeError::internal(
        fmt::format("could not wait for the run: {}", done.error().message())));
  }
  return std::move(*done);
}

}  // namespace

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> Runtime::resume(
    core::WorkflowHandle workflow, std::string run_id, ExecuteOpts opts) {
  return resume_entry(shared_from_this(), shared_, std::move(workflow), std::move(run_id),
                      std::move(opts));
}

std::expected<ExecutionResult, RuntimeError> Runtime::resume_blocking(core::WorkflowHandle workflow,
                                                                      std::string run_id,
                                                                      ExecuteOpts opts) {
  return wait_for_run(host(), resume(std::move(workflow), std::move(run_id), std::move(opts)));
}

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> Runtime::execute(
    core::WorkflowHandle workflow, core::ValueMap inputs) {
  return execute_entry(shared_from_this(), shared_, std::move(workflow), std::move(inputs),
                       ExecuteOpts{}, nullptr, true);
}

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> Runtime::execute_with_opts(
    core::WorkflowHandle workflow, core::ValueMap inputs, ExecuteOpts opts) {
  return execute_entry(shared_from_this(), shared_, std::move(workflow), std::move(inputs),
                       std::move(opts));
}

std::expected<ExecutionResult, RuntimeError> Runtime::execute_blocking(core::WorkflowHandle workflow,
                                                                       core::ValueMap inputs,
                                                                       ExecuteOpts opts) {
  // Without limits this is execute() from a plain thread, and runs inside its span.
  if (!opts.soft_time_limit && !opts.time_limit) {
    return wait_for_run(host(), execute(std::move(workflow), std::move(inputs)));
  }
  return wait_for_run(host(), execute_with_opts(std::move(workflow), std::move(inputs), std::move(opts)));
}

}  // namespace rudivir::runtime
