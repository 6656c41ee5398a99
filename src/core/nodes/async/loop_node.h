// LoopNode: takes a bounded prefix of an array. It re-runs nothing (repeating a path is the
// business of cycle groups); it only copies the first `max_iterations` items (100 when the
// input is absent or not an integer) to `results` and their number to `count`.
#pragma once

#include <cstdint>
#include <expected>

#include "core/node.h"
#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

class LoopNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::Loop;
  static constexpr std::int64_t kDefaultMaxIterations = 100;

  LoopNode() : CoreNode(kType) {}

  // A negative limit never matches the count, so it keeps every item.
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

}  // namespace rudivir::core::nodes
