// The error of the executor core: orchestration, plans, budgets, clearance and governance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/uuid.h"

namespace rudivir::morvel_executor_core {

struct ExecutorError {
  enum class Kind : std::uint8_t {
    LlmCall,
    StructuredOutput,
    EmptyResponse,
    PlanValidation,
    PlanModification,
    PlanState,
    AgentSpawn,
    MaxAgentsExceeded,
    AgentNotFound,
    InvalidTransition,
    MissingContextKeys,
    ContextWriteDenied,
    ProjectionNotSubset,
    MessageRouting,
    Channel,
    InsufficientBudget,
    InvalidAllocation,
    Config,
    Timeout,
    Internal,
    ClearanceViolation,
    ClearanceNotEstablished,
    EnvelopeAdapter,
    CascadeFailed,
    BypassRequired,
    Dereliction,
    Vacancy,
    GovernanceViolation,
  };
  Kind kind = Kind::Internal;
  // The message; PlanState: the actual state; ContextWriteDenied: the key;
  // InsufficientBudget: the dimension; Dereliction: the duty.
  std::string text;
  // PlanState: the expected state; InsufficientBudget: requested, available.
  std::string second;
  std::string third;
  std::vector<std::string> keys;  // MissingContextKeys
  // StructuredOutput: retries; MaxAgentsExceeded: limit, active; ClearanceViolation: the
  // agent's and the required level; ClearanceNotEstablished: the required level.
  std::uint64_t number = 0;
  std::uint64_t other_number = 0;
  // AgentNotFound, ClearanceNotEstablished, BypassRequired, Dereliction, Vacancy.
  core::Uuid id;

  static ExecutorError make(Kind kind, std::string text) { return {kind, std::move(text)}; }
  static ExecutorError plan_state(std::string actual, std::string expected) {
    return {Kind::PlanState, std::move(actual), std::move(expected)};
  }
  static ExecutorError structured_output(std::uint64_t retries, std::string text) {
    ExecutorError e{Kind::StructuredOutput, std::move(text)};
    e.number = retries;
    return e;
  }
  static ExecutorError max_agents_exceeded(std::uint64_t limit, std::uint64_t active) {
    ExecutorError e{Kind::MaxAgentsExceeded};
    e.number = limit;
    e.other_number = active;
    return e;
  }
  static ExecutorError with_id(Kind kind, core::Uuid id, std::string text = {}) {
    ExecutorError e{kind, std::move(text)};
    e.id = id;
    return e;
  }
  static ExecutorError missing_context_keys(std::vector<std::string> keys) {
    ExecutorError e{Kind::MissingContextKeys};
    e.keys = std::move(keys);
    return e;
  }
  static ExecutorError insufficient_budget(std::string dimension, std::string requested, std::string available) {
    return {Kind::InsufficientBudget, std::move(dimension), std::move(requested), std::move(available)};
  }
  static ExecutorError clearance_violation(std::uint8_t agent_level, std::uint8_t required) {
    ExecutorError e{Kind::ClearanceViolation};
    e.number = agent_level;
    e.other_number = required;
    return e;
  }
  static ExecutorError clearance_not_established(core::Uuid agent, std::uint8_t required) {
    ExecutorError e = with_id(Kind::ClearanceNotEstablished, agent);
    e.number = required;
    return e;
  }

  // "LLM call failed: {}", "plan in state {}, expected {}", ... (one text per kind).
  std::string message() const;
  friend bool operator==(const ExecutorError&, const ExecutorError&) = default;
};

}  // namespace rudivir::morvel_executor_core
