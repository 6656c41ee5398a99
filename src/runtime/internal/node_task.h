// The node task: runs one node admitted to a level (inline when synchronous, as a direct body
// when asynchronous, or as a task around the store steps) and records its outcome for the level.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "core/async/semaphore.h"
#include "runtime/internal/level_state.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {

// Whether node tasks need to await a store (idempotency lookup and write, per-node
// checkpoint): then synchronous nodes go through the task path instead of running inline.
inline bool needs_store_steps(const RunState& run, const LevelShared& level) {
  return run.idempotency_store != nullptr || run.history != nullptr ||
         (level.node_checkpoints && run.checkpoint_store != nullptr);
}

// The inputs of a node without incoming routes: its configuration, overridden by the workflow
// inputs. Both are fixed for the whole run. Built into `inputs`, which is empty.
void build_unrouted_inputs(const RunState& run, core::NodeIndex index, core::ValueMap& inputs);

// Gathers the inputs of a task admitted without them, before anything reads them. A node
// without incoming routes that is no gate reads nothing at admission, and its inputs do not
// change during the run: built only when it runs, a wide level holds one such map at a time,
// and a node cancelled before it runs builds none.
inline void take_deferred_inputs(const RunState& run, NodeTask& task) {
  if (!task.inputs_deferred) return;
  build_unrouted_inputs(run, task.index, task.inputs);
  task.inputs_deferred = false;
}

// A level task has finished: records its outcome; the last one wakes the level loop.
inline void task_done(LevelShared& level, std::size_t i, std::optional<RuntimeError> outcome) {
  if (outcome) level.failures.emplace_back(i, std::move(*outcome));
  if (--level.pending == 0) (void)level.done->try_send(i);
}

// A synchronous node with its permit in hand: runs inline, without a coroutine frame.
// `chained`: nothing waited since the level's last inline node ended (see
// LevelShared::inline_clock), and the node is timed from that end.
std::optional<RuntimeError> run_sync_task(RunState& run, LevelShared& level, NodeTask& task, bool chained);

// Starts the body of asynchronous node task `i` (permit in hand, no store steps) on the run's
// strand. Its end, or a refusal before it starts, finishes the task through task_done.
void launch_direct_body(const std::shared_ptr<RunState>& run, const std::shared_ptr<LevelShared>& level,
                        std::size_t i, const boost::asio::any_io_executor& executor,
                        core::async::SemaphorePermit permit);

// Node task `i` of a level: waits for its permit, then runs the node inline, hands it to a
// direct body (returning no outcome: the body finishes the task), or runs it here around the
// store steps.
boost::asio::awaitable<std::optional<RuntimeError>> run_async_task(std::shared_ptr<RunState> run,
                                                                   std::shared_ptr<LevelShared> level,
                                                                   std::size_t i);

}  // namespace rudivir::runtime::internal
