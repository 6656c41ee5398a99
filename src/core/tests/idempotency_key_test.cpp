/*
 * Pins down the keys derived for a workflow node when the strategy is execution scoped, input
 * scoped, taken from a named input, or none. The derive helper fixes the workflow hash and node
 * id, so a case varies the strategy, tenant, run, configuration and inputs. The outcome can be a
 * key, no key, or a refusal when a key that leaves out the run has no tenant to separate it. The
 * last tests cover the display text from which the from-input keys are built.
 */
#include "core/idempotency_key.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

std::string key_of(const IdempotencyKeyOutcome& outcome) {
  const auto* key = std::get_if<IdempotencyKey>(&outcome);
  return key == nullptr ? std::string("<none>") : key->key;
}

// The fixed node id contains a slash, which the expected keys show unescaped, unlike a slash in
// the tenant.
IdempotencyKeyOutcome derive(const IdempotencyKeyStrategy& s, std::optional<std::string_view> tenant,
                             std::string_view run = "run-1", const ValueMap& config = {},
                             const ValueMap& inputs = {}) {
  return generate_key(s, tenant, "wfhash", run, "node/1", config, inputs);
}

// A slash separates the parts of a key and * stands for no tenant, so in a tenant they become %2F
// and %2A. The percent sign becomes %25, which keeps a tenant that literally contains "%2F"
// distinct from an escaped slash.
TEST(IdempotencyKey, ExecutionScopedEscapesTheTenant) {
  const auto s = IdempotencyKeyStrategy::execution_scoped();
  struct Case {
    std::optional<std::string_view> tenant;
    std::string key;
  };
  const Case cases[] = {
      {std::nullopt, "exec:*/wfhash/run-1/node/1"},
      {"", "exec:*/wfhash/run-1/node/1"},
      {" \t\xE3\x80\x80", "exec:*/wfhash/run-1/node/1"},  // Unicode blanks only
      {"acme", "exec:acme/wfhash/run-1/node/1"},
      {"a/b", "exec:a%2Fb/wfhash/run-1/node/1"},
      {"*", "exec:%2A/wfhash/run-1/node/1"},
      {"50%", "exec:50%25/wfhash/run-1/node/1"},
      {" x ", "exec: x /wfhash/run-1/node/1"},  // declared tenants are not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(derive(s, c.tenant)), c.key);
}

TEST(IdempotencyKey, NoneGivesNoKey) {
  EXPECT_TRUE(std::holds_alternative<NoIdempotencyKey>(
      derive(IdempotencyKeyStrategy::none(), "acme")));
}

TEST(IdempotencyKey, InputScopedHashesConfigOverlaidWithInputs) {
  const auto s = IdempotencyKeyStrategy::input_scoped();
  const ValueMap config{{"mode", Value("fast")}, {"x", Value(1)}};
  const ValueMap inputs{{"y", Value(2)}};
  const auto first = key_of(derive(s, "acme", "run-1", config, inputs));
  EXPECT_EQ(first, key_of(derive(s, "acme", "run-2", config, inputs)));  // run id not in key
  ASSERT_TRUE(first.starts_with("input:acme/wfhash/node/1/"));
  const auto hash = first.substr(std::string("input:acme/wfhash/node/1/").size());
  EXPECT_EQ(hash.size(), 32u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_NE(first, key_of(derive(s, "acme", "run-1", config, ValueMap{{"y", Value(3)}})));
  // An input named like a configuration entry hides it from the hash.
  const ValueMap other_config{{"mode", Value("slow")}, {"x", Value(1)}};
  const ValueMap hiding{{"mode", Value("same")}, {"y", Value(2)}};
  // After the overlay both sides hash mode "same", x 1 and y 2, so the difference between "fast"
  // and "slow" cannot show.
  EXPECT_EQ(key_of(derive(s, "acme", "run-1", config, hiding)),
            key_of(derive(s, "acme", "run-1", other_config, hiding)));
}

TEST(IdempotencyKey, InputScopedDigestIsSha256OfTheCompactJson) {
  // {"a":1} hashes to 015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862.
  const auto key = key_of(derive(IdempotencyKeyStrategy::input_scoped(), "t", "r",
                                 ValueMap{{"a", Value(1)}}, ValueMap()));
  // The key keeps the first 32 of the 64 hex digits, which is 16 of the 32 digest bytes.
  EXPECT_EQ(key, "input:t/wfhash/node/1/015abd7f5cc57a2dd94b7590f04ad808");
}

// These keys do not contain the run id, so they are refused without a tenant instead of being
// filed under *. A blank tenant counts as missing.
TEST(IdempotencyKey, SharedNamespacesNeedATenant) {
  const ValueMap inputs{{"order", Value("A-1")}};
  for (const auto& s : {IdempotencyKeyStrategy::input_scoped(),
                        IdempotencyKeyStrategy::from_input("order")}) {
    EXPECT_TRUE(std::holds_alternative<IdempotencyKeyRefused>(derive(s, std::nullopt, "r", {}, inputs)))
        << s.kind_name();
    EXPECT_TRUE(std::holds_alternative<IdempotencyKeyRefused>(derive(s, "  ", "r", {}, inputs)))
        << s.kind_name();
  }
}

// The text goes into the key as displayed, so the string A-1 keeps its quotes. A missing input
// gives no key, which is a different outcome from a refusal.
TEST(IdempotencyKey, FromInputUsesTheValueDisplayText) {
  const auto s = IdempotencyKeyStrategy::from_input("order");
  EXPECT_EQ(key_of(derive(s, "acme", "r", {}, ValueMap{{"order", Value("A-1")}})),
            "custom:acme/wfhash/node/1/\"A-1\"");
  EXPECT_TRUE(std::holds_alternative<NoIdempotencyKey>(
      derive(s, "acme", "r", {}, ValueMap{{"other", Value(1)}})));
  EXPECT_EQ(s.input_key(), "order");
  EXPECT_EQ(s.kind_name(), "from_input");
}

// Display text is close to JSON but not the same: an inner quote stays unescaped, non-finite
// numbers are spelled out and bytes show just their length. Object members are listed by key, so a
// comes before b here. A change to this text would change the from-input keys.
TEST(IdempotencyKey, DisplayText) {
  ValueMap object{{"b", Value::array({Value(1), Value("x")})}, {"a", Value()}};
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(-5), "-5"},
      {Value(1.5), "1.5"},
      {Value(2.0), "2.0"},
      {Value(std::nan("")), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "Infinity"},
      {Value(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Value("a\"b"), "\"a\"b\""},
      {Value::from_bytes("abc"), "<3 bytes>"},
      {Value::empty_array(), "[]"},
      {Value::empty_object(), "{}"},
      {Value(object), R"({"a": null, "b": [1, "x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_display_text(c.value), c.text);
}

TEST(IdempotencyKey, DisplayTextOfDeepValuesDoesNotRecurse) {
  Value v(1);
  for (int i = 0; i < 100000; ++i) {
    ValueArray wrapper;
    // Moving the value into its wrapper avoids copying the nesting built so far at each of the
    // 100000 steps.
    wrapper.push_back(std::move(v));
    v = Value(std::move(wrapper));
  }
  const auto text = value_display_text(v);
  // There are 100000 opening brackets, one digit and 100000 closing brackets. One stack frame per
  // level could exhaust the stack long before that.
  EXPECT_EQ(text.size(), 200001u);
}

}  // namespace
}  // namespace rudivir::core
