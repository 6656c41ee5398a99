/*
 * Checks which gradients validate_plan_gradient accepts and which single error it reports when a
 * rule is broken. Each table row edits a fresh default gradient, so rows can't influence one
 * another. The expected order is finite before range, range before the flag-below-hold rule, and
 * global fields before the overrides of single dimensions. Messages are compared in full,
 * including the field name and the printed value.
 */
#include "zelk/plan_gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace rudivir::zelk {
namespace {

TEST(PlanGradient, ValidationReportsTheFirstFailureInOrder) {
  // Ordered comparisons with NaN are false, so a test for "below 0 or above 1" would not notice
  // it; hence the separate finite check expected below.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::function<void(PlanGradient&)> edit;
    const char* message;  // nullptr: valid
  };
  // Some rows break two rules at once to fix their order. A flag of 1.5 also exceeds the default
  // hold of 0.95, yet the range message is expected, and infinity is out of range but is reported
  // as non-finite.
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, nullptr},
      {"bounds inclusive",
       [](auto& g) {
         g.budget_flag_threshold = 0.0;
         g.budget_hold_threshold = 1.0;
       },
       nullptr},
      {"flag NaN before range", [nan](auto& g) { g.budget_flag_threshold = nan; },
       "non-finite gradient threshold: budget_flag_threshold = NaN"},
      {"hold infinite", [](auto& g) { g.budget_hold_threshold = std::numeric_limits<double>::infinity(); },
       "non-finite gradient threshold: budget_hold_threshold = inf"},
      {"flag out of range", [](auto& g) { g.budget_flag_threshold = 1.5; },
       "threshold budget_flag_threshold = 1.5 outside [0.0, 1.0]"},
      {"hold negative", [](auto& g) { g.budget_hold_threshold = -0.1; },
       "threshold budget_hold_threshold = -0.1 outside [0.0, 1.0]"},
      {"equal thresholds",
       [](auto& g) {
         // Flag must be strictly below hold, so equal values already fail.
         g.budget_flag_threshold = 0.9;
         g.budget_hold_threshold = 0.9;
       },
       "flag threshold (0.9) must be < hold threshold (0.9)"},
      {"after retry flagged", [](auto& g) { g.after_retry_exhaustion = GradientZone::Flagged; },
       "after_retry_exhaustion must be Held or Blocked, got Flagged"},
      {"after retry blocked", [](auto& g) { g.after_retry_exhaustion = GradientZone::Blocked; }, nullptr},
      {"optional blocked", [](auto& g) { g.optional_node_failure = GradientZone::Blocked; },
       "optional_node_failure must not be Blocked"},
      {"optional held", [](auto& g) { g.optional_node_failure = GradientZone::Held; }, nullptr},
      {"zero timeout", [](auto& g) { g.resolution_timeout = core::Duration(); }, "resolution_timeout must be > 0"},
      {"one nanosecond timeout", [](auto& g) { g.resolution_timeout = *core::Duration::from_parts(0, 1); }, nullptr},
      {"override inverted", [](auto& g) { g.dimension_thresholds["financial"] = {0.95, 0.9}; },
       "flag threshold (0.95) must be < hold threshold (0.9)"},
      {"override out of range", [](auto& g) { g.dimension_thresholds["financial"] = {1.2, 1.5}; },
       "threshold financial.flag_threshold = 1.2 outside [0.0, 1.0]"},
      {"override hold NaN", [nan](auto& g) { g.dimension_thresholds["temporal"] = {0.5, nan}; },
       "non-finite gradient threshold: temporal.hold_threshold = NaN"},
      {"globals before overrides",
       [](auto& g) {
         // Each of these edits is invalid alone; together, the global failure must be the one
         // reported.
         g.dimension_thresholds["financial"] = {0.95, 0.9};
         g.optional_node_failure = GradientZone::Blocked;
       },
       "optional_node_failure must not be Blocked"},
  };
  for (const Case& c : cases) {
    PlanGradient g;
    c.edit(g);
    auto result = validate_plan_gradient(g);
    if (c.message == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    } else {
      // ASSERT leaves the test here if validation passed, because the next line reads error().
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace rudivir::zelk
