// The records of the governance enforcer: policy validation and the dictionary forms of
// policies, configurations, contexts, decisions and audit entries.
#include <fmt/format.h>

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/float_format.h"
#include "core/json.h"
#include "core/record.h"
#include "mcp/governance/enforcer.h"
#include "mcp/protocol/json_members.h"
#include "mcp/protocol/records.h"

namespace rudivir::mcp {

namespace {

// The dictionary form of a tool policy as the record layer reads it. The argument names arrive as
// plain vectors and become NameSets in from_dict. Only tool_name must be present; the other
// members fall back to the defaults given here.
struct PolicyWire {
  std::string tool_name;
  std::vector<std::string> allowed_args;
  std::vector<std::string> denied_args;
  std::optional<double> max_cost;
  std::optional<std::string> clearance_required;
  std::optional<std::uint32_t> rate_limit;
  std::string description;
  bool requires_approval = false;
};

// The dictionary form of a context. The timestamp stays text at this stage, so that
// context_from_wire can parse it and report a bad one under its own message.
struct ContextWire {
  std::string tool_name;
  core::Value args;
  std::string agent_id;
  std::optional<std::string> timestamp;
  std::optional<double> cost_estimate;
  core::JsonText metadata;
};

core::Value text_array(const NameSet& names) {
  core::ValueArray out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(n);
  return core::Value(std::move(out));
}

core::Value optional_text(const std::optional<std::string>& text) {
  return text ? core::Value(*text) : core::Value();
}

// Sets one text member of the metadata, or drops it when `text` is nullopt. An empty text is still
// a value and is stored as "". Metadata that is not an object is replaced by an object when
// setting and left as it is when removing.
void set_or_remove(core::JsonText& metadata, std::string_view key, std::optional<std::string_view> text) {
  if (text) {
    // with_members returns a non-object unchanged, so without this reset the new member would be
    // lost.
    if (!metadata.is_object()) metadata = core::JsonText::from_normalised("{}");
    const std::pair<std::string_view, core::JsonText> member{key, core::JsonText::of(core::Value(*text))};
    // The single pair is passed as a span of length one; `true` lets it overwrite a value already
    // held under this key.
    metadata = with_members(metadata, std::span(&member, 1), true);
    return;
  }
  // The values are views into the text of `metadata`, so `metadata` must not be reassigned until
  // `out` is complete.
  auto members = object_members(metadata);
  if (!members) return;
  // Rebuilt from the other members' exact texts, in their order.
  std::string out = "{";
  for (const auto& [name, value] : *members) {
    if (name == key) continue;
    // A size above 1 means a member already follows the opening brace. Removing "tenant_id" from
    // {"tenant_id":"t","a":1,"b":2} skips the first member without a comma, writes "a" at size 1
    // and puts a comma before "b", giving {"a":1,"b":2}.
    if (out.size() > 1) out += ',';
    core::write_json_string(out, name);
    out += ':';
    out += value;
  }
  out += '}';
  metadata = core::JsonText::from_normalised(std::move(out));
}

// Decisions end in +00:00, audit entries in Z.
core::Value timestamp_text(core::Timestamp t, core::Rfc3339Zone zone = core::Rfc3339Zone::PlusZero) {
  return core::Value(core::format_rfc3339(t, core::Rfc3339Fraction::Auto, zone));
}

}  // namespace
}  // namespace rudivir::mcp

