// Level orchestration (plain and condensed walks, cycle groups), the level loop (admission,
// inputs, gates, skip rules, driving a level's node tasks) and the node task.
#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <memory>

#include "core/async/channel.h"
#include "core/async/race.h"
#include "core/async_node.h"
#include "core/log.h"
#include "core/nodes/node_catalog.h"
#include "runtime/checkpoint.h"
#include "core/durability/utc_text.h"
#include "runtime/idempotency.h"
#include "runtime/internal/history.h"
#include "runtime/internal/run_state.h"
#include "runtime/internal/sync_node_call.h"
#include "runtime/termination_eval.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;
using core::async::AsyncError;
using core::NodeIndex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "rudivir_core::runtime";
// Cause given to the tokens of a level whose loop was abandoned (a run or iteration time
// limit): its node tasks stop and their outcomes are discarded.
constexpr int kAbandonedCause = 3;

// One node admitted to a level, ready to run.
struct NodeTask {
  NodeIndex index = 0;
  const std::string* node_id = nullptr;    // owned by the workflow
  const std::string* type_name = nullptr;  // owned by the workflow
  const core::Node* node = nullptr;        // owned by the workflow
  core::ValueMap inputs;
  std::optional<core::Duration> timeout;
  bool has_connections = false;
  core::async::CancellationToken token;
};

// The body of an asynchronous node started straight on the run's strand, without a task
// coroutine or a race around it: the level's watch (or the node's timer) cancels it through
// its cancellation slot. Touched only on the run's strand.
struct DirectBody {
  // Holds a span that cannot be moved, built in place.
  struct Span {
    Span(const RunState& run, const NodeTask& task);
    core::LogSpan span;
  };
  boost::asio::cancellation_signal signal;
  std::optional<boost::asio::steady_timer> timer;
  std::optional<Span> span;
  // The body holds a reference to its context until it ends.
  std::optional<core::ExecutionContext> ctx;
  core::async::SemaphorePermit permit;
  Clock::time_point start;
  // The node task handed the node over to this body: the task records no outcome itself.
  bool launched = false;
  bool running = false;
  bool cancelled = false;
  bool timed_out = false;
};

