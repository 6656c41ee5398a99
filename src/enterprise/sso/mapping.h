// Claims asserted by an identity provider, turned into an SsoUser by claim paths
// ("org.roles" reaches the member "roles" of the object under "org").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/value.h"
#include "enterprise/sso/config.h"
#include "enterprise/sso/error.h"

namespace rudivir::enterprise::sso {

// Claim name to JSON value.
using ClaimMap = core::ValueMap;

struct MappingContext {
  std::string provider_name;
  const SsoAttributeMapping& mapping;
};

std::expected<const core::Value*, std::string> resolve_claim_path(const ClaimMap& claims, std::string_view path);
std::expected<std::string, std::string> claim_as_text(const ClaimMap& claims, std::string_view path);
std::expected<SsoUser, SsoError> map_user(const MappingContext& context, const ClaimMap& claims);

}  // namespace rudivir::enterprise::sso
