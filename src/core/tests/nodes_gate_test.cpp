/*
 * Checks the gate predicate language from JSON to verdict and back again. The evaluation tests
 * create a GateNode from a `when` config through the core registry and ask gate() for its verdict;
 * the grammar tests call parse_gate_predicate directly and compare messages. A predicate evaluates
 * to open, closed or undetermined, the last naming the absent input. Two further verdicts tell a
 * gate without a predicate from a node that is no gate.
 */
#include <cmath>
#include <string>

#include "core/nodes/control_flow/control_flow_nodes.h"
#include "core/nodes/control_flow/gate_predicate.h"
#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

using testing::J;
using testing::M;

// A gtest ASSERT cannot be used in a function that returns a value, so a failed creation is
// recorded by EXPECT and then returned early, before the node would be dereferenced. The
// not_a_gate fallback differs from every verdict the callers expect, so their comparison fails as
// well.
GateVerdict verdict(std::string_view when, const ValueMap& inputs) {
  auto node = testing::core_registry().create("GateNode", ValueMap{{"when", J(when)}});
  EXPECT_TRUE(node) << when;
  if (!node) return GateVerdict::not_a_gate();
  return (*node)->gate(inputs);
}

// The marker turns an unexpected success into a readable text mismatch, and it keeps error() from
// being called on a result that holds a value.
std::string parse_error(const Value& when) {
  auto p = parse_gate_predicate(when);
  if (p) return "<parsed>";
  return p.error().message();
}

// The grammar errors tested here share this prefix, so the tables need to hold only the part after
// "got".
std::string detail(std::string_view d) {
  return "invalid input 'when': expected a gate predicate in the closed `when` grammar, got " +
         std::string(d);
}

// Zero is falsy as integer or float, negative zero included, and so are empty strings and
// containers. Content does not matter beyond that: the string "0" and an object whose one value is
// null are both truthy.
TEST(GatePredicate, TruthyFollowsTruthiness) {
  for (const char* falsy : {"0", "0.0", "-0.0", "\"\"", "[]", "{}", "null", "false"}) {
    EXPECT_EQ(verdict(R"({"input": "x", "truthy": true})", ValueMap{{"x", J(falsy)}}),
              GateVerdict::closed())
        << falsy;
  }
  for (const char* truthy : {"\"0\"", "[0]", "{\"k\": null}", "true", "-1", "0.5"}) {
    EXPECT_EQ(verdict(R"({"input": "x", "truthy": true})", ValueMap{{"x", J(truthy)}}),
              GateVerdict::open())
        << truthy;
  }
  // NaN cannot be written in JSON, so the Value is built directly. It is not equal to zero and
  // counts as truthy.
  EXPECT_EQ(verdict(R"({"input": "x", "truthy": true})", ValueMap{{"x", Value(NAN)}}),
            GateVerdict::open());
  // Bytes have no JSON literal either; an empty run of them is falsy, like an empty string.
  EXPECT_FALSE(is_truthy(Value::from_bytes(std::string_view())));
}

// Kinds are never converted here: 1, 1.0 and "1" are three different values, unlike in SwitchNode,
// where the integer 1 and the string "1" find the same case.
TEST(GatePredicate, EqualsIsStrictAndUndeterminedWhenAbsent) {
  const char* when = R"({"input": "x", "equals": 1})";
  EXPECT_EQ(verdict(when, M(R"({"x": 1.0})")), GateVerdict::closed());
  EXPECT_EQ(verdict(when, M(R"({"x": "1"})")), GateVerdict::closed());
  EXPECT_EQ(verdict(when, M(R"({"x": 1})")), GateVerdict::open());
  // An absent input is neither equal nor unequal, so the verdict carries its name and the gate is
  // not closed.
  EXPECT_EQ(verdict(when, M("{}")),
            GateVerdict::undetermined(GateInputAbsent{SharedText("x")}));
  EXPECT_EQ(verdict(R"({"input": "x", "equals": {"a": [1, null]}})", M(R"({"x": {"a": [1, null]}})")),
            GateVerdict::open());
  // A null that is present is an ordinary value and can satisfy equals; only a missing key gives
  // undetermined.
  EXPECT_EQ(verdict(R"({"input": "x", "equals": null})", M(R"({"x": null})")), GateVerdict::open());
}

// Negation must pass undetermined through. If absence counted as falsy, `not` would turn a missing
// input into an open gate.
TEST(GatePredicate, CombinatorsKeepUndetermined) {
  EXPECT_EQ(verdict(R"({"not": {"input": "x", "truthy": true}})", M("{}")),
            GateVerdict::undetermined(GateInputAbsent{SharedText("x")}));
  EXPECT_EQ(verdict(R"({"not": {"input": "x", "truthy": true}})", M(R"({"x": 0})")),
            GateVerdict::open());
  // There is no short circuit: a = false would already settle a plain conjunction, yet the absent
  // b still makes the verdict undetermined. A closed verdict needs both inputs to be present.
  const char* all = R"({"all": [{"input": "a", "truthy": true}, {"input": "b", "truthy": true}]})";
  EXPECT_EQ(verdict(all, M(R"({"a": false})")),
            GateVerdict::undetermined(GateInputAbsent{SharedText("b")}));
  EXPECT_EQ(verdict(all, M(R"({"a": false, "b": true})")), GateVerdict::closed());
  EXPECT_EQ(verdict(all, M(R"({"a": 1, "b": true})")), GateVerdict::open());
  // The same holds for `any`: a = true does not open the gate while b is absent. With b = 4 the
  // second test is false, and a alone then decides between open and closed.
  const char* any = R"({"any": [{"input": "a", "truthy": true}, {"input": "b", "equals": 3}]})";
  EXPECT_EQ(verdict(any, M(R"({"a": true})")),
            GateVerdict::undetermined(GateInputAbsent{SharedText("b")}));
  EXPECT_EQ(verdict(any, M(R"({"a": true, "b": 4})")), GateVerdict::open());
  EXPECT_EQ(verdict(any, M(R"({"a": false, "b": 4})")), GateVerdict::closed());
}

