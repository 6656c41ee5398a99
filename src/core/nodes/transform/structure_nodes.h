// Nodes that reshape structured values: ArrayOperationsNode (length, reverse, flatten,
// first, last, unique, sort, filter_null, slice), JSONTransformNode (the value at a dot
// path of "data") and DataMapperNode (values at source paths copied to target keys).
#pragma once

#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

class ArrayOperationsNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::ArrayOperations;
  ArrayOperationsNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

class JSONTransformNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::JsonTransform;
  JSONTransformNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

class DataMapperNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::DataMapper;
  DataMapperNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

}  // namespace rudivir::core::nodes
