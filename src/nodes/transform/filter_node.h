// FilterNode: keeps the records of the `data` list that satisfy a filter expression,
// given per execution (input `expression`) or fixed in the configuration (key
// `expression`); outputs the kept records and the kept and dropped counts.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/node.h"
#include "nodes/library_node.h"
#include "nodes/transform/filter_expression.h"

namespace rudivir::nodes {

class FilterNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "FilterNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit FilterNode(std::optional<FilterExpression> static_expression);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::optional<FilterExpression> static_expression_;
};

}  // namespace rudivir::nodes
