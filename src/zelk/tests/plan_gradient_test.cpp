/*
 * Checks the JSON form of PlanGradient in both directions, together with the error texts of its
 * reader. Most reading cases start from the default object's text and swap or drop one value, so a
 * failure points at a single field. Reading and range checking are kept apart: an out-of-range
 * number is read, and validate_plan_gradient is what refuses it. A last test feeds the writer's
 * output back to the reader with extreme values.
 */
#include "zelk/plan_gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::zelk {
namespace {

// The text is compared byte for byte, so key order, number forms and the absence of spaces are all
// part of what the writer must keep.
TEST(PlanGradient, JsonForm) {
  PlanGradient g;
  EXPECT_EQ(plan_gradient_to_json(g),
            R"({"retry_budget":2,"after_retry_exhaustion":"Held","resolution_timeout":{"secs":300,"nanos":0},)"
            R"("optional_node_failure":"Flagged","budget_flag_threshold":0.8,"budget_hold_threshold":0.95,)"
            R"("dimension_thresholds":{}})");
  g.after_retry_exhaustion = GradientZone::Blocked;
  // 1500 ms splits into 1 whole second and 500000000 remaining nanoseconds.
  g.resolution_timeout = core::Duration::from_millis(1500);
  // JSON has no way to write NaN, so the writer is expected to put null here.
  g.budget_flag_threshold = std::nan("");
  g.dimension_thresholds["financial"] = {0.5, 0.9};
  EXPECT_EQ(plan_gradient_to_json(g),
            R"({"retry_budget":2,"after_retry_exhaustion":"Blocked","resolution_timeout":{"secs":1,"nanos":500000000},)"
            R"("optional_node_failure":"Flagged","budget_flag_threshold":null,"budget_hold_threshold":0.95,)"
            R"("dimension_thresholds":{"financial":{"flag_threshold":0.5,"hold_threshold":0.9}}})");
}

// The default gradient's keys and values, in writing order.
const std::vector<std::pair<std::string_view, std::string_view>> kDefaultEntries = {
    {"retry_budget", "2"},
    {"after_retry_exhaustion", R"("Held")"},
    {"resolution_timeout", R"({"secs": 300, "nanos": 0})"},
    {"optional_node_failure", R"("Flagged")"},
    {"budget_flag_threshold", "0.8"},
    {"budget_hold_threshold", "0.95"},
    {"dimension_thresholds", "{}"},
};

// The default text with one key's value replaced (or the key left out when `value` is empty).
std::string with(std::string_view key = {}, std::string_view value = {}) {
  std::string text = "{";
  for (const auto& [k, v] : kDefaultEntries) {
    std::string_view written = v;
    if (k == key) {
      // Skipping before the separator is written keeps the text well formed wherever the dropped
      // key stands.
      if (value.empty()) continue;
      written = value;
    }
    // The opening brace alone gives size 1, so no comma precedes the first entry written, even
    // when the first key is the one left out.
    if (text.size() > 1) text += ", ";
    text += '"';
    text += k;
    text += "\": ";
    text += written;
  }
  text += '}';
  return text;
}

TEST(PlanGradient, ReadsTheDefaultAndItsVariants) {
  auto g = plan_gradient_from_json(with());
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(*g, PlanGradient{});

  // A variant may also be given as an object whose only key is the variant name and whose value is
  // null.
  auto held = plan_gradient_from_json(with("after_retry_exhaustion", R"({"Held": null})"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->after_retry_exhaustion, GradientZone::Held);

  // An integer literal must be accepted for a floating point field.
  auto whole = plan_gradient_from_json(with("budget_flag_threshold", "1"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->budget_flag_threshold, 1.0);

  // Nanoseconds of a second or more carry into the seconds; [secs, nanos] reads too.
  auto carried = plan_gradient_from_json(with("resolution_timeout", R"({"secs": 1, "nanos": 2500000000})"));
  // 2500000000 ns is 2 s and 500000000 ns; added to the given 1 s that makes 3.5 s, or 3500 ms.
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->resolution_timeout, core::Duration::from_millis(3500));
  auto positional = plan_gradient_from_json(with("resolution_timeout", "[7, 5]"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->resolution_timeout, *core::Duration::from_parts(7, 5));

  // Thresholds of a dimension read from named members or from an array, where the flag value comes
  // before the hold value.
  for (std::string_view dims :
       {R"({"financial": {"flag_threshold": 0.5, "hold_threshold": 0.9}})", R"({"financial": [0.5, 0.9]})"}) {
    auto d = plan_gradient_from_json(with("dimension_thresholds", dims));
    ASSERT_TRUE(d.has_value()) << dims;
    EXPECT_EQ(d->dimension_thresholds.at("financial"), (DimensionGradient{0.5, 0.9}));
  }

  // Out-of-range values are the validation's business, not the reader's.
  auto odd = plan_gradient_from_json(with("budget_hold_threshold", "1.7"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(validate_plan_gradient(*odd).has_value());
}

TEST(PlanGradient, ReadingErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // 18446744073709551615 is the largest u64, so the one second carried out of 1000000000 ns has no
  // room left. 4294967296 is 2^32, one more than a u32 can hold. The array form needs all 7 fields
  // and the sample stops after 6.
  const std::vector<Case> cases = {
      {with("dimension_thresholds", ""), "missing field `dimension_thresholds`"},
      {with("resolution_timeout", "300"), "invalid type: integer `300`, expected struct Duration"},
      {with("resolution_timeout", R"({"secs": 300})"), "missing field `nanos`"},
      {with("resolution_timeout", R"({"secs": 300, "nanos": 0, "ms": 1})"),
       "unknown field `ms`, expected `secs` or `nanos`"},
      {with("resolution_timeout", R"({"secs": 18446744073709551615, "nanos": 1000000000})"),
       "overflow deserializing Duration"},
      {with("resolution_timeout", R"({"secs": 1, "nanos": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with("after_retry_exhaustion", R"("held")"),
       "unknown variant `held`, expected one of `AutoApproved`, `Flagged`, `Held`, `Blocked`"},
      {with("after_retry_exhaustion", "1"), "expected value"},
      {with("budget_flag_threshold", R"("0.8")"), R"(invalid type: string "0.8", expected f64)"},
      {with("retry_budget", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("retry_budget", "2.5"), "invalid type: floating point `2.5`, expected u64"},
      {"[2, \"Held\", [300, 0], \"Flagged\", 0.8, 0.95]", "invalid length 6, expected struct PlanGradient with 7 elements"},
      {R"({"retry_budget": 1, "retry_budget": 1})", "duplicate field `retry_budget`"},
  };
  for (const Case& c : cases) {
    auto g = plan_gradient_from_json(c.text);
    ASSERT_FALSE(g.has_value()) << c.text;
    // Only the text up to " at line " is compared, so the position after it may change without
    // breaking these cases.
    EXPECT_TRUE(g.error().to_string().starts_with(c.message + " at line ")) << c.text << "\n" << g.error().to_string();
  }
}

TEST(PlanGradient, WhatTheWriterWritesReadsBackEqual) {
  PlanGradient g;
  // This value has no exact double, so the round trip fails if either side passes integers through
  // floating point.
  g.retry_budget = UINT64_MAX;
  g.after_retry_exhaustion = GradientZone::Blocked;
  g.resolution_timeout = core::Duration::max();
  g.optional_node_failure = GradientZone::AutoApproved;
  // The sum is slightly above the double written as 0.3, so equality holds only if the writer
  // prints enough digits to restore the same bits.
  g.budget_flag_threshold = 0.1 + 0.2;
  g.dimension_thresholds["financial"] = {0.5, 0.9};
  g.dimension_thresholds["temporal"] = {1e-7, 1.0};
  auto back = plan_gradient_from_json(plan_gradient_to_json(g));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, g);
}

}  // namespace
}  // namespace rudivir::zelk
