// The shadow enforcer of the verification gradient: every action is graded under the live
// ("production") thresholds and under candidate ("shadow") thresholds; only the production
// verdict counts, both are kept in a bounded history, and a report tells how often the two
// disagreed and whether the candidate looks safe to promote.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "qorv/ledger_entry.h"
#include "qorv/qorv_error.h"
#include "qorv/trust_chain.h"

namespace rudivir::morvel {

enum class ShadowActionType : std::uint8_t {
  LlmCall,
  ToolCall,
  DataAccess,
  SubAgentSpawn,
  UserInteraction,
  PolicyDecision,
};
// "llm_call", "tool_call", "data_access", "sub_agent_spawn", "user_interaction", "policy_decision".
std::string_view shadow_action_name(ShadowActionType type) noexcept;
// Exactly one of the names above.
std::optional<ShadowActionType> parse_shadow_action(std::string_view name) noexcept;
// The capability an action is graded as: data access as database_read, spawning a
// sub-agent as delegation, user interaction and policy decisions as llm_call.
qorv::ActionType shadow_action_capability(ShadowActionType type) noexcept;

struct GradientSettings {
  qorv::VerificationConfig thresholds;
  bool fail_open_on_hold = false;  // kept and copied on promotion; no grading reads it
};

struct ShadowEnforcerRecord {
  qorv::VerificationVerdict production;
  qorv::VerificationVerdict shadow;
  core::Timestamp timestamp;
  bool divergent = false;  // the variants differ
  qorv::TrustPostureLevel trust_level = qorv::TrustPostureLevel::Untrusted;
  ShadowActionType action_type = ShadowActionType::LlmCall;
};

enum class ShadowVerdictRecommendation : std::uint8_t { Promote, Keep, Revert };
// "Promote", "Keep", "Revert".
std::string_view shadow_recommendation_text(ShadowVerdictRecommendation r) noexcept;

struct ShadowEnforcerReport {
  std::uint64_t total_evaluated = 0;
  std::uint64_t divergent_count = 0;
  double divergence_rate = 0.0;
  double less_restrictive_rate = 0.0;  // the shadow verdict is the laxer one
  double more_restrictive_rate = 0.0;
  ShadowVerdictRecommendation recommendation = ShadowVerdictRecommendation::Promote;
};

inline constexpr std::uint64_t kDefaultShadowRecords = 10000;

class ShadowEnforcer {
 public:
  // The history keeps at most max_records records, and always the newest one (so a bound of
  // 0 keeps one record).
  ShadowEnforcer(GradientSettings production, GradientSettings shadow, std::uint64_t max_records);

  // The production verdict; the pair is recorded, the oldest record going first when the
  // history is full. Fails only when a hold identifier cannot be drawn.
  std::expected<qorv::VerificationVerdict, qorv::QorvError> evaluate(ShadowActionType action,
                                                                     qorv::TrustPostureLevel level,
                                                                     const qorv::ResourceUsage& usage,
                                                                     const qorv::ResourceLimits& limits);
  // Below 5% divergence Promote, up to and including 20% Keep, above Revert; an empty
  // history recommends Promote.
  ShadowEnforcerReport report() const;
  std::vector<ShadowEnforcerRecord> records() const;
  void clear_records();
  // The shadow thresholds become the production ones; the history is dropped.
  void promote();

  std::uint64_t max_records() const noexcept { return max_records_; }

 private:
  mutable std::shared_mutex config_mutex_;  // taken before records_mutex_ when both are held
  GradientSettings production_;
  const GradientSettings shadow_;
  mutable std::shared_mutex records_mutex_;
  std::deque<ShadowEnforcerRecord> records_;
  const std::uint64_t max_records_;
};

}  // namespace rudivir::morvel
