/*
 * Checks the verdicts and error messages of evaluate_termination. history_of() turns a list of
 * values into iteration snapshots, and eval_text() evaluates a condition over them and reduces the
 * result to "true", "false" or the error's message. Verdicts and failures can therefore be
 * compared as plain strings, side by side in one table. Each evaluation gets its history,
 * iteration, elapsed time and callbacks as arguments, so the checks do not depend on one another's
 * order.
 */
#include "runtime/termination_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rudivir::runtime {
namespace {

using core::CompareOp;
using core::TerminationCondition;
using core::Value;
using core::ValueMap;

// Each value becomes one iteration, oldest first, as output "x" of node "n". The conditions in the
// tests refer to those two names.
std::deque<IterationSnapshot> history_of(std::initializer_list<Value> values) {
  std::deque<IterationSnapshot> h;
  for (const Value& v : values) h.push_back(IterationSnapshot{{"n", ValueMap{{"x", v}}}});
  return h;
}

// By default this is the first iteration, with no time elapsed and no callback registry.
// Iterations count from zero, so 2 means that three have been performed.
std::string eval_text(const TerminationCondition& c, const std::deque<IterationSnapshot>& h,
                      std::uint32_t iteration = 0, std::uint64_t elapsed_ms = 0,
                      const TerminationCallbackRegistry* callbacks = nullptr) {
  auto r = evaluate_termination(c, TerminationContext{h, elapsed_ms, callbacks, iteration});
  if (!r) return r.error().message();
  return *r ? "true" : "false";
}

TEST(TerminationEvalTest, FieldCompareTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value observed;
    CompareOp op;
    Value literal;
    std::string expected;
  };
  // Some rows mark boundaries that are easy to break. Integer 1 equals 1.0 directly and as a list
  // member, but [1] does not equal [1.0]. Negative zero orders below zero and still equals it. A
  // wrong type or a NaN gives an error, not "false".
  const Case cases[] = {
      {Value(5.5), CompareOp::Gt, Value(5), "true"},
      {Value("5"), CompareOp::Gt, Value(5), "node 'n' field 'x' is string, expected number"},
      {Value(1), CompareOp::Eq, Value(1.0), "true"},
      {Value(1), CompareOp::InList, Value::array({Value(1.0), Value(2)}), "true"},
      {Value::array({Value(1)}), CompareOp::Eq, Value::array({Value(1.0)}), "false"},
      {Value(-0.0), CompareOp::Lt, Value(0.0), "true"},
      {Value(-0.0), CompareOp::Eq, Value(0.0), "true"},
      {Value("abc"), CompareOp::Contains, Value(""), "true"},
      {Value(42), CompareOp::Contains, Value(""), "node 'n' field 'x' is integer, expected string or array"},
      {Value(1), CompareOp::InList, Value(1),
       "the literal compared against node 'n' field 'x' is integer, expected array"},
      {Value(nan), CompareOp::Eq, Value(1), "observed operand is not a finite number"},
      {Value(1), CompareOp::Ne, Value(2), "true"},
  };
  for (const auto& c : cases) {
    const TerminationCondition cond = TerminationCondition::field_compare("n", "x", c.op, c.literal);
    EXPECT_EQ(eval_text(cond, history_of({c.observed})), c.expected) << c.observed.debug();
  }
  // The value of "x" is an array, so the path cannot step into "b"; the message names the full
  // path.
  const auto nested = TerminationCondition::field_compare("n", "x.b", CompareOp::Eq, Value(1));
  EXPECT_EQ(eval_text(nested, history_of({Value::array({Value(1)})})), "node 'n' output has no field 'x.b'");
  const auto absent = TerminationCondition::field_compare("m", "x", CompareOp::Eq, Value(1));
  EXPECT_EQ(eval_text(absent, history_of({Value(1)})), "no output from node 'm'");
}