// Waits for the level's token while direct bodies run, and cancels them when it fires.
struct LevelWatch {
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

// What a level's tasks share with the loop that drives them. Held by the tasks spawned for
// asynchronous nodes, so it outlives a loop that is abandoned mid-level.
struct LevelShared {
  std::vector<NodeTask> tasks;
  std::vector<std::optional<RuntimeError>> outcomes;
  std::optional<core::CycleIterationContext> cycle;
  core::async::CancellationToken token;
  std::atomic<bool> abandoned{false};
  // Per-node checkpoints are written only in the whole-workflow pass.
  bool node_checkpoints = false;
  // Below: touched only on the run's strand.
  // By task index; allocated with the first direct body.
  std::unique_ptr<DirectBody[]> bodies;
  std::size_t direct_running = 0;
  std::shared_ptr<LevelWatch> watch;
  // Tasks not finished yet; the last one wakes the loop through `done`.
  std::size_t pending = 0;
  std::shared_ptr<core::async::Channel<std::size_t>> done;
  // Shared by the synchronous nodes of the level loop (and of the levels reusing this state).
  std::optional<core::ExecutionContext> sync_ctx;
};

// Snapshots the run's shared maps one lock at a time and writes a record from them.
asio::awaitable<void> checkpoint_run(std::shared_ptr<RunState> run, std::uint64_t current_level,
                                     std::optional<core::CheckpointCyclePosition> cycle_position) {
  if (!run->checkpoint_store) co_return;
  std::map<std::string, core::ValueMap> results;
  {
    std::lock_guard lock(run->results_mu);
    results.insert(run->results.begin(), run->results.end());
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
      build_checkpoint(run->run_id, run->workflow_hash, *run->workflow, std::move(results), skipped,
                       gates, *run->inputs, current_level, cycle_position);
  auto writing = write_checkpoint(run->checkpoint_store, std::move(record));
  co_await std::move(writing);
}

RuntimeError cancellation_error(const RunState& run, const NodeTask& task) {
  if (run.token.is_cancelled()) return RuntimeError::cancelled(run.cancel_cause());
  return RuntimeError::node_failed(*task.node_id, core::NodeError::cancelled());
}

// The node's "node_execution" span, open until its task ends; inert unless info is enabled.
core::LogSpan open_node_span(const RunState& run, const NodeTask& task) {
  return core::LogSpan(core::LogLevel::Info, kTarget, "node_execution",
                       {{"node_id", *task.node_id}, {"node_type", *task.type_name}}, run.span);
}

DirectBody::Span::Span(const RunState& run, const NodeTask& task) : span(open_node_span(run, task)) {}

core::ExecutionContext make_context(const RunState& run, const LevelShared& level,
                                    const NodeTask& task, const core::LogSpan& span) {
  core::ExecutionContext ctx{
      .run_id = run.run_id,
      .node_id = *task.node_id,
      .cancellation = core::CancellationToken(task.token),
      .soft_time_limit = run.soft_limit,
      .cycle = level.cycle,
      .workflow_inputs = run.inputs,
      .debug = run.debug,
      .span = span.handle(),
      .extensions = run.extensions,
  };
  return ctx;
}

// The context of a synchronous node: one per level loop, refreshed for each node, so a node
// run inline does not copy the run's id and shared fields again. Such a node has ended before
// the next one starts.
const core::ExecutionContext& sync_context(const RunState& run, LevelShared& level, const NodeTask& task,
                                           const core::LogSpan& span) {
  if (!level.sync_ctx) return level.sync_ctx.emplace(make_context(run, level, task, span));
  core::ExecutionContext& ctx = *level.sync_ctx;
  ctx.node_id.assign(*task.node_id);
  ctx.cancellation = core::CancellationToken(task.token);
  ctx.span = span.handle();
  return ctx;
}

// The node's idempotency key (logging a refusal), or none.
std::optional<std::string> task_idempotency_key(const RunState& run, const NodeTask& task) {
  const RuntimeConfig& config = run.config();
  if (config.idempotency_strategy.kind() == core::IdempotencyKeyStrategy::Kind::None) return std::nullopt;
  std::optional<std::string_view> tenant;
  if (run.tenant) tenant = *run.tenant;
  return node_idempotency_key(config, NodeKeyInputs{
                                          .tenant = tenant,
                                          .workflow_hash = run.workflow_hash,
                                          .run_id = run.run_id,
                                          .node_id = *task.node_id,
                                          .type_name = *task.type_name,
                                          .config = &run.workflow->node_config(task.index),
                                          .inputs = &task.inputs,
                                      });
}

// Whether node tasks need to await a store (idempotency lookup and write, per-node
// checkpoint): then synchronous nodes go through the task path instead of running inline.
bool needs_store_steps(const RunState& run, const LevelShared& level) {
  return run.idempotency_store != nullptr || run.history != nullptr ||
         (level.node_checkpoints && run.checkpoint_store != nullptr);
}

// A node served from the idempotency cache: its stored output is its result. The node is not
// called, and no store write or checkpoint follows.
void node_served_from_cache(RunState& run, const NodeTask& task, core::ValueMap output,
                            const std::string& key, Clock::time_point start) {
  const core::Duration duration = elapsed_since(start);
  if (run.debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "idempotency hit: using cached result",
                {"run_id", run.run_id}, {"node_id", *task.node_id}, {"idempotency_key", key});
  }
  if (run.events.valid()) {
    run.events.try_send(events::NodeCompleted{*task.node_id, *task.type_name, duration});
  }
  {
    std::lock_guard results(run.results_mu);
    run.results.insert_or_assign(*task.node_id, std::move(output));
    std::lock_guard durations(run.durations_mu);
    if (task.index < run.durations.size()) run.durations[task.index] = duration;
  }
  run.nodes_executed.fetch_add(1, std::memory_order_relaxed);
  run.metrics().record_node_executed();
}

// Inputs the node does not declare and no connection wires. The configuration keys a core
// type's factory reads are accepted too: configuration is merged into the inputs, and those
// settings (a switch's cases, a retry's max_retries, ...) are not declared inputs.
std::optional<RuntimeError> check_unknown_inputs(const RunState& run, const NodeTask& task) {
  if (!run.config().reject_unknown_inputs || !task.has_connections) return std::nullopt;
  const auto declared = task.node->input_params();
  if (declared.empty() || task.inputs.empty()) return std::nullopt;
  const core::Workflow& wf = *run.workflow;
  const auto factory_keys = core::nodes::core_factory_config_keys(std::string_view(*task.type_name));
  const auto incoming = wf.incoming(task.index);
  std::vector<std::string> unknown;
  for (const auto& [key, value] : task.inputs) {
    const std::string_view name = key.view();
    const bool is_declared = std::any_of(declared.begin(), declared.end(),
                                         [&](const core::ParamDef& p) { return p.name.view() == name; });
    if (is_declared ||
        std::find(factory_keys.begin(), factory_keys.end(), name) != factory_keys.end()) {
      continue;
    }
    const bool wired = std::any_of(incoming.begin(), incoming.end(),
                                   [&](const core::Workflow::Incoming& r) { return r.input.view() == name; });
    if (!wired) unknown.emplace_back(name);
  }
  if (unknown.empty()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(declared.size());
  for (const auto& p : declared) names.emplace_back(p.name.view());
  return RuntimeError::node_failed(
      *task.node_id,
      core::NodeError::unknown_parameters(*task.type_name, std::move(unknown), std::move(names)));
}

// Bookkeeping before the node runs: the started event and history entry attach here.
void node_started(const RunState& run, const NodeTask& task) {
  if (run.debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "executing node", {"run_id", run.run_id},
                {"node_id", *task.node_id});
  }
  if (run.events.valid()) run.events.try_send(events::NodeStarted{*task.node_id, *task.type_name});
  // The history start entry attaches here; the idempotency lookup follows in the task.
}

// Bookkeeping after the node ran: counters, shared maps, events. Returns the task's outcome.
std::optional<RuntimeError> node_finished(RunState& run, NodeTask& task,
                                          std::expected<core::ValueMap, RuntimeError> outcome,
                                          Clock::time_point start) {
  const core::Duration duration = elapsed_since(start);
  if (!outcome) {
    run.metrics().record_node_failed();
    if (run.events.valid()) {
      run.events.try_send(
          events::NodeFailed{*task.node_id, *task.type_name, outcome.error().message()});
    }
    // The history failure entry attaches here.
    return std::move(outcome.error());
  }
  if (run.debug) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "node completed", {"run_id", run.run_id},
                {"node_id", *task.node_id}, {"duration", core::duration_text(duration)});
  }
  if (run.events.valid()) {
    run.events.try_send(events::NodeCompleted{*task.node_id, *task.type_name, duration});
  }
  // The history completion entry attaches here (the idempotency store write precedes this call).
  {
    std::lock_guard results(run.results_mu);
    run.results.insert_or_assign(*task.node_id, std::move(*outcome));
    std::lock_guard durations(run.durations_mu);
    if (task.index < run.durations.size()) run.durations[task.index] = duration;
  }
  run.nodes_executed.fetch_add(1, std::memory_order_relaxed);
  run.metrics().record_node_executed();
  return std::nullopt;
}

