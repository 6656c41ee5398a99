// Starting a run: admission (draining, cycles, size, the workflow permit, the deadline), the
// run state, the in-flight entry, the Running record, the level walk under the run's limit,
// the terminal transition and the result; and the execute and resume entries around it.
#include "runtime/internal/run_start.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "core/async/block_on.h"
#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/durability/utc_text.h"
#include "core/log.h"
#include "core/uuid.h"
#include "events/event_routing.h"
#include "runtime/checkpoint.h"
#include "runtime/internal/history.h"
#include "runtime/internal/level_loop.h"
#include "runtime/internal/run_state.h"
#include "runtime/internal/terminal_transition.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;
using core::async::AsyncError;

namespace {

constexpr std::string_view kTarget = "rudivir_core::runtime";

std::uint64_t duration_us(core::Duration d) noexcept {
  const unsigned __int128 us = static_cast<unsigned __int128>(d.secs()) * 1'000'000 +
                               d.subsec_nanos() / 1000;
  return us > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(us);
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

// The run id, or the reason none could be drawn.
std::expected<std::string, RuntimeError> draw_run_id() {
  auto uuid = core::Uuid::new_v4();
  if (!uuid) {
    return std::unexpected(RuntimeError::internal(fmt::format("could not draw a run id: {}", uuid.error())));
  }
  return uuid->hyphenated();
}

// Sets the call's deadline from its time limit; an error when it cannot be represented.
std::optional<RuntimeError> set_deadline(RunControls& controls, const std::optional<core::Duration>& time_limit) {
  if (!time_limit) return std::nullopt;
  auto deadline = checked_deadline(std::chrono::steady_clock::now(), *time_limit);
  if (!deadline) {
    return RuntimeError::internal(fmt::format("time_limit {} is too large: its deadline cannot be represented",
                                              core::duration_text(*time_limit)));
  }
  controls.time_limit = time_limit;
  controls.deadline = deadline;
  return std::nullopt;
}

events::SharedEventBus event_bus_of(Runtime::Shared& shared) {
  std::lock_guard lock(shared.services_mu);
  return shared.event_bus;
}

// The entry steps of a run without a resume record or a soft limit, taken by the run itself
// when it starts (see start_run): such a run needs no entry coroutine of its own around it.
struct EntrySteps {
  bool open_execute_span = false;
  std::optional<core::Duration> time_limit;
};

// The refusals of a run before anything of it happens: nothing is recorded and no counter moves.
std::optional<RuntimeError> refusal(const Runtime::Shared& shared, const RuntimeConfig& config,
                                    const core::Workflow& workflow) {
  if (shared.draining.load(std::memory_order_acquire)) {
    return RuntimeError::internal("runtime is draining — not accepting new workflow executions");
  }
  if (workflow.has_cycles() && !config.enable_cycles) {
    return RuntimeError::internal(
        "workflow contains cycles but RuntimeConfig.enable_cycles is false; set "
        "enable_cycles=true in RuntimeConfig to execute cyclic workflows");
  }
  const std::uint32_t node_count = workflow.node_count();
  if (config.max_nodes_per_workflow && node_count > *config.max_nodes_per_workflow) {
    return RuntimeError::internal(fmt::format("workflow has {} nodes, exceeding the maximum of {}", node_count,
                                              *config.max_nodes_per_workflow));
  }
  return std::nullopt;
}

// The stores a run writes its start and terminal records to, as they were when it started.
struct RunStores {
  std::shared_ptr<stores::ExecutionStore> execution_store;
  std::shared_ptr<stores::DeadLetterQueue> dlq;
};

// A run's state before its id and inputs are given, with the services it uses as they are
// when it starts, taken under one lock (and the event bus with them, when `bus` asks for it).
std::shared_ptr<RunState> new_run_state(const std::shared_ptr<Runtime>& runtime, Runtime::Shared& shared,
                                        const core::WorkflowHandle& workflow, const RunControls& controls,
                                        RunStores& stores, events::SharedEventBus* bus = nullptr) {
  const RuntimeConfig& config = runtime->config();
  const std::uint32_t node_count = workflow->node_count();
  auto run = std::make_shared<internal::RunState>(controls.token);
  run->runtime = runtime;
  run->workflow = workflow;
  run->results.size_to(node_count);
  run->durations.resize(node_count);
  run->cause_cell = controls.cause_cell;
  if (controls.soft_limit) run->soft_limit.emplace(*controls.soft_limit);
  run->debug = config.debug;
  std::lock_guard lock(shared.services_mu);
  if (config.checkpoint_policy != CheckpointPolicy::Never) run->checkpoint_store = shared.checkpoint_store;
  if (config.idempotency_strategy.kind() != core::IdempotencyKeyStrategy::Kind::None) {
    run->idempotency_store = shared.idempotency_store;
  }
  run->extensions = shared.extensions;
  if (auto tenant = shared.extensions->get<TenantId>()) run->tenant = tenant->value;
  // Without a store no history is kept, and the shares handed over would only be dropped.
  if (shared.history_store) run->history = internal::make_run_history(shared.history_store, shared.extensions);
  stores.execution_store = shared.execution_store;
  stores.dlq = shared.dlq;
  if (bus != nullptr) *bus = shared.event_bus;
  return run;
}

// Every node without incoming routes gets a copy of the inputs: frozen, such a copy shares
// their nested arrays and maps instead of rebuilding them.
void give_inputs(RunState& run, core::ValueMap&& inputs) {
  inputs.freeze();
  run.inputs = std::make_shared<const core::ValueMap>(std::move(inputs));
}

// Enters the run in the in-flight registry; the refusal when its id is there already.
std::optional<RuntimeError> enter_in_flight(Runtime::Shared& shared, InFlightKey key, const RunControls& controls,
                                            std::uint64_t attempt) {
  if (shared.in_flight.insert(key, internal::InFlightRun{controls.token, controls.cause_cell, attempt})) {
    return std::nullopt;
  }
  const std::string_view run_id = key.id;
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
              "REFUSED a run whose run_id is already in flight. A derived run_id addresses "
              "exactly one execution: two concurrent runs under it cannot both be cancelled, "
              "drained, or signalled. Usual cause: two concurrent execute_with_idempotency_key "
              "calls under one key, or resuming a run that is still running",
              {"run_id", run_id});
  return RuntimeError(RuntimeError::RunAlreadyActive{std::string(run_id)});
}

// The run's "workflow_execution" span, parent of its node spans. Its workflow id is worked
// out only when the span is recorded.
core::LogSpan open_run_span(const RunState& run, core::LogSpanHandle parent_span) {
  if (!core::log_enabled(core::LogLevel::Info)) return core::LogSpan();
  return core::LogSpan(core::LogLevel::Info, kTarget, "workflow_execution",
                       {{"workflow_id", run.workflow_hash()}, {"run_id", run.run_id}}, parent_span);
}

// Counts the run's end by its outcome; the outcome's terminal kind.
TerminalOutcome count_run_end(Runtime& runtime, const std::expected<void, RuntimeError>& outcome,
                              std::uint64_t us) {
  const TerminalOutcome terminal = outcome_of(outcome ? nullptr : &outcome.error());
  if (terminal == TerminalOutcome::Completed) {
    runtime.metrics_handle()->record_workflow_complete(us);
  } else {
    runtime.metrics_handle()->record_workflow_failed(us);
  }
  return terminal;
}

// The result of a completed run, its outputs moved out of the run state; sends the
// completion event.
// With `alone`, the run was walked on this thread and nothing else holds its state any more
// (its in-flight entry is gone too): its maps are read without their locks, and the result
// takes the run's id, skips and gate report instead of copies.
ExecutionResult completed_result(RunState& run, Runtime::Shared& shared, core::Duration total, bool alone = false) {
  const core::Workflow& workflow = *run.workflow;
  const auto locked = [alone](std::mutex& mutex) {
    return alone ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mutex);
  };
  ExecutionResult result;
  {
    // In id order, every entry goes in at the end of its map without a search. A single
    // node is in order already.
    static constexpr core::NodeIndex kOnlyNode[] = {0};
    std::shared_ptr<const NodeOrderCache::Order> sorted;
    std::span<const core::NodeIndex> order(kOnlyNode);
    if (workflow.node_count() != 1) {
      sorted = shared.node_order.sorted_by_id(run.workflow);
      order = *sorted;
    }
    const auto lock = locked(run.results_mu);
    // A node has a duration only with a result.
    result.results.reserve(run.results.size());
    result.metadata.node_durations.reserve(run.results.size());
    for (const core::NodeIndex index : order) {
      const std::string& id = workflow.node_id(index);
      if (core::ValueMap* out = run.results.find(index)) result.results.try_emplace(id, std::move(*out));
      if (index < run.durations.size() && run.durations[index]) {
        result.metadata.node_durations.try_emplace(id, *run.durations[index]);
      }
    }
    // Results under ids the workflow does not hold (none are expected) are kept all the same.
    for (auto& [id, out] : run.results.others()) result.results.try_emplace(id, std::move(out));
    run.results.clear();
  }
  result.metadata.total_duration = total;
  result.metadata.nodes_executed = run.nodes_executed.load(std::memory_order_acquire);
  result.metadata.levels_executed = workflow.level_count();
  if (run.debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "workflow execution completed",
                {"run_id", run.run_id}, {"total_duration", core::duration_text(total)},
                {"nodes_executed", result.metadata.nodes_executed});
  }
  if (run.events.valid()) {
    run.events.try_send(events::WorkflowCompleted{run.run_id, total, result.metadata.nodes_executed});
  }
  if (alone) {
    result.skipped = std::move(run.skipped);
    result.inert_gates = std::move(run.inert_gates);
    result.run_id = std::move(run.run_id);
    return result;
  }
  {
    std::lock_guard lock(run.skipped_mu);
    result.skipped = run.skipped;
  }
  {
    std::lock_guard lock(run.gates_mu);
    result.inert_gates = run.inert_gates;
  }
  result.run_id = run.run_id;
  return result;
}

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> forward_and_run(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared, core::WorkflowHandle workflow,
    std::string run_id, core::ValueMap inputs, RunControls controls, events::SharedEventBus bus,
    core::LogSpanHandle parent_span);

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> execute_core(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, std::string id, core::ValueMap inputs,
    RunControls controls, events::ExecutionEventSender event_sender,
    core::LogSpanHandle parent_span, std::optional<EntrySteps> entry = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  // Runtime::execute runs inside its own span; the other entries open none.
  std::optional<core::LogSpan> execute_span;
  if (entry) {
    if (entry->open_execute_span) {
      execute_span.emplace(core::LogLevel::Info, kTarget, "execute",
                           std::initializer_list<core::LogField>{{"node_count", workflow->node_count()}});
      parent_span = execute_span->handle();
    }
    auto drawn = draw_run_id();
    if (!drawn) co_return std::unexpected(std::move(drawn.error()));
    id = std::move(*drawn);
    if (auto refused = set_deadline(controls, entry->time_limit)) co_return std::unexpected(std::move(*refused));
    // A run with a bus forwards its events from a task of its own, awaited before the result.
    if (events::SharedEventBus bus = event_bus_of(*shared)) {
      auto forwarded = forward_and_run(std::move(runtime), std::move(shared), std::move(workflow), std::move(id),
                                       std::move(inputs), std::move(controls), std::move(bus), parent_span);
      co_return co_await std::move(forwarded);
    }
  }
  const RuntimeConfig& config = runtime->config();
  const std::uint32_t node_count = workflow->node_count();

  if (auto refused = refusal(*shared, config, *workflow)) co_return std::unexpected(std::move(*refused));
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

  RunStores stores;
  std::shared_ptr<RunState> run = new_run_state(runtime, *shared, workflow, controls, stores);
  run->run_id = std::move(id);
  const std::string& run_id = run->run_id;
  give_inputs(*run, std::move(inputs));
  run->events = std::move(event_sender);
  const std::shared_ptr<stores::ExecutionStore>& execution_store = stores.execution_store;
  const std::shared_ptr<stores::DeadLetterQueue>& dlq = stores.dlq;
  if (controls.resume_from) {
    // The run picks up where the record left off: completed outputs, declined nodes and the
    // gates known to have decided nothing.
    const core::WorkflowCheckpoint& cp = *controls.resume_from;
    for (const auto& [id, out] : cp.completed_nodes) run->results.set(*workflow, id, out);
    if (cp.gate_record) {
      for (const auto& [id, reason] : cp.gate_record->skipped) {
        run->skipped.insert_or_assign(id, from_checkpoint_skip(reason));
        run->skipped_any.store(true, std::memory_order_release);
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
  const InFlightKey key = InFlightKey::of(run_id);
  if (auto refused = enter_in_flight(*shared, key, controls, attempt)) co_return std::unexpected(std::move(*refused));
  RunGuard guard(*shared, *runtime->metrics_handle(), key, attempt);

  const auto started = Clock::now();
  runtime->metrics_handle()->record_workflow_start();
  // Everything from here to the end of the run belongs to this span.
  const core::LogSpan run_span = open_run_span(*run, parent_span);
  run->span = run_span.handle();
  // Only the execution and history records carry the start time.
  const std::string started_at = execution_store || run->history ? core::utc_now_text() : std::string();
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
    record.workflow_hash = run->workflow_hash();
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
    auto writing = internal::record_history_start(run->history, run_id, run->workflow_hash(), started_at, node_count);
    co_await std::move(writing);
  }
  if (run->debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "starting workflow execution",
                {"run_id", run_id}, {"node_count", node_count});
  }
  if (run->events.valid()) run->events.try_send(events::WorkflowStarted{run_id, node_count});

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
  } else if (auto walked = internal::run_levels_inline(run)) {
    // Nothing to wait for: the walk ran here, with no coroutine of its own.
    outcome = std::move(*walked);
  } else {
    auto pending = internal::run_levels(run);
    outcome = co_await std::move(pending);
  }

  const core::Duration total = internal::elapsed_since(started);
  const std::uint64_t us = duration_us(total);
  const TerminalOutcome terminal = count_run_end(*runtime, outcome, us);
  const TerminalInputs terminal_inputs{*run,     terminal,   outcome ? nullptr : &outcome.error(),
                                       started_at, metadata, node_count, us};
  std::optional<TerminalRecordFailure> not_written;
  if (!finish_run_here(terminal_inputs, execution_store.get(), dlq.get(), guard)) {
    auto finishing = finish_run(terminal_inputs, execution_store, dlq, guard);
    not_written = co_await std::move(finishing);
  }
  const auto record_failure = [&](RunResult result) {
    return RuntimeError(RuntimeError::TerminalRecordNotWritten{
        run_id, std::make_shared<const RunResult>(std::move(result)), not_written->killed_at,
        not_written->source});
  };
  if (!outcome) {
    if (not_written) co_return std::unexpected(record_failure(RunResult{std::move(outcome.error())}));
    co_return std::unexpected(std::move(outcome.error()));
  }

  ExecutionResult result = completed_result(*run, *shared, total);
  if (not_written) co_return std::unexpected(record_failure(RunResult{std::move(result)}));
  co_return result;
}

}  // namespace

