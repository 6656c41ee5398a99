// The state a level's node tasks share with the level loop that drives them: the admitted
// node tasks, their failures, and the direct bodies of asynchronous nodes. Internal to the runtime.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/cancellation_token.h"
#include "core/async/channel.h"
#include "core/async/semaphore.h"
#include "core/execution_context.h"
#include "core/log.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {

// One node admitted to a level, ready to run.
struct NodeTask {
  core::NodeIndex index = 0;
  const std::string* node_id = nullptr;    // owned by the workflow
  const std::string* type_name = nullptr;  // owned by the workflow
  const core::Node* node = nullptr;        // owned by the workflow
  core::ValueMap inputs;
  std::optional<core::Duration> timeout;
  bool has_connections = false;
  // The inputs are gathered when the node runs (see take_deferred_inputs), not at admission.
  bool inputs_deferred = false;
  // The node's own child of the level's token. A synchronous node that may run inline holds
  // the level's token itself until it runs (or is deferred), so admission makes no child for it.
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
  std::chrono::steady_clock::time_point start;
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
  explicit LevelShared(core::async::CancellationToken level_token) : token(std::move(level_token)) {}

  std::vector<NodeTask> tasks;
  // The failed tasks' errors, by task index, in the order they ended. Most levels have none,
  // so a wide level pays for no slot per task.
  std::vector<std::pair<std::size_t, RuntimeError>> failures;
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
  // The child token of the synchronous node last run inline, handed to the next one when
  // nothing else holds it and it was not cancelled: no node can tell it from a new child.
  std::optional<core::async::CancellationToken> sync_token;
  // When the synchronous node last run inline in a stretch without waits ended: the next one
  // run inline times itself from there, so one clock reading ends a node and starts the next.
  // Its duration then takes in its own set-up (inputs, span) as well. Cleared where a level
  // may have waited; the zero time point starts a new stretch.
  std::chrono::steady_clock::time_point inline_clock{};
};

}  // namespace rudivir::runtime::internal
