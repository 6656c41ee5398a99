// The verdict on one action against a role's effective envelope: which zone it
// falls in (auto-approved, flagged, held, blocked), one reason sentence, and
// per-dimension notes. A pure function of its inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qorv/constraint_envelope.h"

namespace rudivir::zelk {

enum class GradientZone : std::uint8_t { AutoApproved = 0, Flagged = 1, Held = 2, Blocked = 3 };

// "auto_approved", "flagged", "held", "blocked".
std::string_view zone_text(GradientZone zone) noexcept;
inline bool zone_allowed(GradientZone zone) noexcept { return zone <= GradientZone::Flagged; }

enum class RiskFactor : std::uint8_t { Reversibility, Materiality, BlastRadius, Novelty, Sensitivity };
enum class RiskLevel : std::uint8_t { Negligible, Elevated, Severe, Critical };
std::string_view risk_factor_text(RiskFactor f) noexcept;
std::string_view risk_level_text(RiskLevel l) noexcept;
using IntrinsicRiskProfile = std::map<RiskFactor, RiskLevel>;

// Negligible for an empty profile.
RiskLevel risk_floor(const IntrinsicRiskProfile& profile);
// "blast_radius=severe, novelty=severe" for the factors at `level`.
std::string describe_risk_floor(const IntrinsicRiskProfile& profile, RiskLevel level);

struct ZelkGovernanceVerdict {
  std::string reason;
  std::string action;
  std::string role_address;
  std::map<std::string, std::string, std::less<>> details;
  GradientZone zone = GradientZone::Blocked;

  bool allowed() const noexcept { return zone_allowed(zone); }
  friend bool operator==(const ZelkGovernanceVerdict&, const ZelkGovernanceVerdict&) = default;
};

// The action refusal reason ("empty", "exceeds maximum length", "contains a
// line-breaking or control character"), or none. 1 to 640 bytes.
std::optional<std::string_view> check_action_text(std::string_view action);

struct DataSourceDecision {
  enum class Kind : std::uint8_t { Allowed, DeniedByDenyList, NotOnAllowList, AbsentUnderAllowList, MalformedDeclaration };
  Kind kind = Kind::Allowed;
  std::string_view reason;  // MalformedDeclaration only
};

DataSourceDecision decide_data_source(std::optional<std::string_view> source, const std::vector<std::string>& allowed,
                                      const std::vector<std::string>& denied);

// The context key holding the value judged against the financial dimension's
// delegation-of-authority facet; the engine's gate and the plain verdict
// evaluation each read their own key.
inline constexpr std::string_view kTransactionValueKey = "transaction_value";
inline constexpr std::string_view kEngineTransactionValueKey = "financial_transaction_value";

ZelkGovernanceVerdict evaluate_action_verdict(std::string_view action, std::string_view role_address,
                                              const qorv::ConstraintEnvelope& envelope,
                                              const std::map<std::string, double, std::less<>>& context,
                                              const IntrinsicRiskProfile* risk,
                                              std::optional<std::string_view> data_source,
                                              std::string_view transaction_value_key = kTransactionValueKey);

}  // namespace rudivir::zelk
