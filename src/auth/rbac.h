// Route permissions: which permission a request needs ("METHOD /path" keys with {param}
// segments; an exact entry first, then the most specific pattern) and whether a role's
// granted permissions cover it ("*" and "head.*" wildcards).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/string_hash.h"

namespace rudivir::auth {

struct RbacConfig {
  std::unordered_map<std::string, std::vector<std::string>> roles;
  std::unordered_map<std::string, std::string, core::StringHash, std::equal_to<>> route_permissions;
  bool deny_by_default = true;
  std::optional<std::string> default_permission;
  bool strict_route_matching = true;

  // The permission a request needs, or nothing when no entry covers the route. Patterns
  // that match with different permissions give one warning; the choice is the same in
  // every process (fewest parameters, then pattern text, then permission text).
  std::optional<std::string> required_permission(std::string_view method, std::string_view path) const;
};

// Whether the pattern ("GET /users/{id}") matches the route key ("GET /users/42").
bool route_pattern_matches(std::string_view pattern, std::string_view route_key) noexcept;

// Whether the granted permissions cover `required`.
bool permission_grants(std::span<const std::string> granted, std::string_view required) noexcept;

}  // namespace rudivir::auth
