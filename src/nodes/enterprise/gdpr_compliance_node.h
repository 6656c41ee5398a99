// GDPRComplianceNode: consent grants and checks, data subject requests, erasure of a
// user's consents, a portability export and the user's audit trail, kept in three
// process-wide registries shared by every instance (in memory only).
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

class GDPRComplianceNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "GDPRComplianceNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  GDPRComplianceNode();

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::enterprise
