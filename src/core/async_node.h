// AsyncNode: a node whose body waits (timers, retries, nested runs, calls into Python). The
// runtime awaits execute_async on the run's strand and races it against the node's
// cancellation token and time limit, so every suspension point of the body must honour Asio
// per-operation cancellation (every primitive in core/async does).
//
// execute() of an AsyncNode is never called by the runtime; the default answers with an
// internal error so a caller that ignores as_async() learns of the mistake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "core/node.h"

namespace rudivir::core {

class AsyncNode : public Node {
 public:
  virtual boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(
      const ExecutionContext& ctx, ValueMap inputs) const = 0;

  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;

  const AsyncNode* as_async() const noexcept final { return this; }
};

}  // namespace rudivir::core
