/*
 * Decides whether a WebSocket upgrade may come from the Origin it names. The policy is built once,
 * from the explicit list or else from the CORS settings, and the layer then shares it read-only
 * between requests. The refusal check tries its exemptions in turn and the first that holds lets
 * the request through; when none does, the layer answers in place of the inner handler.
 */
#include "orlan/pipeline/ws_origin.h"

#include "core/log.h"
#include "orlan/address_checks.h"
#include "redact/fingerprint.h"

#include <vector>

namespace rudivir::orlan::pipeline {

namespace {

using core::LogLevel;
constexpr std::string_view kTarget = "rudivir_orlan::middleware::websocket_origin";

// Folds A to Z only, which is enough for schemes and ASCII host names; other bytes must match
// exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A page of the server itself: its Origin names the authority the request was sent to.
bool same_origin(std::string_view origin, std::optional<std::string_view> host) {
  if (!host || host->empty()) return false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() > scheme.size() && equal_ignoring_case(origin.substr(0, scheme.size()), scheme))
      return equal_ignoring_case(origin.substr(scheme.size()), *host);
  }
  return false;
}

// Turns a ready response into an awaitable, so the layer's lambda can stay a plain function and
// only a refusal pays for a frame here.
boost::asio::awaitable<http::Response> answer_now(http::Response response) { co_return response; }

}  // namespace

std::expected<WsOriginPolicy, OrlanError> websocket_origin_policy(const std::optional<CorsSettings>& cors,
                                                                  const std::set<std::string>& listed) {
  WsOriginPolicy policy;
  // A filled list replaces the CORS origins; the two are not merged.
  if (!listed.empty()) {
    if (listed.size() == 1 && *listed.begin() == "*") {
      policy.any = true;
      return policy;
    }
    for (const auto& origin : listed) {
      if (origin == "*") {
        return std::unexpected(OrlanError::config(
            "websocket_allowed_origins: \"*\" cannot be listed beside other origins; use it alone to admit any"));
      }
      if (auto ok = check_origin(origin); !ok) {
        return std::unexpected(OrlanError::config("websocket_allowed_origins: " + ok.error()));
      }
    }
    policy.origins.insert(listed.begin(), listed.end());
    return policy;
  }
  if (cors) {
    policy.any = cors->allow_any_origin;
    policy.origins.insert(cors->allowed_origins.begin(), cors->allowed_origins.end());
  }
  return policy;
}

std::optional<http::Response> websocket_origin_refusal(const WsOriginPolicy& policy, const http::Request& request) {
  if (policy.any) return std::nullopt;
  auto origin = request.headers.get("origin");
  if (!origin || !http::header_has_token(request.headers, "upgrade", "websocket")) return std::nullopt;
  if (same_origin(*origin, request.headers.get("host"))) return std::nullopt;
  // Listed origins are compared byte for byte, unlike the same-origin test above, so an entry has
  // to be spelled the way clients send it.
  if (!policy.origins.empty() && policy.origins.contains(*origin)) return std::nullopt;
  // The log gets a fingerprint in place of the header value the client sent.
  RUDIVIR_LOG(LogLevel::Warn, kTarget, "websocket upgrade refused: origin not allowed", {"path", request.path()},
              {"origin_fp", redact::short_log_fingerprint(*origin)});
  return http::Response::text(403, "origin not allowed");
}

http::Layer websocket_origin_layer(std::shared_ptr<const WsOriginPolicy> policy) {
  return [policy](http::Handler inner) -> http::Handler {
    return [policy, inner = std::move(inner)](http::Request request) -> boost::asio::awaitable<http::Response> {
      if (auto refused = websocket_origin_refusal(*policy, request)) return answer_now(std::move(*refused));
      return inner(std::move(request));
    };
  };
}

}  // namespace rudivir::orlan::pipeline
