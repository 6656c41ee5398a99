// Input checks shared by built-in nodes: the numeric operands of the math node and
// the malformed-form errors of gate predicates, reported as NodeError values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/shared_text.h"
#include "core/value.h"

namespace rudivir::core {

// A numeric operand ("a", "b"): an Integer widens to double, a Float is taken as is.
// Absent: MissingInput; another kind: InvalidInput expecting "number".
std::expected<double, NodeError> read_number_operand(const ValueMap& inputs, std::string_view name);

// The operand list "array": every element must be an Integer or a Float; the first
// that is not fails as "array[<index>]".
std::expected<std::vector<double>, NodeError> read_number_list(const ValueMap& inputs);

// The `expected` text of every malformed gate predicate.
inline constexpr std::string_view kGatePredicateExpected =
    "a gate predicate in the closed `when` grammar";

// InvalidInput on "when" with the given detail as `got`.
NodeError gate_predicate_error(std::string detail);
// "'input' is missing"
NodeError gate_input_missing();
// "'input' must be a string, got <kind>"
NodeError gate_input_not_string(const Value& found);
// "'all' over an empty list is refused: ..." ("any" for an any form).
NodeError gate_empty_quantifier(std::string_view quantifier);

// Reads the "input" field of a predicate form, kept as shared text.
std::expected<SharedText, NodeError> read_gate_input(const ValueMap& form);

}  // namespace rudivir::core
