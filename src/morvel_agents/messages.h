// The message shapes agents of an orchestration exchange: delegation from a parent,
// escalation from a child, clarifying questions and answers, a research agent's
// findings, and the result a governed delegate reports, with their JSON forms (the
// rules of plan_records.h: compact, keys in order, absent optionals as null).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"

namespace rudivir::morvel_agents {

// The wire names are in the EnumTraits specialisation below; a new value needs an entry there as
// well.
enum class DelegationPriority : std::uint8_t { Low, Normal, High, Critical };
// Differs from DelegationPriority in its second step, Medium instead of Normal, so the two sets of
// words are not interchangeable in JSON.
enum class EscalationLevel : std::uint8_t { Low, Medium, High, Critical };
// Written in upper case in JSON, unlike the other two enums here.
enum class EscalationAction : std::uint8_t { Retry, Recompose, EscalateFurther, Abandon };

// The JSON layout is set by the RecordTraits specialisation below, not by this declaration: a
// member added here stays out of the JSON until it is listed there, although the defaulted
// comparison takes it in at once.
struct DelegationMessage {
  std::string task_description;
  std::vector<std::string> context_keys;
  DelegationPriority priority = DelegationPriority::Normal;
  // Free text: nothing here parses it or checks that it is a time.
  std::optional<std::string> deadline;  // as the parent gave it
  friend bool operator==(const DelegationMessage&, const DelegationMessage&) = default;
};

// The severity and the recommended action are independent: no rule here ties, say, Critical to
// Abandon.
struct EscalationMessage {
  EscalationLevel severity = EscalationLevel::Low;
  std::string problem;
  std::vector<std::string> attempted_mitigations;
  // A default-constructed message recommends Retry at severity Low, so a sender must set both when
  // it means something else.
  EscalationAction recommended_action = EscalationAction::Retry;
  std::optional<std::string> detail;
  friend bool operator==(const EscalationMessage&, const EscalationMessage&) = default;
};

// Serves both directions of the exchange; is_response tells an answer from a question.
struct ClarificationMessage {
  std::string content;
  // Absent and empty are different values: no options at all is written as null, while an empty
  // list stays a list. The defaulted comparison tells them apart too.
  std::optional<std::vector<std::string>> options;
  bool blocking = false;
  bool is_response = false;
  friend bool operator==(const ClarificationMessage&, const ClarificationMessage&) = default;
};

// Sources and findings are separate lists with no link between their entries, so equal positions
// or lengths must not be assumed.
struct ResearchResult {
  std::vector<std::string> sources;
  std::vector<std::string> findings;
  std::string synthesis;
  friend bool operator==(const ResearchResult&, const ResearchResult&) = default;
};

// Only read: what a governed delegate returns as JSON text.
struct DelegateResult {
  // Each value is kept as JSON text, so an output can be a number, a list or an object without a
  // type of its own here. The map orders the outputs by name, not by their order in the input.
  std::map<std::string, core::JsonText> outputs;
  double cost_usd = 0.0;
  // A default-constructed result counts as a success that cost nothing.
  bool success = true;
  // Compares cost_usd exactly, with no tolerance for rounding.
  friend bool operator==(const DelegateResult&, const DelegateResult&) = default;
};

// These return views of the names in the EnumTraits tables below, which are string literals, so
// the views stay valid for the whole program.
std::string_view delegation_priority_name(DelegationPriority priority);
std::string_view escalation_level_name(EscalationLevel level);
std::string_view escalation_action_name(EscalationAction action);

// There is no overload for DelegateResult, which is only read.
std::string to_json(const DelegationMessage& message);
std::string to_json(const EscalationMessage& message);
std::string to_json(const ClarificationMessage& message);
std::string to_json(const ResearchResult& result);

// The whole text as one record; the message ends " at line L column C".
std::expected<DelegationMessage, std::string> delegation_message_from_json(std::string_view text);
// The readers share one result shape: the record, or a message as text.
std::expected<EscalationMessage, std::string> escalation_message_from_json(std::string_view text);
std::expected<ClarificationMessage, std::string> clarification_message_from_json(std::string_view text);
std::expected<ResearchResult, std::string> research_result_from_json(std::string_view text);
std::expected<DelegateResult, std::string> delegate_result_from_json(std::string_view text);

}  // namespace rudivir::morvel_agents