TEST(TerminationEvalTest, ConvergedWindowsAndHistory) {
  // A window of three iterations, with the tolerance left to each check.
  const auto c3 = [](double tol) { return TerminationCondition::converged("n", "x", tol, 3); };
  const auto h = history_of({Value(1.0), Value(1.25), Value(1.5)});
  EXPECT_EQ(eval_text(c3(0.5), h, 1), "false");  // two iterations performed: too few yet
  // The window runs from 1.0 to 1.5, a spread of 0.5. A tolerance of exactly 0.5 accepts it, while
  // 0.25 does not, although no single step is larger than 0.25.
  EXPECT_EQ(eval_text(c3(0.5), h, 2), "true");
  EXPECT_EQ(eval_text(c3(0.25), h, 2), "false");
  EXPECT_EQ(eval_text(TerminationCondition::converged("n", "x", 0.5, 1), h, 2),
            "termination condition is malformed: `converged` needs a window of at least 2 to span a delta");
  EXPECT_EQ(eval_text(c3(std::nan("")), h, 2), "literal operand is not a finite number");
  // At iteration 10 a window of three needs iterations 8, 9 and 10. The single snapshot kept
  // stands for iteration 10, so the oldest one needed, 8, is reported as evicted.
  EXPECT_EQ(eval_text(c3(0.5), history_of({Value(1.0)}), 10),
            "iteration 8 was evicted from history (retained from 10)");
}

TEST(TerminationEvalTest, CombinatorsCallbacksAndBounds) {
  // A limit of zero is already met at zero elapsed milliseconds, which makes this a condition that
  // holds in every check below.
  const auto yes = TerminationCondition::timeout(0);
  const auto h = history_of({Value(1)});
  EXPECT_EQ(eval_text(yes, h), "true");
  EXPECT_EQ(eval_text(TerminationCondition::negate(yes), h), "false");
  // The first alternative holds, yet the missing callback is still reported: `any` does not let a
  // true branch hide an error in a later one.
  EXPECT_EQ(eval_text(TerminationCondition::any({yes, TerminationCondition::callback("cb")}), h),
            "termination callback 'cb' is not registered");
  // An empty `all` is an error and does not count as true by default.
  EXPECT_EQ(eval_text(TerminationCondition::all({}), h),
            "termination condition is malformed: an empty `all` has no sub-condition to satisfy");

  struct Registry : TerminationCallbackRegistry {
    CallbackVerdict call(std::string_view name, const TerminationCallbackContext& ctx) const override {
      if (name == "stop") return {CallbackVerdict::Kind::Terminate, ""};
      if (name == "bad") return {CallbackVerdict::Kind::Failed, "detail"};
      return {ctx.iteration > 5 ? CallbackVerdict::Kind::Terminate : CallbackVerdict::Kind::NotRegistered, ""};
    }
  } registry;
  EXPECT_EQ(eval_text(TerminationCondition::callback("stop"), h, 0, 0, &registry), "true");
  // The callback's own text, "detail", does not appear in the message.
  EXPECT_EQ(eval_text(TerminationCondition::callback("bad"), h, 0, 0, &registry),
            "termination callback 'bad' failed");

  // One more than the breadth limit of 64. Every member holds, so without the limit the verdict
  // would be "true".
  std::vector<TerminationCondition> wide(65, yes);
  const std::string too_complex = "termination condition exceeds the evaluation bounds (depth 32, breadth 64)";
  EXPECT_EQ(eval_text(TerminationCondition::all(wide), h), too_complex);
  TerminationCondition deep = yes;
  // Thirty negations around the leaf make 31 levels, and an even number of them leaves the verdict
  // "true". One more negation makes 32 levels, which is refused.
  for (int i = 0; i < 30; ++i) deep = TerminationCondition::negate(deep);
  EXPECT_EQ(eval_text(deep, h), "true");  // depth 31: evaluated
  EXPECT_EQ(eval_text(TerminationCondition::negate(deep), h), too_complex);
}

}  // namespace
}  // namespace rudivir::runtime
