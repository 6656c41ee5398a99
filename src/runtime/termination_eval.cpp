/*
 * Walks a condition tree recursively and yields true, false or a fault, which passes up unchanged
 * through every enclosing node. evaluate_termination first measures the tree with depth_of and
 * too_broad, and only then lets evaluate recurse without a counter of its own. Leaf conditions
 * read the newest snapshot, a window of snapshots, the elapsed time or a callback; field_compare
 * and converged both find their operand through resolve_output_path. Nothing is kept between
 * calls, so a result depends on the condition, the context and what a callback answers.
 */
#include "runtime/termination_eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace rudivir::runtime {

namespace {

using core::TerminationCondition;
using core::Value;
using Result = std::expected<bool, TerminationFault>;

// Also the recursion budget of depth_of and too_broad, so measuring a tree that nests too deeply
// goes no further down than this.
constexpr std::uint32_t kDepthLimit = 32;
// Applies to the direct children of one all/any node, not to the total in the tree: 64 children
// pass, 65 do not.
constexpr std::uint64_t kBreadthLimit = 64;

std::string_view side_name(OperandSide side) noexcept {
  return side == OperandSide::Observed ? "observed" : "literal";
}

bool is_number(const Value& v) noexcept { return v.is_integer() || v.is_float(); }
// Integers pass as finite without a test; only a float can hold NaN or an infinity.
bool non_finite(const Value& v) noexcept { return v.is_float() && !std::isfinite(v.float_unchecked()); }
// Precondition: is_number(v). Anything that is not an integer is read as a float without a check.
double as_double(const Value& v) noexcept {
  return v.is_integer() ? static_cast<double>(v.integer_unchecked()) : v.float_unchecked();
}

// Makes integer 1 equal to float 1.0. Two integers are compared as integers, because a double
// cannot hold every integer beyond 2^53 and neighbours there could look equal. Values that are not
// both numbers fall back to Value's own equality, which also decides for arrays and objects as a
// whole.
bool numeric_equal(const Value& a, const Value& b) noexcept {
  if (is_number(a) && is_number(b)) {
    if (a.is_integer() && b.is_integer()) return a.integer_unchecked() == b.integer_unchecked();
    return as_double(a) == as_double(b);
  }
  return a == b;
}

// IEEE 754 total order key (so -0.0 sorts below +0.0).
std::int64_t total_order_key(double d) noexcept {
  // Read as a signed integer, a non-negative double already sorts by magnitude. Negative ones sort
  // backwards, so their lower 63 bits are flipped while the sign bit stays. For example, -0.0 has
  // only the sign bit set and becomes -1, just below the key 0 of +0.0.
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Follows a dotted path through nested objects and returns a pointer into the snapshot, not a
// copy, so the result must not outlive the history it came from. For "a.b" it takes "a" from the
// node's outputs, then "b" from the object found there. A missing key and a step into something
// that is not an object both end in the same MissingField, which carries the whole path.
std::expected<const Value*, TerminationFault> resolve_output_path(const IterationSnapshot& snapshot,
                                                                  std::string_view node,
                                                                  std::string_view path) {
  auto outputs = snapshot.find(node);
  if (outputs == snapshot.end()) return std::unexpected(TerminationFault::MissingNode{std::string(node)});
  const auto missing = [&] {
    return std::unexpected(TerminationFault::MissingField{std::string(node), std::string(path)});
  };
  std::size_t start = 0;
  std::size_t dot = path.find('.');
  // Without a dot, find gives npos and substr(0, npos) is the whole path, so the loop below is
  // skipped.
  const Value* current = outputs->second.get(path.substr(0, dot));
  if (current == nullptr) return missing();
  while (dot != std::string_view::npos) {
    start = dot + 1;
    dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const core::ValueMap* object = current->as_object();
    // Only objects can be descended into; an array or scalar in the middle of a path counts as a
    // missing field.
    if (object == nullptr) return missing();
    current = object->get(segment);
    if (current == nullptr) return missing();
  }
  return current;
}

Result field_compare(const TerminationCondition::FieldCompare& c, const TerminationContext& ctx) {
  // back() on an empty deque is undefined, so an empty history is reported as the node having no
  // output.
  if (ctx.history.empty()) return std::unexpected(TerminationFault::MissingNode{std::string(c.node.view())});
  auto read = resolve_output_path(ctx.history.back(), c.node.view(), c.path.view());
  if (!read) return std::unexpected(std::move(read.error()));
  const Value& observed = **read;
  const Value& literal = c.value;
  // These checks come before the operator is looked at, so a NaN or infinity yields
  // NonFiniteOperand even where the types would not match either. The observed side is tested
  // first and wins if both are bad.
  if (non_finite(observed)) return std::unexpected(TerminationFault::NonFiniteOperand{OperandSide::Observed});
  if (non_finite(literal)) return std::unexpected(TerminationFault::NonFiniteOperand{OperandSide::Literal});
  // Node and path are filled in for the literal side too, since message() uses them to say which
  // comparison the literal belongs to.
  const auto mismatch = [&](OperandSide side, std::string_view expected, const Value& got) {
    return std::unexpected(TerminationFault::TypeMismatch{side, std::string(c.node.view()),
                                                          std::string(c.path.view()), expected,
                                                          got.kind_name()});
  };
  using Op = core::CompareOp;
  switch (c.op) {
    case Op::Eq:
      return numeric_equal(observed, literal);
    case Op::Ne:
      return !numeric_equal(observed, literal);
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le: {
      if (!is_number(observed)) return mismatch(OperandSide::Observed, "number", observed);
      if (!is_number(literal)) return mismatch(OperandSide::Literal, "number", literal);
      int order;
      // Integer pairs stay out of the double path to keep full precision. With a float on either
      // side both become doubles and are ordered by total_order_key, under which -0.0 is less than
      // 0.0.
      if (observed.is_integer() && literal.is_integer()) {
        const auto a = observed.integer_unchecked();
        const auto b = literal.integer_unchecked();
        order = a < b ? -1 : (a > b ? 1 : 0);
      } else {
        const auto a = total_order_key(as_double(observed));
        const auto b = total_order_key(as_double(literal));
        order = a < b ? -1 : (a > b ? 1 : 0);
      }
      if (c.op == Op::Gt) return order > 0;
      if (c.op == Op::Ge) return order >= 0;
      if (c.op == Op::Lt) return order < 0;
      return order <= 0;
    }
    case Op::Contains: {
      if (observed.is_string()) {
        if (!literal.is_string()) return mismatch(OperandSide::Literal, "string", literal);
        return observed.string_unchecked().view().find(literal.string_unchecked().view()) !=
               std::string_view::npos;
      }
      if (const auto* items = observed.as_array()) {
        if (items->empty()) return false;
        // The whole array is scanned before any match is sought, so a non-finite element is a
        // fault wherever it stands: [1, NaN] faults even when the literal is 1.
        for (const Value& item : *items) {
          if (non_finite(item)) return std::unexpected(TerminationFault::NonFiniteOperand{OperandSide::Observed});
        }
        return std::any_of(items->begin(), items->end(),
                           [&](const Value& item) { return numeric_equal(item, literal); });
      }
      return mismatch(OperandSide::Observed, "string or array", observed);
    }
    case Op::InList: {
      // Mirror image of Contains: here the literal is the list, so a wrong type or a non-finite
      // element is blamed on the literal side.
      const auto* items = literal.as_array();
      if (items == nullptr) return mismatch(OperandSide::Literal, "array", literal);
      if (items->empty()) return false;
      for (const Value& item : *items) {
        if (non_finite(item)) return std::unexpected(TerminationFault::NonFiniteOperand{OperandSide::Literal});
      }
      return std::any_of(items->begin(), items->end(),
                         [&](const Value& item) { return numeric_equal(observed, item); });
    }
  }
  return false;
}

// Holds when the last `window` values of the field lie within `tolerance` of each other, measured
// as highest minus lowest and not step by step. With window 3, values 1.0, 1.5, 1.25 and tolerance
// 0.5 the spread is 0.5, which still counts as converged.
Result converged(const TerminationCondition::Converged& c, const TerminationContext& ctx) {
  if (c.window < 2) {
    return std::unexpected(TerminationFault::MalformedCondition{
        "`converged` needs a window of at least 2 to span a delta"});
  }
  if (!std::isfinite(c.tolerance)) return std::unexpected(TerminationFault::NonFiniteOperand{OperandSide::Literal});
  if (c.tolerance < 0) {
    return std::unexpected(TerminationFault::MalformedCondition{"`converged` tolerance must not be negative"});
  }
  // The iteration index starts at 0, so the count is one more. At the largest index it stays put,
  // because adding one would wrap to 0 and look like no iterations at all.
  const std::uint32_t performed =
      ctx.iteration == std::numeric_limits<std::uint32_t>::max() ? ctx.iteration : ctx.iteration + 1;
  // Too few iterations so far is a normal "not yet"; too few snapshots for iterations that did run
  // is the HistoryEvicted fault below.
  if (performed < c.window) return false;
  const std::size_t held = ctx.history.size();
  if (held < c.window) {
    const auto floor_sub = [](std::uint64_t a, std::uint64_t b) -> std::uint32_t {
      return a > b ? static_cast<std::uint32_t>(a - b) : 0;
    };
    // With iteration 4, window 3 and 2 snapshots held, performed is 5: the window starts at
    // iteration 5 - 3 = 2, but history only reaches back to 5 - 2 = 3.
    return std::unexpected(TerminationFault::HistoryEvicted{floor_sub(performed, c.window),
                                                            floor_sub(performed, held)});
  }
  // Starting from the opposite infinities lets the first value set both ends. Values are checked
  // to be finite before they reach min and max, where a NaN would make the outcome depend on
  // argument order.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (std::size_t i = held - c.window; i < held; ++i) {
    auto read = resolve_output_path(ctx.history[i], c.node.view(), c.path.view());
    if (!read) return std::unexpected(std::move(read.error()));
    const Value& v = **read;
    if (!is_number(v)) {
      return std::unexpected(TerminationFault::TypeMismatch{OperandSide::Observed, std::string(c.node.view()),
                                                            std::string(c.path.view()), "number",
                                                            v.kind_name()});
    }
    if (non_finite(v)) return std::unexpected(TerminationFault::NonFiniteOperand{OperandSide::Observed});
    lo = std::min(lo, as_double(v));
    hi = std::max(hi, as_double(v));
  }
  return hi - lo <= c.tolerance;
}

// Counts levels, with a leaf as 1, and stops when the budget runs out. The result therefore never
// exceeds the budget, and a result equal to it means "this deep or deeper".
std::uint32_t depth_of(const TerminationCondition& c, std::uint32_t budget) {
  if (budget == 0) return 0;
  if (const auto* n = c.get_if<TerminationCondition::Not>()) return 1 + depth_of(n->child(), budget - 1);
  const std::vector<TerminationCondition>* children = nullptr;
  if (const auto* a = c.get_if<TerminationCondition::All>()) children = &a->children;
  if (const auto* a = c.get_if<TerminationCondition::Any>()) children = &a->children;
  if (children == nullptr) return 1;
  std::uint32_t deepest = 0;
  for (const auto& child : *children) deepest = std::max(deepest, depth_of(child, budget - 1));
  return 1 + deepest;
}

bool too_broad(const TerminationCondition& c, std::uint32_t budget) {
  // Answering false here is fine because termination_within_bounds has by then already rejected a
  // tree this deep.
  if (budget == 0) return false;
  if (const auto* n = c.get_if<TerminationCondition::Not>()) return too_broad(n->child(), budget - 1);
  const std::vector<TerminationCondition>* children = nullptr;
  if (const auto* a = c.get_if<TerminationCondition::All>()) children = &a->children;
  if (const auto* a = c.get_if<TerminationCondition::Any>()) children = &a->children;
  if (children == nullptr) return false;
  if (children->size() > kBreadthLimit) return true;
  return std::any_of(children->begin(), children->end(),
                     [&](const TerminationCondition& child) { return too_broad(child, budget - 1); });
}

// Precondition: the tree is within bounds, as this recursion has no limit itself. Each get_if is
// dereferenced without a null test because kind() has just selected that alternative.
Result evaluate(const TerminationCondition& c, const TerminationContext& ctx) {
  using TC = TerminationCondition;
  switch (c.kind()) {
    case TC::Kind::FieldCompare:
      return field_compare(*c.get_if<TC::FieldCompare>(), ctx);
    case TC::Kind::Converged:
      return converged(*c.get_if<TC::Converged>(), ctx);
    case TC::Kind::Timeout:
      // Reaching the limit exactly already ends the cycle.
      return ctx.elapsed_ms >= c.get_if<TC::Timeout>()->elapsed_ms;
    case TC::Kind::All:
    case TC::Kind::Any: {
      const bool all = c.kind() == TC::Kind::All;
      const auto& children = all ? c.get_if<TC::All>()->children : c.get_if<TC::Any>()->children;
      // Without this an empty `all` would come out true and end the cycle, since `every` starts as
      // true.
      if (children.empty()) {
        return std::unexpected(TerminationFault::MalformedCondition{
            all ? "an empty `all` has no sub-condition to satisfy"
                : "an empty `any` has no sub-condition to satisfy"});
      }
      // No short-circuit: a later fault wins over an earlier decisive answer.
      bool every = true;
      bool some = false;
      // Children run in order up to the first fault, so callbacks are asked even when the answer
      // is already settled. An `all` over a false child and then a faulting one gives the fault,
      // not false.
      for (const auto& child : children) {
        auto r = evaluate(child, ctx);
        if (!r) return r;
        every = every && *r;
        some = some || *r;
      }
      return all ? every : some;
    }
    case TC::Kind::Not: {
      auto r = evaluate(c.get_if<TC::Not>()->child(), ctx);
      if (!r) return r;
      return !*r;
    }
    case TC::Kind::Callback: {
      const std::string name(c.get_if<TC::Callback>()->name.view());
      // Having no registry at all is reported the same way as a registry that does not know the
      // name.
      if (ctx.callbacks == nullptr) return std::unexpected(TerminationFault::UnregisteredCallback{name});
      // `newest` points into the caller's history rather than at a copy, so it is good only as
      // long as that history is.
      const TerminationCallbackContext cb{ctx.elapsed_ms,
                                          ctx.history.empty() ? nullptr : &ctx.history.back(),
                                          ctx.iteration};
      CallbackVerdict verdict = ctx.callbacks->call(name, cb);
      switch (verdict.kind) {
        case CallbackVerdict::Kind::Terminate:
          return true;
        case CallbackVerdict::Kind::Continue:
          return false;
        case CallbackVerdict::Kind::NotRegistered:
          return std::unexpected(TerminationFault::UnregisteredCallback{name});
        // Leaves the switch for the return below it, which moves the callback's own text into the
        // fault.
        case CallbackVerdict::Kind::Failed:
          break;
      }
      return std::unexpected(TerminationFault::CallbackFailed{name, std::move(verdict.detail)});
    }
  }
  return false;
}

}  // namespace

