// The caller of an MCP request as the transport established it: the principal, the
// scopes its credential grants, and the issuer, tenant and clearance it carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rudivir::mcp {

struct CallerIdentity {
  std::string subject;
  std::vector<std::string> scopes;
  std::optional<std::string> issuer;
  std::optional<std::string> tenant;
  std::optional<std::string> clearance;
  friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

}  // namespace rudivir::mcp