std::expected<core::ValueMap, RuntimeError> call_sync_node(const NodeTask& task,
                                                           const core::ExecutionContext& ctx,
                                                           core::ValueMap inputs) {
  std::expected<core::ValueMap, core::NodeError> out = execute_sync_node(*task.node, ctx, std::move(inputs));
  if (!out) return std::unexpected(RuntimeError::node_failed(*task.node_id, std::move(out.error())));
  return std::move(*out);
}

// A synchronous node with its permit in hand: runs inline, without a coroutine frame.
std::optional<RuntimeError> run_sync_task(RunState& run, LevelShared& level, NodeTask& task) {
  if (task.token.is_cancelled()) return cancellation_error(run, task);
  node_started(run, task);
  // Without an idempotency store a key is only derived for its refusal warning.
  (void)task_idempotency_key(run, task);
  const core::LogSpan span = open_node_span(run, task);
  const core::ExecutionContext& ctx = sync_context(run, level, task, span);
  const auto start = Clock::now();
  if (auto refused = check_unknown_inputs(run, task)) return refused;
  auto out = call_sync_node(task, ctx, std::move(task.inputs));
  // A cancellation that arrived while the node ran wins over its output, as it would have in a
  // race against an asynchronous body.
  if (task.token.is_cancelled()) out = std::unexpected(cancellation_error(run, task));
  return node_finished(run, task, std::move(out), start);
}

// A level task has finished: records its outcome; the last one wakes the level loop.
void task_done(LevelShared& level, std::size_t i, std::optional<RuntimeError> outcome) {
  level.outcomes[i] = std::move(outcome);
  if (--level.pending == 0) (void)level.done->try_send(i);
}

// Cancels every direct body still running (the level's token fired).
void cancel_direct_bodies(LevelShared& level) {
  for (std::size_t i = 0; i < level.tasks.size(); ++i) {
    DirectBody& body = level.bodies[i];
    if (!body.running || body.cancelled || body.timed_out) continue;
    body.cancelled = true;
    body.signal.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<void> watch_level(std::shared_ptr<LevelShared> level) {
  auto waiting = level->token.wait_cancelled();
  auto fired = co_await std::move(waiting);
  // Not fired: the watch itself was cancelled, every direct body has ended.
  if (fired) cancel_direct_bodies(*level);
}

void start_watch(LevelShared& level, const std::shared_ptr<LevelShared>& shared,
                 const asio::any_io_executor& executor) {
  if (level.watch && !level.watch->ended) return;
  auto watch = std::make_shared<LevelWatch>();
  level.watch = watch;
  asio::co_spawn(executor, watch_level(shared),
                 asio::bind_cancellation_slot(watch->signal.slot(),
                                              [watch](std::exception_ptr) { watch->ended = true; }));
}

// The outcome of a direct body, as the raced task would have reported it.
std::expected<core::ValueMap, RuntimeError> direct_outcome(
    const RunState& run, const NodeTask& task, const DirectBody& body, std::exception_ptr error,
    std::expected<core::ValueMap, core::NodeError> value) {
  if (body.timed_out) {
    return std::unexpected(
        RuntimeError::node_failed(*task.node_id, core::NodeError::timeout(task.timeout->to_chrono())));
  }
  // A cancellation wins over whatever the body made of it, as it does for synchronous nodes.
  if (body.cancelled || task.token.is_cancelled()) return std::unexpected(cancellation_error(run, task));
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::unexpected(RuntimeError::node_failed(
          *task.node_id,
          core::NodeError::internal(fmt::format("the node raised an exception: {}", e.what()))));
    } catch (...) {
      return std::unexpected(RuntimeError::node_failed(
          *task.node_id, core::NodeError::internal("the node raised an unknown exception")));
    }
  }
  if (!value) return std::unexpected(RuntimeError::node_failed(*task.node_id, std::move(value.error())));
  return std::move(*value);
}

void direct_body_finished(const std::shared_ptr<RunState>& run, const std::shared_ptr<LevelShared>& level,
                          std::size_t i, std::exception_ptr error,
                          std::expected<core::ValueMap, core::NodeError> value) {
  DirectBody& body = level->bodies[i];
  body.running = false;
  if (body.timer) body.timer->cancel();
  if (--level->direct_running == 0 && level->watch && !level->watch->ended) {
    level->watch->ended = true;
    level->watch->signal.emit(asio::cancellation_type::terminal);
  }
  NodeTask& task = level->tasks[i];
  auto out = direct_outcome(*run, task, body, std::move(error), std::move(value));
  body.ctx.reset();
  body.span.reset();
  // An abandoned level's outcome is discarded: record nothing further.
  if (level->abandoned.load(std::memory_order_acquire)) {
    body.permit.release();
    task_done(*level, i, std::nullopt);
    return;
  }
  auto finished = node_finished(*run, task, std::move(out), body.start);
  body.permit.release();
  task_done(*level, i, std::move(finished));
}

