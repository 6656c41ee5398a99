/*
 * Answers a synchronous call with an error value instead of throwing, and reads neither the
 * context nor the inputs.
 */
#include "core/async_node.h"

namespace rudivir::core {

std::expected<ValueMap, NodeError> AsyncNode::execute(const ExecutionContext& /*ctx*/,
                                                      ValueMap /*inputs*/) const {
  return std::unexpected(NodeError::internal(
      "this node has an asynchronous body and can only run inside the workflow runtime"));
}

}  // namespace rudivir::core
