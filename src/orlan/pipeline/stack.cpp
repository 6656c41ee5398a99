/*
 * Turns a middleware configuration into layers on a router, adding each enabled one in a fixed
 * order. The three public builders pass through one routine and differ only in the options they
 * hand over and in whether the caller counts as the platform. Policies that can be rejected are
 * built first; the layers follow, and the metrics route is registered partway through, just before
 * the metrics layer. Failures come back as an error in place of the router.
 */
#include "orlan/pipeline/stack.h"

#include "core/log.h"
#include "orlan/pipeline/metrics.h"
#include "orlan/pipeline/ws_origin.h"
#include "orlan/security_headers.h"

namespace rudivir::orlan::pipeline {

namespace {

using core::LogLevel;
constexpr std::string_view kTarget = "rudivir_orlan::middleware::stack";

// The router is taken by value and returned only on success; on an error the local one is dropped,
// so a caller that moved its router in has to build it again. The from_platform flag has one
// effect, which is to silence the warning about an ungated metrics route.
std::expected<http::Router, OrlanError> build(http::Router router, const MiddlewareConfig& config,
                                              MiddlewareRouterOptions options, bool from_platform) {
  // Validate everything that can fail before touching the router: no partial result.
  std::optional<http::Layer> cors;
  if (config.cors) {
    auto layer = cors_layer(*config.cors);
    if (!layer) return std::unexpected(layer.error());
    cors = std::move(*layer);
  }
  // Computed even when CORS is not configured, because the origin layer below is added
  // unconditionally.
  auto ws_origins = websocket_origin_policy(config.cors, options.websocket_origins);
  if (!ws_origins) return std::unexpected(std::move(ws_origins.error()));

  if (config.body_limit) {
    router.layer(body_limit_layer(*config.body_limit));
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "body limit middleware enabled", {"max_bytes", *config.body_limit});
  }
  if (config.rate_limit) {
    router.layer(stack_rate_limit_layer(*config.rate_limit));
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "rate limit middleware enabled", {"max_requests", config.rate_limit->max_requests},
                {"window_secs", config.rate_limit->window_secs});
  }
  // The one layer that no setting switches off.
  router.layer(websocket_origin_layer(std::make_shared<const WsOriginPolicy>(std::move(*ws_origins))));
  if (cors) {
    router.layer(*cors);
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "CORS middleware enabled", {"allow_any_origin", config.cors->allow_any_origin});
  }
  // Points into config, so it is used only during this call; the layers get their own copies of
  // the settings they need. Null means that no enterprise section is configured.
  const EnterpriseMiddlewareConfig* ent = config.enterprise ? &*config.enterprise : nullptr;
  if (ent && ent->audit.enabled) {
    router.layer(audit_layer(std::make_shared<const AuditMiddlewareConfig>(ent->audit), options.authenticated));
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "audit middleware enabled", {"log_reads", ent->audit.log_reads},
                {"log_writes", ent->audit.log_writes});
  }
  if (ent && ent->csrf.enabled) {
    router.layer(csrf_layer(std::make_shared<const CsrfConfig>(CsrfConfig{ent->csrf.allowed_origins, true})));
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "CSRF middleware enabled", {"allowed_origins", ent->csrf.allowed_origins.size()});
  }
  // Independent of the enterprise set further down: a configuration with both sections adds both,
  // this one first.
  if (config.security_headers) {
    const auto& h = *config.security_headers;
    router.layer(response_header_layer("x-content-type-options", std::string(h.x_content_type_options)));
    router.layer(response_header_layer("x-frame-options", std::string(h.x_frame_options)));
    router.layer(response_header_layer("x-xss-protection", std::string(h.x_xss_protection)));
    router.layer(response_header_layer("referrer-policy", std::string(h.referrer_policy)));
    router.layer(response_header_layer("content-security-policy", std::string(h.content_security_policy)));
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "security headers middleware enabled");
  }
  if (ent) {
    // Decides only whether the debug line is written. The layer is added even if none of the
    // values is valid.
    bool any = false;
    for (const auto& [name, value] : ent->security_headers.to_header_pairs()) {
      if (http::valid_header_value(value)) any = true;
    }
    // The shared layer skips (and warns about) values that are no valid header values.
    router.layer(security_headers_layer(ent->security_headers));
    if (any) RUDIVIR_LOG(LogLevel::Debug, kTarget, "enterprise security headers middleware enabled");

    if (ent->metrics.enabled) {
      auto metrics_config = std::make_shared<const MetricsConfig>(ent->metrics);
      // A store supplied in the options lets the caller read the counts. One created here is not
      // handed back, so the caller has no access to it.
      auto store = options.metrics_store ? options.metrics_store : std::make_shared<MetricsStore>();
      bool registered = false;
      // Skipping the route does not switch off counting, since the metrics layer below is added in
      // both cases. A caller that skips it registers the exposition handler itself, behind its own
      // layers.
      if (!options.skip_metrics_route) {
        // This warns but does not refuse: the route is still registered. Setting
        // allow_unauthenticated states that open access is intended and silences the message.
        if (!from_platform && !ent->metrics.allow_unauthenticated) {
          RUDIVIR_LOG(LogLevel::Warn, kTarget,
                      "metrics.allow_unauthenticated is false, but build_middleware_router registers the exposition route "
                      "after any layers the caller already applied \xE2\x80\x94 it will NOT be gated by them. Use "
                      "build_middleware_router_with(.., MiddlewareRouterOptions { skip_metrics_route: true }) and register "
                      "the route inside your own auth stack, or use Orlan::router(), which does this for you.",
                      {"endpoint", ent->metrics.endpoint});
        }
        // Replacing a route of the caller's without a word would be worse than refusing.
        if (router.has_route(ent->metrics.endpoint)) {
          return std::unexpected(OrlanError::route_conflict("metrics endpoint " + ent->metrics.endpoint +
                                                            " is already routed"));
        }
        // An exception from registering the path, which comes from the configuration, is turned
        // into the same kind of error as a conflict, so callers have a single way to handle
        // failure.
        try {
          router.get(ent->metrics.endpoint, metrics_exposition_handler());
        } catch (const std::exception& e) {
          return std::unexpected(OrlanError::route_conflict("metrics endpoint " + ent->metrics.endpoint +
                                                            " cannot be registered: " + e.what()));
        }
        // Used for the log line only, to show whether the route was added here or left to the
        // caller.
        registered = true;
      }
      router.layer(metrics_layer(metrics_config, std::move(store)));
      RUDIVIR_LOG(LogLevel::Debug, kTarget, "metrics middleware enabled with Prometheus endpoint",
                  {"endpoint", ent->metrics.endpoint}, {"route_registered_here", registered});
    }
  }
  // Logging and then error handling are added last, after the optional metrics route and all the
  // other layers.
  if (config.logging) {
    router.layer(request_logging_layer());
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "logging middleware enabled");
  }
  if (ent && ent->error_handler.enabled) {
    router.layer(error_handler_layer(std::make_shared<const ErrorHandlerConfig>(ent->error_handler)));
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "error handler middleware enabled",
                {"include_request_id", ent->error_handler.include_request_id});
  }
  return router;
}

}  // namespace

// Passes default-constructed options, so the caller cannot supply a metrics store or its own
// WebSocket origins here; build_middleware_router_with accepts them.
std::expected<http::Router, OrlanError> build_middleware_router(http::Router router, const MiddlewareConfig& config) {
  return build(std::move(router), config, {}, false);
}

std::expected<http::Router, OrlanError> build_middleware_router_with(http::Router router, const MiddlewareConfig& config,
                                                                     MiddlewareRouterOptions options) {
  return build(std::move(router), config, options, false);
}

// For a caller that takes care of gating the metrics route itself. The layers and their order are
// the same as for the other builders; only the warning about the ungated route is left out.
std::expected<http::Router, OrlanError> build_platform_middleware_router(http::Router router,
                                                                         const MiddlewareConfig& config,
                                                                         MiddlewareRouterOptions options) {
  return build(std::move(router), config, options, true);
}

}  // namespace rudivir::orlan::pipeline
