#include "morvel_executor_core/caller_event.h"

#include <array>
#include <type_traits>
#include <utility>

namespace rudivir::morvel_executor_core {

bool is_terminal(const CallerEvent& event) noexcept {
  return std::holds_alternative<caller_event::Done>(event) ||
         std::holds_alternative<caller_event::BudgetExhausted>(event) ||
         std::holds_alternative<caller_event::Error>(event);
}

std::optional<std::string_view> error_code(const MorvelError& error) noexcept {
  // Indexed by the declaration order of the error kinds.
  static constexpr std::array<std::string_view, 18> kCodes{
      "llm_api_error", "unknown_provider", "missing_api_key", "config", "tool_not_found", "tool_error",
      "max_iterations", "serialization", "memory_error", "signature_mismatch", "stream_error", "network_error",
      "", "rate_limited", "timeout", "circuit_breaker_tripped", "", ""};
  const auto index = static_cast<std::size_t>(error.kind);
  if (index >= kCodes.size() || kCodes[index].empty()) return std::nullopt;
  return kCodes[index];
}

namespace {

bool ascii(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Whether writing `value` as JSON and reading it back gives it unchanged: nulls, booleans,
// integers and ASCII text, nested well within the reader's depth. Floats (whose text may
// read back as another kind), bytes and other text take the round trip.
bool same_after_json(const core::Value& value, int depth = 0) {
  switch (value.kind()) {
    case core::ValueKind::Null:
    case core::ValueKind::Bool:
    case core::ValueKind::Integer:
      return true;
    case core::ValueKind::String:
      return ascii(value.string_unchecked().view());
    case core::ValueKind::Array:
      if (depth >= 64) return false;
      for (const core::Value& item : value.array_unchecked()) {
        if (!same_after_json(item, depth + 1)) return false;
      }
      return true;
    case core::ValueKind::Object:
      if (depth >= 64) return false;
      for (const auto& [key, item] : value.object_unchecked()) {
        if (!ascii(key.view()) || !same_after_json(item, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

// The value tree holds JSON-compatible values; one that JSON cannot carry reads as null.
core::Value json_form(const core::Value& result) {
  if (same_after_json(result)) return result;
  auto json = core::read_json_value(core::to_json(result));
  return json ? std::move(*json) : core::Value();
}

core::Value json_form(core::Value&& result) {
  if (same_after_json(result)) return std::move(result);
  return json_form(static_cast<const core::Value&>(result));
}

// Each member as given: copied from a const event, moved from an expiring one.
struct ToWire {
  template <typename E>
  CallerEventWire operator()(E&& e) const {
    using Event = std::remove_cvref_t<E>;
    if constexpr (std::is_same_v<Event, caller_event::ToolCallDone>) {
      return caller_event_wire::ToolCallDone{std::forward<E>(e).name, std::forward<E>(e).id,
                                             json_form(std::forward<E>(e).result), e.is_error};
    } else if constexpr (std::is_same_v<Event, caller_event::Done>) {
      TaodResultWire wire = to_wire(std::forward<E>(e).result);
      wire.prompt_tokens = e.run_usage.prompt_tokens;
      wire.completion_tokens = e.run_usage.completion_tokens;
      return wire;
    } else if constexpr (std::is_same_v<Event, caller_event::Error>) {
      caller_event_wire::Error wire{e.error.message(), std::nullopt};
      if (auto code = error_code(e.error)) wire.code = std::string(*code);
      return wire;
    } else {
      return std::forward<E>(e);
    }
  }
};

}  // namespace

CallerEventWire to_wire(const CallerEvent& event) { return std::visit(ToWire{}, event); }
CallerEventWire to_wire(CallerEvent&& event) { return std::visit(ToWire{}, std::move(event)); }

std::string to_json(const CallerEventWire& event) { return core::record_to_json(event); }

std::expected<CallerEventWire, core::JsonError> caller_event_wire_from_json(std::string_view text) {
  return core::record_from_json<CallerEventWire>(text);
}

}  // namespace rudivir::morvel_executor_core
