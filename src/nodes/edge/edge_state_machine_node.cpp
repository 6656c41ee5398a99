#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"
#include "nodes/process_registry.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

struct StateMachine {
  std::string machine_id;
  std::string current_state;
  std::string initial_state;
  std::vector<std::string> states;
  // Empty: any move between declared states is allowed.
  std::vector<std::pair<std::string, std::string>> transitions;
  std::vector<std::string> history;
};

using StateMachineRegistry = core::ShardedMap<std::string, StateMachine>;

// One per process, shared by every node of the type.
StateMachineRegistry& registry() { return process_registry<StateMachine>(); }

constexpr std::string_view kRecord = "state machine";

std::expected<ValueMap, NodeError> define(const ValueMap& inputs) {
  auto id = require_string_input(inputs, "machine_id");
  if (!id) return std::unexpected(std::move(id.error()));
  const Value* given = inputs.get("states");
  if (given == nullptr) return std::unexpected(NodeError::missing_input("states"));
  if (!given->is_array()) return std::unexpected(NodeError::invalid_input("states", "array of strings", given->debug()));
  std::vector<std::string> states = string_elements(*given);
  if (states.empty()) return std::unexpected(NodeError::invalid_input("states", "non-empty array of states", "empty array"));
  const std::string initial(optional_string_input(inputs, "initial_state").value_or(states.front()));
  if (std::find(states.begin(), states.end(), initial) == states.end()) {
    return std::unexpected(NodeError::invalid_input("initial_state", fmt::format("one of: {}", fmt::join(states, ", ")),
                                                    initial));
  }
  std::vector<std::pair<std::string, std::string>> transitions;
  if (const Value* list = inputs.get("transitions"); list != nullptr && list->is_array()) {
    for (const Value& item : list->array_unchecked()) {
      const ValueMap* pair = item.as_object();
      if (pair == nullptr) continue;
      auto from = optional_string_input(*pair, "from");
      auto to = optional_string_input(*pair, "to");
      if (from && to) transitions.emplace_back(*from, *to);
    }
  }
  StateMachine machine{std::string(*id), initial, initial, std::move(states), std::move(transitions), {initial}};
  registry().insert_or_assign(std::string(*id), std::move(machine));
  ValueMap out;
  out.insert("machine_id", Value(*id));
  out.insert("current_state", Value(initial));
  out.insert("success", Value(true));
  out.insert("message", Value("State machine defined successfully"));
  return out;
}

