// The text nodes. TextTransformNode: case mapping, trimming, reversal, byte length,
// repetition and literal replacement of "text". StringOperationsNode: split, join,
// contains/starts_with/ends_with, substring and char_at by characters, byte length and
// padding. Patterns are always literal text.
#pragma once

#include <cstddef>

#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

// Results of repeat, replace, join and padding longer than this fail as a node error instead of
// exhausting memory.
inline constexpr std::size_t kMaxTextResultBytes = std::size_t{1} << 30;

class TextTransformNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::TextTransform;
  TextTransformNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

class StringOperationsNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::StringOperations;
  StringOperationsNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

}  // namespace rudivir::core::nodes
