/*
 * Turns a tenant lookup and an engine verdict into one decision per request: forward it or answer
 * at once. resolve_tenant finds the identity; the layer then stores it in the request's
 * extensions, decodes the path, builds an action such as "GET /ab" and asks the engine about it.
 * Approved and flagged requests go on to the inner handler, held ones get 429 and the rest a
 * refusal. The request is moved into the inner handler as the very last step, so the checks and
 * log records before it can still read its fields.
 */
#include "orlan/pipeline/governance.h"

#include "auth/jwt.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "orlan/pipeline/text.h"
#include "orlan/orlan_error.h"

namespace rudivir::orlan::pipeline {

namespace {

using boost::asio::awaitable;
using core::LogLevel;

constexpr std::string_view kTarget = "rudivir_orlan::middleware::governance";
constexpr std::string_view kPolicyBlocked = "request blocked by governance policy";


// Answers 429 with {"error":"held","reason":"..."}. The reason is text from the engine, so it goes
// through JsonWriter and is not pasted into the body.
http::Response held_response(std::string_view reason) {
  std::string body;
  core::JsonWriter w(body);
  w.begin_object();
  w.key("error");
  w.string("held");
  w.key("reason");
  w.string(reason);
  w.end_object();
  return http::Response::json(429, std::move(body));
}

}  // namespace

// Claims, once present, decide alone: a token without a tenant is refused even if the trusted
// header is there. The header counts just for requests without claims, so whatever stores
// JwtClaims must run before this.
std::expected<ResolvedTenant, std::string_view> resolve_tenant(const http::Request& request,
                                                               const std::optional<std::string>& trusted_header) {
  if (const auto* claims = request.extensions.get<auth::JwtClaims>()) {
    auto found = claims->resolve_tenant();
    if (!found) return std::unexpected("claims_without_tenant");
    if (found->source_key != "tenant_id") {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.tenant.resolved_from_non_canonical_claim", {"claim", found->source_key},
                  {"tenant", found->value});
    }
    // The chosen value stands; the other keys are only logged, as a list like ["a", "b"].
    if (!found->conflicting_keys.empty()) {
      std::string shadowed = "[";
      for (std::size_t i = 0; i < found->conflicting_keys.size(); ++i) {
        if (i) shadowed += ", ";
        shadowed.push_back('"');
        shadowed.append(found->conflicting_keys[i]);
        shadowed.push_back('"');
      }
      shadowed += "]";
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.tenant.conflicting_tenant_claims", {"claim", found->source_key},
                  {"shadowed", shadowed}, {"tenant", found->value});
    }
    // Moved out last, because the log calls above still read the value.
    return ResolvedTenant{std::move(found->value), false};
  }
  if (!trusted_header) return std::unexpected("no_tenant_identity");
  auto values = request.headers.get_all(*trusted_header);
  if (values.empty()) return std::unexpected("no_tenant_identity");
  // Two copies of the header are ambiguous, so neither is picked.
  if (values.size() > 1) return std::unexpected("duplicate_trusted_header");
  if (values[0].empty() || !plain_ascii(values[0])) return std::unexpected("no_tenant_identity");
  return ResolvedTenant{std::string(values[0]), true};
}

http::Layer governance_layer(std::shared_ptr<GovernanceVerifier> engine, std::optional<std::string> trusted_header) {
  auto header = std::make_shared<const std::optional<std::string>>(std::move(trusted_header));
  return [engine, header](http::Handler inner) -> http::Handler {
    return [engine, header, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      // The authority form and "*" have no path.
      std::string raw(req.target.starts_with('/') ? req.path() : std::string_view());
      auto resolved = resolve_tenant(req, *header);
      if (!resolved) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.verdict.blocked mode=fail_closed", {"path", raw}, {"method", req.method},
                    {"reason", resolved.error()});
        // The client gets a fixed text; the precise reason stays in the log.
        co_return governance_block_response(kPolicyBlocked);
      }
      std::string tenant = resolved->tenant;
      req.extensions.insert(VerifiedTenant{resolved->tenant, resolved->from_trusted_header});
      // Decoding runs once: "/a%2562" becomes "/a%62", not "/ab". An empty path is judged as "/".
      std::string decoded = percent_decode_once(raw.empty() ? std::string_view("/") : std::string_view(raw));
      if (has_control_character(decoded)) {
        // Logs the raw path, since the decoded one would carry the control character into the log.
        RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.verdict.blocked reason=control_character_in_decoded_path mode=fail_closed",
                    {"tenant", tenant}, {"path", raw});
        co_return malformed_request_response("request path contains a control character");
      }
      std::string action = req.method + " " + decoded;
      RUDIVIR_LOG(LogLevel::Debug, kTarget, "zelk.verdict.start", {"tenant", tenant}, {"org_id", engine->org_id()},
                  {"action", action}, {"role_address", tenant});
      // The tenant doubles as the role address, and the decoded path is both the end of the action
      // and the resource.
      auto verdict = engine->verify_action(tenant, action, decoded);
      if (!verdict) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.verdict.error status=blocked mode=fail_closed", {"tenant", tenant},
                    {"action", action}, {"role_address", tenant}, {"error", verdict.error()});
        co_return governance_block_response(kPolicyBlocked);
      }
      // Leaving the switch forwards the request, so a zone that must stop it has to co_return
      // here, and a zone added to the enum needs its own case.
      switch (verdict->zone) {
        case GovernanceVerdict::Zone::AutoApproved:
          RUDIVIR_LOG(LogLevel::Debug, kTarget, "zelk.verdict.ok", {"tenant", tenant}, {"action", action},
                      {"zone", "auto_approved"});
          break;
        case GovernanceVerdict::Zone::Flagged:
          RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.verdict.flagged", {"tenant", tenant}, {"action", action},
                      {"zone", "flagged"}, {"reason", verdict->reason});
          break;
        case GovernanceVerdict::Zone::Held:
          RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.verdict.held", {"tenant", tenant}, {"action", action}, {"zone", "held"},
                      {"reason", verdict->reason});
          co_return held_response(verdict->reason);
        case GovernanceVerdict::Zone::Blocked:
          RUDIVIR_LOG(LogLevel::Warn, kTarget, "zelk.verdict.blocked", {"tenant", tenant}, {"action", action},
                      {"zone", "blocked"}, {"reason", verdict->reason});
          co_return governance_block_response(verdict->reason);
      }
      co_return co_await inner(std::move(req));
    };
  };
}

}  // namespace rudivir::orlan::pipeline