std::expected<ValueMap, NodeError> transition(const ValueMap& inputs) {
  auto id = require_string_input(inputs, "machine_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto target = require_string_input(inputs, "target_state");
  if (!target) return std::unexpected(std::move(target.error()));
  return change_entry(registry(), kRecord, *id, [&](StateMachine& m) -> std::expected<ValueMap, NodeError> {
    ValueMap out;
    out.insert("machine_id", Value(*id));
    if (std::find(m.states.begin(), m.states.end(), *target) == m.states.end()) {
      out.insert("current_state", Value(m.current_state));
      out.insert("success", Value(false));
      out.insert("message", Value(fmt::format("invalid target state: {}", *target)));
      return out;
    }
    const bool allowed =
        m.transitions.empty() || std::any_of(m.transitions.begin(), m.transitions.end(), [&](const auto& pair) {
          return pair.first == m.current_state && pair.second == *target;
        });
    if (!allowed) {
      out.insert("current_state", Value(m.current_state));
      out.insert("success", Value(false));
      out.insert("message",
                 Value(fmt::format("transition from '{}' to '{}' is not allowed", m.current_state, *target)));
      return out;
    }
    std::string previous = std::exchange(m.current_state, std::string(*target));
    m.history.emplace_back(*target);
    out.insert("current_state", Value(m.current_state));
    out.insert("previous_state", Value(previous));
    out.insert("success", Value(true));
    out.insert("message", Value("Transition successful"));
    return out;
  });
}

std::expected<ValueMap, NodeError> get_state(const ValueMap& inputs) {
  auto id = require_string_input(inputs, "machine_id");
  if (!id) return std::unexpected(std::move(id.error()));
  ValueMap out;
  const bool found = registry().find_shared(*id, [&](const std::string&, const StateMachine& m) {
    out.insert("machine_id", Value(*id));
    out.insert("current_state", Value(m.current_state));
    out.insert("initial_state", Value(m.initial_state));
    out.insert("history", string_array(m.history));
  });
  if (!found) return std::unexpected(entry_not_found(kRecord, *id));
  out.insert("success", Value(true));
  out.insert("message", Value("State retrieved successfully"));
  return out;
}

std::expected<ValueMap, NodeError> reset(const ValueMap& inputs) {
  auto id = require_string_input(inputs, "machine_id");
  if (!id) return std::unexpected(std::move(id.error()));
  return change_entry(registry(), kRecord, *id, [&](StateMachine& m) -> std::expected<ValueMap, NodeError> {
    std::string previous = std::exchange(m.current_state, m.initial_state);
    m.history.assign(1, m.initial_state);
    ValueMap out;
    out.insert("machine_id", Value(*id));
    out.insert("current_state", Value(m.current_state));
    out.insert("previous_state", Value(previous));
    out.insert("success", Value(true));
    out.insert("message", Value("State machine reset to initial state"));
    return out;
  });
}

ValueMap list() {
  std::vector<std::string> ids;
  registry().for_each_shared([&](const std::string& id, const StateMachine&) { ids.push_back(id); });
  ValueMap out;
  out.insert("machines", string_array(ids));
  out.insert("success", Value(true));
  out.insert("message", Value("Listed all state machines"));
  return out;
}

}  // namespace

core::NodeMetadata EdgeStateMachineNode::metadata() {
  return edge_metadata(kTypeName, "Finite state machine with transitions kept in concurrent map storage",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("machine_id", ParamType::Kind::String),
                        summary_param("target_state", ParamType::Kind::String)},
                       {summary_param("current_state", ParamType::Kind::String),
                        summary_param("success", ParamType::Kind::Boolean),
                        summary_param("message", ParamType::Kind::String)},
                       {"state-machine", "fsm", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EdgeStateMachineNode::create(ValueMap /*config*/) {
  return std::make_unique<EdgeStateMachineNode>();
}

EdgeStateMachineNode::EdgeStateMachineNode()
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: define, transition, get_state, reset, list", true),
           make_param("machine_id", ParamType::Kind::String, "State machine identifier"),
           make_param("states", ParamType::array_of(ParamType::Kind::String), "List of valid states for define"),
           make_param("transitions", ParamType::array_of(ParamType::Kind::Object), "Transitions as [{from, to}] for define"),
           make_param("initial_state", ParamType::Kind::String, "Initial state for define"),
           make_param("target_state", ParamType::Kind::String, "Target state for transition")},
          {make_param("machine_id", ParamType::Kind::String, "Machine identifier"),
           make_param("current_state", ParamType::Kind::String, "Current state"),
           make_param("previous_state", ParamType::Kind::String, "Previous state (after transition)"),
           make_param("success", ParamType::Kind::Boolean, "Whether the operation succeeded"),
           make_param("message", ParamType::Kind::String, "Result message"),
           make_param("machines", ParamType::array_of(ParamType::Kind::String), "List of machine IDs")}) {}

std::expected<ValueMap, NodeError> EdgeStateMachineNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                 ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  if (op == "define") return define(inputs);
  if (op == "transition") return transition(inputs);
  if (op == "get_state") return get_state(inputs);
  if (op == "reset") return reset(inputs);
  if (op == "list") return list();
  return std::unexpected(unknown_operation(op, "define, transition, get_state, reset, list"));
}

}  // namespace rudivir::nodes::edge
