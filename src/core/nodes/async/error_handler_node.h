// ErrorHandlerNode: a null-coalescing fallback. `result` is `data` when present and not null,
// else `fallback_value` when present (even null), else null; `error` is always null because a
// failing node ends the run before this node could see it. Never fails.
#pragma once

#include <expected>

#include "core/node.h"
#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

class ErrorHandlerNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::ErrorHandler;

  ErrorHandlerNode() : CoreNode(kType) {}

  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

}  // namespace rudivir::core::nodes
