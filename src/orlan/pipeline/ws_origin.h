// The Origin rule of WebSocket upgrades. Browsers open a WebSocket to any origin without a
// preflight and with the user's cookies, so an upgrade whose Origin the application does not
// admit is refused with 403 before any layer behind it or the route runs.
//
//   auto policy = websocket_origin_policy(config.cors, {"https://app.example"});
//   router.layer(websocket_origin_layer(std::make_shared<const WsOriginPolicy>(*policy)));
//
// Admitted: an upgrade without Origin (a non-browser client), one from the request's own
// origin (the Origin's authority is the Host header), and one whose Origin is listed.
#pragma once

#include "orlan/orlan_error.h"
#include "orlan/pipeline/config.h"
#include "orlan/router.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace rudivir::orlan::pipeline {

struct WsOriginPolicy {
  bool any = false;
  std::set<std::string, std::less<>> origins;
};

// The explicit list when it is not empty (a sole "*" admits any origin), else the CORS
// origins (any when CORS allows any), else none but the request's own. Errors (CONFIG_ERROR):
// an explicit entry that is no http or https origin, or "*" beside others.
std::expected<WsOriginPolicy, OrlanError> websocket_origin_policy(const std::optional<CorsSettings>& cors,
                                                                  const std::set<std::string>& listed);

// The refusal of `request` under `policy`, or nothing when it passes (every request that is
// no WebSocket upgrade passes).
std::optional<http::Response> websocket_origin_refusal(const WsOriginPolicy& policy, const http::Request& request);

// Adds no coroutine frame to requests it lets through.
http::Layer websocket_origin_layer(std::shared_ptr<const WsOriginPolicy> policy);

}  // namespace rudivir::orlan::pipeline
