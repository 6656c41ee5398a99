/*
 * Grades a call by walking its checks in order and stopping at the first refusal, then passes the
 * verdict through one closing step that queues held calls and writes the audit entry. The metadata
 * is parsed once at the start and shared by the tenant, clearance and rate checks. The rate
 * limiter is the only check that keeps state between calls, so it runs after those that can refuse
 * without touching that state. The configuration is constant after construction and is read
 * without a lock, while the audit log, the rate windows and the review queue pointer each have
 * their own mutex.
 */
#include "mcp/governance/enforcer.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "core/log.h"
#include "mcp/protocol/json_members.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::server::core";
constexpr std::int64_t kPolicyWindowSeconds = 60;
// Keys held before a sweep is considered, and calls between sweeps.
constexpr std::size_t kSweepKeyThreshold = 1024;
constexpr std::uint64_t kSweepCallThreshold = 255;
// The earliest instant a timestamp text can carry (0000-01-01T00:00:00Z): a window
// reaching further back cannot be measured.
constexpr std::int64_t kEarliestSecs = -62'167'219'200;

// Lowest to highest: the index of a level is its rank, so the order of these entries decides who
// passes the clearance check.
constexpr std::array<std::string_view, 5> kClearanceLadder = {"public", "restricted", "confidential", "secret",
                                                              "top_secret"};

// Exact, case-sensitive match: "restricted" gives 1 and "secret" gives 3. An unknown level gives
// nothing rather than 0, since 0 would make it equal to "public".
std::optional<std::size_t> clearance_rank(std::string_view level) {
  for (std::size_t i = 0; i < kClearanceLadder.size(); ++i) {
    if (kClearanceLadder[i] == level) return i;
  }
  return std::nullopt;
}

const core::Value* metadata_member(const core::Value& metadata, std::string_view key) {
  const core::ValueMap* object = metadata.as_object();
  return object == nullptr ? nullptr : object->get(key);
}

// The tenant of a tool check: a non-empty tenant_id text.
std::optional<std::string_view> tool_tenant(const core::Value& metadata) {
  const core::Value* t = metadata_member(metadata, "tenant_id");
  if (t == nullptr || !t->is_string() || t->string_unchecked().view().empty()) return std::nullopt;
  return t->string_unchecked().view();
}

// The Layer 1t refusal, if any, for `name` used by `tenant`.
std::optional<std::string_view> tenant_refusal(const std::map<std::string, NameSet, std::less<>>& grants,
                                               std::optional<std::string_view> tenant, std::string_view name) {
  // No grants at all means isolation is switched off. Once one tenant is listed, a missing tenant,
  // an unlisted tenant and an ungranted name are each refused with their own reason.
  if (grants.empty()) return std::nullopt;
  if (!tenant) return "tenant context absent — fail-closed (Layer 1t — tenant isolation)";
  auto it = grants.find(*tenant);
  if (it == grants.end()) return "caller tenant is not recognized (Layer 1t — tenant isolation)";
  if (!it->second.contains(name)) return "caller tenant is not authorized for this resource (Layer 1t — tenant isolation)";
  return std::nullopt;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    core::append_debug_str(out, names[i]);
  }
  out += ']';
  return out;
}

// A positive integer member of the rate-limit envelope.
std::optional<std::int64_t> positive_integer(const core::Value* v) {
  if (v == nullptr || !v->is_integer() || v->integer_unchecked() <= 0) return std::nullopt;
  return v->integer_unchecked();
}

// `t` moved back by `seconds`, when the result is still a representable instant.
std::optional<core::Timestamp> window_start(core::Timestamp t, std::int64_t seconds) {
  // Compares the distance to the earliest instant with the window instead of subtracting first, so
  // a huge window_seconds from the metadata is rejected before the subtraction below could
  // overflow.
  if (seconds < 0 || t.secs < kEarliestSecs || t.secs - kEarliestSecs < seconds) return std::nullopt;
  return core::Timestamp{t.secs - seconds, t.nanos};
}

