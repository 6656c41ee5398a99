// The tool-governance enforcer of the MCP server: before a tool body runs it grades the
// call auto_approved, flagged, held or blocked by a fixed ladder of checks (caller allow
// list, tenant isolation, registered tool, cost sanity, argument names, clearance, cost
// ceiling, rate limit, approval) over a per-tool policy table. Every check fails closed:
// an input it needs that is missing or unreadable blocks. Each decision is appended to a
// bounded in-memory audit log; a held decision goes to the review queue when one is set.
//
//   McpGovernanceConfig config;
//   config.tool_policies.emplace("search", McpToolPolicy{.tool_name = "search", .max_cost = 10.0});
//   auto enforcer = McpGovernanceEnforcer::create(std::move(config));   // or the message
//   McpActionContext ctx{.tool_name = "search", .agent_id = "a1", .cost_estimate = 10.0};
//   (*enforcer)->check(ctx).level   // "flagged"
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_text.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "mcp/error.h"

namespace rudivir::mcp {

using NameSet = std::set<std::string, std::less<>>;

struct McpToolPolicy {
  std::string tool_name;
  NameSet allowed_args;
  NameSet denied_args;
  std::optional<double> max_cost;
  std::optional<std::string> clearance_required;
  // Invocations per 60 seconds.
  std::optional<std::uint32_t> rate_limit;
  std::string description;
  bool requires_approval = false;

  // "tool_name must not be empty", "max_cost must be finite, got {}", "max_cost must be
  // non-negative, got {}", "rate_limit must be >= 1, got 0".
  std::expected<void, std::string> validate() const;
  // The dictionary form: keys in name order, empty sets, unset values, an empty
  // description and a false requires_approval left out.
  core::Value to_dict() const;
  // Reads the dictionary form, then validates.
  static std::expected<McpToolPolicy, std::string> from_dict(const core::Value& dict);
  // The snapshot a decision carries (requires_approval is not part of it).
  core::Value snapshot() const;

  friend bool operator==(const McpToolPolicy&, const McpToolPolicy&) = default;
};

enum class McpDefaultPolicy : unsigned char { Deny, Allow };

struct McpGovernanceConfig {
  McpDefaultPolicy default_policy = McpDefaultPolicy::Deny;
  std::map<std::string, McpToolPolicy, std::less<>> tool_policies;
  bool audit_enabled = true;
  std::uint64_t max_audit_entries = 10000;
  // Caller id -> the tools it may call; empty switches the check off.
  std::map<std::string, NameSet, std::less<>> caller_allow_list;
  // Tenant id -> the tools (or resource identifiers) it may use; empty switches the check off.
  std::map<std::string, NameSet, std::less<>> tenant_grants;

  std::expected<void, std::string> validate() const;
  core::Value to_dict() const;
};

// "DENY" or "ALLOW".
std::string_view default_policy_text(McpDefaultPolicy policy) noexcept;

// One governed tool call. The timestamp and the metadata members tenant_id,
// caller_clearance and rate_limit are trusted inputs the embedding server sets.
struct McpActionContext {
  std::string tool_name;
  core::Value args;
  std::string agent_id;
  core::Timestamp timestamp = core::Timestamp::now();
  std::optional<double> cost_estimate;
  // Exact text, so the audit copy keeps integers over both 64-bit ranges.
  core::JsonText metadata;

  // Reads the dictionary form; failures are "invalid ctx_dict: <reader message>".
  static std::expected<McpActionContext, std::string> from_dict(const core::Value& dict);
  // The same from JSON text, with the metadata exact.
  static std::expected<McpActionContext, std::string> from_json(std::string_view text);
  // The metadata parsed, for the checks that read its members.
  core::Value metadata_value() const;
  // Sets metadata.tenant_id (a non-object metadata becomes an empty object first), or
  // removes it when given nothing.
  void set_tenant_id(std::optional<std::string_view> tenant);
  void set_caller_clearance(std::optional<std::string_view> clearance);
};

// Reads params.cost_estimate into the context: absent (or params not an object) leaves it
// unchanged, a number sets it, anything else fails.
std::expected<void, CostEstimateNotNumber> read_cost_estimate(McpActionContext& ctx, const core::Value& params);

struct GovernanceDecision {
  std::string level;
  std::string tool_name;
  std::string agent_id;
  std::string reason;
  core::Value metadata;
  std::optional<core::Value> policy_snapshot;
  core::Timestamp timestamp;

  // auto_approved or flagged.
  bool allowed() const noexcept;
  // {"agent_id","allowed","level","metadata","policy_snapshot","reason","timestamp","tool_name"}.
  core::Value to_value() const;
};

struct McpAuditEntry {
  std::optional<double> cost_estimate;
  std::string tool_name;
  std::string agent_id;
  std::string decision;
  std::string reason;
  // Tool checks: {"args_keys": [...]} merged with the context's metadata object; never
  // argument values. Resource checks: null. Exact text, as the context's.
  core::JsonText metadata;
  core::Timestamp timestamp;

  // The metadata parsed (an unsigned integer above the signed range becomes a float).
  core::Value to_value() const;
  // The same members as JSON text, the metadata exact.
  std::string to_json() const;
};

// Where held decisions go for human review.
class McpReviewQueue {
 public:
  virtual ~McpReviewQueue() = default;
  virtual void submit(const GovernanceDecision& decision, const McpActionContext& context) = 0;
};

class McpGovernanceEnforcer {
 public:
  // Refuses an invalid configuration with "McpGovernanceConfig::validate failed — fix the
  // config before constructing the enforcer" and the validation message.
  static std::expected<std::shared_ptr<McpGovernanceEnforcer>, std::string> create(McpGovernanceConfig config);

  McpGovernanceEnforcer(const McpGovernanceEnforcer&) = delete;
  McpGovernanceEnforcer& operator=(const McpGovernanceEnforcer&) = delete;

  // Never fails; audits before it returns.
  GovernanceDecision check(const McpActionContext& ctx);
  // The tenant check alone, for a resource identifier.
  GovernanceDecision check_resource_access(std::string_view resource, std::string_view agent_id,
                                           std::optional<std::string_view> tenant);

  // Oldest first.
  std::vector<McpAuditEntry> audit_entries() const;
  std::size_t audit_len() const;
  // Rate-limit keys currently held (tenant, caller, tool).
  std::size_t rate_key_count() const;

  void set_review_queue(std::shared_ptr<McpReviewQueue> queue);
  const McpGovernanceConfig& config() const noexcept { return config_; }

 private:
  explicit McpGovernanceEnforcer(McpGovernanceConfig config);

  struct Window {
    std::deque<core::Timestamp> calls;
    std::int64_t window_seconds = 0;
  };
  using RateKey = std::tuple<std::string, std::string, std::string>;

  // Blocks the verdict when the call would exceed its limit; counts it otherwise.
  void apply_rate_limit(const McpActionContext& ctx, const core::Value& metadata, const McpToolPolicy& policy,
                        GovernanceDecision& decision);
  void audit(McpAuditEntry entry);

  const McpGovernanceConfig config_;

  mutable std::mutex audit_mutex_;
  std::deque<McpAuditEntry> audit_;

  mutable std::mutex rate_mutex_;
  std::map<RateKey, Window> windows_;
  std::uint64_t calls_since_sweep_ = 0;

  mutable std::mutex queue_mutex_;
  std::shared_ptr<McpReviewQueue> review_queue_;
};

}  // namespace rudivir::mcp