// Starts the body of asynchronous node task `i` (permit in hand, no store steps) on the run's
// strand. Its end, or a refusal before it starts, finishes the task through task_done.
void launch_direct_body(const std::shared_ptr<RunState>& run, const std::shared_ptr<LevelShared>& level,
                        std::size_t i, const asio::any_io_executor& executor,
                        core::async::SemaphorePermit permit) {
  if (!level->bodies) level->bodies = std::make_unique<DirectBody[]>(level->tasks.size());
  NodeTask& task = level->tasks[i];
  DirectBody& body = level->bodies[i];
  body.launched = true;
  if (task.token.is_cancelled()) return task_done(*level, i, cancellation_error(*run, task));
  node_started(*run, task);
  body.span.emplace(*run, task);
  body.start = Clock::now();
  // Without an idempotency store a key is only derived for its refusal warning.
  (void)task_idempotency_key(*run, task);
  body.ctx.emplace(make_context(*run, *level, task, body.span->span));
  if (auto refused = check_unknown_inputs(*run, task)) return task_done(*level, i, std::move(refused));
  asio::awaitable<std::expected<core::ValueMap, core::NodeError>> work;
  try {
    work = task.node->as_async()->execute_async(*body.ctx, std::move(task.inputs));
  } catch (...) {
    auto out = direct_outcome(*run, task, body, std::current_exception(), core::ValueMap{});
    auto finished = node_finished(*run, task, std::move(out), body.start);
    return task_done(*level, i, std::move(finished));
  }
  body.permit = std::move(permit);
  body.running = true;
  ++level->direct_running;
  start_watch(*level, level, executor);
  if (task.timeout) {
    // Durations past the clock's range saturate: such a deadline is never reached.
    body.timer.emplace(executor, task.timeout->to_chrono());
    body.timer->async_wait([level, i](const boost::system::error_code& ec) {
      DirectBody& timed = level->bodies[i];
      if (ec || !timed.running || timed.cancelled || timed.timed_out) return;
      timed.timed_out = true;
      timed.signal.emit(asio::cancellation_type::terminal);
    });
  }
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(
                     body.signal.slot(),
                     [run, level, i](std::exception_ptr error,
                                     std::expected<core::ValueMap, core::NodeError> value) {
                       direct_body_finished(run, level, i, std::move(error), std::move(value));
                     }));
}

asio::awaitable<std::optional<RuntimeError>> run_async_task(std::shared_ptr<RunState> run,
                                                            std::shared_ptr<LevelShared> level,
                                                            std::size_t i) {
  NodeTask& task = level->tasks[i];
  auto acquiring = core::async::with_cancellation(run->shared().node_semaphore.acquire(), task.token);
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    if (permit.error().kind() == AsyncError::Kind::Cancelled) {
      co_return cancellation_error(*run, task);
    }
    co_return RuntimeError::internal("semaphore closed unexpectedly");
  }
  const core::AsyncNode* async_node = task.node->as_async();
  const bool store_steps = needs_store_steps(*run, *level);
  // A synchronous node with a time limit runs on the blocking pool, where the limit can end it.
  if (async_node == nullptr && !store_steps && !task.timeout) co_return run_sync_task(*run, *level, task);
  if (async_node != nullptr && !store_steps) {
    // Nothing to await around the body: it runs directly and finishes the task itself.
    auto executor = co_await asio::this_coro::executor;
    launch_direct_body(run, level, i, executor, std::move(*permit));
    co_return std::nullopt;
  }

  if (task.token.is_cancelled()) co_return cancellation_error(*run, task);
  node_started(*run, task);
  std::string started_at;
  if (run->history) {
    started_at = core::utc_now_text();
    auto writing = record_node_started(run->history, run->run_id, *task.node_id, *task.type_name, started_at);
    co_await std::move(writing);
    if (level->abandoned.load(std::memory_order_acquire)) co_return std::nullopt;
  }
  const core::LogSpan span = open_node_span(*run, task);
  const auto start = Clock::now();
  std::optional<std::string> key = task_idempotency_key(*run, task);
  if (key && run->idempotency_store) {
    auto looking = lookup_node_result(run->idempotency_store, *key);
    std::optional<core::ValueMap> cached = co_await std::move(looking);
    if (level->abandoned.load(std::memory_order_acquire)) co_return std::nullopt;
    if (cached) {
      node_served_from_cache(*run, task, std::move(*cached), *key, start);
      co_return std::nullopt;
    }
    if (task.token.is_cancelled()) co_return cancellation_error(*run, task);
  }
  const core::ExecutionContext ctx = make_context(*run, *level, task, span);
  if (auto refused = check_unknown_inputs(*run, task)) co_return refused;

  std::expected<core::ValueMap, RuntimeError> out = core::ValueMap{};
  if (async_node == nullptr && !task.timeout) {
    out = call_sync_node(task, ctx, std::move(task.inputs));
    if (task.token.is_cancelled()) out = std::unexpected(cancellation_error(*run, task));
  } else try {
    auto body = async_node != nullptr
                    ? async_node->execute_async(ctx, std::move(task.inputs))
                    : execute_sync_node_on_pool(run->workflow, *task.node, ctx, std::move(task.inputs));
    std::expected<std::expected<core::ValueMap, core::NodeError>, AsyncError> raced =
        std::unexpected(AsyncError(AsyncError::Kind::Cancelled));
    if (task.timeout) {
      // Durations past the clock's range saturate: such a deadline is never reached.
      auto pending = core::async::with_cancellation(
          core::async::with_timeout(std::move(body), task.timeout->to_chrono()), task.token);
      raced = co_await std::move(pending);
    } else {
      auto pending = core::async::with_cancellation(std::move(body), task.token);
      raced = co_await std::move(pending);
    }
    if (!raced) {
      if (raced.error().kind() == AsyncError::Kind::TimedOut) {
        out = std::unexpected(
            RuntimeError::node_failed(*task.node_id, core::NodeError::timeout(task.timeout->to_chrono())));
      } else {
        out = std::unexpected(cancellation_error(*run, task));
      }
    } else if (!*raced) {
      out = std::unexpected(RuntimeError::node_failed(*task.node_id, std::move(raced->error())));
    } else {
      out = std::move(**raced);
    }
  } catch (const std::exception& e) {
    out = std::unexpected(RuntimeError::node_failed(
        *task.node_id,
        core::NodeError::internal(fmt::format("the node raised an exception: {}", e.what()))));
  } catch (...) {
    out = std::unexpected(RuntimeError::node_failed(
        *task.node_id, core::NodeError::internal("the node raised an unknown exception")));
  }
  // An abandoned level's outcome is discarded: record nothing further.
  if (level->abandoned.load(std::memory_order_acquire)) co_return std::nullopt;
  if (run->history) {
    auto writing = record_node_outcome(run->history, run->run_id, *task.node_id, *task.type_name, started_at,
                                       elapsed_since(start), out);
    co_await std::move(writing);
  }
  if (out && key && run->idempotency_store) {
    auto storing = store_node_result(run->idempotency_store, *key, run->run_id, *task.node_id,
                                     run->workflow_hash, *out);
    co_await std::move(storing);
  }
  const bool succeeded = out.has_value();
  auto finished = node_finished(*run, task, std::move(out), start);
  if (succeeded && level->node_checkpoints) {
    // A resume runs this level again and passes over the nodes already completed.
    std::uint64_t node_level = 0;
    const auto& levels = run->workflow->levels();
    for (std::size_t l = 0; l < levels.size(); ++l) {
      if (std::find(levels[l].begin(), levels[l].end(), task.index) != levels[l].end()) {
        node_level = l;
        break;
      }
    }
    auto writing = checkpoint_run(run, node_level, std::nullopt);
    co_await std::move(writing);
  }
  co_return finished;
}

