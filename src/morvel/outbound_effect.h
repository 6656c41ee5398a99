// The gate every outbound effect of an agent run passes (a model call, a tool call,
// a memory write): the effect, the verdict, and the interceptor interface that
// governance implementations provide.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/llm/chat.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

enum class OutboundEffectKind : std::uint8_t { LlmCall, ToolCall, MemoryWrite };
// "llm_call", "tool_call", "memory_write".
std::string_view effect_kind_text(OutboundEffectKind kind) noexcept;

struct OutboundEffect {
  std::optional<std::string> model;
  const ToolCallRequest* tool_call = nullptr;
  std::optional<std::string> memory_key;
  OutboundEffectKind kind = OutboundEffectKind::LlmCall;

  // The field the kind selects, or "llm", "tool", "memory" when it is absent.
  std::string target() const;
};

struct OutboundVerdict {
  bool allow = true;
  std::string reason;  // for a denial
  static OutboundVerdict allowed() { return {true, {}}; }
  static OutboundVerdict denied(std::string reason) { return {false, std::move(reason)}; }
};

class OutboundEffectInterceptor : public std::enable_shared_from_this<OutboundEffectInterceptor> {
 public:
  virtual ~OutboundEffectInterceptor() = default;
  virtual std::expected<OutboundVerdict, MorvelError> check(const OutboundEffect& effect) const = 0;
  // The same handle (an identity conversion).
  std::shared_ptr<const OutboundEffectInterceptor> as_interceptor() const { return shared_from_this(); }
  virtual std::string_view name() const noexcept = 0;
  // Unless an interceptor supplies its own, runs check() when first awaited.
  virtual boost::asio::awaitable<std::expected<OutboundVerdict, MorvelError>> check_async(
      const OutboundEffect& effect) const;
};

}  // namespace rudivir::morvel