std::string_view operand_side_name(OperandSide side) noexcept {
  return side == OperandSide::Observed ? "Observed" : "Literal";
}

std::string TerminationFault::message() const {
  // The chain picks the text by alternative at compile time. The last branch serves
  // MalformedCondition, so a newly added alternative without its own branch would land there.
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, MissingNode>) {
          return fmt::format("no output from node '{}'", d.node);
        } else if constexpr (std::is_same_v<T, MissingField>) {
          return fmt::format("node '{}' output has no field '{}'", d.node, d.path);
        } else if constexpr (std::is_same_v<T, TypeMismatch>) {
          return d.side == OperandSide::Observed
                     ? fmt::format("node '{}' field '{}' is {}, expected {}", d.node, d.path, d.got, d.expected)
                     : fmt::format("the literal compared against node '{}' field '{}' is {}, expected {}",
                                   d.node, d.path, d.got, d.expected);
        } else if constexpr (std::is_same_v<T, NonFiniteOperand>) {
          return fmt::format("{} operand is not a finite number", side_name(d.side));
        } else if constexpr (std::is_same_v<T, UnregisteredCallback>) {
          return fmt::format("termination callback '{}' is not registered", d.name);
        } else if constexpr (std::is_same_v<T, CallbackFailed>) {
          return fmt::format("termination callback '{}' failed", d.name);
        } else if constexpr (std::is_same_v<T, HistoryEvicted>) {
          return fmt::format("iteration {} was evicted from history (retained from {})", d.iteration,
                             d.retained_from);
        } else if constexpr (std::is_same_v<T, ConditionTooComplex>) {
          return fmt::format("termination condition exceeds the evaluation bounds (depth {}, breadth {})",
                             d.depth_limit, d.breadth_limit);
        } else {
          return fmt::format("termination condition is malformed: {}", d.detail);
        }
      },
      detail_);
}

bool termination_within_bounds(const TerminationCondition& condition) {
  // The order matters: too_broad gives up silently at the budget, so the depth test has to reject
  // such trees first. A chain of 31 nodes measures 31 and passes; one of 32 measures 32 and fails.
  return depth_of(condition, kDepthLimit) < kDepthLimit && !too_broad(condition, kDepthLimit);
}

std::expected<bool, TerminationFault> evaluate_termination(const TerminationCondition& condition,
                                                           const TerminationContext& ctx) {
  // Checked again here even if the caller did so, because evaluate relies on it.
  if (!termination_within_bounds(condition)) {
    return std::unexpected(TerminationFault::ConditionTooComplex{kDepthLimit, kBreadthLimit});
  }
  return evaluate(condition, ctx);
}

}  // namespace rudivir::runtime
