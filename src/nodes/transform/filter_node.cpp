/*
 * Turns a list of values into the sublist that matches one filter expression, plus the kept and
 * dropped counts. An expression from the configuration is parsed once, when the node is created,
 * while one arriving as an input is parsed on that run and takes precedence. Execution leaves the
 * node itself unchanged, so the configured expression still applies to later runs that bring none.
 * Parse and evaluation failures travel back as the error side of std::expected.
 */
#include "nodes/transform/filter_node.h"

#include <string>
#include <utility>
#include <vector>

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

std::vector<core::ParamDef> filter_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::array_of(ParamType::Kind::Object),
                              "Array of objects to filter", true));
  params.push_back(make_param("expression", ParamType::Kind::Object,
                              "Dynamic filter expression (overrides static config)"));
  return params;
}

std::vector<core::ParamDef> filter_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("filtered", ParamType::array_of(ParamType::Kind::Object),
                              "Items that matched the filter expression"));
  params.push_back(make_param("count", ParamType::Kind::Integer, "Number of matched items"));
  params.push_back(
      make_param("dropped_count", ParamType::Kind::Integer, "Number of items that did not match"));
  return params;
}

}  // namespace

core::NodeMetadata FilterNode::metadata() {
  return library_metadata(kTypeName, "Expression-based data filtering with logical combinators",
                          "transform", filter_inputs(), filter_outputs(),
                          {"transform", "filter", "data", "query"});
}

// A missing `expression` key is accepted here, because the expression may still arrive as an
// input; a key that is present but does not parse stops the node from being created.
std::expected<std::unique_ptr<core::Node>, NodeError> FilterNode::create(core::ValueMap config) {
  std::optional<FilterExpression> expression;
  if (const Value* value = config.get("expression")) {
    auto parsed = parse_filter_expression(*value);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    expression = std::move(*parsed);
  }
  return std::make_unique<FilterNode>(std::move(expression));
}

FilterNode::FilterNode(std::optional<FilterExpression> static_expression)
    : LibraryNode(filter_inputs(), filter_outputs()),
      static_expression_(std::move(static_expression)) {}

std::expected<core::ValueMap, NodeError> FilterNode::execute(const core::ExecutionContext& /*ctx*/,
                                                             core::ValueMap inputs) const {
  Value* data = inputs.get("data");
  if (data == nullptr) return std::unexpected(NodeError::missing_input("data"));
  core::ValueArray* items = data->as_array();
  if (items == nullptr) {
    return std::unexpected(
        NodeError::invalid_input("data", "array", std::string(data->kind_name())));
  }

  // A given expression that fails to parse ends the run with its error; it does not fall back to
  // the configured one.
  std::optional<FilterExpression> dynamic;
  if (const Value* given = inputs.get("expression")) {
    auto parsed = parse_filter_expression(*given);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    dynamic = std::move(*parsed);
  }
  const FilterExpression* expression =
      dynamic ? &*dynamic : (static_expression_ ? &*static_expression_ : nullptr);
  if (expression == nullptr) return std::unexpected(NodeError::missing_input("expression"));

  // The inputs are this run's own: kept items move to the output rather than being copied.
  core::ValueArray kept;
  for (Value& item : *items) {
    auto matched = evaluate_filter_expression(*expression, item);
    // One item that cannot be evaluated fails the whole run, and the items kept so far are
    // discarded.
    if (!matched) return std::unexpected(std::move(matched.error()));
    if (*matched) kept.push_back(std::move(item));
  }
  auto count = static_cast<std::int64_t>(kept.size());
  // Moving an item out leaves its slot in the array, so size() still gives the input length: 5
  // items with 2 kept yield 3 dropped.
  auto dropped = static_cast<std::int64_t>(items->size()) - count;

  core::ValueMap outputs;
  outputs.insert("filtered", Value(std::move(kept)));
  outputs.insert("count", Value(count));
  outputs.insert("dropped_count", Value(dropped));
  return outputs;
}

}  // namespace rudivir::nodes