// Stops at the first live entry, so it relies on the deque being oldest first. A call exactly at
// the cutoff is dropped: with a 60s window, a call at second 0 no longer counts at second 60.
void drop_expired(std::deque<core::Timestamp>& calls, core::Timestamp cutoff) {
  while (!calls.empty() && calls.front() <= cutoff) calls.pop_front();
}

}  // namespace

McpGovernanceEnforcer::McpGovernanceEnforcer(McpGovernanceConfig config) : config_(std::move(config)) {}

// The constructor is private, so this is the way to obtain an enforcer, and validation has to
// succeed before one exists. The private constructor also rules out std::make_shared here.
std::expected<std::shared_ptr<McpGovernanceEnforcer>, std::string> McpGovernanceEnforcer::create(
    McpGovernanceConfig config) {
  if (auto ok = config.validate(); !ok) {
    return std::unexpected("McpGovernanceConfig::validate failed — fix the config before constructing the enforcer: " +
                           ok.error());
  }
  return std::shared_ptr<McpGovernanceEnforcer>(new McpGovernanceEnforcer(std::move(config)));
}

// Replaces the queue for later held decisions. A check that has already copied the old pointer
// still submits to the old queue, which its copy keeps alive.
void McpGovernanceEnforcer::set_review_queue(std::shared_ptr<McpReviewQueue> queue) {
  std::lock_guard lock(queue_mutex_);
  review_queue_ = std::move(queue);
}

namespace {

// {"args_keys": [...]} with the members of the context's metadata object over it, exact.
core::JsonText audit_metadata(const McpActionContext& ctx) {
  core::ValueArray keys;
  // Argument names only are recorded. Arguments that are not an object leave the list empty.
  if (const core::ValueMap* args = ctx.args.as_object()) {
    for (const auto& [k, v] : *args) keys.emplace_back(k);
  }
  core::JsonText base = core::JsonText::of(core::Value(core::ValueMap{{"args_keys", core::Value(std::move(keys))}}));
  auto members = object_members(ctx.metadata);
  if (!members) return base;
  // The pairs hold views of the keys, so members must stay alive until with_members has run.
  std::vector<std::pair<std::string_view, core::JsonText>> extra;
  extra.reserve(members->size());
  for (const auto& [key, text] : *members) extra.emplace_back(key, core::JsonText::from_normalised(std::string(text)));
  return with_members(base, extra, true);
}

}  // namespace

