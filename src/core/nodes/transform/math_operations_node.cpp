/*
 * Computes one named operation over numbers and returns a single result value. The operation name
 * is resolved first and decides which inputs are read: two operands, one operand, or a list. Each
 * branch leaves a double in a shared variable, and one final step turns it into an Integer or a
 * Float. Counting is the exception, since it returns its integer directly. Errors in reading
 * inputs, zero divisors and empty lists end the call before that step.
 */
#include "core/nodes/transform/math_operations_node.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/input_checks.h"
#include "core/nodes/internal/inputs.h"

namespace rudivir::core::nodes {
namespace {

constexpr std::string_view kOperations =
    "one of: add, subtract, multiply, divide, modulo, power, abs, ceil, floor, round, negate, "
    "sum, average, min, max, count";

enum class Op { Add, Sub, Mul, Div, Mod, Pow, Abs, Ceil, Floor, Round, Negate, Sum, Avg, Min, Max, Count };

// A linear search over a fixed table with exact, case-sensitive comparison. A new operation needs
// an entry here, an enum value, a branch in execute and a mention in kOperations; without its own
// branch it would fall into one of the default cases.
std::optional<Op> find_op(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, Op> kTable[] = {
      {"add", Op::Add},     {"subtract", Op::Sub},  {"multiply", Op::Mul}, {"divide", Op::Div},
      {"modulo", Op::Mod},  {"power", Op::Pow},     {"abs", Op::Abs},      {"ceil", Op::Ceil},
      {"floor", Op::Floor}, {"round", Op::Round},   {"negate", Op::Negate}, {"sum", Op::Sum},
      {"average", Op::Avg}, {"min", Op::Min},       {"max", Op::Max},      {"count", Op::Count},
  };
  for (const auto& [n, op] : kTable) {
    if (n == name) return op;
  }
  return std::nullopt;
}

std::expected<ValueMap, NodeError> fail(std::string message) {
  return std::unexpected(NodeError::execution_failed(std::move(message)));
}

// Adds from left to right, so rounding depends on the order of the list. The start value -0.0 is
// the identity of floating-point addition; an empty list sums to -0.0, which math_result turns
// into Integer 0.
double sequential_sum(const std::vector<double>& xs) noexcept {
  double total = -0.0;
  for (double x : xs) total += x;
  return total;
}

}  // namespace

Value math_result(double r) noexcept {
  // 2^63 itself does not fit: clamping it to 2^63 - 1 would report a wrong number, so
  // it stays a Float like every larger integral result.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test must come before the cast, because converting a double outside the int64 range
  // is undefined behaviour. For example 6.0 / 2.0 = 3.0 becomes Integer 3, while 2.5 has a
  // remainder of 0.5 after trunc and stays a Float.
  if (std::isfinite(r) && r - std::trunc(r) == 0.0 && r >= -kTwo63 && r < kTwo63) {
    return Value(static_cast<std::int64_t>(r));  // -2^63 fits exactly; -0.0 gives 0
  }
  return Value(r);
}

std::expected<ValueMap, NodeError> MathOperationsNode::execute(const ExecutionContext& /*ctx*/,
                                                               ValueMap inputs) const {
  auto name = internal::require_string(inputs, "operation");
  if (!name) return std::unexpected(std::move(name.error()));
  const auto op = find_op(*name);
  // Checked before any operand is read, so an unknown name is reported even when the operands are
  // missing too.
  if (!op) return internal::unknown_operation(kOperations, *name);

  double r = 0.0;
  switch (*op) {
    case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Mod: case Op::Pow: {
      auto a = read_number_operand(inputs, "a");
      if (!a) return std::unexpected(std::move(a.error()));
      auto b = read_number_operand(inputs, "b");
      if (!b) return std::unexpected(std::move(b.error()));
      switch (*op) {
        case Op::Add: r = *a + *b; break;
        case Op::Sub: r = *a - *b; break;
        case Op::Mul: r = *a * *b; break;
        case Op::Div:
          // The comparison is also true for -0.0, so neither zero reaches the division.
          if (*b == 0.0) return fail("division by zero");
          r = *a / *b;
          break;
        case Op::Mod:
          if (*b == 0.0) return fail("division by zero");
          // fmod keeps the sign of the dividend: -7 modulo 3 gives -1, not 2.
          r = std::fmod(*a, *b);
          break;
        // Only Pow is left for this default, as the outer case admits just six operations.
        default: r = std::pow(*a, *b); break;
      }
      break;
    }
    case Op::Abs: case Op::Ceil: case Op::Floor: case Op::Round: case Op::Negate: {
      auto a = read_number_operand(inputs, "a");
      if (!a) return std::unexpected(std::move(a.error()));
      switch (*op) {
        case Op::Abs: r = std::fabs(*a); break;
        case Op::Ceil: r = std::ceil(*a); break;
        case Op::Floor: r = std::floor(*a); break;
        case Op::Round: r = std::round(*a); break;  // halves away from zero
        default: r = -*a; break;
      }
      break;
    }
    default: {
      // Sum, average, min, max and count arrive here. Even count needs the list to be read
      // successfully, so an error from read_number_list fails it as well.
      auto xs = read_number_list(inputs);
      if (!xs) return std::unexpected(std::move(xs.error()));
      switch (*op) {
        case Op::Count:
          return internal::result_map(Value(static_cast<std::int64_t>(xs->size())));
        case Op::Sum: r = sequential_sum(*xs); break;
        case Op::Avg:
          if (xs->empty()) return fail("cannot compute average of empty array");
          r = sequential_sum(*xs) / static_cast<double>(xs->size());
          break;
        case Op::Min:
          // Without this check the infinity used as the start value would come back as the minimum
          // of an empty list. The maximum below has the same guard.
          if (xs->empty()) return fail("cannot compute min of empty array");
          r = std::numeric_limits<double>::infinity();
          for (double x : *xs) r = std::fmin(r, x);  // passes over NaN
          break;
        default:
          if (xs->empty()) return fail("cannot compute max of empty array");
          r = -std::numeric_limits<double>::infinity();
          for (double x : *xs) r = std::fmax(r, x);
          break;
      }
      break;
    }
  }
  return internal::result_map(math_result(r));
}

}  // namespace rudivir::core::nodes
