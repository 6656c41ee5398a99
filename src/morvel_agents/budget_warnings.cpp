/*
 * Splits a parent's budget among children, sorts its context keys into passed on and held back,
 * and grades usage against thresholds. Both allocators go through the same reserve check before
 * dividing, so they may assume at least one child and a finite reserve of at most half. Key
 * selection keeps the parent's order for what it excludes, and semantic selection hands over to
 * the fallback when its threshold is unusable. The functions share no state and may be called in
 * any order.
 */
#include "morvel_agents/budget_warnings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/float_format.h"

namespace rudivir::morvel_agents {

using core::display_float;

namespace {

std::expected<void, ExecutorError> check_reserve(std::size_t children, double reserve_pct) {
  auto invalid = [](std::string text) { return std::unexpected(ExecutorError::make(ExecutorError::Kind::InvalidAllocation, std::move(text))); };
  if (children == 0) return invalid("at least one child required");
  // Tested before the range because NaN makes both comparisons below false and would otherwise
  // pass as a valid reserve.
  if (!std::isfinite(reserve_pct)) return invalid(fmt::format("reserve_pct must be finite, got {}", display_float(reserve_pct)));
  if (reserve_pct < 0.0 || reserve_pct > 0.5) {
    return invalid(fmt::format("reserve_pct must be in [0.0, 0.5], got {}", display_float(reserve_pct)));
  }
  return {};
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::expected<std::vector<ChildAllocation>, ExecutorError> allocate_equal(const std::vector<std::string>& child_ids,
                                                                          double reserve_pct) {
  if (auto ok = check_reserve(child_ids.size(), reserve_pct); !ok) return std::unexpected(std::move(ok.error()));
  // Division by zero is ruled out by the check above. Four children with a reserve of 0.2 get 0.8
  // / 4 = 0.2 each, used for both the financial and the temporal ratio.
  const double ratio = (1.0 - reserve_pct) / static_cast<double>(child_ids.size());
  std::vector<ChildAllocation> out;
  for (const auto& id : child_ids) out.push_back({id, ratio, ratio});
  return out;
}

std::expected<std::vector<ChildAllocation>, ExecutorError> allocate_weighted(
    const std::vector<std::pair<std::string, double>>& children, double reserve_pct) {
  if (auto ok = check_reserve(children.size(), reserve_pct); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<double> weights;
  double sum = 0.0;
  for (const auto& [id, complexity] : children) {
    // The floor of 0.01 keeps each weight positive, so sum cannot be zero, and a child of zero or
    // negative complexity still gets a share. Non-finite values are replaced first because clamp
    // would let NaN through into the sum.
    weights.push_back(std::isfinite(complexity) ? std::clamp(complexity, 0.01, 1.0) : 0.01);
    sum += weights.back();
  }
  std::vector<ChildAllocation> out;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Complexities 0.5 and 1.5 with a reserve of 0.1 become weights 0.5 and 1.0, sum 1.5, and so
    // ratios of about 0.3 and 0.6, which add up to the 0.9 left after the reserve.
    const double ratio = (1.0 - reserve_pct) * (weights[i] / sum);
    out.push_back({children[i].first, ratio, ratio});
  }
  return out;
}

std::string_view injection_method_name(InjectionMethod method) noexcept {
  switch (method) {
    case InjectionMethod::Deterministic: return "deterministic";
    case InjectionMethod::Semantic: return "semantic";
    case InjectionMethod::Fallback: return "fallback";
  }
  return "fallback";
}

std::expected<InjectionResult, ExecutorError> inject_deterministic(const std::vector<std::string>& parent_visible_keys,
                                                                   const std::vector<std::string>& required_keys) {
  // The missing keys are gathered before failing, so the caller learns of them together and not
  // one per attempt. With no required keys the call succeeds and excludes whatever the parent has.
  std::vector<std::string> missing;
  for (const auto& key : required_keys) {
    if (!contains(parent_visible_keys, key)) missing.push_back(key);
  }
  if (!missing.empty()) return std::unexpected(ExecutorError::missing_context_keys(std::move(missing)));
  InjectionResult out{required_keys, {}, InjectionMethod::Deterministic};
  for (const auto& key : parent_visible_keys) {
    if (!contains(required_keys, key)) out.excluded_keys.push_back(key);
  }
  return out;
}

InjectionResult inject_semantic(const std::vector<std::string>& parent_visible_keys,
                                const std::map<std::string, double>& relevance_scores, double threshold) {
  // An unusable threshold widens the selection: the fallback passes on the parent's full key list,
  // and the result's method tells the caller that this happened.
  if (!std::isfinite(threshold) || threshold < 0.0) return inject_fallback(parent_visible_keys);
  InjectionResult out{{}, {}, InjectionMethod::Semantic};
  for (const auto& key : parent_visible_keys) {
    auto it = relevance_scores.find(key);
    // A key without a score counts as 0.0, so it is excluded unless the threshold is 0. A NaN
    // score fails the comparison and is excluded too, while a score equal to the threshold is
    // selected.
    const double score = it == relevance_scores.end() ? 0.0 : it->second;
    (threshold <= score ? out.selected_keys : out.excluded_keys).push_back(key);
  }
  return out;
}

InjectionResult inject_fallback(const std::vector<std::string>& parent_visible_keys) {
  return {parent_visible_keys, {}, InjectionMethod::Fallback};
}

std::string_view budget_zone_name(BudgetWarningZone zone) noexcept {
  switch (zone) {
    case BudgetWarningZone::Flagged: return "flagged";
    case BudgetWarningZone::Held: return "held";
    case BudgetWarningZone::Exhausted: return "exhausted";
  }
  return "exhausted";
}

std::optional<BudgetWarning> evaluate_budget(std::string_view dimension, double usage, const BudgetWarningConfig& config,
                                             std::optional<std::string> node_id) {
  const double f = config.flag_threshold;
  const double h = config.hold_threshold;
  // Written as two positive comparisons so that NaN counts as unusable.
  auto usable = [](double t) { return t >= 0.0 && t <= 1.0; };
  // Starts as exhausted with threshold 1.0; the branches for unusable input and for full usage
  // change just the message, so they keep that verdict.
  BudgetWarning w{BudgetWarningZone::Exhausted, std::string(dimension), {}, usage, 1.0, std::move(node_id)};
  if (!usable(f) || !usable(h)) {
    w.message = fmt::format("{} budget thresholds are unusable (flag: {}, hold: {}); usable range is [0.0, 1.0]", dimension,
                            display_float(f), display_float(h));
  } else if (!std::isfinite(usage)) {
    w.message = fmt::format("{} budget usage is non-finite ({})", dimension, display_float(usage));
  } else if (usage >= 1.0) {
    w.message = fmt::format("{} budget exhausted ({:.1f}%)", dimension, usage * 100.0);
  } else if (usage >= h) {
    w.zone = BudgetWarningZone::Held;
    w.threshold = h;
    w.message = fmt::format("{} budget at {:.1f}% (hold threshold: {:.1f}%)", dimension, usage * 100.0, h * 100.0);
  } else if (usage >= f) {
    w.zone = BudgetWarningZone::Flagged;
    w.threshold = f;
    w.message = fmt::format("{} budget at {:.1f}% (flag threshold: {:.1f}%)", dimension, usage * 100.0, f * 100.0);
  } else {
    // Negative usage ends here as well, since a usable flag threshold is at least 0.
    return std::nullopt;
  }
  return w;
}

}  // namespace rudivir::morvel_agents