GovernanceDecision McpGovernanceEnforcer::check(const McpActionContext& ctx) {
  const core::Value metadata = ctx.metadata_value();
  // Starts as "blocked" and is raised only once the checks up to clearance have passed. It takes
  // the context's timestamp, so decision, audit entry and rate window agree on the time of the
  // call.
  GovernanceDecision d{"blocked", ctx.tool_name, ctx.agent_id, {}, core::Value(), std::nullopt, ctx.timestamp};
  // Every return path of check goes through here, which is what guarantees an audit entry for each
  // verdict when auditing is on. A new early return must do the same.
  auto finish = [&](GovernanceDecision decision) {
    if (decision.level == "held") {
      std::shared_ptr<McpReviewQueue> queue;
      {
        // The lock covers only the pointer copy. Submitting outside it lets a slow queue run
        // without blocking other checks, and lets submit call set_review_queue without
        // deadlocking.
        std::lock_guard lock(queue_mutex_);
        queue = review_queue_;
      }
      if (queue) {
        queue->submit(decision, ctx);
      } else {
        // The decision stays held without a queue: the warning is the only difference, and the
        // call is not let through.
        RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.governance.held_with_no_review_queue", {"tool", ctx.tool_name});
      }
    }
    if (config_.audit_enabled) {
      audit(McpAuditEntry{ctx.cost_estimate, decision.tool_name, decision.agent_id, decision.level, decision.reason,
                          audit_metadata(ctx), decision.timestamp});
    }
    return decision;
  };
  auto block = [&](std::string reason) {
    d.level = "blocked";
    d.reason = std::move(reason);
    return finish(std::move(d));
  };

  // Layer 1: caller allow list.
  if (!config_.caller_allow_list.empty()) {
    auto caller = config_.caller_allow_list.find(ctx.agent_id);
    if (caller == config_.caller_allow_list.end())
      return block("caller is not registered in caller_allow_list (Layer 1 — RBAC default-deny)");
    if (!caller->second.contains(ctx.tool_name))
      return block("caller has no grant for this tool (Layer 1 — RBAC default-deny)");
  }
  // Layer 1t: tenant isolation.
  if (auto refusal = tenant_refusal(config_.tenant_grants, tool_tenant(metadata), ctx.tool_name))
    return block(std::string(*refusal));
  // Layer 1.5: registered tool.
  auto found = config_.tool_policies.find(ctx.tool_name);
  // Under the Allow default an unregistered tool is approved right here, after the caller and
  // tenant checks but before the argument, clearance, cost, rate and approval checks, which all
  // need a policy entry. The policy_coverage member marks such approvals in the decision.
  if (found == config_.tool_policies.end()) {
    if (config_.default_policy == McpDefaultPolicy::Deny)
      return block("tool is not registered — default-deny policy (Layer 1.5)");
    d.level = "auto_approved";
    d.reason = "tool is not registered — default-allow policy (un-governed)";
    d.metadata = core::Value(core::ValueMap{{"policy_coverage", core::Value("not_configured")}});
    return finish(std::move(d));
  }
  const McpToolPolicy& policy = found->second;
  d.policy_snapshot = policy.snapshot();

  // Layer 3: the estimate must be usable.
  if (ctx.cost_estimate) {
    // Runs even when the policy has no max_cost. A NaN has to be stopped before the ceiling check,
    // because every comparison with it is false and it would pass as under the limit.
    if (!std::isfinite(*ctx.cost_estimate)) return block("cost_estimate is not finite — fail-closed (Layer 3)");
    if (*ctx.cost_estimate < 0) return block("cost_estimate is negative — fail-closed (Layer 3)");
  }
  // Argument names.
  std::vector<std::string_view> arg_names;
  if (const core::ValueMap* args = ctx.args.as_object()) {
    for (const auto& [k, v] : *args) arg_names.push_back(k.view());
  }
  // The deny set is tested before the allow set, so a name in both is refused as denied. An empty
  // set imposes no restriction, and all offending names are collected so that the reason lists
  // them together.
  if (!policy.denied_args.empty()) {
    std::vector<std::string_view> denied;
    for (std::string_view a : arg_names) {
      if (policy.denied_args.contains(a)) denied.push_back(a);
    }
    if (!denied.empty()) return block(fmt::format("arguments {} are denied by tool policy", quoted_list(denied)));
  }
  if (!policy.allowed_args.empty()) {
    std::vector<std::string_view> outside;
    for (std::string_view a : arg_names) {
      if (!policy.allowed_args.contains(a)) outside.push_back(a);
    }
    if (!outside.empty())
      return block(fmt::format("arguments {} are not in the allowed-args set", quoted_list(outside)));
  }
  // Layer 2: clearance.
  if (policy.clearance_required) {
    auto required = clearance_rank(*policy.clearance_required);
    if (!required) return block("policy clearance_required is not a recognized level — fail-closed (Layer 2)");
    const core::Value* given = metadata_member(metadata, "caller_clearance");
    if (given == nullptr || !given->is_string())
      return block("metadata.caller_clearance not supplied — fail-closed (Layer 2)");
    const std::string_view caller_level = given->string_unchecked().view();
    auto rank = clearance_rank(caller_level);
    if (!rank) return block("metadata.caller_clearance is not a recognized level — fail-closed (Layer 2)");
    // An equal rank is enough. A "restricted" caller (1) is refused where "confidential" (2) is
    // required, while a "secret" caller (3) passes.
    if (*rank < *required)
      return block(fmt::format("caller clearance '{}' is below required '{}'", caller_level, *policy.clearance_required));
  }
  // Layer 3: cost ceiling.
  d.level = "auto_approved";
  d.reason = "tool call within all governance constraints";
  if (policy.max_cost) {
    const double ceiling = *policy.max_cost;
    if (!std::isfinite(ceiling)) return block("policy max_cost is non-finite — fail-closed (Layer 3)");
    // A ceiling the caller could skip by leaving the estimate out would bound nothing.
    if (!ctx.cost_estimate) return block("cost_estimate not supplied for a tool with max_cost — fail-closed (Layer 3)");
    const double cost = *ctx.cost_estimate;
    if (cost > ceiling) return block(fmt::format("cost_estimate ${:.2f} exceeds max_cost ${:.2f}", cost, ceiling));
    // With a ceiling of 10.00, a cost of 8.00 stays auto_approved, 8.01 up to 10.00 is flagged,
    // and anything above 10.00 was blocked by the line before. A flagged call is still allowed to
    // run.
    if (ceiling > 0 && cost > 0.8 * ceiling) {
      d.level = "flagged";
      d.reason = fmt::format("cost_estimate ${:.2f} is within 20% of max_cost ${:.2f}", cost, ceiling);
    }
  }
  // Layer 5: rate limit.
  apply_rate_limit(ctx, metadata, policy, d);
  // Layer 6: approval.
  if (policy.requires_approval && d.allowed()) {
    // The reason quotes the earlier level, so it must be built before level is overwritten. The
    // rate limiter has already run, so a held call has used up a slot in its window.
    d.reason = fmt::format("tool '{}' requires human approval before it may run (Layer 6 — held); the prior verdict "
                           "was '{}'",
                           ctx.tool_name, d.level);
    d.level = "held";
  }
  return finish(std::move(d));
}