// The message lists the offending keys in sorted order, not as written, and with JSON escaping, so
// va"l appears as "va\"l". The last case shows that elements inside a quantifier are parsed by the
// same rules as the top level.
TEST(GatePredicate, GrammarErrors) {
  struct Case {
    const char* when;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"input": "x", "truthy": false})",
       "'truthy' must be literal true; express the falsy test as {\"not\": {\"input\": \u2026, "
       "\"truthy\": true}}"},
      {R"({"input": "x", "truthy": "true"})",
       "'truthy' must be literal true; express the falsy test as {\"not\": {\"input\": \u2026, "
       "\"truthy\": true}}"},
      {R"({"all": []})",
       "'all' over an empty list is refused: a quantifier over nothing answers without deciding, "
       "which is the vacuous pass this gate exists to prevent"},
      {R"({"any": []})",
       "'any' over an empty list is refused: a quantifier over nothing answers without deciding, "
       "which is the vacuous pass this gate exists to prevent"},
      {R"({"all": {}})", "'all' must be an array"},
      {R"({"input": "x", "equals": 1, "note": "y"})",
       "unrecognised predicate form with key(s) [\"equals\", \"input\", \"note\"]; accepted forms "
       "are {input, equals}, {input, truthy}, {not}, {all}, {any}"},
      {R"({})",
       "unrecognised predicate form with key(s) []; accepted forms are {input, equals}, {input, "
       "truthy}, {not}, {all}, {any}"},
      {R"({"input": "x", "va\"l": 1})",
       "unrecognised predicate form with key(s) [\"input\", \"va\\\"l\"]; accepted forms are "
       "{input, equals}, {input, truthy}, {not}, {all}, {any}"},
      {R"({"input": 5, "truthy": true})", "'input' must be a string, got integer"},
      {"null", "expected an object, got null"},
      {"[1]", "expected an object, got array"},
      {R"({"any": [{"input": "a", "truthy": true}, 3]})", "expected an object, got integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(J(c.when)), detail(c.detail)) << c.when;
  }
  // The gate node refuses the same predicate at creation, null included.
  auto node = testing::core_registry().create("GateNode", ValueMap{{"when", Value()}});
  // A null under `when` is a predicate that fails to parse, whereas a config without that key
  // creates an inert gate.
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), detail("expected an object, got null"));
}

TEST(GatePredicate, NestingLimit) {
  // Wraps a leaf in the given number of `not` objects; nested(2) is {"not": {"not": leaf}}. The
  // leaf itself is not part of the count.
  const auto nested = [](int levels) {
    Value v = J(R"({"input": "x", "truthy": true})");
    for (int i = 0; i < levels; ++i) v = Value(ValueMap{{"not", std::move(v)}});
    return v;
  };
  // These two lines fix the boundary: 32 wrappers parse and the 33rd is refused.
  EXPECT_TRUE(parse_gate_predicate(nested(32)));
  EXPECT_EQ(parse_error(nested(33)), detail("predicate nests deeper than the limit of 32"));
}

// Both directions are compared, since equal predicates alone would not show that the written form
// matches the input. The second sample also shows that an empty input name is legal.
TEST(GatePredicate, SerialisationRoundTrips) {
  for (const char* when :
       {R"({"input": "status", "equals": "ok"})", R"({"input": "", "truthy": true})",
        R"({"not": {"input": "approved", "truthy": true}})",
        R"({"all": [{"input": "a", "truthy": true}, {"any": [{"input": "b", "equals": [3, {}]}]}]})"}) {
    auto p = parse_gate_predicate(J(when));
    ASSERT_TRUE(p) << when;
    const Value written = gate_predicate_to_value(*p);
    EXPECT_EQ(written, J(when));
    auto again = parse_gate_predicate(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
  }
}

// Execution hands back the inputs unchanged, the falsy 0 included, because the decision lies in
// gate() and not in the output. The unknown config key does not stop creation.
TEST(GateNode, InertWithoutPredicateAndPassesInputsThrough) {
  auto node = testing::core_registry().create("GateNode", M(R"({"other": 1})"));
  ASSERT_TRUE(node);
  const ValueMap inputs = M(R"({"x": 0, "y": [1]})");
  EXPECT_EQ((*node)->gate(inputs), GateVerdict::inert());
  auto out = (*node)->execute(ExecutionContext{}, inputs);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, inputs);
  EXPECT_TRUE((*node)->input_params().empty());
  EXPECT_TRUE((*node)->output_params().empty());
  // Every other core node is no gate.
  auto merge = testing::core_registry().create("MergeNode", {});
  EXPECT_EQ((*merge)->gate(inputs), GateVerdict::not_a_gate());
}

}  // namespace
}  // namespace rudivir::core::nodes
