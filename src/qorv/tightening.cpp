/*
 * Checks that a delegation never grants more than its parent, and supplies the names used in the
 * refusal texts. check_delegation_tightening goes through capabilities, flags, limits, tools and
 * scope in that order and returns at the first violation. Equal rights pass; only widening is
 * refused. The dimension scope is checked by a separate function that the first does not call, so
 * a caller who needs both must call both.
 */
#include "qorv/tightening.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "core/debug_text.h"

namespace rudivir::qorv {

// The enum value is the index into the table, so the names must stay in the order of the
// enumerators, and a new enumerator needs its entry here.
std::string_view action_type_text(ActionType type) noexcept {
  static constexpr std::array<std::string_view, 10> kNames{
      "llm_call",       "tool_call",  "external_api_call", "file_read",      "file_write",
      "database_read",  "database_write", "delegation",    "code_execution", "trust_management"};
  return kNames[static_cast<std::size_t>(type)];
}

std::string_view dimension_display_name(DimensionName dimension) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"Financial", "Operational", "Temporal", "DataAccess",
                                                          "Communication"};
  return kNames[static_cast<std::size_t>(dimension)];
}

// The domain must match exactly and each child operation must occur in the parent; a child without
// operations passes that part. A parent's financial limit binds the child to have one too: with
// 500 in the parent, 500 passes, while 501 or no limit at all fails. A parent without a limit
// accepts either.
bool scope_is_subset_of(const DelegationScope& child, const DelegationScope& parent) {
  if (child.domain != parent.domain) return false;
  // The set holds views into the parent's strings, which outlive this call, so nothing is copied.
  const std::unordered_set<std::string_view> allowed(parent.operations.begin(), parent.operations.end());
  for (const auto& op : child.operations)
    if (!allowed.contains(op)) return false;
  if (parent.max_financial_cents)
    return child.max_financial_cents && *child.max_financial_cents <= *parent.max_financial_cents;
  return true;
}

// The arguments before parent describe the child: c its constraints, r its resource limits. The
// order of the checks decides which violation is reported when there are several.
std::expected<void, QorvError> check_delegation_tightening(const std::vector<ActionType>& capabilities,
                                                           const ConstraintDimensions& c,
                                                           const ResourceLimits& r, const DelegationScope& scope,
                                                           const DelegationRecord& parent) {
  auto refuse = [](std::string text) { return std::unexpected(QorvError::delegation_constraint_violation(std::move(text))); };
  const std::unordered_set<ActionType> parent_caps(parent.capabilities.begin(), parent.capabilities.end());
  for (ActionType cap : capabilities)
    if (!parent_caps.contains(cap))
      return refuse(fmt::format("capability {} not in parent delegation {}", action_type_text(cap),
                                parent.delegation_id.hyphenated()));
  const ConstraintDimensions& p = parent.constraints;
  if (c.allow_network && !p.allow_network) return refuse("child allows network but parent does not");
  if (c.allow_filesystem && !p.allow_filesystem) return refuse("child allows filesystem but parent does not");
  if (c.allow_code_execution && !p.allow_code_execution)
    return refuse("child allows code execution but parent does not");
  if (c.allow_delegation && !p.allow_delegation) return refuse("child allows delegation but parent does not");
  if (c.allow_state_mutation && !p.allow_state_mutation)
    return refuse("child allows state mutation but parent does not");
  // This flag runs the other way round: true is the stricter setting, so a child may add the
  // requirement but not drop it.
  if (!c.reasoning_required && p.reasoning_required)
    return refuse("child disables reasoning_required but parent requires it");
  struct Limit {
    std::string_view name;
    std::uint64_t child, parent;
  };
  const ResourceLimits& pr = parent.resource_limits;
  const std::array<Limit, 5> limits{{{"max_context_tokens", c.max_context_tokens, p.max_context_tokens},
                                     {"max_llm_calls", r.max_llm_calls, pr.max_llm_calls},
                                     {"max_tool_calls", r.max_tool_calls, pr.max_tool_calls},
                                     {"max_total_tokens", r.max_total_tokens, pr.max_total_tokens},
                                     {"max_execution_secs", r.max_execution_secs, pr.max_execution_secs}}};
  // An equal limit passes: with 100 calls in the parent, 100 is accepted and 101 gives "child
  // max_llm_calls (101) exceeds parent (100)". Zero has no special meaning here, so a parent limit
  // of 0 forces 0 on the child.
  for (const auto& l : limits)
    if (l.child > l.parent) return refuse(fmt::format("child {} ({}) exceeds parent ({})", l.name, l.child, l.parent));
  // An absent list means all tools. A parent without one therefore restricts nothing, while a
  // child without one is wider than any parent list and is refused. An empty child list passes.
  if (p.allowed_tools) {
    if (!c.allowed_tools) {
      std::string list = "[";
      for (std::size_t i = 0; i < p.allowed_tools->size(); ++i) {
        if (i) list += ", ";
        list += core::debug_str((*p.allowed_tools)[i]);
      }
      list += ']';
      return refuse("child allows all tools but parent restricts to " + list);
    }
    const std::unordered_set<std::string_view> tools(p.allowed_tools->begin(), p.allowed_tools->end());
    for (const auto& tool : *c.allowed_tools)
      if (!tools.contains(tool))
        return refuse(fmt::format("child allowed_tool {} not in parent's allowed_tools", core::debug_str(tool)));
  }
  if (!scope_is_subset_of(scope, parent.scope)) return refuse("child scope is not a subset of parent scope");
  return {};
}

std::expected<void, QorvError> check_dimension_scope_tightening(
    const std::optional<std::set<DimensionName>>& child, const std::optional<std::set<DimensionName>>& parent) {
  // An absent scope covers all dimensions, so no child can go beyond it.
  if (!parent) return {};
  // Takes iterators because it serves both the parent's set and the vector of extra dimensions.
  auto names = [](auto begin, auto end) {
    std::string out;
    for (auto it = begin; it != end; ++it) {
      if (!out.empty()) out += ", ";
      out += dimension_display_name(*it);
    }
    return out;
  };
  // In the format string, doubled braces print as literal ones, so the parent's names appear as
  // {Financial, Temporal}.
  if (!child)
    return std::unexpected(QorvError::delegation_constraint_violation(
        fmt::format("child dimension_scope is None (all dimensions) but parent restricts to {{{}}}; "
                    "sub-delegation cannot widen dimension_scope",
                    names(parent->begin(), parent->end()))));
  // Gathers every dimension the parent lacks instead of stopping at the first, so the message
  // lists them all, in the set's order. An empty child scope leaves this empty and passes.
  std::vector<DimensionName> extra;
  for (DimensionName d : *child)
    if (!parent->contains(d)) extra.push_back(d);
  if (extra.empty()) return {};
  return std::unexpected(QorvError::delegation_constraint_violation(
      fmt::format("child dimension_scope contains dimensions not in parent: [{}]; sub-delegation cannot widen "
                  "dimension_scope",
                  names(extra.begin(), extra.end()))));
}

}  // namespace rudivir::qorv