namespace {

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> forward_and_run(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared, core::WorkflowHandle workflow,
    std::string run_id, core::ValueMap inputs, RunControls controls, events::SharedEventBus bus,
    core::LogSpanHandle parent_span) {
  auto executor = co_await asio::this_coro::executor;
  // Only a forwarder with a bus to forward to keeps the run id.
  std::string forwarded_id = bus ? run_id : std::string();
  auto forwarder = events::RunEventForwarder::start(executor, std::move(bus), std::move(forwarded_id));
  events::ExecutionEventSender sender = forwarder.sender();
  auto core_run = execute_core(std::move(runtime), std::move(shared), std::move(workflow), std::move(run_id),
                               std::move(inputs), std::move(controls), std::move(sender), std::move(parent_span));
  auto result = co_await std::move(core_run);
  // Everything the run sent before its end reaches the bus before the caller sees the result.
  // Without a bus there is no task to wait for (and the sender is the empty one).
  if (forwarder.has_task()) {
    auto finishing = forwarder.finish();
    (void)co_await std::move(finishing);
  }
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> execute_entry(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, core::ValueMap inputs, ExecuteOpts opts,
    std::shared_ptr<const core::WorkflowCheckpoint> resume_from,
    bool open_execute_span) {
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
    auto drawn = draw_run_id();
    if (!drawn) co_return std::unexpected(std::move(drawn.error()));
    run_id = std::move(*drawn);
  }
  RunControls controls;
  controls.resume_from = std::move(resume_from);
  if (auto refused = set_deadline(controls, opts.time_limit)) co_return std::unexpected(std::move(*refused));
  // Cancelled when this call ends, so the soft-limit timer never outlives its run; made only
  // for a run that has such a timer.
  struct DoneOnExit {
    std::optional<core::async::CancellationToken> token;
    ~DoneOnExit() {
      if (token) token->cancel();
    }
  } done_on_exit;
  if (opts.soft_time_limit && !opts.soft_time_limit->is_zero()) {
    controls.soft_limit.emplace();
    const core::async::CancellationToken& run_done = done_on_exit.token.emplace();
    auto timer_executor = co_await asio::this_coro::executor;
    asio::co_spawn(timer_executor,
                   soft_limit_timer(*controls.soft_limit, run_done,
                                    opts.soft_time_limit->to_chrono()),
                   asio::detached);
  }
  events::SharedEventBus bus = event_bus_of(*shared);
  auto running = forward_and_run(std::move(runtime), std::move(shared), std::move(workflow), std::move(run_id),
                                 std::move(inputs), std::move(controls), std::move(bus),
                                 execute_span ? execute_span->handle() : core::LogSpanHandle());
  co_return co_await std::move(running);
}

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> start_run(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared, core::WorkflowHandle workflow,
    core::ValueMap inputs, ExecuteOpts opts, bool open_execute_span) {
  if (opts.soft_time_limit && !opts.soft_time_limit->is_zero()) {
    return execute_entry(std::move(runtime), std::move(shared), std::move(workflow), std::move(inputs),
                         std::move(opts), nullptr, open_execute_span);
  }
  // The run draws its id, sets its deadline and looks for a bus itself, when it starts.
  return execute_core(std::move(runtime), std::move(shared), std::move(workflow), std::string(), std::move(inputs),
                      RunControls{}, events::ExecutionEventSender(), core::LogSpanHandle(),
                      EntrySteps{open_execute_span, opts.time_limit});
}

std::optional<std::expected<ExecutionResult, RuntimeError>> execute_here(
    const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<Runtime::Shared>& shared,
    const core::WorkflowHandle& workflow, core::ValueMap& inputs) {
  using Clock = std::chrono::steady_clock;
  // A pool thread must not block its pool: drive_here refuses it, and so the run is left to it.
  if (core::async::on_executor_pool_thread()) return std::nullopt;
  const RuntimeConfig& config = runtime->config();
  // A workflow permit may have to be waited for, and a run time limit raced against.
  if (shared->workflow_semaphore || config.max_workflow_duration || config.workflow_timeout ||
      !walks_inline(*workflow, config)) {
    return std::nullopt;
  }
  RunControls controls;
  RunStores stores;
  events::SharedEventBus bus;
  std::shared_ptr<RunState> run = new_run_state(runtime, *shared, workflow, controls, stores, &bus);
  // The start records are awaited, and events are forwarded from a task of their own.
  if (bus || stores.execution_store || run->history || !stores_let_walk_inline(*run)) return std::nullopt;
  // The permit the nodes run on, taken before anything of the run is seen; none free, and the
  // level loop queues the nodes for one.
  std::optional<core::async::SemaphorePermit> node_permit = shared->node_semaphore.try_acquire();
  if (!node_permit) return std::nullopt;
  const core::async::DrivenHereScope driven;

  // From here on, the steps of execute_core for such a run, in its order.
  const core::LogSpan execute_span(core::LogLevel::Info, kTarget, "execute",
                                   {{"node_count", workflow->node_count()}});
  auto drawn = draw_run_id();
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  if (auto refused = refusal(*shared, config, *workflow)) return std::unexpected(std::move(*refused));
  const std::uint32_t node_count = workflow->node_count();
  run->run_id = std::move(*drawn);
  const std::string& run_id = run->run_id;
  give_inputs(*run, std::move(inputs));

  const std::uint64_t attempt = internal::InFlightRegistry::next_attempt();
  const InFlightKey key = InFlightKey::of(run_id);
  if (auto refused = enter_in_flight(*shared, key, controls, attempt)) return std::unexpected(std::move(*refused));
  // Ended before the result is made, so the result can take the run's id instead of a copy.
  std::optional<RunGuard> guard(std::in_place, *shared, *runtime->metrics_handle(), key, attempt);
  const auto started = Clock::now();
  runtime->metrics_handle()->record_workflow_start();
  const core::LogSpan run_span = open_run_span(*run, execute_span.handle());
  run->span = run_span.handle();
  if (run->debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "starting workflow execution",
                {"run_id", run_id}, {"node_count", node_count});
  }

  std::expected<void, RuntimeError> outcome = internal::walk_levels_inline(run);
  node_permit.reset();

  const core::Duration total = internal::elapsed_since(started);
  const std::uint64_t us = duration_us(total);
  const TerminalOutcome terminal = count_run_end(*runtime, outcome, us);
  const std::string started_at;
  const stores::TextMap metadata;
  const TerminalInputs terminal_inputs{*run,       terminal, outcome ? nullptr : &outcome.error(),
                                       started_at, metadata, node_count, us};
  if (!finish_run_here(terminal_inputs, nullptr, stores.dlq.get(), *guard)) {
    // A dead-letter push or a checkpoint purge: driven on a loop of this thread's own. Without
    // an execution store no terminal record can be refused.
    auto finished = core::async::drive_here(finish_run(terminal_inputs, nullptr, stores.dlq, *guard));
    if (!finished) {
      return std::unexpected(RuntimeError::internal(
          fmt::format("could not finish the run: {}", finished.error().message())));
    }
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  guard.reset();
  return completed_result(*run, *shared, total, true);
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

}  // namespace rudivir::runtime::internal
