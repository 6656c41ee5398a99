// A delegation may only narrow what its parent allows: capabilities, the constraint
// flags and limits, resource limits, tools, scope and the dimensions it covers.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/constraint_envelope.h"
#include "qorv/ledger_entry.h"
#include "qorv/lineage_records.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

// "llm_call", "tool_call", ... "trust_management".
std::string_view action_type_text(ActionType type) noexcept;
// "Financial", "Operational", "Temporal", "DataAccess", "Communication".
std::string_view dimension_display_name(DimensionName dimension) noexcept;

// Same domain, every child operation among the parent's, and under a parent spending
// cap a child cap that is present and not greater.
bool scope_is_subset_of(const DelegationScope& child, const DelegationScope& parent);

// DelegationConstraintViolation at the first widening, checked in a fixed order:
// capabilities, flags, limits, tools, scope.
std::expected<void, QorvError> check_delegation_tightening(const std::vector<ActionType>& capabilities,
                                                           const ConstraintDimensions& constraints,
                                                           const ResourceLimits& resource_limits,
                                                           const DelegationScope& scope,
                                                           const DelegationRecord& parent);

// An absent set means all dimensions.
std::expected<void, QorvError> check_dimension_scope_tightening(
    const std::optional<std::set<DimensionName>>& child, const std::optional<std::set<DimensionName>>& parent);

}  // namespace rudivir::qorv
