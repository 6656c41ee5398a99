// Pure helpers for handing work to child agents: splitting a parent's envelope into
// ratios (equal or weighted by complexity, after a reserve), choosing which of the
// parent's context keys a child receives, and grading one budget dimension's usage.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel_executor_core/executor_error.h"

namespace rudivir::morvel_agents {

using morvel_executor_core::ExecutorError;

struct ChildAllocation {
  std::string child_id;
  double financial_ratio = 0.0;
  double temporal_ratio = 0.0;
};

std::expected<std::vector<ChildAllocation>, ExecutorError> allocate_equal(const std::vector<std::string>& child_ids,
                                                                          double reserve_pct);
// Complexities are clamped to [0.01, 1.0]; a non-finite one weighs 0.01.
std::expected<std::vector<ChildAllocation>, ExecutorError> allocate_weighted(
    const std::vector<std::pair<std::string, double>>& children, double reserve_pct);

enum class InjectionMethod : std::uint8_t { Deterministic, Semantic, Fallback };
// "deterministic", "semantic", "fallback".
std::string_view injection_method_name(InjectionMethod method) noexcept;

struct InjectionResult {
  std::vector<std::string> selected_keys;
  std::vector<std::string> excluded_keys;
  InjectionMethod method = InjectionMethod::Fallback;
};

std::expected<InjectionResult, ExecutorError> inject_deterministic(const std::vector<std::string>& parent_visible_keys,
                                                                   const std::vector<std::string>& required_keys);
InjectionResult inject_semantic(const std::vector<std::string>& parent_visible_keys,
                                const std::map<std::string, double>& relevance_scores, double threshold);
InjectionResult inject_fallback(const std::vector<std::string>& parent_visible_keys);

struct BudgetWarningConfig {
  double flag_threshold = 0.80;
  double hold_threshold = 0.95;
};

enum class BudgetWarningZone : std::uint8_t { Flagged, Held, Exhausted };
// "flagged", "held", "exhausted".
std::string_view budget_zone_name(BudgetWarningZone zone) noexcept;

struct BudgetWarning {
  BudgetWarningZone zone = BudgetWarningZone::Flagged;
  std::string dimension;
  std::string message;
  double usage_pct = 0.0;  // the fraction given, 1.0 meaning 100 %
  double threshold = 0.0;
  std::optional<std::string> node_id;
};

// Nothing below the flag threshold; unusable thresholds or usage fail closed as exhausted.
std::optional<BudgetWarning> evaluate_budget(std::string_view dimension, double usage, const BudgetWarningConfig& config,
                                             std::optional<std::string> node_id = std::nullopt);

}  // namespace rudivir::morvel_agents
