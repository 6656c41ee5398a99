/*
 * Checks the canonical JSON writer and the digest limits against fixed texts and exact boundaries.
 * The byte-form test compares whole output strings, while the limit tests pair values at a limit,
 * which must pass, with values one step past it, which must fail. The two depth limits are
 * separate: canonicalize refuses a value at depth 256, counted from zero, and check_digest_limits
 * refuses level 51, counted from one.
 */
#include "trust_sign/canonical.h"

#include <gtest/gtest.h>

#include <string>

#include "core/value.h"

namespace rudivir::trust_sign {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

// Wraps `inner` in `levels` arrays. The default inner is itself an array, so nested_arrays(49)
// holds 50 arrays in all.
Value nested_arrays(std::size_t levels, Value inner = Value::empty_array()) {
  Value v = std::move(inner);
  for (std::size_t i = 0; i < levels; ++i) v = Value(ValueArray{std::move(v)});
  return v;
}

TEST(Canonical, WritesTheProtocolsByteForm) {
  struct Case {
    Value value;
    std::string text;
  };
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61). Doubles keep a fraction or an
  // exponent, which tells 1.0 from the integer 1; the exponent form starts at 1e16 upwards and at
  // 1e-6 downwards. Characters outside the BMP become a surrogate pair.
  const Case cases[] = {
      {Value(ValueMap{{"b", 1}, {"a", 2}, {"B", 3}}), R"({"B":3,"a":2,"b":1})"},
      {Value(ValueMap{{"ab", 1}, {"a", 2}}), R"({"a":2,"ab":1})"},
      {Value(1.0), "1.0"},
      {Value(1), "1"},
      {Value(1e16), "1e+16"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(0.00001), "0.00001"},
      {Value(1e15), "1000000000000000.0"},
      {Value(100.0), "100.0"},
      {Value(12.5), "12.5"},
      {Value(1e-6), "1e-6"},
      {Value(5e-324), "5e-324"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value("\xC3\xA9/\x7F"), R"("\u00e9/\u007f")"},
      {Value("\t\f\x01\"\\"), R"("\t\f\u0001\"\\")"},
      {Value("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
      {Value::empty_object(), "{}"},
      {Value::empty_array(), "[]"},
      {Value(""), R"("")"},
  };
  for (const auto& c : cases) {
    auto text = canonicalize(c.value);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(Canonical, RefusesNestingPastTheLimit) {
  // 256 nested arrays: the innermost sits at depth 255.
  EXPECT_TRUE(canonicalize(nested_arrays(255)));
  auto too_deep = canonicalize(nested_arrays(256));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(),
            "serialization error: canonical sort_keys: max depth exceeded (256)");
  // A scalar inside 256 arrays sits at depth 256.
  EXPECT_FALSE(canonicalize(nested_arrays(256, Value(1))));
}

TEST(Canonical, DigestLimits) {
  // Innermost value at level 50 passes, at level 51 fails.
  EXPECT_TRUE(check_digest_limits(nested_arrays(49)));
  auto deep = check_digest_limits(nested_arrays(50));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "resource limit exceeded: digest_depth (limit: 50, used: 51)");

  EXPECT_TRUE(check_digest_limits(Value(ValueArray(500, Value(1)))));
  auto wide = check_digest_limits(Value(ValueArray(501, Value(1))));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(),
            "resource limit exceeded: digest_container_children (limit: 500, used: 501)");
  ValueMap members;
  for (int i = 0; i < 501; ++i) members.insert(std::to_string(i), Value(i));
  auto wide_object = check_digest_limits(Value(std::move(members)));
  ASSERT_FALSE(wide_object);
  EXPECT_EQ(wide_object.error().used, 501u);

  // 1 + 271 arrays of 368 values = 100,000 values.
  ValueArray top(271, Value(ValueArray(368, Value(nullptr))));
  // Passes a copy, because `top` gets one more element below. Its 271 children and their 368 each
  // stay under the 500-child limit, so only the node count can fail.
  EXPECT_TRUE(check_digest_limits(Value(top)));
  top.push_back(Value(nullptr));
  auto many = check_digest_limits(Value(std::move(top)));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().to_string(),
            "resource limit exceeded: digest_total_nodes (limit: 100000, used: 100001)");

  EXPECT_TRUE(check_digest_limits(Value(std::string(10'000'000, 'x'))));
  // Keys count too: a key of one byte and a string of 9,999,999 bytes are exactly at the limit.
  EXPECT_TRUE(check_digest_limits(Value(ValueMap{{"k", Value(std::string(9'999'999, 'x'))}})));
  // The key's second byte tips the sum: 2 + 9,999,999 = 10,000,001.
  auto big = check_digest_limits(Value(ValueMap{{"kk", Value(std::string(9'999'999, 'x'))}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(),
            "resource limit exceeded: digest_string_bytes (limit: 10000000, used: 10000001)");
}

}  // namespace
}  // namespace rudivir::trust_sign
