// The node task: the synchronous inline path, direct asynchronous bodies, and the task path
// that awaits the history, idempotency and checkpoint stores around a raced body.
#include "runtime/internal/node_task.h"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "core/async/race.h"
#include "core/async_node.h"
#include "core/durability/utc_text.h"
#include "core/log.h"
#include "core/setting_keys.h"
#include "runtime/idempotency.h"
#include "runtime/internal/history.h"
#include "runtime/internal/run_checkpoint.h"
#include "runtime/internal/sync_node_call.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;
using core::async::AsyncError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "rudivir_core::runtime";

RuntimeError cancellation_error(const RunState& run, const NodeTask& task) {
  if (run.token.is_cancelled()) return RuntimeError::cancelled(run.cancel_cause());
  return RuntimeError::node_failed(*task.node_id, core::NodeError::cancelled());
}

// The node's "node_execution" span, open until its task ends; inert unless info is enabled.
core::LogSpan open_node_span(const RunState& run, const NodeTask& task) {
  return core::LogSpan(core::LogLevel::Info, kTarget, "node_execution",
                       {{"node_id", *task.node_id}, {"node_type", *task.type_name}}, run.span);
}

}  // namespace

DirectBody::Span::Span(const RunState& run, const NodeTask& task) : span(open_node_span(run, task)) {}

namespace {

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
  // Inline nodes often run on the token the previous one had: then the handle stays as it is.
  if (!(ctx.cancellation.async_token() == task.token)) ctx.cancellation = core::CancellationToken(task.token);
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
                                          .workflow_hash = run.workflow_hash(),
                                          .run_id = run.run_id,
                                          .node_id = *task.node_id,
                                          .type_name = *task.type_name,
                                          .config = &run.workflow->node_config(task.index),
                                          .inputs = &task.inputs,
                                      });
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
    run.results.set(task.index, std::move(output));
    if (task.index < run.durations.size()) run.durations[task.index] = duration;
  }
  run.nodes_executed.fetch_add(1, std::memory_order_relaxed);
  run.metrics().record_node_executed();
}

// Inputs the node does not declare and no connection wires. The settings a node reports
// (core::SettingKeys: a switch's cases, a CSV delimiter, ...) are accepted too: configuration
// is merged into the inputs, and those keys are read when the node is created.
std::optional<RuntimeError> check_unknown_inputs(const RunState& run, const NodeTask& task) {
  if (!run.config().reject_unknown_inputs || !task.has_connections) return std::nullopt;
  const auto declared = task.node->input_params();
  if (declared.empty() || task.inputs.empty()) return std::nullopt;
  const auto is_declared = [&](std::string_view name) {
    return std::any_of(declared.begin(), declared.end(),
                       [&](const core::ParamDef& p) { return p.name.view() == name; });
  };
  // Nearly always every input is declared: then nothing more is looked up or built.
  const auto first_undeclared =
      std::find_if_not(task.inputs.begin(), task.inputs.end(),
                       [&](const auto& entry) { return is_declared(entry.first.view()); });
  if (first_undeclared == task.inputs.end()) return std::nullopt;
  const core::Workflow& wf = *run.workflow;
  // The configuration's own switch turns the check off, as it does where node types check
  // their configuration keys when they are created.
  constexpr std::string_view kAllowUnknown = "allow_unknown_config_keys";
  if (const core::Value* allow = wf.node_config(task.index).get(kAllowUnknown); allow && allow->as_bool() == true) {
    return std::nullopt;
  }
  std::span<const std::string_view> settings;
  if (const auto* own = dynamic_cast<const core::SettingKeys*>(task.node)) settings = own->setting_keys();
  const auto incoming = wf.incoming(task.index);
  std::vector<std::string> unknown;
  for (auto it = first_undeclared; it != task.inputs.end(); ++it) {
    const std::string_view name = it->first.view();
    if (is_declared(name) || name == kAllowUnknown) continue;
    if (std::find(settings.begin(), settings.end(), name) != settings.end()) continue;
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

// Bookkeeping after the node failed: counters, events. Returns the task's outcome.
RuntimeError node_failed(RunState& run, const NodeTask& task, RuntimeError&& error) {
  run.metrics().record_node_failed();
  if (run.events.valid()) {
    run.events.try_send(events::NodeFailed{*task.node_id, *task.type_name, error.message()});
  }
  // The history failure entry attaches here.
  return std::move(error);
}

// Bookkeeping after the node ran for `duration`: counters, shared maps, events.
void node_succeeded(RunState& run, const NodeTask& task, core::ValueMap&& output, core::Duration duration) {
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
    run.results.set(task.index, std::move(output));
    if (task.index < run.durations.size()) run.durations[task.index] = duration;
  }
  run.nodes_executed.fetch_add(1, std::memory_order_relaxed);
  run.metrics().record_node_executed();
}

// Bookkeeping after the node ran: counters, shared maps, events. Returns the task's outcome.
std::optional<RuntimeError> node_finished(RunState& run, NodeTask& task,
                                          std::expected<core::ValueMap, RuntimeError>&& outcome,
                                          core::Duration duration) {
  if (!outcome) return node_failed(run, task, std::move(outcome.error()));
  node_succeeded(run, task, std::move(*outcome), duration);
  return std::nullopt;
}

std::expected<core::ValueMap, RuntimeError> call_sync_node(const NodeTask& task,
                                                           const core::ExecutionContext& ctx,
                                                           core::ValueMap&& inputs) {
  std::expected<core::ValueMap, core::NodeError> out = execute_sync_node(*task.node, ctx, std::move(inputs));
  if (!out) return std::unexpected(RuntimeError::node_failed(*task.node_id, std::move(out.error())));
  return std::move(*out);
}

}  // namespace

