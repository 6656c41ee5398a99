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

// What the gate answers: allowed (and whether an interceptor was asked), refused (a
// HookBlocked error carrying "outbound {kind} to '{target}' blocked by governance: {reason}")
// or failed (the interceptor's own error, unchanged). Both refused and failed stop the effect.
struct OutboundGate {
  enum class Kind : std::uint8_t { Allowed, Refused, Failed };
  Kind kind = Kind::Allowed;
  bool interceptor_asked = false;
  std::optional<MorvelError> error;  // Refused, Failed

  bool allowed() const noexcept { return kind == Kind::Allowed; }
};

// The refusal error for a denied effect.
MorvelError outbound_refusal(const OutboundEffect& effect, std::string reason);

// The gate: without an interceptor everything is allowed; otherwise the interceptor's
// answer is binding and a failure of the interceptor fails closed. Never retries.
boost::asio::awaitable<OutboundGate> outbound_effect_guard(const std::shared_ptr<const OutboundEffectInterceptor>& interceptor,
                                                           const OutboundEffect& effect);
// The same with the interceptor's synchronous check.
OutboundGate check_outbound_effect(const std::shared_ptr<const OutboundEffectInterceptor>& interceptor,
                                   const OutboundEffect& effect);

}  // namespace rudivir::morvel
