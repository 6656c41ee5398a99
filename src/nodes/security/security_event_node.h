// The administration nodes. SecurityEventNode records a security event as a structured log event and says whether
// its severity reaches the node's alert threshold.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "nodes/library_node.h"
#include "nodes/security/stateless_node.h"

namespace rudivir::nodes::security {

enum class Severity : std::uint8_t { Info, Warning, Error, Critical };

// Lower-cases the text, then accepts info/informational, warn/warning, err/error and
// crit/critical/fatal.
std::expected<Severity, core::NodeError> parse_severity(std::string_view text);

class SecurityEventNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "SecurityEventNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit SecurityEventNode(Severity threshold);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Severity threshold_;
};

// Reads alert_threshold (a severity name; "error" when absent or not a String).
std::expected<std::unique_ptr<SecurityEventNode>, core::NodeError> parse_security_event_config(
    const core::ValueMap& config);

// User records shaped for create, read, update, soft delete, list and search, with an
// audit log event for each change; it keeps no store of its own.
RUDIVIR_STATELESS_NODE(UserManagementNode);

}  // namespace rudivir::nodes::security