// Inputs of one node: configuration, then workflow inputs (no incoming route) or the routes'
// values in connection order (a later route overrides an earlier one).
core::ValueMap gather_inputs(RunState& run, NodeIndex index,
                             const std::optional<core::CycleIterationContext>& cycle) {
  const core::Workflow& wf = *run.workflow;
  core::ValueMap inputs = wf.node_config(index);
  const auto incoming = wf.incoming(index);  // most recent connection first
  if (incoming.empty()) {
    for (const auto& [key, value] : *run.inputs) inputs.insert(key, value);
    return inputs;
  }
  std::optional<core::GroupIndex> group;
  if (wf.condensation()) group = wf.condensation()->node_group[index];
  const auto in_group = [&](NodeIndex source) {
    return group && wf.condensation()->node_group[source] == group;
  };
  std::vector<std::string_view> internal_inputs;
  if (group && cycle && cycle->iteration != 0) {
    for (const auto& route : incoming) {
      if (route.source < wf.node_count() && in_group(route.source)) {
        internal_inputs.push_back(route.input.view());
      }
    }
  }
  for (auto it = incoming.rbegin(); it != incoming.rend(); ++it) {
    const auto& route = *it;
    if (route.source >= wf.node_count()) continue;
    if (!(group && in_group(route.source)) &&
        std::find(internal_inputs.begin(), internal_inputs.end(), route.input.view()) !=
            internal_inputs.end()) {
      continue;
    }
    auto source = run.results.find(wf.node_id(route.source));
    if (source == run.results.end()) continue;
    if (const core::Value* v = source->second.get(route.output.view())) {
      inputs.insert(route.input, *v);
    }
  }
  return inputs;
}

// The source through which a skip arrives, when every incoming route comes from a skipped node.
std::optional<std::string> transitive_skip_via(const RunState& run, NodeIndex index) {
  const core::Workflow& wf = *run.workflow;
  const auto incoming = wf.incoming(index);
  if (incoming.empty() || run.skipped.empty()) return std::nullopt;
  for (const auto& route : incoming) {
    if (route.source >= wf.node_count()) return std::nullopt;
    if (run.skipped.find(wf.node_id(route.source)) == run.skipped.end()) return std::nullopt;
  }
  return wf.node_id(incoming.back().source);  // the first route in connection order
}

bool missing_required_input(const core::Node& node, const core::ValueMap& inputs) {
  for (const auto& p : node.input_params()) {
    if (p.required && !inputs.contains(p.name.view())) return true;
  }
  return false;
}

// The shared state of the next level: the previous level's, cleared, when nothing of it is
// left running and its token was never cancelled (a chain pays for no new state, token and
// vectors per level); otherwise a new one.
std::shared_ptr<LevelShared> level_state(std::shared_ptr<LevelShared>& spare, const RunState& run) {
  if (spare && spare.use_count() == 1 && !spare->token.is_cancelled() &&
      !spare->abandoned.load(std::memory_order_acquire)) {
    std::shared_ptr<LevelShared> level = std::move(spare);
    level->tasks.clear();
    level->outcomes.clear();
    level->bodies.reset();
    level->direct_running = 0;
    level->watch.reset();
    level->pending = 0;
    level->done.reset();
    return level;
  }
  auto level = std::make_shared<LevelShared>();
  level->token = run.token.child();
  return level;
}

