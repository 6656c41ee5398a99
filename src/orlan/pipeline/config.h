// What the request pipeline installs around a router, and how each layer is set up: one
// record built field by field or from a named preset. Building these records never touches
// a router; build_middleware_router (stack.h) reads them once.
//
//   auto config = MiddlewareConfig::from_preset(OrlanPreset::Standard);
//   config.with_cors({"https://app.example"});
#pragma once

#include "orlan/orlan_error.h"
#include "orlan/security_headers.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan::pipeline {

struct RateLimitConfig {
  std::uint64_t max_requests = 1000;
  std::uint64_t window_secs = 60;

  static RateLimitConfig standard() { return {1000, 60}; }
  static RateLimitConfig strict() { return {100, 60}; }
};

struct CorsSettings {
  std::vector<std::string> allowed_origins;
  std::uint64_t max_age_secs = 3600;
  bool allow_any_origin = false;
  bool allow_credentials = false;
};

// Fixed texts of the program, never caller input.
struct StaticSecurityHeaders {
  std::string_view x_content_type_options;
  std::string_view x_frame_options;
  std::string_view x_xss_protection;
  std::string_view referrer_policy;
  std::string_view content_security_policy;

  static StaticSecurityHeaders standard_set();
  static StaticSecurityHeaders strict_set();
};

struct EntAuthConfig {
  std::string jwt_secret_env = "JWT_SECRET";
  std::vector<std::string> algorithms{"HS256"};
  bool required = true;
};

struct CsrfConfig {
  std::vector<std::string> allowed_origins;
  bool enabled = false;
};

struct AuditMiddlewareConfig {
  bool enabled = false;
  bool log_reads = false;
  bool log_writes = false;
};

struct MetricsConfig {
  std::string endpoint = "/metrics";
  bool enabled = false;
  bool allow_unauthenticated = false;

  static MetricsConfig enabled_at(std::string path) { return {std::move(path), true, false}; }
};

struct StatusOverride {
  std::string class_name;
  std::uint16_t status = 500;
  std::string code;
};

struct ErrorHandlerConfig {
  std::vector<StatusOverride> status_overrides;
  bool enabled = true;
  bool include_request_id = true;
  bool include_stack_trace = false;

  static ErrorHandlerConfig production() { return {{}, true, true, false}; }
  static ErrorHandlerConfig development() { return {{}, true, true, true}; }
};

inline EnterpriseSecurityHeadersConfig permissive_security_headers() {
  EnterpriseSecurityHeadersConfig c;
  c.csp.reset();
  c.hsts = false;
  c.x_frame_options.reset();
  return c;
}
inline EnterpriseSecurityHeadersConfig strict_security_headers() {
  EnterpriseSecurityHeadersConfig c;
  c.csp = "default-src 'none'; script-src 'self'; style-src 'self'";
  return c;
}

struct EnterpriseMiddlewareConfig {
  EntAuthConfig auth;
  CsrfConfig csrf;
  AuditMiddlewareConfig audit;
  MetricsConfig metrics;
  EnterpriseSecurityHeadersConfig security_headers;
  ErrorHandlerConfig error_handler;

  static EnterpriseMiddlewareConfig production();
  static EnterpriseMiddlewareConfig development();
};

enum class OrlanPreset : std::uint8_t { None, Lightweight, Standard, Saas, Enterprise };

std::string_view preset_name(OrlanPreset preset) noexcept;
// Exact, case-sensitive; an unknown name is refused with "unknown preset: <name>".
std::expected<OrlanPreset, OrlanError> parse_preset(std::string_view name);
// The engine constructor's wording of the same refusal.
std::string preset_choice_error(std::string_view name);

struct MiddlewareConfig {
  std::optional<RateLimitConfig> rate_limit;
  std::optional<std::uint64_t> body_limit;
  std::optional<CorsSettings> cors;
  std::optional<EnterpriseMiddlewareConfig> enterprise;
  std::optional<StaticSecurityHeaders> security_headers;
  bool logging = false;
  // Set by the platform when monitoring is on; the stack's metrics layer itself follows the
  // enterprise metrics section.
  bool per_request_metrics = false;

  static MiddlewareConfig from_preset(OrlanPreset preset);

  // A single "*" answers any origin; every other list is taken literally.
  MiddlewareConfig& with_cors(std::vector<std::string> origins);
  std::expected<void, OrlanError> with_rate_limit(std::uint64_t max_requests_per_minute);
  std::expected<void, OrlanError> with_body_limit(std::uint64_t max_bytes);
  MiddlewareConfig& enable_security_headers();
  MiddlewareConfig& enable_logging();
  MiddlewareConfig& with_enterprise(EnterpriseMiddlewareConfig config);
};

// One million per second, per minute.
inline constexpr std::uint64_t kMaxRequestsPerMinute = 60'000'000;

}  // namespace rudivir::orlan::pipeline
