/*
 * Asks an interceptor about an outbound effect and turns its answer into an OutboundGate. The
 * awaitable and the synchronous entry differ only in how they obtain the verdict; both pass it to
 * gate_from, so the same answer gives the same gate. Without an interceptor both return the
 * default gate, which allows the effect and records that nobody was asked.
 */
#include "morvel/outbound_effect.h"

#include <fmt/format.h>

namespace rudivir::morvel {

std::string_view effect_kind_text(OutboundEffectKind kind) noexcept {
  switch (kind) {
    case OutboundEffectKind::LlmCall: return "llm_call";
    case OutboundEffectKind::ToolCall: return "tool_call";
    case OutboundEffectKind::MemoryWrite: return "memory_write";
  }
  return "llm_call";
}

std::string OutboundEffect::target() const {
  switch (kind) {
    case OutboundEffectKind::LlmCall: return model.value_or("llm");
    case OutboundEffectKind::ToolCall: return tool_call != nullptr ? tool_call->tool_name : "tool";
    case OutboundEffectKind::MemoryWrite: return memory_key.value_or("memory");
  }
  return {};
}

// The coroutine body starts only when awaited and holds `effect` by reference, so the effect must
// stay alive until the await has finished.
boost::asio::awaitable<std::expected<OutboundVerdict, MorvelError>> OutboundEffectInterceptor::check_async(
    const OutboundEffect& effect) const {
  co_return check(effect);
}

MorvelError outbound_refusal(const OutboundEffect& effect, std::string reason) {
  return {MorvelError::Kind::HookBlocked, fmt::format("outbound {} to '{}' blocked by governance: {}",
                                                      effect_kind_text(effect.kind), effect.target(), reason)};
}

namespace {

// The error case is tested first because the verdict can be read only when there is one. A denial
// becomes a HookBlocked error that includes the reason, while the interceptor's own error is moved
// through as it came. All three results mark the interceptor as asked.
OutboundGate gate_from(const OutboundEffect& effect, std::expected<OutboundVerdict, MorvelError> verdict) {
  if (!verdict) return {OutboundGate::Kind::Failed, true, std::move(verdict.error())};
  if (verdict->allow) return {OutboundGate::Kind::Allowed, true, std::nullopt};
  return {OutboundGate::Kind::Refused, true, outbound_refusal(effect, std::move(verdict->reason))};
}

}  // namespace

boost::asio::awaitable<OutboundGate> outbound_effect_guard(const std::shared_ptr<const OutboundEffectInterceptor>& interceptor,
                                                           const OutboundEffect& effect) {
  if (!interceptor) co_return OutboundGate{};
  auto verdict = co_await interceptor->check_async(effect);
  co_return gate_from(effect, std::move(verdict));
}

OutboundGate check_outbound_effect(const std::shared_ptr<const OutboundEffectInterceptor>& interceptor,
                                   const OutboundEffect& effect) {
  if (!interceptor) return {};
  return gate_from(effect, interceptor->check(effect));
}

}  // namespace rudivir::morvel