// The level loop over `levels` within `scope`. `carried`, when given, hands the last level's
// state from one call to the next (a cycle's iterations), to be reused like within a call.
asio::awaitable<std::expected<void, RuntimeError>> execute_levels(
    std::shared_ptr<RunState> run, const LevelScope& scope,
    const std::vector<std::vector<NodeIndex>>& levels,
    std::optional<core::CycleIterationContext> cycle, std::shared_ptr<LevelShared>* carried = nullptr) {
  const core::Workflow& wf = *run->workflow;
  const RuntimeConfig& config = run->config();
  std::optional<RuntimeError> first_error;

  // A resumed plain walk starts at the record's level: everything below it completed or was
  // declined.
  const std::size_t first_level =
      scope.kind == LevelScope::Kind::Whole
          ? static_cast<std::size_t>(std::min<std::uint64_t>(run->resume_level, levels.size()))
          : 0;
  std::shared_ptr<LevelShared> own_spare;
  std::shared_ptr<LevelShared>& spare_level = carried != nullptr ? *carried : own_spare;
  for (std::size_t level_index = first_level; level_index < levels.size(); ++level_index) {
    if (run->token.is_cancelled()) {
      co_return std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
    }
    // Pausing between levels (pause flag, resume signal, paused-level slot) attaches here.
    const auto& level_nodes = levels[level_index];
    if (run->debug) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "executing level", {"run_id", run->run_id},
                  {"level", level_index}, {"node_count", level_nodes.size()});
    }

    std::shared_ptr<LevelShared> level = level_state(spare_level, *run);
    level->cycle = cycle;
    if (level->sync_ctx) level->sync_ctx->cycle = cycle;
    level->node_checkpoints = scope.kind == LevelScope::Kind::Whole &&
                              config.checkpoint_policy == CheckpointPolicy::PerNode;
    level->tasks.reserve(level_nodes.size());
    for (const NodeIndex index : level_nodes) {
      if (scope.kind != LevelScope::Kind::Whole &&
          (index >= scope.members.size() || !scope.members[index])) {
        continue;
      }
      if (index >= wf.node_count()) {
        co_return std::unexpected(
            RuntimeError::internal(fmt::format("node index {} not found in workflow graph", index)));
      }
      const std::string& node_id = wf.node_id(index);
      const core::Node& node = *wf.node(index);
      if (scope.kind != LevelScope::Kind::CycleIteration) {
        // Declined before a resume: the record's decision stands.
        std::lock_guard lock(run->skipped_mu);
        if (run->skipped.contains(node_id)) continue;
      }
      core::ValueMap inputs;
      {
        std::lock_guard lock(run->results_mu);
        if (scope.kind != LevelScope::Kind::CycleIteration && run->results.contains(node_id)) {
          if (run->debug) {
            RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "skipping already-completed node (resume)",
                        {"run_id", run->run_id}, {"node_id", node_id}, {"level", level_index});
          }
          continue;
        }
        inputs = gather_inputs(*run, index, cycle);
      }
      const bool has_connections = !wf.incoming(index).empty();

      std::optional<core::GateVerdict> asked;
      try {
        asked = node.gate(inputs);
      } catch (const std::exception& e) {
        first_error = RuntimeError::node_failed(
            node_id, core::NodeError::internal(fmt::format("the node's gate raised an exception: {}", e.what())));
      } catch (...) {
        first_error = RuntimeError::node_failed(
            node_id, core::NodeError::internal("the node's gate raised an unknown exception"));
      }
      // A gate that throws decided nothing: the run ends as with an undetermined gate.
      if (!asked) co_return std::unexpected(std::move(*first_error));
      const core::GateVerdict& verdict = *asked;
      switch (verdict.kind()) {
        case core::GateVerdict::Kind::NotAGate:
        case core::GateVerdict::Kind::Open:
          break;
        case core::GateVerdict::Kind::Inert: {
          if (run->debug) {
            RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                        "running an INERT gate: it carries no `when`, so it decided nothing",
                        {"run_id", run->run_id}, {"node_id", node_id}, {"level", level_index});
          }
          std::lock_guard lock(run->gates_mu);
          run->inert_gates.known.insert(node_id);
          break;
        }
        case core::GateVerdict::Kind::Closed: {
          if (run->debug) {
            RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "skipping node: its gate is closed",
                        {"run_id", run->run_id}, {"node_id", node_id}, {"level", level_index});
          }
          std::lock_guard lock(run->skipped_mu);
          run->skipped.insert_or_assign(node_id, SkipReason::gate_closed());
          continue;
        }
        case core::GateVerdict::Kind::Undetermined:
          // Never taken for a closed gate: the run ends, and nothing of this level runs.
          co_return std::unexpected(RuntimeError(RuntimeError::GateUndetermined{
              node_id, verdict.reason().value_or(core::GateMalformedPredicate{})}));
      }

      if (has_connections) {
        std::lock_guard lock(run->skipped_mu);
        if (auto via = transitive_skip_via(*run, index)) {
          if (run->debug) {
            RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                        "skipping node: every incoming route's source was skipped",
                        {"run_id", run->run_id}, {"node_id", node_id}, {"level", level_index},
                        {"via", *via});
          }
          run->skipped.insert_or_assign(node_id, SkipReason::transitively_gated(std::move(*via)));
          continue;
        }
      }
      if (config.conditional_execution == ConditionalExecution::SkipBranches && has_connections &&
          !node.input_params().empty() && missing_required_input(node, inputs)) {
        if (run->debug) {
          RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "skipping node: missing required inputs",
                      {"run_id", run->run_id}, {"node_id", node_id});
        }
        continue;
      }

      std::optional<core::Duration> timeout = config.node_timeout;
      if (auto it = config.node_timeouts.find(node_id); it != config.node_timeouts.end()) {
        timeout = it->second;
      }
      level->tasks.push_back(NodeTask{
          .index = index,
          .node_id = &node_id,
          .type_name = &wf.node_type_name(index),
          .node = &node,
          .inputs = std::move(inputs),
          .timeout = timeout,
          .has_connections = has_connections,
          .token = level->token.child(),
      });
    }

    // Drive the level: synchronous nodes with a free permit run inline, in admission order;
    // the others run as tasks on this run's strand. The level ends when all have finished.
    const std::size_t n = level->tasks.size();
    level->outcomes.resize(n);
    std::vector<std::size_t> deferred;
    for (std::size_t i = 0; i < n; ++i) {
      NodeTask& task = level->tasks[i];
      if (task.node->as_async() == nullptr && !task.timeout && !needs_store_steps(*run, *level)) {
        if (auto permit = run->shared().node_semaphore.try_acquire()) {
          level->outcomes[i] = run_sync_task(*run, *level, task);
          continue;
        }
      }
      deferred.push_back(i);
    }
    if (!deferred.empty()) {
      level->done = std::make_shared<core::async::Channel<std::size_t>>(1);
      level->pending = deferred.size();
      auto executor = co_await asio::this_coro::executor;
      // Asynchronous bodies with a free permit start right here, in admission order, until
      // the first task that has to queue for its permit; from there on tasks queue in order.
      bool direct = true;
      for (const std::size_t i : deferred) {
        NodeTask& task = level->tasks[i];
        if (direct && task.node->as_async() != nullptr && !needs_store_steps(*run, *level)) {
          if (auto permit = run->shared().node_semaphore.try_acquire()) {
            launch_direct_body(run, level, i, executor, std::move(*permit));
            continue;
          }
        }
        direct = false;
        asio::co_spawn(executor, run_async_task(run, level, i),
                       [level, i](std::exception_ptr error, std::optional<RuntimeError> outcome) {
                         // A task that handed its node to a direct body is finished by it.
                         if (level->bodies && level->bodies[i].launched) return;
                         if (error) {
                           outcome = RuntimeError::node_failed(
                               *level->tasks[i].node_id,
                               core::NodeError::internal("the node task ended by an exception"));
                         }
                         task_done(*level, i, std::move(outcome));
                       });
      }
      auto receiving = level->done->receive();
      auto got = co_await std::move(receiving);
      if (!got) {
        // This loop is being abandoned (a time limit won): stop the level's tasks and
        // discard what they would record.
        level->abandoned.store(true, std::memory_order_release);
        level->token.cancel(kAbandonedCause);
        co_return std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
      }
    }
    for (auto& outcome : level->outcomes) {
      if (outcome) {
        first_error = std::move(*outcome);
        break;
      }
    }
    if (first_error) break;
    spare_level = std::move(level);
    if (scope.kind == LevelScope::Kind::Whole && config.checkpoint_policy == CheckpointPolicy::PerLevel) {
      auto writing = checkpoint_run(run, level_index + 1, std::nullopt);
      co_await std::move(writing);
    }
  }

  if (run->token.is_cancelled()) {
    co_return std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return std::expected<void, RuntimeError>{};
}

