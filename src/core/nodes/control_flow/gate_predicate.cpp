/*
 * Turns a `when` value into a tree of GatePredicate nodes, evaluates such a tree against a gate's
 * inputs and writes a tree back as a value. Parsing recurses directly for not and through
 * parse_operands for all and any, handing the depth down, and the first error met ends the parse.
 * Evaluation and writing rely on the shape that parsing establishes: a Not holds one operand, and
 * All and Any hold at least one. No state is kept between calls.
 */
#include "core/nodes/control_flow/gate_predicate.h"

#include <fmt/format.h>

#include <string>

#include "core/debug_text.h"
#include "core/input_checks.h"

namespace rudivir::core::nodes {
namespace {

std::unexpected<NodeError> fail(std::string detail) {
  return std::unexpected(gate_predicate_error(std::move(detail)));
}

// Keys come in the map's iteration order; an empty map gives [].
std::string key_list(const ValueMap& map) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.append(", ");
    first = false;
    append_debug_str(out, key.view());
  }
  out.push_back(']');
  return out;
}

// Takes the depth of the enclosing predicate and parses each operand one level deeper, so siblings
// share a depth and only nesting counts towards the limit.
std::expected<std::vector<GatePredicate>, NodeError> parse_operands(const Value& list,
                                                                    std::string_view quantifier,
                                                                    std::size_t depth) {
  const ValueArray* items = list.as_array();
  if (items == nullptr) return fail(fmt::format("'{}' must be an array", quantifier));
  // An empty list is refused because the evaluator would otherwise give it a verdict by default:
  // an empty All would come out Open and an empty Any Closed.
  if (items->empty()) return std::unexpected(gate_empty_quantifier(quantifier));
  std::vector<GatePredicate> operands;
  operands.reserve(items->size());
  for (const Value& item : *items) {
    auto operand = parse_gate_predicate(item, depth + 1);
    if (!operand) return std::unexpected(std::move(operand.error()));
    operands.push_back(std::move(*operand));
  }
  return operands;
}

}  // namespace

bool is_truthy(const Value& v) noexcept {
  // The kind is settled first, so each unchecked accessor runs only on a value of its own kind.
  switch (v.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Bool: return v.bool_unchecked();
    case ValueKind::Integer: return v.integer_unchecked() != 0;
    case ValueKind::Float: return v.float_unchecked() != 0.0;  // NaN != 0.0 holds
    case ValueKind::String: return !v.string_unchecked().empty();
    case ValueKind::Bytes: return !v.bytes_unchecked().empty();
    case ValueKind::Array: return !v.array_unchecked().empty();
    case ValueKind::Object: return !v.object_unchecked().empty();
  }
  return false;
}

std::expected<GatePredicate, NodeError> parse_gate_predicate(const Value& value,
                                                              std::size_t depth) {
  // Tested before the value is looked at, which bounds the recursion here and, for parsed trees,
  // in evaluation and writing. A leaf under 32 nots is parsed at depth 32 and accepted; under 33
  // it fails.
  if (depth > kGatePredicateMaxDepth) {
    return fail(
        fmt::format("predicate nests deeper than the limit of {}", kGatePredicateMaxDepth));
  }
  const ValueMap* form = value.as_object();
  if (form == nullptr) return fail(fmt::format("expected an object, got {}", value.kind_name()));

  GatePredicate p;
  // The exact key count is part of each form, so an extra key is refused and not ignored: {"not":
  // ..., "input": ...} has two keys but neither truthy nor equals, and falls through to the error
  // at the end, as an empty object does.
  if (form->size() == 1) {
    const auto& [key, operand] = *form->begin();
    if (key == std::string_view("not")) {
      auto inner = parse_gate_predicate(operand, depth + 1);
      if (!inner) return std::unexpected(std::move(inner.error()));
      p.kind = GatePredicate::Kind::Not;
      p.operands.push_back(std::move(*inner));
      return p;
    }
    if (key == std::string_view("all") || key == std::string_view("any")) {
      // Passes depth and not depth + 1, because parse_operands adds the level itself.
      auto operands = parse_operands(operand, key.view(), depth);
      if (!operands) return std::unexpected(std::move(operands.error()));
      p.kind = key == std::string_view("all") ? GatePredicate::Kind::All : GatePredicate::Kind::Any;
      p.operands = std::move(*operands);
      return p;
    }
  } else if (form->size() == 2 && form->contains("input")) {
    if (const Value* truthy = form->get("truthy")) {
      auto input = read_gate_input(*form);
      if (!input) return std::unexpected(std::move(input.error()));
      // Compared with an optional that holds true, so both false and an empty result of as_bool
      // are refused.
      if (truthy->as_bool() != std::optional<bool>(true)) {
        return fail(
            "'truthy' must be literal true; express the falsy test as "
            "{\"not\": {\"input\": \u2026, \"truthy\": true}}");
      }
      p.kind = GatePredicate::Kind::Truthy;
      p.input = std::move(*input);
      return p;
    }
    if (const Value* equals = form->get("equals")) {
      auto input = read_gate_input(*form);
      if (!input) return std::unexpected(std::move(input.error()));
      p.kind = GatePredicate::Kind::Equals;
      p.input = std::move(*input);
      // No kind check is made on the operand, so null, arrays and objects can be compared against
      // too.
      p.value = *equals;
      return p;
    }
  }
  return fail(fmt::format(
      "unrecognised predicate form with key(s) {}; accepted forms are {{input, equals}}, "
      "{{input, truthy}}, {{not}}, {{all}}, {{any}}",
      key_list(*form)));
}

