#include "morvel/outbound_effect.h"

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

boost::asio::awaitable<std::expected<OutboundVerdict, MorvelError>> OutboundEffectInterceptor::check_async(
    const OutboundEffect& effect) const {
  co_return check(effect);
}

}  // namespace rudivir::morvel
