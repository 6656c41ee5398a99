// The level loop: admission of each level's nodes (resume, inputs, gates and skip rules) and
// driving their node tasks until the level ends; and the plain walk of a run of synchronous
// nodes only, which needs no coroutine.
#include "runtime/internal/level_loop.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "core/log.h"
#include "runtime/internal/node_task.h"
#include "runtime/internal/run_checkpoint.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;
using core::NodeIndex;

void build_unrouted_inputs(const RunState& run, NodeIndex index, core::ValueMap& inputs) {
  const core::ValueMap& config = run.workflow->node_config(index);
  // Workflow inputs override configuration: the larger map is copied whole (in order, without
  // a search per key), and the other's keys are merged into it.
  const core::ValueMap& given = *run.inputs;
  if (config.size() <= given.size()) {
    // The run's inputs are frozen (give_inputs): a copy of each value shares what nests in
    // it, so the tree's own copy is flat, with no walk for containers to rebuild first.
    inputs.tree() = given.tree();
    for (const auto& [key, value] : config) inputs.tree().try_emplace(key, value);
    return;
  }
  inputs = config;
  for (const auto& [key, value] : given) inputs.insert(key, value);
}

namespace {

constexpr std::string_view kTarget = "rudivir_core::runtime";
// Cause given to the tokens of a level whose loop was abandoned (a run or iteration time
// limit): its node tasks stop and their outcomes are discarded.
constexpr int kAbandonedCause = 3;

// Inputs of one node: configuration, then workflow inputs (no incoming route) or the routes'
// values in connection order (a later route overrides an earlier one).
core::ValueMap gather_inputs(RunState& run, NodeIndex index,
                             const std::optional<core::CycleIterationContext>& cycle) {
  const core::Workflow& wf = *run.workflow;
  const core::ValueMap& config = wf.node_config(index);
  const auto incoming = wf.incoming(index);  // most recent connection first
  if (incoming.empty()) {
    core::ValueMap inputs;
    build_unrouted_inputs(run, index, inputs);
    return inputs;
  }
  // Most nodes of a chain carry no configuration: an empty one is not copied.
  core::ValueMap inputs = config.empty() ? core::ValueMap() : core::ValueMap(config);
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
    const core::ValueMap* source = run.results.find(route.source);
    if (source == nullptr) continue;
    if (const core::Value* v = source->get(route.output.view())) {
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

// Whether the node is no gate: every node but the gate node answers NotAGate, whatever its
// inputs, so asking with none tells. A gate that throws is left to the ordinary call.
bool is_no_gate(const core::Node& node) noexcept {
  static const core::ValueMap kNoInputs;
  try {
    return node.gate(kNoInputs).kind() == core::GateVerdict::Kind::NotAGate;
  } catch (...) {
    return false;
  }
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
    level->failures.clear();
    level->bodies.reset();
    level->direct_running = 0;
    level->watch.reset();
    level->pending = 0;
    level->done.reset();
    return level;
  }
  return std::make_shared<LevelShared>(run.token.child());
}

// The token of the next synchronous node run inline: the previous one's, when only this
// level (its slot and the shared context) still holds it and it was not cancelled, so the node
// cannot tell it from a new child of the level's token; else a new child.
core::async::CancellationToken& inline_token(LevelShared& level) {
  if (level.sync_token && !level.sync_token->is_cancelled()) {
    const bool in_context =
        level.sync_ctx && level.sync_ctx->cancellation.async_token() == *level.sync_token;
    if (level.sync_token->use_count() == (in_context ? 2 : 1)) return *level.sync_token;
  }
  return level.sync_token.emplace(level.token.child());
}

// Runs the level's synchronous task `i` here, with its permit in hand, recording a failure
// against its admission index. The task runs on the node's token while the slot keeps the
// level's; swapping the handles back lets the next inline node have it, and costs no
// reference counting.
void run_inline_task(RunState& run, LevelShared& level, std::size_t i) {
  NodeTask& task = level.tasks[i];
  core::async::CancellationToken& own = inline_token(level);
  std::swap(task.token, own);
  auto failed = run_sync_task(run, level, task, true);
  std::swap(task.token, own);
  if (failed) level.failures.emplace_back(i, std::move(*failed));
}

// The level's error: that of its first failed task in admission order.
std::optional<RuntimeError> first_failure(LevelShared& level) {
  if (level.failures.empty()) return std::nullopt;
  auto first = std::min_element(level.failures.begin(), level.failures.end(),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
  return std::move(first->second);
}

// Admits the nodes of one level within `scope` into `level.tasks`: resume, inputs, gates and
// skip rules. An error ends the run, and nothing of the level runs.
std::optional<RuntimeError> admit_level(RunState& run, const LevelScope& scope,
                                        const std::vector<NodeIndex>& level_nodes, std::size_t level_index,
                                        const std::optional<core::CycleIterationContext>& cycle,
                                        LevelShared& level) {
  const core::Workflow& wf = *run.workflow;
  const RuntimeConfig& config = run.config();
  level.tasks.reserve(level_nodes.size());
  for (const NodeIndex index : level_nodes) {
    if (scope.kind != LevelScope::Kind::Whole &&
        (index >= scope.members.size() || !scope.members[index])) {
      continue;
    }
    if (index >= wf.node_count()) {
      return RuntimeError::internal(fmt::format("node index {} not found in workflow graph", index));
    }
    const std::string& node_id = wf.node_id(index);
    const core::Node& node = *wf.node(index);
    if (scope.kind != LevelScope::Kind::CycleIteration && run.skipped_any.load(std::memory_order_acquire)) {
      // Declined before a resume: the record's decision stands.
      std::lock_guard lock(run.skipped_mu);
      if (run.skipped.contains(node_id)) continue;
    }
    const bool has_connections = !wf.incoming(index).empty();
    // Such a node's inputs are gathered when it runs (see take_deferred_inputs).
    const bool deferred = !has_connections && is_no_gate(node);
    core::ValueMap inputs;
    {
      std::lock_guard lock(run.results_mu);
      if (scope.kind != LevelScope::Kind::CycleIteration && run.results.find(index) != nullptr) {
        if (run.debug) {
          RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "skipping already-completed node (resume)",
                      {"run_id", run.run_id}, {"node_id", node_id}, {"level", level_index});
        }
        continue;
      }
      if (!deferred) inputs = gather_inputs(run, index, cycle);
    }

    std::optional<core::GateVerdict> asked;
    std::optional<RuntimeError> first_error;
    if (deferred) {
      asked = core::GateVerdict::not_a_gate();
    } else {
      try {
        asked = node.gate(inputs);
      } catch (const std::exception& e) {
        first_error = RuntimeError::node_failed(
            node_id,
            core::NodeError::internal(fmt::format("the node's gate raised an exception: {}", e.what())));
      } catch (...) {
        first_error = RuntimeError::node_failed(
            node_id, core::NodeError::internal("the node's gate raised an unknown exception"));
      }
    }
    // A gate that throws decided nothing: the run ends as with an undetermined gate.
    if (!asked) return first_error;
    const core::GateVerdict& verdict = *asked;
    switch (verdict.kind()) {
      case core::GateVerdict::Kind::NotAGate:
      case core::GateVerdict::Kind::Open:
        break;
      case core::GateVerdict::Kind::Inert: {
        if (run.debug) {
          RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                      "running an INERT gate: it carries no `when`, so it decided nothing",
                      {"run_id", run.run_id}, {"node_id", node_id}, {"level", level_index});
        }
        std::lock_guard lock(run.gates_mu);
        run.inert_gates.known.insert(node_id);
        break;
      }
      case core::GateVerdict::Kind::Closed: {
        if (run.debug) {
          RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "skipping node: its gate is closed",
                      {"run_id", run.run_id}, {"node_id", node_id}, {"level", level_index});
        }
        std::lock_guard lock(run.skipped_mu);
        run.skipped.insert_or_assign(node_id, SkipReason::gate_closed());
        run.skipped_any.store(true, std::memory_order_release);
        continue;
      }
      case core::GateVerdict::Kind::Undetermined:
        // Never taken for a closed gate: the run ends, and nothing of this level runs.
        return RuntimeError(RuntimeError::GateUndetermined{
            node_id, verdict.reason().value_or(core::GateMalformedPredicate{})});
    }

    // With nothing skipped, no route's source can have been.
    if (has_connections && run.skipped_any.load(std::memory_order_acquire)) {
      std::lock_guard lock(run.skipped_mu);
      if (auto via = transitive_skip_via(run, index)) {
        if (run.debug) {
          RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                      "skipping node: every incoming route's source was skipped",
                      {"run_id", run.run_id}, {"node_id", node_id}, {"level", level_index},
                      {"via", *via});
        }
        run.skipped.insert_or_assign(node_id, SkipReason::transitively_gated(std::move(*via)));
        run.skipped_any.store(true, std::memory_order_release);
        continue;
      }
    }
    if (config.conditional_execution == ConditionalExecution::SkipBranches && has_connections &&
        !node.input_params().empty() && missing_required_input(node, inputs)) {
      if (run.debug) {
        RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "skipping node: missing required inputs",
                    {"run_id", run.run_id}, {"node_id", node_id});
      }
      continue;
    }

    std::optional<core::Duration> timeout = config.node_timeout;
    if (!config.node_timeouts.empty()) {
      if (auto it = config.node_timeouts.find(node_id); it != config.node_timeouts.end()) timeout = it->second;
    }
    // A node that may run inline gets its own token when it runs (see inline_token).
    const bool may_run_inline =
        node.as_async() == nullptr && !timeout && !needs_store_steps(run, level);
    level.tasks.push_back(NodeTask{
        .index = index,
        .node_id = &node_id,
        .type_name = &wf.node_type_name(index),
        .node = &node,
        .inputs = std::move(inputs),
        .timeout = timeout,
        .has_connections = has_connections,
        .inputs_deferred = deferred,
        .token = may_run_inline ? level.token : level.token.child(),
    });
  }

  return std::nullopt;
}

