/*
 * Answers whether an agent's outbound effect may proceed by passing it through three gates:
 * verification, circuit breaker, rate limiter. The first refusal ends the decision, so an effect
 * refused by verification or by the breaker never reaches the rate limiter and is not recorded
 * with the breaker. The gates share one role address and one action text, which must stay
 * identical across the calls for them to concern the same action.
 */
#include "morvel_agents/governance/interceptor.h"

#include <fmt/format.h>

#include "core/log.h"
#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

namespace {

constexpr std::string_view kTarget = "morvel_agents::governance::interceptor";

}  // namespace

std::string governance_action_text(const morvel::OutboundEffect& effect) {
  return fmt::format("{}:{}", morvel::effect_kind_text(effect.kind), effect.target());
}

std::expected<std::shared_ptr<GovernanceInterceptor>, std::string> GovernanceInterceptor::create(
    std::shared_ptr<zelk::ZelkGovernanceEngine> engine, std::string_view role_address,
    std::shared_ptr<const GovernanceContextProvider> provider) {
  const std::string_view trimmed = utf8::trim_white_space(role_address);
  if (trimmed.empty()) return std::unexpected(std::string("role_address must be a non-empty D/T/R address when governance is provided"));
  // The trimmed view still points into the caller's text, so the interceptor takes its own copy.
  return std::make_shared<GovernanceInterceptor>(std::move(engine), std::string(trimmed), std::move(provider));
}

std::expected<std::shared_ptr<GovernanceInterceptor>, std::string> outbound_governance(
    std::shared_ptr<zelk::ZelkGovernanceEngine> engine, std::optional<std::string_view> role_address) {
  if (!engine && !role_address) return std::shared_ptr<GovernanceInterceptor>{};
  if (!engine || !role_address)
    return std::unexpected(std::string("governance and role_address must be provided together (or both omitted)"));
  // No provider is passed, so verification runs with a default context and no resource.
  return GovernanceInterceptor::create(std::move(engine), *role_address);
}

std::expected<morvel::OutboundVerdict, morvel::MorvelError> GovernanceInterceptor::check(
    const morvel::OutboundEffect& effect) const {
  return decide(effect);
}

morvel::OutboundVerdict GovernanceInterceptor::decide(const morvel::OutboundEffect& effect) const {
  using morvel::OutboundVerdict;
  const std::string action = governance_action_text(effect);
  GovernanceVerificationContext ctx;
  if (provider_) ctx = provider_->context_for(effect);
  std::optional<std::string_view> resource;
  // The view points into ctx, which therefore has to outlive the verification call.
  if (ctx.resource) resource = *ctx.resource;

  auto verdict = engine_->verify_action(role_address_, action, ctx.context, nullptr, resource);
  if (!verdict) return OutboundVerdict::denied("governance verification failed (fail-closed): " + verdict.error().message());
  switch (verdict->zone) {
    // A held action is refused like a blocked one; nothing here waits for an approval.
    case zelk::GradientZone::Held:
    case zelk::GradientZone::Blocked: return OutboundVerdict::denied(verdict->reason);
    // Leaves the switch rather than returning, so a flagged effect can still be refused by the
    // breaker or the rate limiter.
    case zelk::GradientZone::Flagged:
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "outbound effect near a governance limit — proceeding with alert",
                  {"role_address", role_address_}, {"action", action}, {"reason", verdict->reason});
      break;
    case zelk::GradientZone::AutoApproved: break;
  }

  if (auto holding = engine_->circuit_breaker_check(role_address_, action))
    return OutboundVerdict::denied("circuit breaker holding (fail-closed) — " + *holding);

  const zelk::RateWindowResult rate = engine_->rate_limit_check(role_address_, action);
  // Starts as allowed and is replaced only by the refusing cases, so a new Kind that should refuse
  // needs its own case.
  OutboundVerdict answer = OutboundVerdict::allowed();
  using Kind = zelk::RateWindowResult::Kind;
  switch (rate.kind) {
    case Kind::NoLimit:
    case Kind::Within: break;
    case Kind::Exceeded:
    case Kind::RequiresApproval:
    case Kind::Blocked: answer = OutboundVerdict::denied("rate limit exceeded — " + rate.text); break;
    case Kind::EnforcementFailed:
      answer = OutboundVerdict::denied("rate-limit enforcement failed (fail-closed) — " + rate.text);
      break;
  }
  // The last argument is true for a refusal: Exceeded makes allow false and passes true, Within
  // passes false. It runs after the switch so that both outcomes are recorded.
  engine_->circuit_breaker_record(role_address_, action, !answer.allow);
  return answer;
}

}  // namespace rudivir::morvel_agents
