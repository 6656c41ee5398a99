// The gate predicate of the `when` grammar: five closed forms (equals, truthy, not, all,
// any) parsed from a Value, evaluated over a gate's inputs and written back as a Value;
// and the truthiness of a value that the truthy form and the conditional node share.
#pragma once

#include <expected>
#include <vector>

#include "core/node.h"
#include "core/shared_text.h"
#include "core/value.h"

namespace rudivir::core::nodes {

// Predicates may nest this deep below the top level (depths 0 to 32 are accepted).
inline constexpr std::size_t kGatePredicateMaxDepth = 32;

struct GatePredicate {
  enum class Kind : std::uint8_t { Equals, Truthy, Not, All, Any };

  Kind kind = Kind::Truthy;
  SharedText input;                     // Equals, Truthy
  Value value;                          // Equals
  std::vector<GatePredicate> operands;  // Not (one), All and Any (at least one)

  friend bool operator==(const GatePredicate&, const GatePredicate&) = default;
};

// Null, false, 0, 0.0, -0.0 and the empty string, bytes, array and object are falsy;
// everything else (NaN included) is truthy.
bool is_truthy(const Value& value) noexcept;

// Fails with InvalidInput on "when" whose `got` is the parser's detail.
std::expected<GatePredicate, NodeError> parse_gate_predicate(const Value& value,
                                                              std::size_t depth = 0);

// Open, Closed, or Undetermined with the first input the predicate needed and lacked.
GateVerdict evaluate_gate_predicate(const GatePredicate& predicate, const ValueMap& inputs);

// The JSON shape that parse_gate_predicate reads back to an equal predicate.
Value gate_predicate_to_value(const GatePredicate& predicate);

}  // namespace rudivir::core::nodes
