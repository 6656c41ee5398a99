#include "zelk/plan_gradient.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rudivir::zelk {
namespace {

TEST(PlanGradient, JsonForm) {
  PlanGradient g;
  EXPECT_EQ(plan_gradient_to_json(g),
            R"({"retry_budget":2,"after_retry_exhaustion":"Held","resolution_timeout":{"secs":300,"nanos":0},)"
            R"("optional_node_failure":"Flagged","budget_flag_threshold":0.8,"budget_hold_threshold":0.95,)"
            R"("dimension_thresholds":{}})");
  g.after_retry_exhaustion = GradientZone::Blocked;
  g.resolution_timeout = std::chrono::milliseconds(1500);
  g.budget_flag_threshold = std::nan("");
  g.dimension_thresholds["financial"] = {0.5, 0.9};
  EXPECT_EQ(plan_gradient_to_json(g),
            R"({"retry_budget":2,"after_retry_exhaustion":"Blocked","resolution_timeout":{"secs":1,"nanos":500000000},)"
            R"("optional_node_failure":"Flagged","budget_flag_threshold":null,"budget_hold_threshold":0.95,)"
            R"("dimension_thresholds":{"financial":{"flag_threshold":0.5,"hold_threshold":0.9}}})");
}

}  // namespace
}  // namespace rudivir::zelk