void McpGovernanceEnforcer::apply_rate_limit(const McpActionContext& ctx, const core::Value& metadata,
                                             const McpToolPolicy& policy,
                                             GovernanceDecision& d) {
  std::optional<std::pair<std::int64_t, std::int64_t>> envelope;
  if (const core::Value* limit = metadata_member(metadata, "rate_limit"); limit != nullptr && limit->is_object()) {
    auto count = positive_integer(limit->object_unchecked().get("max_count"));
    auto window = positive_integer(limit->object_unchecked().get("window_seconds"));
    if (count && window) envelope.emplace(*count, *window);
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> chosen;
  if (policy.rate_limit) chosen.emplace(*policy.rate_limit, kPolicyWindowSeconds);
  // The two limits are compared as calls per second, in floating point because integer division
  // would truncate. Against a policy of 30 per 60s (0.5/s), an envelope of 100 per 3600s (about
  // 0.03/s) takes over, while 1 per 1s (1/s) is ignored. On a tie the policy stays.
  if (envelope) {
    // An envelope may only tighten the policy.
    if (!chosen || static_cast<double>(chosen->first) / static_cast<double>(chosen->second) >
                       static_cast<double>(envelope->first) / static_cast<double>(envelope->second)) {
      chosen = envelope;
    }
  }
  if (!chosen) return;
  const auto [max_count, window_seconds] = *chosen;
  auto start = window_start(ctx.timestamp, window_seconds);
  if (!start) {
    d.level = "blocked";
    d.reason = fmt::format("rate limit window of {}s is out of range — fail-closed (Layer 5)", window_seconds);
    d.metadata = core::Value();
    return;
  }
  const core::Value* tenant = metadata_member(metadata, "tenant_id");
  // Each tenant, caller and tool combination has its own window. Calls without a text tenant_id
  // share the empty tenant slot.
  RateKey key{tenant != nullptr && tenant->is_string() ? std::string(tenant->string_unchecked().view()) : std::string(),
              ctx.agent_id, ctx.tool_name};

  std::lock_guard lock(rate_mutex_);
  ++calls_since_sweep_;
  // Both limits must be exceeded, and the counter is reset only by a sweep, so after a long quiet
  // stretch the first call that finds 1025 keys sweeps at once. Each key is aged by its own stored
  // window length. This has to happen before the reference to the current window is taken, as the
  // sweep may erase that entry.
  if (calls_since_sweep_ > kSweepCallThreshold && windows_.size() > kSweepKeyThreshold) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (auto cutoff = window_start(ctx.timestamp, it->second.window_seconds)) drop_expired(it->second.calls, *cutoff);
      it = it->second.calls.empty() ? windows_.erase(it) : std::next(it);
    }
    calls_since_sweep_ = 0;
  }
  Window& w = windows_[std::move(key)];
  // Stored for later sweeps, which have no policy at hand to tell them how long this key's calls
  // stay relevant.
  w.window_seconds = window_seconds;
  drop_expired(w.calls, *start);
  // Only admitted calls are recorded, so refused retries do not prolong the block. With a limit of
  // 2 per 60s and calls at seconds 0 and 10, a call at 30 is refused, and one at 60 is admitted
  // because the first has expired.
  if (w.calls.size() < static_cast<std::uint64_t>(max_count)) {
    w.calls.push_back(ctx.timestamp);
    return;
  }
  d.level = "blocked";
  d.reason = fmt::format("rate limit exceeded: {} invocations within {}s window for tool '{}' (Layer 5)", max_count,
                         window_seconds, ctx.tool_name);
  d.metadata = core::Value();
}