namespace rudivir::core {

// The specialisation has to stand in rudivir::core and ahead of from_dict, whose read_from_value
// call uses it. Each entry ties a dictionary key to a PolicyWire member; a new policy member needs
// an entry here as well as a line in from_dict and to_dict.
template <>
struct RecordTraits<mcp::PolicyWire> {
  static constexpr std::string_view name = "McpToolPolicy";
  static constexpr auto fields = std::make_tuple(
      field("tool_name", &mcp::PolicyWire::tool_name), field_default("allowed_args", &mcp::PolicyWire::allowed_args),
      field_default("denied_args", &mcp::PolicyWire::denied_args),
      field_default("max_cost", &mcp::PolicyWire::max_cost),
      field_default("clearance_required", &mcp::PolicyWire::clearance_required),
      field_default("rate_limit", &mcp::PolicyWire::rate_limit),
      field_default("description", &mcp::PolicyWire::description),
      field_default("requires_approval", &mcp::PolicyWire::requires_approval));
};

// Read by both from_dict and from_json of the context, so the two accept the same members. Only
// tool_name is required.
template <>
struct RecordTraits<mcp::ContextWire> {
  static constexpr std::string_view name = "McpActionContext";
  static constexpr auto fields = std::make_tuple(
      field("tool_name", &mcp::ContextWire::tool_name), field_default("args", &mcp::ContextWire::args),
      field_default("agent_id", &mcp::ContextWire::agent_id), field_default("timestamp", &mcp::ContextWire::timestamp),
      field_default("cost_estimate", &mcp::ContextWire::cost_estimate),
      field_default("metadata", &mcp::ContextWire::metadata));
};

}  // namespace rudivir::core

