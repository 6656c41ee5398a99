// Calling a synchronous node: inline, with an exception turned into the node's internal error;
// or, for a node with a time limit, on the blocking pool, so that the limit can end the wait
// for a node that blocks. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "core/execution_context.h"
#include "core/node.h"
#include "core/value.h"
#include "core/workflow.h"

namespace rudivir::runtime::internal {

// Calls the node on this thread, inside its log span. Never throws.
std::expected<core::ValueMap, core::NodeError> execute_sync_node(const core::Node& node,
                                                                 const core::ExecutionContext& ctx,
                                                                 core::ValueMap&& inputs) noexcept;

// Calls the node on the process-wide blocking pool and waits for it. Abandoning the wait (the
// node's time limit or a cancellation won the race) cancels the node's own token, so a node
// that polls it stops; one that does not runs on to its end on the pool thread, and its output
// is dropped. `workflow` keeps `node` alive until then.
boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_sync_node_on_pool(
    core::WorkflowHandle workflow, const core::Node& node, core::ExecutionContext ctx,
    core::ValueMap inputs);

}  // namespace rudivir::runtime::internal