// A synchronous node with its permit in hand: runs inline, without a coroutine frame.
std::optional<RuntimeError> run_sync_task(RunState& run, LevelShared& level, NodeTask& task, bool chained) {
  if (task.token.is_cancelled()) return cancellation_error(run, task);
  take_deferred_inputs(run, task);
  node_started(run, task);
  // Without an idempotency store a key is only derived for its refusal warning.
  (void)task_idempotency_key(run, task);
  const core::LogSpan span = open_node_span(run, task);
  const core::ExecutionContext& ctx = sync_context(run, level, task, span);
  const auto start = chained && level.inline_clock != Clock::time_point{} ? level.inline_clock : Clock::now();
  if (auto refused = check_unknown_inputs(run, task)) return refused;
  auto out = execute_sync_node(*task.node, ctx, std::move(task.inputs));
  const auto end = Clock::now();
  if (chained) level.inline_clock = end;
  // A cancellation that arrived while the node ran wins over its output, as it would have in a
  // race against an asynchronous body.
  if (task.token.is_cancelled()) return node_failed(run, task, cancellation_error(run, task));
  if (!out) return node_failed(run, task, RuntimeError::node_failed(*task.node_id, std::move(out.error())));
  node_succeeded(run, task, std::move(*out), core::Duration::from_chrono(end - start));
  return std::nullopt;
}

namespace {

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
  auto finished = node_finished(*run, task, std::move(out), elapsed_since(body.start));
  body.permit.release();
  task_done(*level, i, std::move(finished));
}

}  // namespace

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
  take_deferred_inputs(*run, task);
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
    auto finished = node_finished(*run, task, std::move(out), elapsed_since(body.start));
    return task_done(*level, i, std::move(finished));
  }
  body.permit = std::move(permit);
  body.running = true;
  ++level->direct_running;
  // Durations past the clock's range saturate: such a deadline is never reached.
  if (task.timeout) body.timer.emplace(executor, task.timeout->to_chrono());
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(
                     body.signal.slot(),
                     [run, level, i](std::exception_ptr error,
                                     std::expected<core::ValueMap, core::NodeError> value) {
                       direct_body_finished(run, level, i, std::move(error), std::move(value));
                     }));
  // The deadline is looked at only once the body has been polled: the spawn above runs it up
  // to its first wait (or queues that first step on the strand ahead of the timer's
  // handler), so a body that completes at once succeeds even under a zero limit.
  if (body.timer && body.running) {
    body.timer->async_wait([level, i](const boost::system::error_code& ec) {
      DirectBody& timed = level->bodies[i];
      if (ec || !timed.running || timed.cancelled || timed.timed_out) return;
      timed.timed_out = true;
      timed.signal.emit(asio::cancellation_type::terminal);
    });
  }
  // The watch starts after the body: co_spawn may run either inline up to its first wait, and a
  // watch whose token has already fired cancels at once, which must reach a connected slot.
  if (body.running) start_watch(*level, level, executor);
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
  // It waited for its permit: it is timed on its own.
  // A zero limit ends nothing that completes at its first poll, and a synchronous node
  // completes at its first poll: it runs inline rather than racing the pool against a timer
  // that has already expired.
  const bool zero_limit = task.timeout && task.timeout->is_zero();
  if (async_node == nullptr && !store_steps && (!task.timeout || zero_limit)) {
    co_return run_sync_task(*run, *level, task, false);
  }
  if (async_node != nullptr && !store_steps) {
    // Nothing to await around the body: it runs directly and finishes the task itself.
    auto executor = co_await asio::this_coro::executor;
    launch_direct_body(run, level, i, executor, std::move(*permit));
    co_return std::nullopt;
  }

  if (task.token.is_cancelled()) co_return cancellation_error(*run, task);
  take_deferred_inputs(*run, task);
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
  if (async_node == nullptr && (!task.timeout || zero_limit)) {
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
                                     run->workflow_hash(), *out);
    co_await std::move(storing);
  }
  const bool succeeded = out.has_value();
  auto finished = node_finished(*run, task, std::move(out), elapsed_since(start));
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

}  // namespace rudivir::runtime::internal
