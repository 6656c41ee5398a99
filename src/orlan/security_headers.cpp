/*
 * Builds the configured security headers and a layer that puts them on responses. The header list
 * is computed and checked once, when the layer is made, so later changes to the config have no
 * effect on it. Each wrapped handler carries its own copy of the list.
 */
#include "orlan/security_headers.h"

#include "core/log.h"

namespace rudivir::orlan {

std::vector<std::pair<std::string, std::string>> EnterpriseSecurityHeadersConfig::to_header_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (csp) out.emplace_back("content-security-policy", *csp);
  // With a maximum age of 300 and both flags set the value is "max-age=300; includeSubDomains;
  // preload". The flags have no effect while hsts is off.
  if (hsts) {
    std::string v = "max-age=" + std::to_string(hsts_max_age);
    if (hsts_include_subdomains) v += "; includeSubDomains";
    if (hsts_preload) v += "; preload";
    out.emplace_back("strict-transport-security", std::move(v));
  }
  if (x_content_type_options) out.emplace_back("x-content-type-options", "nosniff");
  if (x_frame_options) out.emplace_back("x-frame-options", *x_frame_options);
  if (referrer_policy) out.emplace_back("referrer-policy", *referrer_policy);
  if (permissions_policy) out.emplace_back("permissions-policy", *permissions_policy);
  return out;
}

http::Layer security_headers_layer(const EnterpriseSecurityHeadersConfig& config) {
  std::vector<std::pair<std::string, std::string>> usable;
  for (auto& [name, value] : config.to_header_pairs()) {
    if (!http::valid_header_value(value)) {
      RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_orlan::middleware::enterprise",
                  "security header value is not a valid HTTP header value; skipping this header", {"header", name},
                  {"error", std::string_view("failed to parse header value")});
      continue;
    }
    usable.emplace_back(name, value);
  }
  return [usable = std::move(usable)](http::Handler inner) -> http::Handler {
    // The coroutine reads usable and inner through this closure, so the handler must outlive the
    // call; the router's routes hold it meanwhile. The headers are set once inner has answered,
    // whatever the status.
    return [usable, inner = std::move(inner)](http::Request req) -> boost::asio::awaitable<http::Response> {
      auto pending = inner(std::move(req));
      http::Response r = co_await std::move(pending);
      for (const auto& [name, value] : usable) r.headers.set(name, value);
      co_return r;
    };
  };
}

}  // namespace rudivir::orlan
