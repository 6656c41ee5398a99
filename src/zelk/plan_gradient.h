// How a plan's budget consumption and failures map onto verdict zones, and the
// JSON form plans embed under "gradient": {"retry_budget":2,
// "after_retry_exhaustion":"Held","resolution_timeout":{"secs":300,"nanos":0},
// "optional_node_failure":"Flagged","budget_flag_threshold":0.8,
// "budget_hold_threshold":0.95,"dimension_thresholds":{}}; non-finite
// thresholds are written as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "zelk/verdict.h"

namespace rudivir::core {
class JsonWriter;
}  // namespace rudivir::core

namespace rudivir::zelk {

struct DimensionGradient {
  double flag_threshold = 0.0;
  double hold_threshold = 0.0;
};

struct PlanGradient {
  std::uint64_t retry_budget = 2;
  GradientZone after_retry_exhaustion = GradientZone::Held;
  std::chrono::nanoseconds resolution_timeout = std::chrono::seconds(300);
  GradientZone optional_node_failure = GradientZone::Flagged;
  double budget_flag_threshold = 0.80;
  double budget_hold_threshold = 0.95;
  std::map<std::string, DimensionGradient, std::less<>> dimension_thresholds;
};

std::string plan_gradient_to_json(const PlanGradient& gradient);
void write_plan_gradient(core::JsonWriter& w, const PlanGradient& gradient);
// The key and the zone's record text ("AutoApproved" ... "Blocked"), for the
// zone entries of plan events and ledger entries.
void write_zone_entry(core::JsonWriter& w, std::string_view key, GradientZone zone);

}  // namespace rudivir::zelk
