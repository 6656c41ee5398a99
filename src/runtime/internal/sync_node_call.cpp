#include "runtime/internal/sync_node_call.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "core/async/blocking_pool.h"
#include "core/log.h"

namespace rudivir::runtime::internal {

std::expected<core::ValueMap, core::NodeError> execute_sync_node(const core::Node& node,
                                                                 const core::ExecutionContext& ctx,
                                                                 core::ValueMap&& inputs) noexcept {
  try {
    // Whatever the node logs without naming a span belongs to its node span.
    const core::LogSpanEntered entered(ctx.span);
    return node.execute(ctx, std::move(inputs));
  } catch (const std::exception& e) {
    return std::unexpected(
        core::NodeError::internal(fmt::format("the node raised an exception: {}", e.what())));
  } catch (...) {
    return std::unexpected(core::NodeError::internal("the node raised an unknown exception"));
  }
}

namespace {

// What the pool thread owns: it may outlive the task that waited for it.
struct PoolCall {
  core::WorkflowHandle workflow;
  const core::Node* node;
  core::ExecutionContext ctx;
  core::ValueMap inputs;
};

}  // namespace

boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_sync_node_on_pool(
    core::WorkflowHandle workflow, const core::Node& node, core::ExecutionContext ctx,
    core::ValueMap inputs) {
  const core::CancellationToken token = ctx.cancellation;
  auto call = std::make_shared<PoolCall>(
      PoolCall{std::move(workflow), &node, std::move(ctx), std::move(inputs)});
  auto pending = core::async::run_blocking(
      [call] { return execute_sync_node(*call->node, call->ctx, std::move(call->inputs)); });
  auto done = co_await std::move(pending);
  if (done) co_return std::move(*done);
  if (done.error().kind() == core::async::AsyncError::Kind::Cancelled) {
    // The wait was abandoned: ask the node to stop. The race already has its outcome.
    token.cancel();
    co_return std::unexpected(core::NodeError::cancelled());
  }
  co_return std::unexpected(core::NodeError::internal(
      fmt::format("the node could not be run on the blocking pool: {}", done.error().message())));
}

}  // namespace rudivir::runtime::internal
