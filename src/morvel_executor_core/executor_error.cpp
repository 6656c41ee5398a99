/*
 * Renders an ExecutorError as one line of text. The kind picks both the wording and the fields
 * that are read, and the same fields are filled by the factory functions of the struct, so a kind,
 * its factory and its case here must agree on what each slot holds. The generic slots change
 * meaning from kind to kind: number is a retry count, a limit or a clearance level. Fields that a
 * kind does not use are left out of its text.
 */
#include "morvel_executor_core/executor_error.h"

#include <fmt/format.h>

namespace rudivir::morvel_executor_core {

namespace {

// The separator goes in front of a key once something has been written, so there is none at the
// end: "a" and "b" give "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

}  // namespace

std::string ExecutorError::message() const {
  switch (kind) {
    case Kind::LlmCall: return fmt::format("LLM call failed: {}", text);
    // The number is the retry limit, not the count of calls: with a limit of 2, three answers were
    // unreadable and the text says "after 2 retries".
    case Kind::StructuredOutput: return fmt::format("structured output parsing failed after {} retries: {}", number, text);
    case Kind::EmptyResponse: return "LLM returned empty response";
    case Kind::PlanValidation: return fmt::format("plan validation failed: {}", text);
    case Kind::PlanModification: return fmt::format("plan modification rejected: {}", text);
    case Kind::PlanState: return fmt::format("plan in state {}, expected {}", text, second);
    case Kind::AgentSpawn: return fmt::format("agent spawn failed: {}", text);
    case Kind::MaxAgentsExceeded:
      return fmt::format("max agents exceeded: limit {}, currently active {}", number, other_number);
    case Kind::AgentNotFound: return fmt::format("agent instance not found: {}", id.hyphenated());
    case Kind::InvalidTransition: return fmt::format("invalid state transition: {}", text);
    case Kind::MissingContextKeys: return fmt::format("required context key(s) missing: {}", joined(keys));
    case Kind::ContextWriteDenied: return fmt::format("context write denied: key '{}' not in write projection", text);
    case Kind::ProjectionNotSubset: return fmt::format("projection not subset of parent: {}", text);
    case Kind::MessageRouting: return fmt::format("message routing failed: {}", text);
    case Kind::Channel: return fmt::format("channel error: {}", text);
    case Kind::InsufficientBudget:
      return fmt::format("insufficient budget: {} \u2014 requested {}, available {}", text, second, third);
    case Kind::InvalidAllocation: return fmt::format("invalid allocation: {}", text);
    case Kind::Config: return fmt::format("configuration error: {}", text);
    case Kind::Timeout: return fmt::format("operation timed out: {}", text);
    case Kind::Internal: return fmt::format("internal error: {}", text);
    // The agent's level comes first: clearance_violation(1, 3) reads "agent level 1 < required 3".
    case Kind::ClearanceViolation:
      return fmt::format("clearance violation: agent level {} < required {}", number, other_number);
    // Without a record there is no agent level to show, so here number holds the required level,
    // which ClearanceViolation keeps in other_number.
    case Kind::ClearanceNotEstablished:
      return fmt::format(
          "clearance not established for agent {}: no clearance record exists, so access is denied at every "
          "level (required {})",
          id.hyphenated(), number);
    case Kind::EnvelopeAdapter: return fmt::format("envelope adapter error: {}", text);
    case Kind::CascadeFailed: return fmt::format("cascade failed: {}", text);
    case Kind::BypassRequired: return fmt::format("bypass required for held action {}", id.hyphenated());
    case Kind::Dereliction: return fmt::format("dereliction detected: agent {} failed duty '{}'", id.hyphenated(), text);
    case Kind::Vacancy: return fmt::format("vacancy detected: agent {}", id.hyphenated());
    case Kind::GovernanceViolation: return fmt::format("governance violation: {}", text);
  }
  // Reached just for a kind value outside the enumerators, as each named kind returns above.
  return text;
}

}  // namespace rudivir::morvel_executor_core
