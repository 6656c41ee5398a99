// The events a streaming run reports to its caller, in process (CallerEvent) and as the
// serialisable mirror that crosses wires and the Python boundary (CallerEventWire).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/record.h"
#include "core/value.h"
#include "morvel/llm/error.h"
#include "morvel_executor_core/taod.h"

namespace rudivir::morvel_executor_core {

namespace caller_event {
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolCallStart {
  std::string name;
  std::string id;
  core::Value arguments;
  friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
};
struct ToolCallDelta {
  std::uint32_t index = 0;
  std::string name;
  std::string id;
  std::string arguments_delta;
  friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};
struct ToolCallDone {
  std::string name;
  std::string id;
  core::Value result;
  bool is_error = false;
};
struct IterationStart {
  std::uint32_t iteration = 0;  // counted from 1
  friend bool operator==(const IterationStart&, const IterationStart&) = default;
};
// The wire form reports `run_usage`, what every model call of the run used, as its token
// counts; `result` keeps the last call's, as every TaodResult does.
struct Done {
  TaodResult result;
  morvel::TokenUsage run_usage;
};
struct BudgetExhausted {
  double budget_usd = 0.0;
  double consumed_usd = 0.0;
  friend bool operator==(const BudgetExhausted&, const BudgetExhausted&) = default;
};
struct Error {
  MorvelError error;
};
}  // namespace caller_event

using CallerEvent =
    std::variant<caller_event::TextDelta, caller_event::ToolCallStart, caller_event::ToolCallDelta,
                 caller_event::ToolCallDone, caller_event::IterationStart, caller_event::Done,
                 caller_event::BudgetExhausted, caller_event::Error>;

// Done, BudgetExhausted and Error: a consumer reads nothing after the first of them.
bool is_terminal(const CallerEvent& event) noexcept;

namespace caller_event_wire {
using caller_event::BudgetExhausted;
using caller_event::IterationStart;
using caller_event::TextDelta;
using caller_event::ToolCallDelta;
using caller_event::ToolCallStart;
struct ToolCallDone {
  std::string name;
  std::string id;
  core::Value result;  // JSON null when the tool's value had no JSON form
  bool is_error = false;
  friend bool operator==(const ToolCallDone&, const ToolCallDone&) = default;
};
struct Error {
  std::string message;
  std::optional<std::string> code;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace caller_event_wire

// Written as one object whose first member "type" names the variant, its fields beside it
// (the result of "done" flat, not nested).
using CallerEventWire =
    std::variant<caller_event_wire::TextDelta, caller_event_wire::ToolCallStart, caller_event_wire::ToolCallDelta,
                 caller_event_wire::ToolCallDone, caller_event_wire::IterationStart, TaodResultWire,
                 caller_event_wire::BudgetExhausted, caller_event_wire::Error>;

// The machine-readable code of an agent error ("config", "timeout", ...); nothing for the
// kinds without one (the client's request time-out, HookBlocked, Other).
std::optional<std::string_view> error_code(const MorvelError& error) noexcept;

CallerEventWire to_wire(const CallerEvent& event);
// The same, moving the event's texts and values instead of copying them.
CallerEventWire to_wire(CallerEvent&& event);
std::string to_json(const CallerEventWire& event);
// An object with "type" anywhere (unknown members skipped) or an array led by the tag.
std::expected<CallerEventWire, core::JsonError> caller_event_wire_from_json(std::string_view text);

}  // namespace rudivir::morvel_executor_core

namespace rudivir::core {

template <>
struct RecordTraits<morvel_executor_core::caller_event::TextDelta> {
  using T = morvel_executor_core::caller_event::TextDelta;
  static constexpr std::string_view name = "TextDelta";
  static constexpr auto fields = std::make_tuple(field("text", &T::text));
};
template <>
struct RecordTraits<morvel_executor_core::caller_event::ToolCallStart> {
  using T = morvel_executor_core::caller_event::ToolCallStart;
  static constexpr std::string_view name = "ToolCallStart";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("id", &T::id), field("arguments", &T::arguments));
};
template <>
struct RecordTraits<morvel_executor_core::caller_event::ToolCallDelta> {
  using T = morvel_executor_core::caller_event::ToolCallDelta;
  static constexpr std::string_view name = "ToolCallDelta";
  static constexpr auto fields = std::make_tuple(field("index", &T::index), field("name", &T::name),
                                                 field("id", &T::id), field("arguments_delta", &T::arguments_delta));
};
template <>
struct RecordTraits<morvel_executor_core::caller_event_wire::ToolCallDone> {
  using T = morvel_executor_core::caller_event_wire::ToolCallDone;
  static constexpr std::string_view name = "ToolCallDone";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("id", &T::id),
                                                 field("result", &T::result), field("is_error", &T::is_error));
};
template <>
struct RecordTraits<morvel_executor_core::caller_event::IterationStart> {
  using T = morvel_executor_core::caller_event::IterationStart;
  static constexpr std::string_view name = "IterationStart";
  static constexpr auto fields = std::make_tuple(field("iteration", &T::iteration));
};
template <>
struct RecordTraits<morvel_executor_core::caller_event::BudgetExhausted> {
  using T = morvel_executor_core::caller_event::BudgetExhausted;
  static constexpr std::string_view name = "BudgetExhausted";
  static constexpr auto fields =
      std::make_tuple(field("budget_usd", &T::budget_usd), field("consumed_usd", &T::consumed_usd));
};
template <>
struct RecordTraits<morvel_executor_core::caller_event_wire::Error> {
  using T = morvel_executor_core::caller_event_wire::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(field("message", &T::message), field_nullable("code", &T::code));
};
template <>
struct TaggedTraits<morvel_executor_core::CallerEventWire> {
  static constexpr std::string_view name = "CallerEventWire";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 8> tags{"text_delta",     "tool_call_start", "tool_call_delta",
                                                        "tool_call_done", "iteration_start", "done",
                                                        "budget_exhausted", "error"};
  static constexpr std::array<std::string_view, 8> variant_names{
      "TextDelta", "ToolCallStart", "ToolCallDelta", "ToolCallDone", "IterationStart", "Done", "BudgetExhausted",
      "Error"};
};

}  // namespace rudivir::core
