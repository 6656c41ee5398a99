/*
 * Builds middleware settings from named presets and lets callers adjust them one section at a
 * time. A name is parsed to a preset, from_preset fills a fresh configuration from the header sets
 * and enterprise profiles defined here, and the with_ and enable_ methods then replace single
 * sections. The methods that can fail check their argument before writing, so an error leaves the
 * configuration as it was.
 */
#include "orlan/pipeline/config.h"

namespace rudivir::orlan::pipeline {

// The values are given by position, so their order must follow the struct's members.
StaticSecurityHeaders StaticSecurityHeaders::standard_set() {
  return {"nosniff", "SAMEORIGIN", "1; mode=block", "strict-origin-when-cross-origin", "default-src 'self'"};
}

// Stricter than the standard set: framing is refused even from the same origin, no referrer is
// sent, and the content policy allows only scripts from the own origin.
StaticSecurityHeaders StaticSecurityHeaders::strict_set() {
  return {"nosniff", "DENY", "1; mode=block", "no-referrer", "default-src 'none'; script-src 'self'"};
}

EnterpriseMiddlewareConfig EnterpriseMiddlewareConfig::production() {
  EnterpriseMiddlewareConfig c;
  c.auth.required = true;
  c.audit = {.enabled = true, .log_reads = false, .log_writes = true};
  c.metrics.enabled = true;
  c.error_handler = ErrorHandlerConfig::production();
  c.security_headers = strict_security_headers();
  return c;
}

// Authentication is not required here, so the enterprise shorthand yields no plugin; audit keeps
// its default settings.
EnterpriseMiddlewareConfig EnterpriseMiddlewareConfig::development() {
  EnterpriseMiddlewareConfig c;
  c.auth.required = false;
  c.metrics.enabled = true;
  c.error_handler = ErrorHandlerConfig::development();
  c.security_headers = permissive_security_headers();
  return c;
}

namespace {
// The position of a name is the numeric value of its OrlanPreset, and the casts below rely on that
// in both directions. Add or reorder both together.
constexpr std::string_view kPresetNames[] = {"none", "lightweight", "standard", "saas", "enterprise"};
}

std::string_view preset_name(OrlanPreset preset) noexcept { return kPresetNames[static_cast<std::size_t>(preset)]; }

std::expected<OrlanPreset, OrlanError> parse_preset(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPresetNames); ++i) {
    if (kPresetNames[i] == name) return static_cast<OrlanPreset>(i);
  }
  return std::unexpected(OrlanError::config("unknown preset: " + std::string(name)));
}

// The list is spelled out by hand and must be kept in step with kPresetNames.
std::string preset_choice_error(std::string_view name) {
  return "preset must be one of: none, lightweight, standard, saas, enterprise; got " + std::string(name);
}

MiddlewareConfig MiddlewareConfig::from_preset(OrlanPreset preset) {
  MiddlewareConfig c;
  auto closed_cors = [] { return CorsSettings{.allowed_origins = {}, .max_age_secs = 600}; };
  switch (preset) {
    case OrlanPreset::None:
      break;
    case OrlanPreset::Lightweight:
      c.cors = CorsSettings{.allowed_origins = {}, .max_age_secs = 3600, .allow_any_origin = true};
      c.logging = true;
      break;
    case OrlanPreset::Standard:
      c.rate_limit = RateLimitConfig::standard();
      // 2u << 20 is 2,097,152 bytes, or 2 MiB; the enterprise limit, 256u << 10, is 262,144 bytes.
      c.body_limit = 2u << 20;
      c.cors = closed_cors();
      c.logging = true;
      break;
    case OrlanPreset::Saas:
      c.rate_limit = RateLimitConfig::standard();
      c.body_limit = 2u << 20;
      c.cors = closed_cors();
      c.security_headers = StaticSecurityHeaders::standard_set();
      c.logging = true;
      c.enterprise = EnterpriseMiddlewareConfig::development();
      break;
    case OrlanPreset::Enterprise:
      c.rate_limit = RateLimitConfig::strict();
      c.body_limit = 256u << 10;
      c.cors = closed_cors();
      c.security_headers = StaticSecurityHeaders::strict_set();
      c.logging = true;
      c.enterprise = EnterpriseMiddlewareConfig::production();
      break;
  }
  return c;
}

// Replaces earlier CORS settings. Only a lone * opens all origins; in a longer list it is stored
// as an ordinary entry.
MiddlewareConfig& MiddlewareConfig::with_cors(std::vector<std::string> origins) {
  CorsSettings s;
  s.max_age_secs = 3600;
  if (origins.size() == 1 && origins[0] == "*") {
    s.allow_any_origin = true;
  } else {
    s.allowed_origins = std::move(origins);
  }
  cors = std::move(s);
  return *this;
}

std::expected<void, OrlanError> MiddlewareConfig::with_rate_limit(std::uint64_t max_requests_per_minute) {
  if (max_requests_per_minute == 0) {
    return std::unexpected(OrlanError::config("rate_limit: max_requests_per_minute must be > 0"));
  }
  if (max_requests_per_minute > kMaxRequestsPerMinute) {
    // The per-second figures in the message are whole-number divisions, so 1000 per minute would
    // show as 16.
    return std::unexpected(OrlanError::config(
        "rate_limit: max_requests_per_minute = " + std::to_string(max_requests_per_minute) + " (" +
        std::to_string(max_requests_per_minute / 60) + " per second) exceeds the cap of " +
        std::to_string(kMaxRequestsPerMinute) + " (" + std::to_string(kMaxRequestsPerMinute / 60) +
        " per second); above this is a misconfiguration"));
  }
  rate_limit = RateLimitConfig{max_requests_per_minute, 60};
  return {};
}

std::expected<void, OrlanError> MiddlewareConfig::with_body_limit(std::uint64_t max_bytes) {
  if (max_bytes == 0) return std::unexpected(OrlanError::config("body_limit: max_bytes must be > 0"));
  body_limit = max_bytes;
  return {};
}

MiddlewareConfig& MiddlewareConfig::enable_security_headers() {
  security_headers = StaticSecurityHeaders::standard_set();
  return *this;
}

MiddlewareConfig& MiddlewareConfig::enable_logging() {
  logging = true;
  return *this;
}

MiddlewareConfig& MiddlewareConfig::with_enterprise(EnterpriseMiddlewareConfig config) {
  enterprise = std::move(config);
  return *this;
}

}  // namespace rudivir::orlan::pipeline
