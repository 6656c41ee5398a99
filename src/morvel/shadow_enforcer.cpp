/*
 * Grades an action with the same posture check under two sets of thresholds and hands back the
 * production verdict alone. The evaluate path copies the live thresholds under one mutex, grades
 * without holding a lock, then stores the pair under a second mutex. The report is computed from
 * the records still held, so evicted or cleared ones no longer count. Promotion overwrites the
 * live settings and empties the history, while the shadow settings stay as constructed.
 */
#include "morvel/shadow_enforcer.h"

#include <array>
#include <mutex>
#include <utility>

namespace rudivir::morvel {
namespace {

// Indexed by the enumerator's value, so the order here must match ShadowActionType; both the name
// lookup and the parser depend on it.
constexpr std::array<std::string_view, 6> kActionNames{"llm_call",        "tool_call",       "data_access",
                                                       "sub_agent_spawn", "user_interaction", "policy_decision"};

using Kind = qorv::VerificationVerdict::Kind;

}  // namespace

std::string_view shadow_action_name(ShadowActionType type) noexcept {
  return kActionNames[static_cast<std::size_t>(type)];
}

std::optional<ShadowActionType> parse_shadow_action(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<ShadowActionType>(i);
  }
  return std::nullopt;
}

qorv::ActionType shadow_action_capability(ShadowActionType type) noexcept {
  switch (type) {
    case ShadowActionType::ToolCall: return qorv::ActionType::ToolCall;
    case ShadowActionType::DataAccess: return qorv::ActionType::DatabaseRead;
    case ShadowActionType::SubAgentSpawn: return qorv::ActionType::Delegation;
    case ShadowActionType::LlmCall:
    case ShadowActionType::UserInteraction:
    case ShadowActionType::PolicyDecision: return qorv::ActionType::LlmCall;
  }
  // Reached only by a value outside the enumerators, which is graded like a model call.
  return qorv::ActionType::LlmCall;
}

std::string_view shadow_recommendation_text(ShadowVerdictRecommendation r) noexcept {
  switch (r) {
    case ShadowVerdictRecommendation::Promote: return "Promote";
    case ShadowVerdictRecommendation::Keep: return "Keep";
    case ShadowVerdictRecommendation::Revert: return "Revert";
  }
  return "Keep";
}

ShadowEnforcer::ShadowEnforcer(GradientSettings production, GradientSettings shadow, std::uint64_t max_records)
    : production_(production), shadow_(shadow), max_records_(max_records) {}

std::expected<qorv::VerificationVerdict, qorv::QorvError> ShadowEnforcer::evaluate(
    ShadowActionType action, qorv::TrustPostureLevel level, const qorv::ResourceUsage& usage,
    const qorv::ResourceLimits& limits) {
  const qorv::ActionType capability = shadow_action_capability(action);
  const auto ordinal = static_cast<std::uint8_t>(level);
  qorv::VerificationConfig thresholds;
  {
    // Only the production settings need the lock, because promote() rewrites them; shadow_ is
    // const and is read freely below.
    std::shared_lock lock(config_mutex_);
    thresholds = production_.thresholds;
  }
  auto production = qorv::verify_against_posture(thresholds, capability, ordinal, usage, limits);
  if (!production) return production;
  auto shadow = qorv::verify_against_posture(shadow_.thresholds, capability, ordinal, usage, limits);
  // A failure of either grading returns before anything is stored, so the history holds complete
  // pairs only.
  if (!shadow) return std::unexpected(std::move(shadow.error()));
  ShadowEnforcerRecord record{*production, std::move(*shadow), core::Timestamp::now(), false, level, action};
  record.divergent = record.production.kind != record.shadow.kind;
  {
    std::unique_lock lock(records_mutex_);
    while (!records_.empty() && records_.size() >= max_records_) records_.pop_front();
    records_.push_back(std::move(record));
  }
  return production;
}

ShadowEnforcerReport ShadowEnforcer::report() const {
  ShadowEnforcerReport out;
  std::uint64_t laxer = 0;
  std::uint64_t stricter = 0;
  {
    std::shared_lock lock(records_mutex_);
    out.total_evaluated = records_.size();
    for (const ShadowEnforcerRecord& r : records_) {
      if (!r.divergent) continue;
      ++out.divergent_count;
      // Kind's numeric order is read as strictness: a smaller value is the laxer verdict.
      // Reordering those enumerators would change both rates.
      if (r.shadow.kind < r.production.kind) ++laxer;
      if (r.shadow.kind > r.production.kind) ++stricter;
    }
  }
  if (out.total_evaluated == 0) return out;
  const auto total = static_cast<double>(out.total_evaluated);
  out.divergence_rate = static_cast<double>(out.divergent_count) / total;
  out.less_restrictive_rate = static_cast<double>(laxer) / total;
  out.more_restrictive_rate = static_cast<double>(stricter) / total;
  // With 20 records, 1 divergent gives 0.05, which is not below the first bound, so Keep; 4 give
  // 0.2, still Keep; 5 give 0.25, so Revert.
  if (out.divergence_rate < 0.05) {
    out.recommendation = ShadowVerdictRecommendation::Promote;
  } else if (out.divergence_rate <= 0.2) {
    out.recommendation = ShadowVerdictRecommendation::Keep;
  } else {
    out.recommendation = ShadowVerdictRecommendation::Revert;
  }
  return out;
}

std::vector<ShadowEnforcerRecord> ShadowEnforcer::records() const {
  std::shared_lock lock(records_mutex_);
  return {records_.begin(), records_.end()};
}

void ShadowEnforcer::clear_records() {
  std::unique_lock lock(records_mutex_);
  records_.clear();
}

void ShadowEnforcer::promote() {
  // Held until the history is cleared, so no evaluation can read the new thresholds and have its
  // record wiped here. evaluate() releases this mutex before taking the other, so the two cannot
  // deadlock.
  std::unique_lock config(config_mutex_);
  production_ = shadow_;
  std::unique_lock records(records_mutex_);
  records_.clear();
}

}  // namespace rudivir::morvel