// Whether only the level, its one admitted task and the shared context hold the level's token.
bool level_token_is_free(const LevelShared& level) {
  const bool in_context = level.sync_ctx && level.sync_ctx->cancellation.async_token() == level.token;
  return level.token.use_count() == (in_context ? 3 : 2);
}

}  // namespace

// The level loop over `levels` within `scope`. `carried`, when given, hands the last level's
// state from one call to the next (a cycle's iterations), to be reused like within a call.
asio::awaitable<std::expected<void, RuntimeError>> execute_levels(
    std::shared_ptr<RunState> run, const LevelScope& scope,
    const std::vector<std::vector<NodeIndex>>& levels,
    std::optional<core::CycleIterationContext> cycle, std::shared_ptr<LevelShared>* carried) {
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
    // Outside a cycle both are empty already, and the copy is skipped.
    if (cycle || level->cycle) {
      level->cycle = cycle;
      if (level->sync_ctx) level->sync_ctx->cycle = cycle;
    }
    level->node_checkpoints = scope.kind == LevelScope::Kind::Whole &&
                              config.checkpoint_policy == CheckpointPolicy::PerNode;
    if (auto refused = admit_level(*run, scope, level_nodes, level_index, cycle, *level)) {
      co_return std::unexpected(std::move(*refused));
    }

    // Drive the level: synchronous nodes with a free permit run inline, in admission order;
    // the others run as tasks on this run's strand. The level ends when all have finished.
    // The level before may have waited: the first inline node is timed on its own.
    level->inline_clock = {};
    const std::size_t n = level->tasks.size();
    std::vector<std::size_t> deferred;
    for (std::size_t i = 0; i < n; ++i) {
      NodeTask& task = level->tasks[i];
      if (task.node->as_async() == nullptr && !task.timeout && !needs_store_steps(*run, *level)) {
        if (auto permit = run->shared().node_semaphore.try_acquire()) {
          run_inline_task(*run, *level, i);
          continue;
        }
      }
      if (task.token == level->token) task.token = level->token.child();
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
    first_error = first_failure(*level);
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

// Only a plain walk of synchronous nodes without time limits or store steps never waits.
bool walks_inline(const core::Workflow& wf, const RuntimeConfig& config) {
  if (wf.condensation() || config.node_timeout || !config.node_timeouts.empty()) return false;
  const std::uint32_t node_count = wf.node_count();
  for (NodeIndex index = 0; index < node_count; ++index) {
    if (wf.node(index)->as_async() != nullptr) return false;
  }
  return true;
}

bool stores_let_walk_inline(const RunState& run) {
  return !run.idempotency_store && !run.history &&
         !(run.checkpoint_store && run.config().checkpoint_policy != CheckpointPolicy::Never);
}

std::optional<std::expected<void, RuntimeError>> run_levels_inline(const std::shared_ptr<RunState>& run) {
  if (!stores_let_walk_inline(*run) || !walks_inline(*run->workflow, run->config())) return std::nullopt;
  // Its nodes run one at a time, each on this one permit; none free, and the level loop
  // queues them for one.
  std::optional<core::async::SemaphorePermit> permit = run->shared().node_semaphore.try_acquire();
  if (!permit) return std::nullopt;
  return walk_levels_inline(run);
}

std::expected<void, RuntimeError> walk_levels_inline(const std::shared_ptr<RunState>& run) {
  const core::Workflow& wf = *run->workflow;
  const RuntimeConfig& config = run->config();
  static const LevelScope kWhole{};
  const auto& levels = wf.levels();
  std::optional<RuntimeError> first_error;
  const auto first_level = static_cast<std::size_t>(std::min<std::uint64_t>(run->resume_level, levels.size()));
  std::shared_ptr<LevelShared> spare_level;
  for (std::size_t level_index = first_level; level_index < levels.size(); ++level_index) {
    if (run->token.is_cancelled()) return std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
    const auto& level_nodes = levels[level_index];
    if (run->debug) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "executing level", {"run_id", run->run_id},
                  {"level", level_index}, {"node_count", level_nodes.size()});
    }
    std::shared_ptr<LevelShared> level = level_state(spare_level, *run);
    level->node_checkpoints = config.checkpoint_policy == CheckpointPolicy::PerNode;
    if (auto refused = admit_level(*run, kWhole, level_nodes, level_index, std::nullopt, *level)) {
      return std::unexpected(std::move(*refused));
    }
    if (level->tasks.size() == 1 && level_token_is_free(*level)) {
      // The level's only node runs on the level's token itself: with no sibling to spare from
      // its cancellation and no one else holding it, it cannot tell that token from a child of
      // it (a cancelled one is not reused for the next level).
      if (auto failed = run_sync_task(*run, *level, level->tasks.front(), true)) {
        level->failures.emplace_back(0, std::move(*failed));
      }
    } else {
      for (std::size_t i = 0; i < level->tasks.size(); ++i) run_inline_task(*run, *level, i);
    }
    first_error = first_failure(*level);
    if (first_error) break;
    spare_level = std::move(level);
  }
  if (run->token.is_cancelled()) return std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
  if (first_error) return std::unexpected(std::move(*first_error));
  return std::expected<void, RuntimeError>{};
}

}  // namespace rudivir::runtime::internal
