/*
 * Moves the chosen value out of the input map it owns instead of copying it, so the losing
 * candidate is simply dropped with the map.
 */
#include "core/nodes/async/error_handler_node.h"

#include <utility>

namespace rudivir::core::nodes {

std::expected<ValueMap, NodeError> ErrorHandlerNode::execute(const ExecutionContext& /*ctx*/,
                                                             ValueMap inputs) const {
  Value result;
  if (Value* data = inputs.get("data"); data != nullptr && !data->is_null()) {
    result = std::move(*data);
  } else if (Value* fallback = inputs.get("fallback_value")) {
    // A null fallback needs no test: it gives the same null as an absent one.
    result = std::move(*fallback);
  }
  ValueMap out;
  out.insert(std::string_view("error"), Value());
  out.insert(std::string_view("result"), std::move(result));
  return out;
}

}  // namespace rudivir::core::nodes
