// The configuration record of one platform instance, the derived ingress status of its two
// browser-reachable agent transports, the monitoring settings, and the bind-address rule of
// the engine builder.
//
//   OrlanConfig c;                       // host "0.0.0.0", port 3000, every default
//   c.mcp_allowed_origins = {"*"};
//   c.mcp_ingress_status().label()       // "wildcard"
//   parse_bind_address("[::1]:8080")     // {"[::1]", 8080}
//
// The record is plain data: nothing is checked when it is built; the router build refuses
// values it cannot serve.
#pragma once

#include "orlan/server_limits.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace rudivir::orlan {

struct IngressStatus {
  enum class Kind : std::uint8_t { Disabled, AdmitsNothing, AbsentOriginOnly, ListedOrigins, Wildcard };
  Kind kind = Kind::AdmitsNothing;
  // ListedOrigins only.
  std::size_t listed = 0;
  bool allow_absent = false;

  // "disabled", "admits-nothing", "absent-origin-only", "listed-origins", "wildcard".
  std::string_view label() const noexcept;
  friend bool operator==(const IngressStatus&, const IngressStatus&) = default;
};

// The policy of one transport from its switch, origin set and absent-origin flag. "*" is
// special only as the sole entry.
IngressStatus ingress_status(bool enabled, const std::set<std::string>& origins, bool allow_absent);

struct OrlanConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 3000;
  std::optional<std::string> cli_name;
  bool enable_api = true;
  bool enable_cli = true;
  bool enable_mcp = true;
  std::set<std::string> mcp_allowed_origins;
  std::set<std::string> mcp_allowed_hosts;
  std::uint64_t graceful_shutdown_timeout_secs = 30;
  std::optional<bool> enable_auth;
  bool enable_monitoring = false;
  std::optional<std::uint64_t> max_workers;
  bool enable_builtin_root_route = true;
  std::uint64_t max_response_fanout = 65536;
  std::uint64_t mcp_max_response_fanout = 8192;
  std::uint64_t event_bus_capacity = 256;
  bool mcp_allow_absent_origin = false;
  bool enable_a2a = true;
  std::set<std::string> a2a_allowed_origins;
  std::set<std::string> a2a_allowed_hosts;
  bool a2a_allow_absent_origin = false;
  // The browser origins WebSocket upgrades may come from (a sole "*": any); empty: those the
  // CORS settings allow. Upgrades without Origin and from the server's own origin always pass.
  std::set<std::string> websocket_allowed_origins;
  // The listener's deadlines and connection caps.
  http::ServerLimits server_limits;
  // The listener's event loops; 0: one per processor, at most 8. Fewer leave processors to
  // whatever else the machine runs (a load generator beside the server, for one).
  std::size_t http_loops = 0;

  // host + ":" + port.
  std::string bind_address() const;
  IngressStatus mcp_ingress_status() const {
    return ingress_status(enable_mcp, mcp_allowed_origins, mcp_allow_absent_origin);
  }
  IngressStatus a2a_ingress_status() const {
    return ingress_status(enable_a2a, a2a_allowed_origins, a2a_allow_absent_origin);
  }
  friend bool operator==(const OrlanConfig&, const OrlanConfig&) = default;
};

// What the application asks of monitoring: the health route's path, and whether the router
// serves metrics (at `metrics_path`) and audits requests.
struct MonitoringConfig {
  bool metrics = true;
  bool audit = false;
  std::string health_path = "/health";
  std::string metrics_path = "/metrics";
  bool allow_unauthenticated = false;
};

struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const BindAddress&, const BindAddress&) = default;
};

// Splits at the last ":"; the host is kept verbatim (brackets of an IPv6 literal, or empty),
// the port is decimal with at most one leading "+", at most 65535. Nothing when it fails.
std::optional<BindAddress> parse_bind_address(std::string_view text);

}  // namespace rudivir::orlan
