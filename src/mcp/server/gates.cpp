// The caller gates in front of tools/call, resources/read and resources/subscribe.
#include <fmt/format.h>

#include "core/log.h"
#include "mcp/auth/permission_manager.h"
#include "mcp/governance/enforcer.h"
#include "mcp/governance_verdict.h"
#include "mcp/server/core.h"
#include "utf8/utf8.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::server::core";

// Shared ending of two tool_call_gate refusals, which prefix it with "permission denied: " or
// "governance blocked: " to show which gate stopped the call.
constexpr std::string_view kUnauthenticatedTail =
    "authenticated caller identity required; no verified caller was supplied and self-asserted callers are not "
    "enabled (see McpServerCore::allow_self_asserted_caller)";

McpError refused(std::string text) { return McpError::tool_execution_error(std::move(text)); }

// Null means either that `object` is not a JSON object or that the key is absent, so request
// params of any shape can be probed without a prior type check.
const core::Value* member(const core::Value& object, std::string_view key) {
  const core::ValueMap* m = object.as_object();
  return m == nullptr ? nullptr : m->get(key);
}

// The view borrows from `object`, so callers copy it into a std::string before keeping it.
std::optional<std::string_view> text_member(const core::Value& object, std::string_view key) {
  const core::Value* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  return v->as_str();
}

// A self-asserted caller's name: params.agent_id, else params.metadata.agent_id, else "".
std::string self_asserted_agent(const core::Value& params) {
  // The top-level name wins: {"agent_id":"a","metadata":{"agent_id":"b"}} gives "a". A present but
  // empty top-level string also ends the search.
  if (auto id = text_member(params, "agent_id")) return std::string(*id);
  if (const core::Value* metadata = member(params, "metadata"); metadata != nullptr) {
    if (auto id = text_member(*metadata, "agent_id")) return std::string(*id);
  }
  return {};
}

bool blank(std::string_view text) { return utf8::is_blank(text); }

}  // namespace

// Permission is settled first, then governance; a call passes when neither refuses. `arguments`
// matters to governance alone, while `params` also supplies the self-asserted name, the metadata
// and the cost estimate.
std::expected<void, McpError> tool_call_gate(const McpServerGates& gates, const CallerIdentity* caller,
                                             std::string_view tool, const core::Value& arguments,
                                             const core::Value& params) {
  // The manager goes in as a raw pointer, null when the server installed none.
  auto permission = PermissionManager::check_tool(gates.permissions.get(), caller, params,
                                                  gates.allow_self_asserted_caller, tool);
  using Kind = PermissionOutcome::Kind;
  if (permission.kind == Kind::CallerUnauthenticated) {
    return std::unexpected(refused("permission denied: " + std::string(kUnauthenticatedTail)));
  }
  if (permission.kind == Kind::Denied) {
    return std::unexpected(refused("permission denied: " + permission.denial.message()));
  }
  // Without an enforcer the permission result is final, and the identity checks below do not run.
  if (!gates.governance) return {};

  std::string principal;
  // A verified identity takes precedence even when self-asserted callers are allowed: with subject
  // "alice" and params.agent_id "bob", the principal is "alice".
  if (caller != nullptr) {
    // A blank subject is refused outright, with no fallback to the name in the request.
    if (blank(caller->subject)) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.governance.caller_empty_subject_denied", {"tool", tool});
      return std::unexpected(refused(
          "governance blocked: verified caller has an empty subject; a non-empty principal identity is required to "
          "key authorization"));
    }
    principal = caller->subject;
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "mcp.governance.caller_resolved", {"agent_id", principal},
                {"issuer", caller->issuer.value_or("")}, {"source", "verified"});
  } else if (gates.allow_self_asserted_caller) {
    principal = self_asserted_agent(params);
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "mcp.governance.caller_resolved", {"agent_id", principal},
                {"source", "self_asserted"});
  } else {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.governance.caller_unauthenticated_denied", {"tool", tool});
    return std::unexpected(refused("governance blocked: " + std::string(kUnauthenticatedTail)));
  }

  McpActionContext ctx;
  ctx.tool_name = std::string(tool);
  ctx.args = arguments;
  ctx.agent_id = std::move(principal);
  if (const core::Value* metadata = member(params, "metadata")) ctx.metadata = core::JsonText::of(*metadata);
  // An unreadable estimate ends the call here, so the enforcer is not asked to decide on a context
  // that lacks the cost the request tried to state.
  if (!read_cost_estimate(ctx, params)) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.governance.cost_estimate_unreadable_denied", {"tool", tool});
    return std::unexpected(refused("governance blocked: " + CostEstimateNotNumber{}.message()));
  }
  if (caller != nullptr) {
    // The identity's tenant and clearance replace whatever the request claimed.
    if (!ctx.metadata.is_object()) ctx.metadata = core::JsonText::from_normalised("{}");
    // An identity without a tenant passes nullopt, so a tenant claimed in the request's metadata
    // does not stand in for the missing one. Both setters must run before check() reads the
    // context.
    ctx.set_tenant_id(caller->tenant ? std::optional<std::string_view>(*caller->tenant) : std::nullopt);
    ctx.set_caller_clearance(caller->clearance ? std::optional<std::string_view>(*caller->clearance) : std::nullopt);
  }
  GovernanceDecision verdict = gates.governance->check(ctx);
  if (mcp_verdict_allows_call(verdict.level)) return {};
  return std::unexpected(refused(mcp_governance_refusal(verdict.level, verdict.reason)));
}

// Applies tenant grants to a resource URI; the permission manager plays no part. Identity is
// resolved in the same order as in tool_call_gate, but a tenant is gathered along with the
// principal.
std::expected<void, McpError> resource_access_gate(McpGovernanceEnforcer* enforcer, bool allow_self_asserted_caller,
                                                   std::string_view uri, const core::Value& params,
                                                   const CallerIdentity* caller) {
  // The null test must come first because config() is called through the pointer. With no tenant
  // grants configured, access passes without any caller identity.
  if (enforcer == nullptr || enforcer->config().tenant_grants.empty()) return {};
  std::string principal;
  std::optional<std::string> tenant;
  if (caller != nullptr) {
    if (blank(caller->subject)) {
      return std::unexpected(refused(
          "governance blocked: verified caller has an empty subject; a non-empty principal identity is required to "
          "key tenant-scoped resource access"));
    }
    principal = caller->subject;
    // May stay empty; the request's metadata.tenant_id is not consulted for a verified caller.
    tenant = caller->tenant;
  } else if (!allow_self_asserted_caller) {
    return std::unexpected(refused(
        "governance blocked: authenticated caller identity required for tenant-scoped resource access; no verified "
        "caller was supplied and self-asserted callers are not enabled"));
  } else {
    principal = self_asserted_agent(params);
    // Unlike agent_id, the tenant is read from metadata alone: a top-level params.tenant_id has no
    // effect.
    if (const core::Value* metadata = member(params, "metadata")) {
      if (auto t = text_member(*metadata, "tenant_id")) tenant = std::string(*t);
    }
  }
  // The tenant view points into the local string, which outlives this synchronous call.
  GovernanceDecision verdict = enforcer->check_resource_access(
      uri, principal, tenant ? std::optional<std::string_view>(*tenant) : std::nullopt);
  if (mcp_verdict_allows_call(verdict.level)) return {};
  return std::unexpected(refused(mcp_governance_refusal(verdict.level, verdict.reason)));
}

}  // namespace rudivir::mcp
