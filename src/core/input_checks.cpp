/*
 * Reads typed operands out of node inputs and turns a mismatch into a NodeError that names the
 * field, what was expected and what was found. A null lookup separates a missing field from one of
 * the wrong kind. The numeric readers share one widening helper, and the gate errors share one
 * builder so that they carry the same field name and expected text.
 */
#include "core/input_checks.h"

#include <fmt/format.h>

namespace rudivir::core {
namespace {

// Integers beyond 2^53 in magnitude may be rounded by the widening. Returning nullopt leaves each
// caller to name its own field in the error.
std::optional<double> as_number(const Value& v) noexcept {
  if (v.is_integer()) return static_cast<double>(v.integer_unchecked());
  if (v.is_float()) return v.float_unchecked();
  return std::nullopt;
}

}  // namespace

std::expected<double, NodeError> read_number_operand(const ValueMap& inputs,
                                                     std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr) return std::unexpected(NodeError::missing_input(std::string(name)));
  if (const auto n = as_number(*v)) return *n;
  return std::unexpected(
      NodeError::invalid_input(std::string(name), "number", std::string(v->kind_name())));
}

// An empty list succeeds with an empty vector. The first bad element ends the read and drops the
// numbers gathered so far: for 1, "x", true the error names array[1] alone.
std::expected<std::vector<double>, NodeError> read_number_list(const ValueMap& inputs) {
  constexpr std::string_view kName = "array";
  const Value* v = inputs.get(kName);
  if (v == nullptr) return std::unexpected(NodeError::missing_input(std::string(kName)));
  const ValueArray* items = v->as_array();
  if (items == nullptr) {
    return std::unexpected(
        NodeError::invalid_input(std::string(kName), "array", std::string(v->kind_name())));
  }
  std::vector<double> numbers;
  numbers.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto n = as_number((*items)[i]);
    if (!n) {
      return std::unexpected(NodeError::invalid_input(fmt::format("array[{}]", i), "number",
                                                      std::string((*items)[i].kind_name())));
    }
    numbers.push_back(*n);
  }
  return numbers;
}

NodeError gate_predicate_error(std::string detail) {
  return NodeError::invalid_input("when", std::string(kGatePredicateExpected), std::move(detail));
}

NodeError gate_input_missing() { return gate_predicate_error("'input' is missing"); }

NodeError gate_input_not_string(const Value& found) {
  return gate_predicate_error(fmt::format("'input' must be a string, got {}", found.kind_name()));
}

// By the usual rules "all" over nothing is true and "any" is false, whatever the input, so the
// form is reported as malformed.
NodeError gate_empty_quantifier(std::string_view quantifier) {
  return gate_predicate_error(fmt::format(
      "'{}' over an empty list is refused: a quantifier over nothing answers without deciding, "
      "which is the vacuous pass this gate exists to prevent",
      quantifier));
}

std::expected<SharedText, NodeError> read_gate_input(const ValueMap& form) {
  const Value* v = form.get("input");
  if (v == nullptr) return std::unexpected(gate_input_missing());
  if (const SharedText* text = v->as_string()) return *text;
  return std::unexpected(gate_input_not_string(*v));
}

}  // namespace rudivir::core
