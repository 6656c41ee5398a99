// DataRetentionPolicyNode: judges the records handed to it against a retention policy
// (a period per category, a default period, exempt ids) and lists the expired and
// retained ids, the ids to delete, or a per-category report. It deletes nothing and
// keeps nothing between runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

class DataRetentionPolicyNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "DataRetentionPolicyNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  DataRetentionPolicyNode();

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// The run's outputs for `inputs`, judged at one reading of `clock` (Unix seconds) taken
// once the inputs are accepted; execute passes the family clock.
std::expected<core::ValueMap, core::NodeError> run_retention(const core::ValueMap& inputs, std::uint64_t (*clock)());

}  // namespace rudivir::nodes::enterprise
