// MathOperationsNode: one arithmetic or statistical operation over "a", "b" or "array",
// computed in doubles; an integral finite result within the 64-bit range comes back as
// an Integer, anything else as a Float.
#pragma once

#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

class MathOperationsNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::MathOperations;
  MathOperationsNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

// The result rule: Integer when finite, integral and within -2^63 <= r < 2^63, else Float.
Value math_result(double r) noexcept;

}  // namespace rudivir::core::nodes