// Specialised at global scope because the template belongs to rudivir::core and not to the
// messages' namespace. Each pair ties a value to its JSON word; changing a word changes the format
// for both writing and reading.
template <>
struct rudivir::core::EnumTraits<rudivir::morvel_agents::DelegationPriority> {
  using E = rudivir::morvel_agents::DelegationPriority;
  static constexpr std::string_view name = "DelegationPriority";
  static constexpr std::array variants{
      std::pair{E::Low, std::string_view("low")}, std::pair{E::Normal, std::string_view("normal")},
      std::pair{E::High, std::string_view("high")}, std::pair{E::Critical, std::string_view("critical")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::morvel_agents::EscalationLevel> {
  using E = rudivir::morvel_agents::EscalationLevel;
  static constexpr std::string_view name = "EscalationLevel";
  static constexpr std::array variants{
      std::pair{E::Low, std::string_view("low")}, std::pair{E::Medium, std::string_view("medium")},
      std::pair{E::High, std::string_view("high")}, std::pair{E::Critical, std::string_view("critical")}};
};

// The words must keep their upper case and underscore: EscalateFurther travels as
// "ESCALATE_FURTHER".
template <>
struct rudivir::core::EnumTraits<rudivir::morvel_agents::EscalationAction> {
  using E = rudivir::morvel_agents::EscalationAction;
  static constexpr std::string_view name = "EscalationAction";
  static constexpr std::array variants{std::pair{E::Retry, std::string_view("RETRY")},
                                       std::pair{E::Recompose, std::string_view("RECOMPOSE")},
                                       std::pair{E::EscalateFurther, std::string_view("ESCALATE_FURTHER")},
                                       std::pair{E::Abandon, std::string_view("ABANDON")}};
};

// The tuple gives the keys in output order. Optional members use field_nullable, so a message
// without a deadline still carries the key, with null as its value.
template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::DelegationMessage> {
  using R = rudivir::morvel_agents::DelegationMessage;
  static constexpr std::string_view name = "DelegationMessage";
  static constexpr auto fields =
      std::make_tuple(field("task_description", &R::task_description), field("context_keys", &R::context_keys),
                      field("priority", &R::priority), field_nullable("deadline", &R::deadline));
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::EscalationMessage> {
  using R = rudivir::morvel_agents::EscalationMessage;
  static constexpr std::string_view name = "EscalationMessage";
  static constexpr auto fields = std::make_tuple(
      field("severity", &R::severity), field("problem", &R::problem),
      field("attempted_mitigations", &R::attempted_mitigations),
      field("recommended_action", &R::recommended_action), field_nullable("detail", &R::detail));
};

// Only options is nullable; the two flags are plain fields, written as true or false.
template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::ClarificationMessage> {
  using R = rudivir::morvel_agents::ClarificationMessage;
  static constexpr std::string_view name = "ClarificationMessage";
  static constexpr auto fields =
      std::make_tuple(field("content", &R::content), field_nullable("options", &R::options),
                      field("blocking", &R::blocking), field("is_response", &R::is_response));
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::ResearchResult> {
  using R = rudivir::morvel_agents::ResearchResult;
  static constexpr std::string_view name = "ResearchResult";
  static constexpr auto fields = std::make_tuple(field("sources", &R::sources), field("findings", &R::findings),
                                                 field("synthesis", &R::synthesis));
};

// Describes the keys to read: outputs, cost_usd and success. The names are the contract with the
// delegate that writes the text.
template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::DelegateResult> {
  using R = rudivir::morvel_agents::DelegateResult;
  static constexpr std::string_view name = "DelegateResult";
  static constexpr auto fields = std::make_tuple(field("outputs", &R::outputs), field("cost_usd", &R::cost_usd),
                                                 field("success", &R::success));
};