GovernanceDecision McpGovernanceEnforcer::check_resource_access(std::string_view resource, std::string_view agent_id,
                                                                std::optional<std::string_view> tenant) {
  GovernanceDecision d{"auto_approved",
                       std::string(resource),
                       std::string(agent_id),
                       "resource access within tenant scope",
                       core::Value(),
                       std::nullopt,
                       core::Timestamp::now()};
  // The resource identifier is looked up in the same grant sets as tool names and travels in the
  // decision's tool_name. Rate limits and the review queue play no part here.
  if (auto refusal = tenant_refusal(config_.tenant_grants, tenant, resource)) {
    d.level = "blocked";
    d.reason = std::string(*refusal);
  } else if (config_.tenant_grants.empty()) {
    d.metadata = core::Value(core::ValueMap{{"policy_coverage", core::Value("not_configured")}});
  }
  if (config_.audit_enabled) {
    audit(McpAuditEntry{std::nullopt, d.tool_name, d.agent_id, d.level, d.reason, core::JsonText(), d.timestamp});
  }
  return d;
}

// Evicts before appending, so the log never exceeds its cap: at a cap of 3 with 3 entries, the
// oldest goes and the new one takes its place.
void McpGovernanceEnforcer::audit(McpAuditEntry entry) {
  std::lock_guard lock(audit_mutex_);
  while (audit_.size() >= config_.max_audit_entries) audit_.pop_front();
  audit_.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so the caller can iterate while other threads keep
// auditing.
std::vector<McpAuditEntry> McpGovernanceEnforcer::audit_entries() const {
  std::lock_guard lock(audit_mutex_);
  return std::vector<McpAuditEntry>(audit_.begin(), audit_.end());
}

std::size_t McpGovernanceEnforcer::audit_len() const {
  std::lock_guard lock(audit_mutex_);
  return audit_.size();
}

// Includes keys whose calls have all expired, since those stay in the map until a sweep removes
// them.
std::size_t McpGovernanceEnforcer::rate_key_count() const {
  std::lock_guard lock(rate_mutex_);
  return windows_.size();
}

}  // namespace rudivir::mcp