struct IterationBudget {
  core::Duration budget;
  CycleLimitKind kind;
  core::Duration configured;
};

std::optional<IterationBudget> iteration_budget(const core::CycleGroup& group,
                                                core::Duration since_start) {
  const auto& per_iteration = group.max_iteration_duration;
  const auto& whole = group.max_cycle_duration;
  if (!per_iteration && !whole) return std::nullopt;
  if (!whole) return IterationBudget{*per_iteration, CycleLimitKind::Iteration, *per_iteration};
  const core::Duration remaining = whole->saturating_sub(since_start);
  if (per_iteration && *per_iteration < remaining) {
    return IterationBudget{*per_iteration, CycleLimitKind::Iteration, *per_iteration};
  }
  return IterationBudget{remaining, CycleLimitKind::Cycle, *whole};
}

// `after_group` is where a resumed walk continues once this group has ended on its condition.
asio::awaitable<std::expected<void, RuntimeError>> run_cycle_group(std::shared_ptr<RunState> run,
                                                                   const core::CycleGroup& group,
                                                                   core::CheckpointCyclePosition after_group) {
  const core::Workflow& wf = *run->workflow;
  const std::string label = cycle_label(group.index);
  if (group.members.empty() || group.inner_levels.empty()) {
    co_return std::unexpected(RuntimeError::internal(fmt::format(
        "cycle {} has {} member(s) and {} derived inner level(s); an iterable group has at "
        "least one of each",
        label, group.members.size(), group.inner_levels.size())));
  }
  LevelScope scope{LevelScope::Kind::CycleIteration, std::vector<bool>(wf.node_count(), false)};
  for (const NodeIndex m : group.members) {
    if (m < wf.node_count()) scope.members[m] = true;
  }
  const auto group_start = Clock::now();
  std::deque<IterationSnapshot> history;
  const std::size_t history_bound = std::max<std::size_t>(group.history_lookback, 1);
  std::shared_ptr<const TerminationCallbackRegistry> callbacks;
  if (group.termination) callbacks = run->runtime->termination_callbacks();
  // A resumed run continues its cycle at the checkpoint's next iteration; fresh runs start at 0.
  std::uint32_t i = 0;
  if (run->resume_cycle && run->resume_cycle->cycle_id == group.index) {
    i = run->resume_cycle->next_iteration;
    run->resume_cycle.reset();
  }
  // The level state the iterations pass on to each other.
  std::shared_ptr<LevelShared> carried;
  while (i < group.max_iterations) {
    const core::Duration since_start = elapsed_since(group_start);
    const auto budget = iteration_budget(group, since_start);
    if (budget && budget->budget.is_zero()) {
      co_return std::unexpected(RuntimeError(RuntimeError::CycleIterationInterrupted{
          label, i, budget->kind, budget->configured, IterationDisposition::Undetermined}));
    }
    core::CycleIterationContext cycle{
        .elapsed = since_start,
        .name = group.name,
        .group = group.index,
        .iteration = i,
        .cap = group.max_iterations,
    };
    if (budget) {
      auto pending = core::async::with_timeout(execute_levels(run, scope, group.inner_levels, cycle, &carried),
                                               budget->budget.to_chrono());
      auto raced = co_await std::move(pending);
      if (!raced) {
        if (run->token.is_cancelled()) {
          co_return std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
        }
        co_return std::unexpected(RuntimeError(RuntimeError::CycleIterationInterrupted{
            label, i, budget->kind, budget->configured, IterationDisposition::Undetermined}));
      }
      if (!*raced) co_return std::unexpected(std::move(raced->error()));
    } else {
      auto pending = execute_levels(run, scope, group.inner_levels, cycle, &carried);
      auto result = co_await std::move(pending);
      if (!result) co_return std::unexpected(std::move(result.error()));
    }
    if (group.termination) {
      // Only a termination condition reads the iterations' outputs.
      IterationSnapshot snapshot;
      std::lock_guard lock(run->results_mu);
      for (const auto& id : group.member_ids) {
        if (auto it = run->results.find(id); it != run->results.end()) snapshot.emplace(id, it->second);
      }
      history.push_back(std::move(snapshot));
    }
    while (history.size() > history_bound) history.pop_front();
    // The condition is evaluated before the iteration's record is written, so the record of the
    // iteration that ended the group points past it: resuming from that record must not run an
    // iteration the condition has already ruled out.
    bool terminated = false;
    std::optional<RuntimeError> faulted;
    if (group.termination) {
      const core::Duration since = elapsed_since(group_start);
      const unsigned __int128 ms = since.as_millis();
      const TerminationContext ctx{
          .history = history,
          .elapsed_ms = ms > std::numeric_limits<std::uint64_t>::max()
                            ? std::numeric_limits<std::uint64_t>::max()
                            : static_cast<std::uint64_t>(ms),
          .callbacks = callbacks.get(),
          .iteration = i,
      };
      auto done = evaluate_termination(*group.termination, ctx);
      if (!done) {
        faulted = RuntimeError(RuntimeError::CycleTerminationFaulted{label, i, done.error().message()});
      } else {
        terminated = *done;
      }
    }
    if (run->config().checkpoint_policy != CheckpointPolicy::Never) {
      const core::CheckpointCyclePosition position =
          terminated ? after_group
                     : core::CheckpointCyclePosition{
                           group.index, i == std::numeric_limits<std::uint32_t>::max() ? i : i + 1};
      auto writing = checkpoint_run(run, wf.levels().size(), position);
      co_await std::move(writing);
    }
    if (faulted) co_return std::unexpected(std::move(*faulted));
    if (terminated) co_return std::expected<void, RuntimeError>{};
    if (i == std::numeric_limits<std::uint32_t>::max()) break;
    ++i;
  }
  if (group.termination) {
    co_return std::unexpected(RuntimeError(
        RuntimeError::CycleIterationsExhausted{label, i, group.max_iterations, group.cap_source}));
  }
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace

asio::awaitable<std::expected<void, RuntimeError>> run_levels(std::shared_ptr<RunState> run) {
  const core::Workflow& wf = *run->workflow;
  if (!wf.condensation()) {
    static const LevelScope kWhole{};
    auto pending = execute_levels(run, kWhole, wf.levels(), std::nullopt);
    co_return co_await std::move(pending);
  }
  const core::Condensation& condensation = *wf.condensation();
  // The groups in walk order. A group that ends on its condition records the next one as the
  // resume position, or one past the last group id when none follows (a resume then runs no
  // group again).
  std::vector<std::uint32_t> group_walk;
  for (const auto& condensed_level : condensation.levels) {
    for (const auto c : condensed_level) {
      if (c < condensation.components.size() && condensation.components[c].is_group()) {
        group_walk.push_back(static_cast<std::uint32_t>(condensation.components[c].index));
      }
    }
  }
  std::size_t walked = 0;
  for (const auto& condensed_level : condensation.levels) {
    LevelScope segment{LevelScope::Kind::Segment, std::vector<bool>(wf.node_count(), false)};
    bool any = false;
    for (const auto c : condensed_level) {
      if (c >= condensation.components.size()) continue;
      const core::ComponentRef& ref = condensation.components[c];
      if (!ref.is_group() && ref.index < wf.node_count()) {
        segment.members[ref.index] = true;
        any = true;
      }
    }
    if (any) {
      auto pending = execute_levels(run, segment, wf.levels(), std::nullopt);
      auto result = co_await std::move(pending);
      if (!result) co_return result;
    }
    for (const auto c : condensed_level) {
      if (c >= condensation.components.size()) continue;
      const core::ComponentRef& ref = condensation.components[c];
      if (!ref.is_group()) continue;
      const std::size_t walk_index = walked++;
      // A resumed run passes over the groups that finished before the one it resumes in.
      if (run->resume_cycle && run->resume_cycle->cycle_id != ref.index) continue;
      if (ref.index >= condensation.groups.size()) {
        co_return std::unexpected(RuntimeError::internal(fmt::format(
            "condensation names cycle group {} but holds no group for it",
            fmt::format("CycleGroupId({})", ref.index))));
      }
      const core::CheckpointCyclePosition after_group{
          walk_index + 1 < group_walk.size() ? group_walk[walk_index + 1]
                                             : static_cast<std::uint32_t>(condensation.groups.size()),
          0};
      auto pending = run_cycle_group(run, condensation.groups[ref.index], after_group);
      auto result = co_await std::move(pending);
      if (!result) co_return result;
    }
  }
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace rudivir::runtime::internal
