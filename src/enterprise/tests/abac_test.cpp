/*
 * Checks attribute-based access decisions at three levels: a single condition, an evaluator that
 * combines a list of policies, and the workflow node that wraps both behind JSON. Each level
 * builds on the one before, so a broken operator in the first table also tends to show up in the
 * later tests. The evaluator is checked in two ways, with hand-written cases and with random
 * policies whose decisions are compared with a plain reference implementation in the same file.
 * The node tests pin how failures surface, since bad policies become a denial while absent inputs
 * become an execution error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/node_registry.h"
#include "core/workflow_builder.h"
#include "enterprise/abac/abac.h"
#include "runtime/runtime.h"

namespace rudivir::enterprise {
namespace {

using core::Value;
using core::ValueMap;
using Op = AbacOperator;

// Each row stores expected in a condition and passes actual to test, so the order of the two
// matters for one-sided operators. GreaterThan with actual 5 and expected 3.5 asks whether 5 >
// 3.5.
TEST(AbacConditionTest, OperatorTable) {
  const Value arr = Value::array({Value(1), Value("x")});
  struct Row {
    Op op;
    Value actual, expected;
    bool want;
  };
  // Integers and doubles compare by value, so 3 equals 3.0 and 1.0 is found in the array that
  // holds 1. Strings are not converted to numbers, and arrays are unequal even to themselves. A
  // type mismatch makes a positive operator false and its negation true: Contains on 5 is false,
  // NotContains is true. Between includes both ends and needs exactly two bounds, so a
  // three-element list is false even for 5. A pattern that does not compile gives false instead of
  // an error.
  const std::vector<Row> rows = {
      {Op::Equals, Value(3), Value(3.0), true},
      {Op::Equals, arr, arr, false},
      {Op::NotEquals, arr, arr, true},
      {Op::Equals, Value("A"), Value("a"), false},
      {Op::Contains, arr, Value(1.0), true},
      {Op::Contains, Value("engineering"), Value("gin"), true},
      {Op::Contains, Value(5), Value("5"), false},
      {Op::NotContains, Value(5), Value("5"), true},
      {Op::NotContains, arr, Value("x"), false},
      {Op::StartsWith, Value("engineering"), Value("eng"), true},
      {Op::EndsWith, Value("engineering"), Value("ing"), true},
      {Op::EndsWith, Value(1), Value("1"), false},
      {Op::GreaterThan, Value("5"), Value(3), false},
      {Op::GreaterThan, Value(5), Value(3.5), true},
      {Op::GreaterThanOrEqual, Value(3.0), Value(3), true},
      {Op::LessThan, Value(std::nan("")), Value(3), false},
      {Op::LessThanOrEqual, Value(2), Value(2), true},
      {Op::InList, Value(1.0), arr, true},
      {Op::InList, Value(1), Value(1), false},
      {Op::NotInList, Value(1), Value(1), true},
      {Op::NotInList, Value("x"), arr, false},
      {Op::RegexMatch, Value("user-42-admin"), Value("\\d+"), true},
      {Op::RegexMatch, Value("abc"), Value("^b"), false},
      {Op::RegexMatch, Value("abc"), Value("(unclosed"), false},
      {Op::RegexMatch, Value("abc"), Value("(unclosed"), false},  // cached refusal
      {Op::RegexMatch, Value(1), Value("1"), false},
      {Op::Between, Value(1), Value::array({Value(1), Value(10)}), true},
      {Op::Between, Value(10.0), Value::array({Value(1), Value(10)}), true},
      {Op::Between, Value(11), Value::array({Value(1), Value(10)}), false},
      {Op::Between, Value(5), Value::array({Value(1), Value(10), Value(20)}), false},
      {Op::IsNull, Value(), Value(), true},
      {Op::IsNotNull, Value(0), Value(), true},
      {Op::IsNotNull, Value(), Value(), false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The value goes straight to test, so the attribute name "a" is not looked up. The row index
    // is printed because several rows share an operator and its name alone would not identify the
    // failing one.
    EXPECT_EQ((AbacCondition{"a", r.op, r.expected}.test(r.actual)), r.want)
        << "row " << i << " " << abac_operator_name(r.op);
  }
  // Covers the enumerators with values 0 to 15 and needs them to be contiguous. The random test
  // below draws operators from the same range, so a change in their number affects both bounds.
  for (int i = 0; i < 16; ++i) {
    auto op = static_cast<AbacOperator>(i);
    EXPECT_EQ(parse_abac_operator(abac_operator_name(op)), op);
  }
}

// Resource and environment conditions stay empty, so with no action and no subject conditions the
// result is an unconstrained policy, which the evaluator skips. Pass "*" as the action to get one
// that applies to every request.
AbacPolicy policy(std::string id, AbacEffect effect, std::optional<std::string> action,
                  std::vector<AbacCondition> subject = {}) {
  AbacPolicy p;
  p.id = std::move(id);
  p.effect = effect;
  p.action = std::move(action);
  p.subject_conditions = std::move(subject);
  return p;
}

TEST(AbacEvaluatorTest, StrategiesAndDefaults) {
  const ValueMap subject{{"dept", Value("eng")}};
  const ValueMap none;
  // With no policies the outcome is NotApplicable under either strategy, not Deny, although the
  // reason text speaks of a denial. Code that tests for Deny alone would miss this case.
  for (auto s : {CombiningStrategy::FirstApplicable, CombiningStrategy::DenyOverride}) {
    AbacEvaluator empty({}, s);
    auto d = empty.evaluate(subject, none, "read", none);
    EXPECT_EQ(d.outcome, AbacDecision::Outcome::NotApplicable);
    EXPECT_EQ(d.reason, "no applicable ABAC policy found, denied by default");
    EXPECT_FALSE(d.matched_policy);
  }
  // Both strategies get the same list, with the deny placed last. For a subject in "eng" and the
  // action "read", first-applicable stops at allow1, while deny-override reads on and lets the
  // last policy win.
  std::vector<AbacPolicy> ps = {
      policy("open", AbacEffect::Allow, std::nullopt),  // never applies
      policy("allow1", AbacEffect::Allow, "*"),
      policy("allow2", AbacEffect::Allow, "read"),
      policy("deny", AbacEffect::Deny, "read", {AbacCondition{"dept", Op::Equals, Value("eng")}}),
  };
  AbacEvaluator first(ps, CombiningStrategy::FirstApplicable);
  // A policy with neither action nor conditions is reported here by id and takes no part in
  // decisions. If it did, "open" would be the match below instead of "allow1", since it comes
  // first.
  EXPECT_EQ(first.unconstrained_policy_ids(), std::vector<std::string>{"open"});
  auto d1 = first.evaluate(subject, none, "read", none);
  EXPECT_TRUE(d1.is_allowed());
  EXPECT_EQ(d1.reason, "policy 'allow1' matched with effect Allow");
  EXPECT_EQ(d1.matched_policy, "allow1");

  AbacEvaluator over(ps, CombiningStrategy::DenyOverride);
  auto d2 = over.evaluate(subject, none, "read", none);
  EXPECT_EQ(d2.outcome, AbacDecision::Outcome::Deny);
  EXPECT_EQ(d2.reason, "deny override: policy 'deny' denied access");
  EXPECT_EQ(d2.deny_message, "denied by ABAC policy 'deny'");
  // With dept "ops" the deny condition no longer holds, so both allows remain. The decision names
  // allow1, the earlier of the two in list order.
  auto d3 = over.evaluate(ValueMap{{"dept", Value("ops")}}, none, "read", none);
  EXPECT_TRUE(d3.is_allowed());
  EXPECT_EQ(d3.reason, "allowed: no deny policies matched");
  EXPECT_EQ(d3.matched_policy, "allow1");

  // An absent attribute satisfies IsNull, so "n" applies to an empty subject. It is also first in
  // the list and therefore decides the request before "ne" is reached.
  AbacEvaluator nulls({policy("n", AbacEffect::Deny, std::nullopt, {AbacCondition{"ghost", Op::IsNull, Value()}}),
                       policy("ne", AbacEffect::Allow, std::nullopt,
                              {AbacCondition{"ghost", Op::NotEquals, Value("x")}})},
                      CombiningStrategy::FirstApplicable);
  auto d4 = nulls.evaluate(none, none, "x", none);
  EXPECT_EQ(d4.reason, "policy 'n' matched with effect Deny");
}

// The evaluation as it was first written (map lookups, formatted texts): the oracle for
// the lookup-based evaluation.
AbacDecision reference_evaluate(const std::vector<AbacPolicy>& policies, CombiningStrategy strategy,
                                const ValueMap& subject, const ValueMap& resource, std::string_view action,
                                const ValueMap& environment) {
  // All conditions in a list must hold, and an empty list holds. An absent attribute fails every
  // operator except IsNull, negated ones included, so NotEquals "x" does not match a subject that
  // lacks the attribute. A present null is different: it goes to test like other values.
  auto hold = [](const std::vector<AbacCondition>& conditions, const ValueMap& attributes) {
    for (const AbacCondition& c : conditions) {
      const Value* v = attributes.get(c.attribute);
      if (v == nullptr) {
        if (c.op != Op::IsNull) return false;
        continue;
      }
      if (!c.test(*v)) return false;
    }
    return true;
  };
  // The deny message is the same under both strategies; only the reason, supplied by the caller,
  // tells them apart.
  auto denied_by = [](const AbacPolicy& p, std::string reason) {
    return AbacDecision{AbacDecision::Outcome::Deny, fmt::format("denied by ABAC policy '{}'", p.id),
                        std::move(reason), p.id};
  };
  const AbacPolicy* first_allow = nullptr;
  for (const AbacPolicy& p : policies) {
    // A policy without an action gets past this check for any request, just as "*" does. The two
    // differ in the next check, where a missing action does not count as a constraint and "*"
    // does.
    if (p.action && *p.action != "*" && *p.action != action) continue;
    // This applies to denies as well as allows: an unconstrained Deny blocks nothing.
    if (!p.is_constrained()) continue;
    if (!hold(p.subject_conditions, subject) || !hold(p.resource_conditions, resource) ||
        !hold(p.environment_conditions, environment)) {
      continue;
    }
    // Under first-applicable the first match ends the search whatever its effect, so the code
    // below this block runs for deny-override only.
    if (strategy == CombiningStrategy::FirstApplicable) {
      std::string reason = fmt::format("policy '{}' matched with effect {}", p.id, abac_effect_name(p.effect));
      if (p.effect == AbacEffect::Deny) return denied_by(p, std::move(reason));
      return AbacDecision{AbacDecision::Outcome::Allow, {}, std::move(reason), p.id};
    }
    // A deny can return at once because nothing later can overrule it. An allow has to wait until
    // the list is exhausted, so only the first one is remembered, as a pointer into the caller's
    // list.
    if (p.effect == AbacEffect::Deny) return denied_by(p, fmt::format("deny override: policy '{}' denied access", p.id));
    if (first_allow == nullptr) first_allow = &p;
  }
  if (first_allow != nullptr) {
    return AbacDecision{AbacDecision::Outcome::Allow, {}, "allowed: no deny policies matched", first_allow->id};
  }
  return AbacDecision{AbacDecision::Outcome::NotApplicable, {}, "no applicable ABAC policy found, denied by default",
                      std::nullopt};
}

// Attributes answered from a list, as a caller without a map would.
class ListAttributes final : public AbacAttributes {
 public:
  // Copies the entries, so the object does not depend on the map afterwards. Pointers returned by
  // find point into this copy and are valid only while the object lives.
  explicit ListAttributes(const ValueMap& map) {
    for (const auto& [key, value] : map) entries_.emplace_back(key.str(), value);
  }
  // Null means the attribute is absent, while a pointer to a null Value means it is present and
  // null. The evaluator needs that difference, because only the second case reaches the operator.
  const Value* find(std::string_view name) const override {
    for (const auto& [key, value] : entries_) {
      if (key == name) return &value;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// Makes 300 rounds of 5 requests, 1500 in all, and evaluates each through maps and through lists.
// Both answers must equal the reference in outcome and in every text.
TEST(AbacEvaluatorTest, LookupEvaluationMatchesReferenceOnRandomInput) {
  // The fixed seed makes a failing round repeatable. Remainders of the raw generator output keep
  // the sequence the same across standard libraries, which the standard distributions do not
  // promise.
  std::mt19937 rng(11);
  // Four names shared by policies and requests make it likely that a condition finds its
  // attribute; a wide range of names would leave most policies without a match.
  const std::vector<std::string> names = {"dept", "level", "tags", "x"};
  auto random_value = [&]() -> Value {
    // Values come from narrow ranges so that equality and membership are often true: integers 0 to
    // 4, doubles 0.5 to 4.5, strings "d0" to "d2", and an array that always holds "d1". Case 3
    // stores a null, which is not the same as leaving the attribute out.
    switch (rng() % 6) {
      case 0: return Value(static_cast<std::int64_t>(rng() % 5));
      case 1: return Value(static_cast<double>(rng() % 5) + 0.5);
      case 2: return Value(std::string(1, 'd').append(std::to_string(rng() % 3)));
      case 3: return Value();
      case 4: return Value(rng() % 2 == 0);
      default: return Value(core::ValueArray{Value(static_cast<std::int64_t>(rng() % 3)), Value("d1")});
    }
  };
  auto random_map = [&] {
    ValueMap map;
    for (const std::string& name : names) {
      if (rng() % 2 == 0) map.insert(name, random_value());
    }
    return map;
  };
  auto random_conditions = [&] {
    // Draws 0 to 2 conditions. When all three lists of a policy come out empty and its action is
    // absent, the policy is unconstrained, so that path is covered too.
    std::vector<AbacCondition> out(rng() % 3);
    // The operator and the expected value are drawn independently, so many conditions pair an
    // operator with a type it cannot use, such as Between with a string.
    for (AbacCondition& c : out) c = AbacCondition{names[rng() % names.size()], static_cast<Op>(rng() % 16), random_value()};
    return out;
  };
  const std::vector<std::optional<std::string>> actions = {std::nullopt, "*", "read", "write"};
  for (int round = 0; round < 300; ++round) {
    std::vector<AbacPolicy> policies(rng() % 6);
    for (std::size_t i = 0; i < policies.size(); ++i) {
      AbacPolicy& p = policies[i];
      p.id = std::string(1, 'p').append(std::to_string(i));
      // About a quarter of the ids contain a quote, which must appear unescaped in the texts:
      // "p0'q" gives policy 'p0'q' matched with effect Allow.
      if (rng() % 4 == 0) p.id.append("'q");
      p.effect = rng() % 2 == 0 ? AbacEffect::Allow : AbacEffect::Deny;
      p.action = actions[rng() % actions.size()];
      p.subject_conditions = random_conditions();
      p.resource_conditions = random_conditions();
      p.environment_conditions = random_conditions();
    }
    const auto strategy = rng() % 2 == 0 ? CombiningStrategy::FirstApplicable : CombiningStrategy::DenyOverride;
    // One evaluator serves all five requests of the round, so a result that leaked from one call
    // into the next would show as a mismatch.
    const AbacEvaluator evaluator(policies, strategy);
    for (int request = 0; request < 5; ++request) {
      const ValueMap subject = random_map(), resource = random_map(), environment = random_map();
      const std::string action = rng() % 2 == 0 ? "read" : "write";
      const AbacDecision want = reference_evaluate(policies, strategy, subject, resource, action, environment);
      const AbacDecision by_map = evaluator.evaluate(subject, resource, action, environment);
      const AbacDecision by_list =
          evaluator.evaluate(ListAttributes(subject), ListAttributes(resource), action, ListAttributes(environment));
      for (const AbacDecision* got : {&by_map, &by_list}) {
        EXPECT_EQ(got->outcome, want.outcome) << round;
        EXPECT_EQ(got->deny_message, want.deny_message) << round;
        EXPECT_EQ(got->reason, want.reason) << round;
        EXPECT_EQ(got->matched_policy, want.matched_policy) << round;
      }
    }
  }
}

// These parsers accept exact lower-case text only, and "Allow" is refused. Policies read by the
// node are more lenient: the workflow test below uses "Allow" and "DENY".
TEST(AbacEvaluatorTest, EffectAndStrategyTexts) {
  EXPECT_EQ(parse_abac_effect("allow"), AbacEffect::Allow);
  EXPECT_EQ(parse_abac_effect("Allow").error(), "effect must be 'allow' or 'deny', got Allow");
  EXPECT_EQ(parse_combining_strategy("deny_override"), CombiningStrategy::DenyOverride);
  EXPECT_EQ(parse_combining_strategy("first").error(),
            "strategy must be 'first_applicable' or 'deny_override', got first");
}

TEST(AbacConditionTest, ParsingErrors) {
  // Folds both results into one string, "ok:" plus the operator name or the error message, so that
  // each case is a single comparison.
  auto read = [](std::string_view json) {
    auto parsed = parse_abac_condition(*core::read_json_value(json));
    return parsed ? std::string("ok:") + std::string(abac_operator_name(parsed->op)) : parsed.error().message();
  };
  EXPECT_EQ(read("5"), "invalid input 'condition': expected Object, got 5");
  EXPECT_EQ(read(R"({"operator":"equals"})"), "invalid input 'condition.attribute': expected String, got missing");
  EXPECT_EQ(read(R"({"attribute":"a"})"),
            "invalid input 'condition.operator': expected valid operator string, got None");
  // The unknown operator is quoted with its inner quote escaped and wrapped in Some(...), while a
  // missing one above reads None. The texts therefore distinguish an absent operator from a wrong
  // one.
  EXPECT_EQ(read(R"({"attribute":"a","operator":"eq\"ual"})"),
            "invalid input 'condition.operator': expected valid operator string, got Some(\"eq\\\"ual\")");
  // The value may be left out for is_null, which does not compare with anything.
  EXPECT_EQ(read(R"({"attribute":"a","operator":"is_null"})"), "ok:is_null");
}

class AbacNodeTest : public ::testing::Test {
 protected:
  // Runs the node inside a one-node workflow with `inputs` as its configuration.
  ValueMap run(std::string_view inputs_json) {
    auto registry = std::make_shared<core::NodeRegistry>();
    // The factory has to be registered before build, which gets the registry to resolve the node
    // type named in add_node.
    EXPECT_TRUE(registry->register_factory(abac_node_factory()).has_value());
    EXPECT_TRUE(registry->contains("ABACPermissionEvaluatorNode"));
    core::WorkflowBuilder b;
    b.add_node("ABACPermissionEvaluatorNode", "abac", *core::read_json_value_map(inputs_json));
    auto wf = std::move(b).build(*registry);
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    auto rt = runtime::Runtime::create(runtime::RuntimeConfig{}, registry);
    auto result = (*rt)->execute_blocking(*wf, {});
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    // Results are keyed by node id, here "abac". If the node left no result the caller gets an
    // empty map.
    auto it = result->results.find("abac");
    return it == result->results.end() ? ValueMap{} : it->second;
  }
};

TEST_F(AbacNodeTest, DecisionsInsideAWorkflow) {
  // Both policies apply: "a" by its action, and "d" because 5 > 4 and the address begins with
  // "10.". The doubled backslash is JSON escaping, so the pattern seen by the regex is ^10\. with
  // a literal dot. Deny-override then picks "d" although "a" is listed first.
  ValueMap out = run(R"({"strategy":"deny_override","subject":{"dept":"eng","level":5},"resource":{"kind":"doc"},
    "action":"read","environment":{"ip":"10.0.0.1"},
    "policies":[{"id":"a","effect":"Allow","action":"read"},
                {"id":"d","effect":"DENY","action":"*","subject_conditions":[{"attribute":"level","operator":"greater_than","value":4}],
                 "environment_conditions":[{"attribute":"ip","operator":"regex_match","value":"^10\\."}]}]})");
  EXPECT_EQ(out.get("allowed")->as_bool(), false);
  EXPECT_EQ(out.get("effect")->as_str(), "Deny");
  EXPECT_EQ(out.get("matched_policy")->as_str(), "d");
  EXPECT_EQ(out.get("reason")->as_str(), "deny override: policy 'd' denied access");

  // Without a strategy the node uses first-applicable, so "a" wins over a deny that matches just
  // as well.
  ValueMap first = run(R"({"subject":{},"resource":{},"action":"read",
    "policies":[{"id":"a","effect":"allow","action":"read"},{"id":"d","effect":"deny","action":"read"}]})");
  EXPECT_EQ(first.get("allowed")->as_bool(), true);
  EXPECT_EQ(first.get("effect")->as_str(), "Allow");
  EXPECT_EQ(first.get("matched_policy")->as_str(), "a");

  // The node reports a request that no policy covers as effect "Deny". What separates it from an
  // explicit deny is that matched_policy is left out of the output.
  ValueMap none = run(R"({"subject":{},"resource":{},"action":"write","policies":[{"id":"a","effect":"allow","action":"read"}]})");
  EXPECT_EQ(none.get("allowed")->as_bool(), false);
  EXPECT_EQ(none.get("effect")->as_str(), "Deny");
  EXPECT_EQ(none.get("matched_policy"), nullptr);
}

TEST_F(AbacNodeTest, MalformedPoliciesDenyAndMissingInputsFail) {
  struct Row {
    std::string_view policies, reason;
  };
  // One bad policy denies the whole request, even after a good one: in the third row "ok" parses
  // and index 1 is reported. The reason must carry the parser's message unchanged.
  const std::vector<Row> rows = {
      {R"([{"effect":"allow","action":"read"}])",
       "invalid input 'policies[].id': expected String, got missing or non-string"},
      {R"([7])", "invalid input 'policies[]': expected Object, got 7"},
      {R"([{"id":"ok","action":"read"},{"id":"x","effect":"allow"}])",
       "invalid input 'policies[1]': expected at least one of 'action', 'subject_conditions', 'resource_conditions' "
       "or 'environment_conditions'; a deliberate catch-all is spelled \"action\": \"*\", got a policy with no action "
       "and no conditions"},
      {R"([{"id":"x","subject_conditions":[{"attribute":"a","operator":"like"}]}])",
       "invalid input 'condition.operator': expected valid operator string, got Some(\"like\")"},
  };
  for (const auto& r : rows) {
    ValueMap out = run(std::string(R"({"subject":{},"resource":{},"action":"read","policies":)") +
                       std::string(r.policies) + "}");
    EXPECT_EQ(out.get("allowed")->as_bool(), false);
    EXPECT_EQ(out.get("effect")->as_str(), "Deny");
    EXPECT_EQ(out.get("reason")->as_str(), r.reason);
    EXPECT_EQ(out.get("matched_policy"), nullptr);
  }
  // The node is called directly here to read its own error message, without a workflow around it.
  auto node = abac_node_from_config({});
  const core::ExecutionContext ctx{"run", "abac", {}, std::nullopt};
  auto missing = node->execute(ctx, *core::read_json_value_map(R"({"subject":{},"resource":{},"action":"read"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing required input: policies");
  // An input of the wrong type is reported as missing: the empty array given for subject yields
  // the same kind of message as no value at all.
  auto typed = node->execute(ctx, *core::read_json_value_map(R"({"subject":[],"resource":{},"action":"read","policies":[]})"));
  EXPECT_EQ(typed.error().message(), "missing required input: subject");
}

TEST(AbacNodeMetadataTest, ParametersAndStrategy) {
  const auto& m = abac_node_metadata();
  EXPECT_EQ(m.category, "admin");
  // Asserted rather than expected, because the next checks index up to inputs[4].
  ASSERT_EQ(m.inputs.size(), 5u);
  EXPECT_EQ(m.inputs[4].param_type.debug(), "Array(Object)");
  EXPECT_FALSE(m.inputs[3].required);
  EXPECT_EQ(*m.outputs[2].description, "ID of the policy that produced the decision");
  // Only the exact text selects deny-override.
  const std::string policies =
      R"("subject":{},"resource":{},"action":"r","policies":[{"id":"a","effect":"allow","action":"r"},{"id":"d","action":"r"}])";
  // Policy "d" has no effect and counts as a deny, so allowed shows which strategy ran: false for
  // deny-override, true for first-applicable. Upper case, a trailing space or a number is not an
  // error but falls back to first-applicable.
  for (auto [strategy, allowed] : {std::pair{"\"deny_override\"", false}, std::pair{"\"DENY_OVERRIDE\"", true},
                                   std::pair{"\"deny_override \"", true}, std::pair{"1", true}}) {
    auto node = abac_node_from_config(*core::read_json_value_map(std::string("{\"strategy\":") + strategy + "}"));
    const core::ExecutionContext ctx{"run", "abac", {}, std::nullopt};
    auto out = node->execute(ctx, *core::read_json_value_map("{" + policies + "}"));
    EXPECT_EQ(out->get("allowed")->as_bool(), allowed) << strategy;
  }
}

}  // namespace
}  // namespace rudivir::enterprise
