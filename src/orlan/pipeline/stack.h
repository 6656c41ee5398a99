// Wraps a fully routed router in the layers a MiddlewareConfig asks for, in a fixed order.
// For a request, outermost first: error handler, request logging, metrics, enterprise
// security headers, static security headers, CSRF, audit, CORS, the WebSocket Origin rule
// (always installed; ws_origin.h), rate limit, body limit, then whatever the router's routes
// carry already.
#pragma once

#include "orlan/orlan_error.h"
#include "orlan/pipeline/config.h"
#include "orlan/router.h"

#include <expected>
#include <memory>
#include <set>
#include <string>

namespace rudivir::orlan::pipeline {

class MetricsStore;

struct MiddlewareRouterOptions {
  // Install the metrics layer but leave registering the exposition route to the caller,
  // so that it can sit inside the caller's own authentication.
  bool skip_metrics_route = false;
  // The store the metrics layer records into; a fresh one when unset. A caller that wants
  // to read the counts later (the platform's accessor, tests) passes its own.
  std::shared_ptr<MetricsStore> metrics_store;
  // The origins WebSocket upgrades may come from; empty: the CORS origins.
  std::set<std::string> websocket_origins;
  // The router the stack wraps authenticates (an authentication plugin is applied to it):
  // the audit layer then records the verified identity as the actor.
  bool authenticated = false;
};

std::expected<http::Router, OrlanError> build_middleware_router(http::Router router, const MiddlewareConfig& config);
std::expected<http::Router, OrlanError> build_middleware_router_with(http::Router router, const MiddlewareConfig& config,
                                                                     MiddlewareRouterOptions options);
// The platform's own call: never warns about the exposition route's placement.
std::expected<http::Router, OrlanError> build_platform_middleware_router(http::Router router,
                                                                         const MiddlewareConfig& config,
                                                                         MiddlewareRouterOptions options);

// The individual layers, for callers that assemble their own order.
http::Layer body_limit_layer(std::uint64_t max_bytes);
http::Layer stack_rate_limit_layer(const RateLimitConfig& config);
std::expected<http::Layer, OrlanError> cors_layer(const CorsSettings& settings);
http::Layer response_header_layer(std::string name, std::string value);
http::Layer request_logging_layer();
http::Layer error_handler_layer(std::shared_ptr<const ErrorHandlerConfig> config);

}  // namespace rudivir::orlan::pipeline

namespace rudivir::orlan::pipeline {

http::Layer csrf_layer(std::shared_ptr<const CsrfConfig> config);
// With `verified_actor` (an authentication plugin is installed inside this layer) the actor
// is the identity the plugin verified (the JWT's subject, else the API key's identity, else
// "anonymous") and a client's x-user-id goes to `audit.claimed_actor`; without it the
// x-user-id header names the actor.
http::Layer audit_layer(std::shared_ptr<const AuditMiddlewareConfig> config, bool verified_actor = false);

// The origin a CSRF check judges: `origin` when it is a valid header value, else the
// scheme and authority of `referer`; nothing otherwise.
std::optional<std::string_view> request_origin(const http::Headers& headers) noexcept;

}  // namespace rudivir::orlan::pipeline
