/*
 * Implements the nodes that choose, combine or gate values on their way through a graph.
 * SwitchNode, ParallelNode and GateNode take settings, which are checked while the node is
 * created, so execution works on parsed members. ConditionalNode and MergeNode work from their
 * inputs alone. The execute methods own their input map and move values out of it where one output
 * takes them. Choosing a branch here means producing a value; none of these methods runs another
 * node.
 */
#include "core/nodes/control_flow/control_flow_nodes.h"

#include <fmt/format.h>

#include "core/nodes/internal/inputs.h"
#include "core/nodes/internal/value_text.h"

namespace rudivir::core::nodes {

using internal::require;

// The two settings differ in strictness: `cases` of the wrong kind is an error, while a
// `default_branch` that is not a string counts as not configured. Without `cases` the table is
// empty, and each condition goes to the default branch.
std::expected<std::unique_ptr<Node>, NodeError> SwitchNode::from_config(const ValueMap& config) {
  ValueMap cases;
  if (const Value* v = config.get("cases")) {
    const ValueMap* map = v->as_object();
    if (map == nullptr) {
      return std::unexpected(NodeError::invalid_input("cases", "object", "non-object"));
    }
    cases = *map;
  }
  std::optional<std::string> default_branch;
  if (const Value* v = config.get("default_branch"); v != nullptr && v->is_string()) {
    default_branch = v->string_unchecked().str();
  }
  return std::make_unique<SwitchNode>(std::move(cases), std::move(default_branch));
}

std::expected<ValueMap, NodeError> SwitchNode::execute(const ExecutionContext& /*ctx*/,
                                                       ValueMap inputs) const {
  auto condition = require(inputs, "condition");
  if (!condition) return std::unexpected(std::move(condition.error()));
  // A string matches by its text, anything else by its display text (2, true, null).
  std::string key_storage;
  // Views either the condition's own text or key_storage. The storage is declared outside the
  // branches because the key is still read in the lookup and in the error text.
  std::string_view key;
  if (const auto text = (*condition)->as_str()) {
    key = *text;
  } else {
    // The integer 2 becomes "2" and so finds the same case as the string "2".
    key_storage = internal::value_display(**condition);
    key = key_storage;
  }
  Value matched;
  if (const Value* v = cases_.get(key)) {
    // A copy, since the node is const and its table serves later runs.
    matched = *v;
  } else if (default_branch_) {
    // A case yields its configured value, of whatever kind, but the default yields the branch name
    // as a string.
    matched = Value(*default_branch_);
  } else {
    return std::unexpected(NodeError::execution_failed(fmt::format(
        "no matching case for condition '{}' and no default branch configured", key)));
  }
  Value data;
  if (Value* v = inputs.get("data")) data = std::move(*v);
  ValueMap out;
  out.insert(std::string_view("matched"), std::move(matched));
  out.insert(std::string_view("data"), std::move(data));
  return out;
}

std::expected<ValueMap, NodeError> ConditionalNode::execute(const ExecutionContext& /*ctx*/,
                                                            ValueMap inputs) const {
  auto condition = require(inputs, "condition");
  if (!condition) return std::unexpected(std::move(condition.error()));
  // The other value is not tried as a substitute: a truthy condition without `if_value` gives null
  // even when `else_value` is present.
  Value* chosen = inputs.get(is_truthy(**condition) ? "if_value" : "else_value");
  return internal::result_map(chosen != nullptr ? std::move(*chosen) : Value());
}

std::expected<ValueMap, NodeError> MergeNode::execute(const ExecutionContext& /*ctx*/,
                                                      ValueMap inputs) const {
  ValueMap merged;
  // Bound by reference so that the values can be moved out. Each input's name becomes its key in
  // the merged object.
  for (auto& [name, value] : inputs) {
    // Inputs a = 1 and b = null merge to an object with just a. If nothing is left, `merged` is an
    // empty object, not an error.
    if (!value.is_null()) merged.insert(name, std::move(value));
  }
  ValueMap out;
  out.insert(std::string_view("merged"), Value(std::move(merged)));
  return out;
}

std::expected<ValueMap, NodeError> ParallelNode::execute(const ExecutionContext& /*ctx*/,
                                                         ValueMap inputs) const {
  auto data = require(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  ValueMap results;
  // Copied, not moved, because each branch name needs the value. An empty branch list gives an
  // empty object, though `data` is still required.
  for (const SharedText& branch : branches_) results.insert(branch, **data);
  ValueMap out;
  out.insert(std::string_view("results"), Value(std::move(results)));
  return out;
}

ParallelNodeFactory::ParallelNodeFactory(std::vector<SharedText> default_branches)
    : metadata_(core_node_metadata(CoreNodeType::Parallel)),
      default_branches_(std::move(default_branches)) {}

std::expected<std::unique_ptr<Node>, NodeError> ParallelNodeFactory::create(
    ValueMap config) const {
  const Value* v = config.get("branches");
  // The defaults apply only when the key is absent. An empty array is accepted as given and makes
  // a node with no branches.
  if (v == nullptr) return std::make_unique<ParallelNode>(default_branches_);
  const ValueArray* items = v->as_array();
  if (items == nullptr) {
    return std::unexpected(NodeError::invalid_input("branches", "array", "non-array"));
  }
  std::vector<SharedText> branches;
  branches.reserve(items->size());
  for (const Value& item : *items) {
    const SharedText* name = item.as_string();
    // One item that is not a string refuses the whole configuration; the names gathered so far are
    // dropped.
    if (name == nullptr) {
      return std::unexpected(NodeError::invalid_input(
          "branches", "array of strings",
          fmt::format("array containing {}", internal::value_display(item))));
    }
    branches.push_back(*name);
  }
  return std::make_unique<ParallelNode>(std::move(branches));
}

// The predicate is parsed here, so a malformed `when` prevents the node from being created instead
// of failing a run.
std::expected<std::unique_ptr<Node>, NodeError> GateNode::from_config(const ValueMap& config) {
  const Value* when = config.get("when");
  if (when == nullptr) return std::make_unique<GateNode>(std::nullopt);
  auto predicate = parse_gate_predicate(*when, 0);
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  return std::make_unique<GateNode>(std::move(*predicate));
}

// Forwards the inputs unchanged whatever the predicate says; the decision is made in gate().
std::expected<ValueMap, NodeError> GateNode::execute(const ExecutionContext& /*ctx*/,
                                                     ValueMap inputs) const {
  return inputs;
}

// Reads the inputs without consuming them, so asking for a verdict leaves them whole for execute.
// A node without `when` gives the inert verdict and evaluates nothing.
GateVerdict GateNode::gate(const ValueMap& inputs) const {
  if (!when_) return GateVerdict::inert();
  return evaluate_gate_predicate(*when_, inputs);
}

}  // namespace rudivir::core::nodes
