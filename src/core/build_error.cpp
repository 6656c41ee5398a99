/*
 * Renders a workflow build error in two forms and exposes its cause. message() gives a sentence
 * for people, debug() a struct-like dump named after the kind, and both dispatch on the
 * alternative held in detail_ through a set of lambdas. There is no catch-all lambda, so a new
 * alternative fails to compile until both visits handle it; the switch from kind to name must be
 * extended by hand as well. source() hands out the nested node error.
 */
#include "core/build_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <span>

#include "core/debug_text.h"

namespace rudivir::core {

namespace {

// Node id lists print joined by ", ".
std::string joined(const std::vector<std::string>& items) {
  // An empty list gives an empty string; the brackets seen in many messages belong to the format
  // strings.
  return fmt::format("{}", fmt::join(items, ", "));
}

// Merges several lambdas into one callable for std::visit. The using declaration brings every
// inherited call operator into one overload set; without it the call would be ambiguous between
// the bases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// debug() prints this text as the struct name, so renaming an entry changes debug output.
std::string_view build_error_kind_name(BuildError::Kind kind) noexcept {
  switch (kind) {
    case BuildError::Kind::UnknownNodeType:
      return "UnknownNodeType";
    case BuildError::Kind::DuplicateNodeId:
      return "DuplicateNodeId";
    case BuildError::Kind::InvalidConnection:
      return "InvalidConnection";
    case BuildError::Kind::GateBypassed:
      return "GateBypassed";
    case BuildError::Kind::CycleDetected:
      return "CycleDetected";
    case BuildError::Kind::NodeCreationFailed:
      return "NodeCreationFailed";
    case BuildError::Kind::EmptyWorkflow:
      return "EmptyWorkflow";
    case BuildError::Kind::CycleMissingMaxIterations:
      return "CycleMissingMaxIterations";
    case BuildError::Kind::CycleIterationLimitExceedsCap:
      return "CycleIterationLimitExceedsCap";
    case BuildError::Kind::CycleHistoryWindowTooSmall:
      return "CycleHistoryWindowTooSmall";
    case BuildError::Kind::CycleHistoryWindowTooLarge:
      return "CycleHistoryWindowTooLarge";
    case BuildError::Kind::CycleTerminationTooComplex:
      return "CycleTerminationTooComplex";
    case BuildError::Kind::CycleTerminationUnknownNode:
      return "CycleTerminationUnknownNode";
    case BuildError::Kind::CycleDeclarationNotACycle:
      return "CycleDeclarationNotACycle";
    case BuildError::Kind::GateDeclaredButNodeDoesNotGate:
      return "GateDeclaredButNodeDoesNotGate";
  }
  // Reached by a value that no case above names.
  return "";
}

// Every lambda must return the same type, as std::visit requires; that is why the handler for an
// empty workflow wraps its literal in std::string instead of returning a character pointer.
std::string BuildError::message() const {
  return std::visit(
      Overloaded{
          [](const UnknownNodeType& e) {
            return fmt::format("unknown node type: {}", e.type_name);
          },
          [](const DuplicateNodeId& e) { return fmt::format("duplicate node ID: {}", e.node_id); },
          [](const InvalidConnection& e) {
            return fmt::format("invalid connection from {}.{} to {}.{}: {}", e.source_node,
                               e.source_output, e.target_node, e.target_input, e.reason);
          },
          [](const GateBypassed& e) {
            // Numbered placeholders let the four endpoint names appear twice while being passed
            // once. Argument 0 is the gate, 1 to 4 the connection, so the argument order must stay
            // in step with the numbers.
            return fmt::format(
                "connection from {1}.{2} to {3}.{4} is declared BOTH directly and through gate "
                "'{0}'; the direct connection bypasses the gate, so the gate can never take "
                "effect \u2014 remove the direct `connect({1}, {2}, {3}, {4})`",
                e.gate_node_id, e.source_node, e.source_output, e.target_node, e.target_input);
          },
          [](const CycleDetected& e) {
            return fmt::format("cycle detected involving nodes: {}", joined(e.nodes));
          },
          [](const NodeCreationFailed& e) {
            // The nested node error is left out here; callers reach it through source() or
            // debug().
            return fmt::format("failed to create node '{}' (type: {})", e.node_id, e.type_name);
          },
          [](const EmptyWorkflow&) { return std::string("workflow has no nodes"); },
          [](const CycleMissingMaxIterations& e) {
            // The range has an inclusive upper end: a cap of 100 prints as "1..=100".
            return fmt::format(
                "cycle group involving nodes [{}] declares no max_iterations; every declared "
                "cycle must bound its iterations (1..={})",
                joined(e.cycle_nodes), e.cap);
          },
          [](const CycleIterationLimitExceedsCap& e) {
            return fmt::format(
                "cycle group involving nodes [{}] declares max_iterations={}, outside the "
                "permitted range 1..={}; the cap is not configurable",
                joined(e.cycle_nodes), e.declared, e.cap);
          },
          [](const CycleHistoryWindowTooSmall& e) {
            // The configured window comes first, then the required one: 2 and 5 read as "retains 2
            // iteration(s)" and "a lookback of 5". Swapping them would still compile.
            return fmt::format(
                "cycle group involving nodes [{}] retains {} iteration(s) of history but a "
                "termination condition declares a lookback of {}",
                joined(e.cycle_nodes), e.configured, e.required);
          },
          [](const CycleHistoryWindowTooLarge& e) {
            return fmt::format(
                "cycle group involving nodes [{}] requests {} iteration(s) of history, above "
                "the cap of {}",
                joined(e.cycle_nodes), e.requested, e.cap);
          },
          [](const CycleTerminationTooComplex& e) {
            // The wording makes max_depth an exclusive bound and max_breadth an inclusive one:
            // with 8 and 64 it says that depth 8 is too deep but 64 sub-conditions are allowed.
            return fmt::format(
                "cycle group involving nodes [{}] declares a termination condition too complex "
                "to validate (nesting depth must stay under {}, and no all/any may exceed {} "
                "sub-conditions)",
                joined(e.cycle_nodes), e.max_depth, e.max_breadth);
          },
          [](const CycleTerminationUnknownNode& e) {
            return fmt::format(
                "cycle group involving nodes [{}] declares a termination condition addressing "
                "node '{}', which is not in this workflow",
                joined(e.cycle_nodes), e.node_id);
          },
          [](const CycleDeclarationNotACycle& e) {
            return fmt::format(
                "cycle declaration '{}' over nodes [{}] does not describe exactly one cycle in "
                "this graph",
                e.cycle_name, joined(e.nodes));
          },
          [](const GateDeclaredButNodeDoesNotGate& e) {
            return fmt::format(
                "node '{}' (type: {}) declares a 'when' predicate but does not gate; its "
                "`Node::gate` returns NotAGate",
                e.node_id, e.type_name);
          },
      },
      detail_);
}

// Fields appear in the order of the calls below, and each begin_struct or begin_list needs its own
// end().
std::string BuildError::debug() const {
  std::string out;
  DebugWriter w(out, false);
  // Closes only the list it opened; the struct stays open for further fields.
  auto list = [&](std::string_view name, const std::vector<std::string>& items) {
    w.field(name);
    w.begin_list();
    for (const std::string& item : items) {
      w.entry();
      w.str(item);
    }
    w.end();
  };
  // The std::uint64_t parameter lets one helper print counts, limits and caps alike.
  auto number = [&](std::string_view name, std::uint64_t value) {
    w.field(name);
    w.unsigned_integer(value);
  };
  w.begin_struct(build_error_kind_name(kind()));
  // The handler for an empty workflow does nothing, but std::visit needs it; the result is the
  // kind's name with no fields.
  std::visit(Overloaded{
                 [&](const UnknownNodeType& e) { w.field_str("type_name", e.type_name); },
                 [&](const DuplicateNodeId& e) { w.field_str("node_id", e.node_id); },
                 [&](const InvalidConnection& e) {
                   w.field_str("source_node", e.source_node);
                   w.field_str("source_output", e.source_output);
                   w.field_str("target_node", e.target_node);
                   w.field_str("target_input", e.target_input);
                   w.field_str("reason", e.reason);
                 },
                 [&](const GateBypassed& e) {
                   w.field_str("gate_node_id", e.gate_node_id);
                   w.field_str("source_node", e.source_node);
                   w.field_str("source_output", e.source_output);
                   w.field_str("target_node", e.target_node);
                   w.field_str("target_input", e.target_input);
                 },
                 [&](const CycleDetected& e) { list("nodes", e.nodes); },
                 [&](const NodeCreationFailed& e) {
                   w.field_str("node_id", e.node_id);
                   w.field_str("type_name", e.type_name);
                   // The node error renders itself, and its finished text goes in through
                   // field_raw rather than as a string value like the two fields above.
                   w.field_raw("source", e.source.debug());
                 },
                 [&](const EmptyWorkflow&) {},
                 [&](const CycleMissingMaxIterations& e) {
                   list("cycle_nodes", e.cycle_nodes);
                   number("cap", e.cap);
                 },
                 [&](const CycleIterationLimitExceedsCap& e) {
                   list("cycle_nodes", e.cycle_nodes);
                   number("declared", e.declared);
                   number("cap", e.cap);
                 },
                 [&](const CycleHistoryWindowTooSmall& e) {
                   // Here required precedes configured, the reverse of their order in message().
                   list("cycle_nodes", e.cycle_nodes);
                   number("required", e.required);
                   number("configured", e.configured);
                 },
                 [&](const CycleHistoryWindowTooLarge& e) {
                   list("cycle_nodes", e.cycle_nodes);
                   number("requested", e.requested);
                   number("cap", e.cap);
                 },
                 [&](const CycleTerminationTooComplex& e) {
                   list("cycle_nodes", e.cycle_nodes);
                   number("max_depth", e.max_depth);
                   number("max_breadth", e.max_breadth);
                 },
                 [&](const CycleTerminationUnknownNode& e) {
                   list("cycle_nodes", e.cycle_nodes);
                   w.field_str("node_id", e.node_id);
                 },
                 [&](const CycleDeclarationNotACycle& e) {
                   w.field_str("cycle_name", e.cycle_name);
                   list("nodes", e.nodes);
                 },
                 [&](const GateDeclaredButNodeDoesNotGate& e) {
                   w.field_str("node_id", e.node_id);
                   w.field_str("type_name", e.type_name);
                 },
             },
             detail_);
  // Closes the struct after the visit, for every kind alike.
  w.end();
  return out;
}

// The pointer refers into this error, so it is valid only while the error lives and keeps its
// detail; any alternative other than NodeCreationFailed gives null.
const NodeError* BuildError::source() const noexcept {
  if (const auto* failed = std::get_if<NodeCreationFailed>(&detail_)) return &failed->source;
  return nullptr;
}

}  // namespace rudivir::core
