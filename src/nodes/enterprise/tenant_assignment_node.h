// TenantAssignmentNode: users' memberships of tenants with a role in each, and the
// check whether a resource belongs to a tenant, kept in two process-wide registries
// shared by every instance (in memory only).
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

class TenantAssignmentNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "TenantAssignmentNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  TenantAssignmentNode();

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::enterprise
