// The governance outbound interceptor: before an agent's model call, tool call or memory
// write, asks the organisational governance engine for a verdict on "{kind}:{target}"
// under a fixed role address, then the engine's circuit breaker and rate limiter for that
// role and action, and reports the rate limiter's outcome back to the breaker. Every
// failure along the way denies: it fails closed. A flagged verdict proceeds with a
// warning in the log.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/outbound_effect.h"
#include "zelk/engine.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kGovernanceInterceptorName = "governance_interceptor";

// What verification is given for an effect besides the role and the action.
struct GovernanceVerificationContext {
  zelk::VerdictContext context;
  std::optional<std::string> resource;
};

class GovernanceContextProvider {
 public:
  virtual ~GovernanceContextProvider() = default;
  virtual GovernanceVerificationContext context_for(const morvel::OutboundEffect& effect) const = 0;
};

// "{kind}:{target}", for example "llm_call:gpt-4o" or "tool_call:tool".
std::string governance_action_text(const morvel::OutboundEffect& effect);

class GovernanceInterceptor final : public morvel::OutboundEffectInterceptor {
 public:
  // The role address is trimmed; an empty one is refused with "role_address must be a
  // non-empty D/T/R address when governance is provided".
  static std::expected<std::shared_ptr<GovernanceInterceptor>, std::string> create(
      std::shared_ptr<zelk::ZelkGovernanceEngine> engine, std::string_view role_address,
      std::shared_ptr<const GovernanceContextProvider> provider = nullptr);

  // Never fails: every doubtful case is a denial.
  std::expected<morvel::OutboundVerdict, morvel::MorvelError> check(const morvel::OutboundEffect& effect) const override;
  std::string_view name() const noexcept override { return kGovernanceInterceptorName; }

  const std::string& role_address() const noexcept { return role_address_; }
  const std::shared_ptr<zelk::ZelkGovernanceEngine>& engine() const noexcept { return engine_; }

  GovernanceInterceptor(std::shared_ptr<zelk::ZelkGovernanceEngine> engine, std::string role_address,
                        std::shared_ptr<const GovernanceContextProvider> provider)
      : engine_(std::move(engine)), role_address_(std::move(role_address)), provider_(std::move(provider)) {}

 private:
  morvel::OutboundVerdict decide(const morvel::OutboundEffect& effect) const;

  std::shared_ptr<zelk::ZelkGovernanceEngine> engine_;
  std::string role_address_;
  std::shared_ptr<const GovernanceContextProvider> provider_;
};

// The activation rule of callers that take a governance engine and a role address:
// both or neither ("governance and role_address must be provided together (or both
// omitted)"); neither installs no interceptor (a null handle).
std::expected<std::shared_ptr<GovernanceInterceptor>, std::string> outbound_governance(
    std::shared_ptr<zelk::ZelkGovernanceEngine> engine, std::optional<std::string_view> role_address);

}  // namespace rudivir::morvel_agents
