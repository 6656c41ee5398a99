/*
 * Derives the ingress status of a browser-reachable transport from its switch, origin set and
 * absent-origin flag, and joins or splits the listener's "host:port" text.
 */
#include "orlan/platform/config.h"

namespace rudivir::orlan {

std::string_view IngressStatus::label() const noexcept {
  switch (kind) {
    case Kind::Disabled: return "disabled";
    case Kind::AdmitsNothing: return "admits-nothing";
    case Kind::AbsentOriginOnly: return "absent-origin-only";
    case Kind::ListedOrigins: return "listed-origins";
    case Kind::Wildcard: return "wildcard";
  }
  return "disabled";
}

IngressStatus ingress_status(bool enabled, const std::set<std::string>& origins, bool allow_absent) {
  if (!enabled) return {IngressStatus::Kind::Disabled};
  if (origins.empty()) {
    return {allow_absent ? IngressStatus::Kind::AbsentOriginOnly : IngressStatus::Kind::AdmitsNothing};
  }
  if (origins.size() == 1 && *origins.begin() == "*") return {IngressStatus::Kind::Wildcard};
  return {IngressStatus::Kind::ListedOrigins, origins.size(), allow_absent};
}

std::string OrlanConfig::bind_address() const { return host + ":" + std::to_string(port); }

std::optional<BindAddress> parse_bind_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = text.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value at 65535 or less before the next multiplication,
    // so it peaks at 655359 and a long digit run cannot wrap; "65536" fails on its last digit.
    if (value > 65535) return std::nullopt;
  }
  return BindAddress{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

}  // namespace rudivir::orlan