GateVerdict evaluate_gate_predicate(const GatePredicate& p, const ValueMap& inputs) {
  switch (p.kind) {
    case GatePredicate::Kind::Truthy:
    case GatePredicate::Kind::Equals: {
      const Value* v = inputs.get(p.input.view());
      // Only an absent key is undetermined. An input that is present but null is evaluated: it
      // closes a truthy test and can match an equals whose value is null.
      if (v == nullptr) return GateVerdict::undetermined(GateInputAbsent{p.input});
      const bool holds = p.kind == GatePredicate::Kind::Truthy ? is_truthy(*v) : *v == p.value;
      return holds ? GateVerdict::open() : GateVerdict::closed();
    }
    case GatePredicate::Kind::Not: {
      GateVerdict inner = evaluate_gate_predicate(p.operands.front(), inputs);
      switch (inner.kind()) {
        case GateVerdict::Kind::Open: return GateVerdict::closed();
        case GateVerdict::Kind::Closed: return GateVerdict::open();
        // Negation leaves an undetermined verdict as it is, so the absent input it names still
        // reaches the caller.
        default: return inner;
      }
    }
    case GatePredicate::Kind::All:
    case GatePredicate::Kind::Any: {
      // Every operand is evaluated, so an absent input further on still surfaces.
      bool any_open = false;
      bool any_closed = false;
      for (const GatePredicate& operand : p.operands) {
        GateVerdict v = evaluate_gate_predicate(operand, inputs);
        if (v.kind() == GateVerdict::Kind::Open) {
          any_open = true;
        } else if (v.kind() == GateVerdict::Kind::Closed) {
          any_closed = true;
        } else {
          // Ends the loop even after a deciding operand: an Any over an Open operand followed by
          // one with an absent input is Undetermined, not Open. With several absent inputs the
          // first in operand order is reported.
          return v;
        }
      }
      // For operands Open and Closed, any_open and any_closed are both true, so All closes and Any
      // opens.
      const bool holds = p.kind == GatePredicate::Kind::All ? !any_closed : any_open;
      return holds ? GateVerdict::open() : GateVerdict::closed();
    }
  }
  return GateVerdict::undetermined(GateMalformedPredicate{"unknown predicate form"});
}

Value gate_predicate_to_value(const GatePredicate& p) {
  ValueMap form;
  switch (p.kind) {
    case GatePredicate::Kind::Truthy:
      form.insert(std::string_view("input"), Value(p.input));
      // Literal true is the only operand the parser accepts for this form.
      form.insert(std::string_view("truthy"), Value(true));
      break;
    case GatePredicate::Kind::Equals:
      form.insert(std::string_view("equals"), p.value);
      form.insert(std::string_view("input"), Value(p.input));
      break;
    case GatePredicate::Kind::Not:
      form.insert(std::string_view("not"), gate_predicate_to_value(p.operands.front()));
      break;
    case GatePredicate::Kind::All:
    case GatePredicate::Kind::Any: {
      ValueArray operands;
      operands.reserve(p.operands.size());
      for (const GatePredicate& operand : p.operands) {
        operands.push_back(gate_predicate_to_value(operand));
      }
      form.insert(std::string_view(p.kind == GatePredicate::Kind::All ? "all" : "any"),
                  Value(std::move(operands)));
      break;
    }
  }
  return Value(std::move(form));
}

}  // namespace rudivir::core::nodes
