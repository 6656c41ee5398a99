// DataLineageNode: a graph of data entities kept in the process-wide lineage store.
// record_transform and record_source write one entity; get_lineage walks up to every
// ancestor and the chain of transforms, get_impact walks down to every descendant. Each
// walk visits an id once, so cycles end it.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

class DataLineageNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "DataLineageNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  DataLineageNode();

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::enterprise
