// The governance verdict layer: every governed request is attributed to a tenant (from the
// verified JWT claims, else from a trusted header), published to handlers as
// VerifiedTenant, and judged by the governance engine before any handler runs. Every
// failure of its own refuses the request.
#pragma once

#include "orlan/router.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan::pipeline {

struct VerifiedTenant {
  std::string tenant;
  bool from_trusted_header = false;
};

struct GovernanceVerdict {
  enum class Zone : std::uint8_t { AutoApproved, Flagged, Held, Blocked };
  Zone zone = Zone::Blocked;
  std::string reason;
};

// What the layer needs of a governance engine.
class GovernanceVerifier {
 public:
  virtual ~GovernanceVerifier() = default;
  // The identifier of the engine's current organisation.
  virtual std::string org_id() const = 0;
  // A verdict on `action` for `role_address`, with an empty context and `resource` as the
  // action's resource; an error is the engine's rendered error text.
  virtual std::expected<GovernanceVerdict, std::string> verify_action(std::string_view role_address,
                                                                      std::string_view action,
                                                                      std::string_view resource) = 0;
};

struct ResolvedTenant {
  std::string tenant;
  bool from_trusted_header = false;
};

// The tenant a request is governed as, or the reason it has none: "claims_without_tenant",
// "duplicate_trusted_header" or "no_tenant_identity".
std::expected<ResolvedTenant, std::string_view> resolve_tenant(const http::Request& request,
                                                               const std::optional<std::string>& trusted_header);

http::Layer governance_layer(std::shared_ptr<GovernanceVerifier> engine, std::optional<std::string> trusted_header);

}  // namespace rudivir::orlan::pipeline
