#include "auth/rbac.h"

#include <algorithm>
#include <tuple>

#include "core/log.h"

namespace rudivir::auth {
namespace {

bool is_parameter(std::string_view segment) noexcept {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

std::size_t parameter_count(std::string_view pattern) noexcept {
  std::size_t count = 0;
  while (true) {
    std::size_t slash = pattern.find('/');
    if (is_parameter(pattern.substr(0, slash))) ++count;
    if (slash == std::string_view::npos) return count;
    pattern.remove_prefix(slash + 1);
  }
}

}  // namespace

bool route_pattern_matches(std::string_view pattern, std::string_view route_key) noexcept {
  while (true) {
    std::size_t ps = pattern.find('/');
    std::size_t rs = route_key.find('/');
    std::string_view p = pattern.substr(0, ps);
    std::string_view r = route_key.substr(0, rs);
    if (!is_parameter(p) && p != r) return false;
    bool p_end = ps == std::string_view::npos;
    bool r_end = rs == std::string_view::npos;
    if (p_end || r_end) return p_end && r_end;  // different segment counts never match
    pattern.remove_prefix(ps + 1);
    route_key.remove_prefix(rs + 1);
  }
}

bool permission_grants(std::span<const std::string> granted, std::string_view required) noexcept {
  std::string_view head = required.substr(0, required.find('.'));
  for (const std::string& g : granted) {
    if (g == "*" || g == required) return true;
    std::string_view gv = g;
    if (gv.size() >= 2 && gv.ends_with(".*") && gv.substr(0, gv.size() - 2) == head) return true;
  }
  return false;
}

std::optional<std::string> RbacConfig::required_permission(std::string_view method, std::string_view path) const {
  if (route_permissions.empty()) return std::nullopt;
  std::string route_key;
  route_key.reserve(method.size() + 1 + path.size());
  route_key.append(method).append(" ").append(path);
  if (auto exact = route_permissions.find(route_key); exact != route_permissions.end()) return exact->second;

  struct Candidate {
    std::size_t specificity;
    std::string_view pattern;
    std::string_view permission;
  };
  std::vector<Candidate> candidates;
  for (const auto& [pattern, permission] : route_permissions) {
    if (route_pattern_matches(pattern, route_key)) {
      candidates.push_back({parameter_count(pattern), pattern, permission});
    }
  }
  if (candidates.empty()) return std::nullopt;
  const Candidate& chosen = *std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.specificity, a.pattern, a.permission) < std::tie(b.specificity, b.pattern, b.permission);
  });
  bool disagree = std::any_of(candidates.begin(), candidates.end(),
                              [&](const Candidate& c) { return c.permission != chosen.permission; });
  if (disagree) {
    RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_auth::rbac",
                "RBAC: more than one route_permissions pattern matches this request with DIFFERENT permissions; the "
                "most specific one is applied. Disambiguate the patterns — which permission guards this route must "
                "not depend on the matcher",
                {"route", route_key}, {"pattern", chosen.pattern}, {"permission", chosen.permission},
                {"candidates", candidates.size()});
  }
  return std::string(chosen.permission);
}

}  // namespace rudivir::auth
