/*
 * Exercises policies from single rule results up to a whole engine and its JSON input. Rules are
 * judged against a context, their results are combined into Allow, Deny or NoDecision, and the
 * debug text of that decision is compared so that the reason is checked too. The engine tests
 * depend on call order: every add, reload, rollback or removal changes the live policy or the
 * history that later lines inspect. The JSON tests fix which inputs are accepted and how each
 * refusal begins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record.h"
#include "enterprise/policy/engine.h"

namespace rudivir::enterprise {
namespace {

using core::Value;

// The attributes are fixed so that ABAC rows can rely on them. The integer kind of n matters,
// because one row compares it with a double.
AccessContext context_for(std::string role, std::string resource, std::string action) {
  AccessContext ctx;
  ctx.user = AccessUser::create("u1").with_role(std::move(role)).with_attribute("dept", Value("eng")).with_attribute(
      "n", Value(1));
  ctx.resource = std::move(resource);
  ctx.action = std::move(action);
  return ctx;
}

// Replaces the rule list as a whole, so a row can also supply an empty one.
Policy policy_with(std::string id, std::vector<PolicyRule> rules, PolicyCombination c) {
  Policy p = Policy::create(std::move(id), "name").with_combination(c);
  p.rules = std::move(rules);
  return p;
}

TEST(PolicyEngineTest, RuleKindsAndCombinations) {
  const AccessContext ctx = context_for("admin", "docs", "read");
  const PolicyRule pass = RbacRule{"admin", "*", "read"};
  const PolicyRule fail = RbacRule{"admin", "docs:*", "read"};  // no prefix matching here
  struct Row {
    std::vector<PolicyRule> rules;
    PolicyCombination combination;
    std::string want;
  };
  // Rule numbers in the reasons start at zero, so "rule 1" is the second rule. A majority means
  // strictly more than half: 2 of 4 is exactly 50% and denies, while 1 of 1 allows. A policy
  // without rules yields NoDecision, not Deny. ABAC equality is strict about number kinds, so
  // integer 1 does not match 1.0, although expressions would treat them as equal.
  const std::vector<Row> rows = {
      {{pass, fail, fail}, PolicyCombination::AllMustPass, "Deny(\"policy 'p' denied: rule 1 failed (all_must_pass)\")"},
      {{pass, pass}, PolicyCombination::AllMustPass, "Allow"},
      {{fail, fail}, PolicyCombination::AnyMustPass, "Deny(\"policy 'p' denied: no rules passed (any_must_pass)\")"},
      {{fail, pass}, PolicyCombination::AnyMustPass, "Allow"},
      {{pass, pass, fail, fail},
       PolicyCombination::MajorityPass,
       "Deny(\"policy 'p' denied: 2/4 rules passed (majority_pass requires >50%)\")"},
      {{pass}, PolicyCombination::MajorityPass, "Allow"},
      {{}, PolicyCombination::AnyMustPass, "NoDecision(PolicyHasNoRules(\"p\"))"},
      {{AbacRule{"dept", Value("eng"), "docs"}, AbacRule{"n", Value(1), "*"}}, PolicyCombination::AllMustPass, "Allow"},
      {{AbacRule{"n", Value(1.0), "*"}}, PolicyCombination::AllMustPass,
       "Deny(\"policy 'p' denied: rule 0 failed (all_must_pass)\")"},
      {{AbacRule{"dept", Value("eng"), "other"}}, PolicyCombination::AllMustPass,
       "Deny(\"policy 'p' denied: rule 0 failed (all_must_pass)\")"},
      {{CustomRule{"user.dept == \"eng\" AND action == \"read\""}}, PolicyCombination::AllMustPass, "Allow"},
      {{CustomRule{"user.dept"}, pass}, PolicyCombination::AnyMustPass, "Allow"},  // evaluation error counts as fail
  };
  for (const auto& row : rows) {
    EXPECT_EQ(evaluate_policy(policy_with("p", row.rules, row.combination), ctx).debug(), row.want);
  }
}

TEST(PolicyEngineTest, AddRefusesDuplicatesBeforeExpressions) {
  PolicyEngine engine;
  ASSERT_TRUE(engine.add_policy(policy_with("p1", {CustomRule{"true"}}, PolicyCombination::AllMustPass)));
  // This policy has both a taken id and a broken expression. Getting the duplicate error shows
  // that the id is checked first.
  auto dup = engine.add_policy(policy_with("p1", {CustomRule{"a ="}}, PolicyCombination::AllMustPass));
  EXPECT_EQ(dup.error().message(), "Policy already exists: p1");
  // Rules 1 and 2 are both invalid, and the error of the earlier one is reported. The inner
  // message is embedded whole, which is why its prefix appears twice.
  auto bad = engine.add_policy(
      policy_with("p2", {CustomRule{"true"}, CustomRule{"a = b"}, CustomRule{"("}}, PolicyCombination::AllMustPass));
  EXPECT_EQ(bad.error().message(),
            "Policy expression error: policy 'p2' has invalid expression: Policy expression error: expected '==' but "
            "found single '='");
  // Neither refused policy left anything behind in the engine.
  EXPECT_EQ(engine.list_policies(), std::vector<std::string>{"p1"});
  EXPECT_EQ(engine.evaluate("nope", context_for("a", "b", "c")).debug(), "NoDecision(PolicyNotFound(\"nope\"))");
}

TEST(PolicyEngineTest, ReloadHistoryAndRollback) {
  PolicyEngine engine;
  ASSERT_TRUE(engine.add_policy(Policy::create("p", "n").with_rule(CustomRule{"true"})));
  // Each reload moves the replaced policy to the end of the history. After two of them 3.0 is live
  // and the history holds 1.0 and 2.0, oldest first.
  ASSERT_TRUE(engine.reload_policy("p", Policy::create("p", "n").with_version("2.0").with_rule(CustomRule{"true"})));
  ASSERT_TRUE(engine.reload_policy("p", Policy::create("p", "n").with_version("3.0").with_rule(CustomRule{"false"})));
  EXPECT_EQ(engine.policy_versions("p"), (std::vector<std::string>{"1.0", "2.0"}));
  // Rollback looks only in the history, so the live version is reported as not found.
  EXPECT_EQ(engine.rollback_policy("p", "3.0").error().message(), "Policy version not found: policy=p, version=3.0");
  // The chosen version leaves the history and the one it replaces is appended: [1.0, 2.0] with 3.0
  // live becomes [2.0, 3.0] with 1.0 live.
  ASSERT_TRUE(engine.rollback_policy("p", "1.0"));
  EXPECT_EQ(engine.get_policy("p")->version, "1.0");
  EXPECT_EQ(engine.policy_versions("p"), (std::vector<std::string>{"2.0", "3.0"}));
  // The same swap again takes out 3.0 and appends 1.0, so the history records the order of
  // replacement, not of version numbers.
  ASSERT_TRUE(engine.rollback_policy("p", "3.0"));
  EXPECT_EQ(engine.policy_versions("p"), (std::vector<std::string>{"2.0", "1.0"}));

  EXPECT_TRUE(engine.policy_versions("ghost").empty());
  EXPECT_EQ(engine.rollback_policy("ghost", "1.0").error().message(), "Policy not found: ghost");
  EXPECT_EQ(engine.reload_policy("ghost", Policy::create("g", "g")).error().message(), "Policy not found: ghost");
  // A reload with an invalid expression is refused before the history is touched, so it still has
  // two entries.
  auto bad = engine.reload_policy("p", Policy::create("p", "n").with_rule(CustomRule{"x >"}));
  EXPECT_EQ(bad.error().kind(), EnterpriseError::Kind::PolicyExpression);
  EXPECT_EQ(engine.policy_versions("p").size(), 2u);

  ASSERT_TRUE(engine.remove_policy("p"));
  EXPECT_EQ(engine.remove_policy("p").error().message(), "Policy not found: p");
  // Removal discards the history as well; a policy added later under the same id starts with none.
  ASSERT_TRUE(engine.add_policy(Policy::create("p", "n")));
  EXPECT_TRUE(engine.policy_versions("p").empty());
}

TEST(PolicyEngineTest, ListingNamesTheRecordsAfterAReloadUnderAnotherId) {
  PolicyEngine engine;
  ASSERT_TRUE(engine.add_policy(Policy::create("a", "A")));
  // The record stays stored under the key "a" although its own id is now "b". Lookup goes by the
  // key, while listing reports the id inside the record, so a listed name need not be one that
  // get_policy can find.
  ASSERT_TRUE(engine.reload_policy("a", Policy::create("b", "B")));
  EXPECT_EQ(engine.list_policies(), std::vector<std::string>{"b"});
  EXPECT_EQ(engine.get_policy("a")->id, "b");
  EXPECT_EQ(engine.get_policy("b"), nullptr);
}

TEST(PolicyEngineTest, EvaluateAll) {
  PolicyEngine engine;
  const AccessContext ctx = context_for("admin", "docs", "read");
  EXPECT_EQ(engine.evaluate_all(ctx).debug(), "NoDecision(NoPoliciesConfigured)");
  ASSERT_TRUE(engine.add_policy(Policy::create("yes", "y").with_rule(CustomRule{"true"})));
  EXPECT_TRUE(engine.evaluate_all(ctx).is_allowed());
  ASSERT_TRUE(engine.add_policy(Policy::create("no", "n").with_rule(CustomRule{"false"})));
  // One denial outweighs the allow from "yes", and the result carries the denying policy's own
  // reason.
  EXPECT_EQ(engine.evaluate_all(ctx).debug(), "Deny(\"policy 'no' denied: rule 0 failed (all_must_pass)\")");
}

TEST(PolicyJsonTest, PolicyAndRuleForms) {
  PolicyEngine engine;
  // With every field absent, id is the one reported. Only the start of the message is compared,
  // leaving its tail free.
  auto empty = engine.load_from_json("{}");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), EnterpriseError::Kind::PolicyDefinition);
  EXPECT_TRUE(empty.error().message().starts_with("Policy definition error: invalid JSON: missing field `id`"))
      << empty.error().message();

  // Field order is free and the unknown keys "extra" and "note" are ignored. The combination may
  // also be written as an object with one key and a null value. The two timestamps name the same
  // instant: 03:04:05 at +02:00 is 01:04:05 UTC.
  const std::string json = R"({"name":"n","id":"p","version":"1.0","description":null,"extra":1,
    "rules":[{"role":"admin","action":"write","type":"rbac","resource":"users"},
             {"type":"abac","attribute":"department","value":["eng","ops"],"resource":"doc","note":"x"},
             {"type":"custom","expression":"true"}],
    "combination":{"any_must_pass":null},"created_at":"2024-01-02T03:04:05+02:00","updated_at":"2024-01-02T01:04:05Z"})";
  ASSERT_TRUE(engine.load_from_json(json));
  const Policy* p = engine.get_policy("p");
  // The lines below dereference the pointer, so the test has to stop here if the policy was not
  // stored.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->rules[0], PolicyRule(RbacRule{"admin", "users", "write"}));
  EXPECT_EQ(p->rules[1], PolicyRule(AbacRule{"department", Value::array({Value("eng"), Value("ops")}), "doc"}));
  EXPECT_EQ(p->combination, PolicyCombination::AnyMustPass);
  EXPECT_EQ(p->created_at, p->updated_at);
  EXPECT_FALSE(p->description.has_value());

  struct Row {
    std::string_view text, error_start;
  };
  // The type tag is case-sensitive, and giving it twice is an error even when both values agree.
  const std::vector<Row> rules = {
      {R"({"type":"custom"})", "missing field `expression`"},
      {R"({"type":"Custom","expression":"true"})", "unknown variant `Custom`, expected one of `rbac`, `abac`, `custom`"},
      {R"({"expression":"true"})", "missing field `type`"},
      {R"({"type":"rbac","type":"rbac","role":"a","resource":"b","action":"c"})", "duplicate field `type`"},
      {R"({"type":"rbac","role":1,"resource":"b","action":"c"})", "invalid type: integer `1`"},
      {R"({"type":"rbac","role":"a","role":"a","resource":"b","action":"c"})", "duplicate field `role`"},
  };
  for (const auto& r : rules) {
    auto got = core::record_from_json<PolicyRule>(r.text);
    ASSERT_FALSE(got.has_value()) << r.text;
    EXPECT_TRUE(got.error().message.starts_with(r.error_start)) << got.error().message;
  }
  // An explicit null counts as a supplied value; it is not treated as a missing field.
  auto abac_null = core::record_from_json<PolicyRule>(R"({"type":"abac","attribute":"a","value":null,"resource":"r"})");
  ASSERT_TRUE(abac_null.has_value());
  auto upper = core::record_from_json<PolicyCombination>(R"("All_Must_Pass")");
  EXPECT_EQ(upper.error().message,
            "unknown variant `All_Must_Pass`, expected one of `all_must_pass`, `any_must_pass`, `majority_pass`");
  // The tag is written ahead of the rule's own fields.
  EXPECT_EQ(core::record_to_json(PolicyRule(CustomRule{"true"})), R"({"type":"custom","expression":"true"})");
}

}  // namespace
}  // namespace rudivir::enterprise
