// SchemaValidatorNode: checks "data" against a one-level schema ("type", "required",
// "properties") and reports "valid" and the error texts; a mismatch is a result, never a
// node failure. FormatConverterNode: a value to minified JSON text ("serialize") and back
// ("deserialize").
#pragma once

#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

class SchemaValidatorNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::SchemaValidator;
  SchemaValidatorNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

class FormatConverterNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::FormatConverter;
  FormatConverterNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

}  // namespace rudivir::core::nodes