namespace rudivir::mcp {

// Stops at the first broken rule and returns its text. Absent limits pass; a limit that is present
// has to be in range.
std::expected<void, std::string> McpToolPolicy::validate() const {
  if (tool_name.empty()) return std::unexpected(std::string("tool_name must not be empty"));
  if (max_cost) {
    // The float's debug form: -1.0, -1e16, NaN, inf.
    if (!std::isfinite(*max_cost)) return std::unexpected("max_cost must be finite, got " + core::debug_float(*max_cost));
    // The finite test has to come first: NaN < 0 is false, so NaN would pass this line. A cost of
    // 0 is allowed.
    if (*max_cost < 0) return std::unexpected("max_cost must be non-negative, got " + core::debug_float(*max_cost));
  }
  if (rate_limit && *rate_limit == 0) return std::unexpected(std::string("rate_limit must be >= 1, got 0"));
  return {};
}

// Writes the short form: empty lists, absent limits, an empty description and a false
// requires_approval are left out, and from_dict fills the same defaults back in. A policy with
// just a tool name "t" becomes {"tool_name": "t"}.
core::Value McpToolPolicy::to_dict() const {
  core::ValueMap out;
  out.insert("tool_name", core::Value(tool_name));
  if (!allowed_args.empty()) out.insert("allowed_args", text_array(allowed_args));
  if (!denied_args.empty()) out.insert("denied_args", text_array(denied_args));
  if (max_cost) out.insert("max_cost", core::Value(*max_cost));
  if (clearance_required) out.insert("clearance_required", core::Value(*clearance_required));
  if (rate_limit) out.insert("rate_limit", core::Value(*rate_limit));
  if (!description.empty()) out.insert("description", core::Value(description));
  if (requires_approval) out.insert("requires_approval", core::Value(true));
  return core::Value(std::move(out));
}

// Works in two stages: the record layer checks the members and their types, then validate() checks
// the ranges. Both kinds of failure come back as plain text.
std::expected<McpToolPolicy, std::string> McpToolPolicy::from_dict(const core::Value& dict) {
  auto wire = read_from_value<PolicyWire>(dict);
  if (!wire) return std::unexpected(std::move(wire.error().message));
  // The initialisers are positional, so their order must follow the members of McpToolPolicy;
  // swapping the two argument sets would still compile.
  McpToolPolicy policy{std::move(wire->tool_name),
                       NameSet(wire->allowed_args.begin(), wire->allowed_args.end()),
                       NameSet(wire->denied_args.begin(), wire->denied_args.end()),
                       wire->max_cost,
                       std::move(wire->clearance_required),
                       wire->rate_limit,
                       std::move(wire->description),
                       wire->requires_approval};
  // A dictionary with the right types can still break a rule: max_cost -1.0 reads without error
  // and is refused here.
  if (auto ok = policy.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return policy;
}

// Unlike to_dict, this form has a fixed set of keys: absent limits are written as null and empty
// lists as empty arrays. requires_approval is not among the keys.
core::Value McpToolPolicy::snapshot() const {
  core::ValueMap out;
  out.insert("tool_name", core::Value(tool_name));
  out.insert("allowed_args", text_array(allowed_args));
  out.insert("denied_args", text_array(denied_args));
  out.insert("max_cost", max_cost ? core::Value(*max_cost) : core::Value());
  out.insert("clearance_required", optional_text(clearance_required));
  out.insert("rate_limit", rate_limit ? core::Value(*rate_limit) : core::Value());
  out.insert("description", core::Value(description));
  return core::Value(std::move(out));
}

std::string_view default_policy_text(McpDefaultPolicy policy) noexcept {
  return policy == McpDefaultPolicy::Allow ? "ALLOW" : "DENY";
}

// Checks the audit limit first, then the policies in map order, and reports the first failure.
std::expected<void, std::string> McpGovernanceConfig::validate() const {
  if (max_audit_entries == 0) return std::unexpected(std::string("max_audit_entries must be >= 1"));
  for (const auto& [key, policy] : tool_policies) {
    // The tool name is held twice, as the map key and inside the policy. They must agree, or a
    // lookup by key would yield a policy that names another tool.
    if (key != policy.tool_name) {
      return std::unexpected(
          fmt::format("tool_policies key '{}' does not match policy.tool_name '{}'", key, policy.tool_name));
    }
    // The policy's own message is passed on as it is, without the key it was found under.
    if (auto ok = policy.validate(); !ok) return ok;
  }
  return {};
}

// Nests each policy in its short form. caller_allow_list is written even when empty, whereas an
// empty tenant_grants is left out.
core::Value McpGovernanceConfig::to_dict() const {
  auto name_map = [](const std::map<std::string, NameSet, std::less<>>& m) {
    core::ValueMap out;
    for (const auto& [k, names] : m) out.insert(k, text_array(names));
    return core::Value(std::move(out));
  };
  core::ValueMap policies;
  for (const auto& [k, policy] : tool_policies) policies.insert(k, policy.to_dict());
  core::ValueMap out;
  out.insert("default_policy", core::Value(default_policy_text(default_policy)));
  out.insert("tool_policies", core::Value(std::move(policies)));
  out.insert("audit_enabled", core::Value(audit_enabled));
  out.insert("max_audit_entries", core::Value(max_audit_entries));
  out.insert("caller_allow_list", name_map(caller_allow_list));
  if (!tenant_grants.empty()) out.insert("tenant_grants", name_map(tenant_grants));
  return core::Value(std::move(out));
}

namespace {

// Takes the read result itself, failed or not, so that both readers share one error prefix. The
// prefix says ctx_dict even when the context came from JSON text.
std::expected<McpActionContext, std::string> context_from_wire(std::expected<ContextWire, core::JsonError> wire) {
  if (!wire) return std::unexpected("invalid ctx_dict: " + wire.error().message);
  McpActionContext ctx;
  ctx.tool_name = std::move(wire->tool_name);
  ctx.args = std::move(wire->args);
  ctx.agent_id = std::move(wire->agent_id);
  // Without a timestamp in the input, ctx keeps the one it was constructed with.
  if (wire->timestamp) {
    auto t = core::parse_rfc3339(*wire->timestamp);
    if (!t) return std::unexpected("invalid ctx_dict: " + std::string(core::to_string(t.error())));
    ctx.timestamp = *t;
  }
  ctx.cost_estimate = wire->cost_estimate;
  ctx.metadata = std::move(wire->metadata);
  return ctx;
}

}  // namespace

std::expected<McpActionContext, std::string> McpActionContext::from_dict(const core::Value& dict) {
  return context_from_wire(read_from_value<ContextWire>(dict));
}

std::expected<McpActionContext, std::string> McpActionContext::from_json(std::string_view text) {
  return context_from_wire(read_from_text<ContextWire>(text));
}

// Parses the held text anew on each call and gives null if that fails, so a caller needing several
// members should keep the result.
core::Value McpActionContext::metadata_value() const {
  auto parsed = core::read_json_value(metadata.text());
  return parsed ? std::move(*parsed) : core::Value();
}

void McpActionContext::set_tenant_id(std::optional<std::string_view> tenant) {
  set_or_remove(metadata, "tenant_id", tenant);
}

void McpActionContext::set_caller_clearance(std::optional<std::string_view> clearance) {
  set_or_remove(metadata, "caller_clearance", clearance);
}

// Changes ctx only when params is an object whose cost_estimate is a number. Params of another
// kind and a missing member both count as success and leave the estimate as it was; a member of
// another type, such as the text "5", is an error.
std::expected<void, CostEstimateNotNumber> read_cost_estimate(McpActionContext& ctx, const core::Value& params) {
  const core::ValueMap* object = params.as_object();
  if (object == nullptr) return {};
  const core::Value* cost = object->get("cost_estimate");
  if (cost == nullptr) return {};
  if (cost->is_integer()) {
    // Integers beyond 2^53 may be rounded by the conversion to double.
    ctx.cost_estimate = static_cast<double>(cost->integer_unchecked());
  } else if (cost->is_float()) {
    ctx.cost_estimate = cost->float_unchecked();
  } else {
    return std::unexpected(CostEstimateNotNumber{});
  }
  return {};
}

// Derived from the level text on each call, so it cannot disagree with the level.
// mcp_verdict_allows_call tests for the same two texts; a new permitting level has to be added in
// both places.
bool GovernanceDecision::allowed() const noexcept { return level == "auto_approved" || level == "flagged"; }

core::Value GovernanceDecision::to_value() const {
  core::ValueMap out;
  out.insert("level", core::Value(level));
  out.insert("tool_name", core::Value(tool_name));
  out.insert("agent_id", core::Value(agent_id));
  out.insert("reason", core::Value(reason));
  out.insert("allowed", core::Value(allowed()));
  out.insert("timestamp", timestamp_text(timestamp));
  // A decision without a policy snapshot still has the key, with null as its value.
  out.insert("policy_snapshot", policy_snapshot ? *policy_snapshot : core::Value());
  out.insert("metadata", metadata);
  return core::Value(std::move(out));
}

core::Value McpAuditEntry::to_value() const {
  core::ValueMap out;
  out.insert("tool_name", core::Value(tool_name));
  out.insert("agent_id", core::Value(agent_id));
  out.insert("decision", core::Value(decision));
  out.insert("reason", core::Value(reason));
  out.insert("timestamp", timestamp_text(timestamp, core::Rfc3339Zone::Z));
  out.insert("cost_estimate", cost_estimate ? core::Value(*cost_estimate) : core::Value());
  // The metadata is held as JSON text. It is parsed here so that it nests as a value instead of
  // appearing as a quoted string; text that does not parse becomes null.
  auto parsed = core::read_json_value(metadata.text());
  out.insert("metadata", parsed ? std::move(*parsed) : core::Value());
  return core::Value(std::move(out));
}

std::string McpAuditEntry::to_json() const {
  // The members of to_value() in the same (sorted) order, the metadata as held.
  core::Value rest = to_value();
  // Dropping the parsed copy saves serialising metadata that is about to be replaced. with_members
  // sorts by key, so the held text lands between "decision" and "reason", where to_value() had it.
  rest.object_unchecked().remove("metadata");
  const std::pair<std::string_view, core::JsonText> member{"metadata", metadata};
  return std::string(with_members(core::JsonText::of(rest), std::span(&member, 1), true).text());
}

}  // namespace rudivir::mcp
