/*
 * Suggests instance counts from CPU and memory utilization, without changing any instances itself.
 * The optimize operation compares the readings with configured thresholds and proposes a step out
 * or in, evaluate rates them on a scale of 0 to 100, and right_size computes the count that would
 * bring the busier resource to about 60%. All three start from the same readings with the same
 * defaults, and only optimize uses the settings.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// Full marks from 30 to 70, falling off on both sides: 15 scores 50, and 85 scores 100 - 15 * 2 =
// 70. The result is negative above 120, so the caller has to clamp it.
double score(double x) {
  if (x >= 30.0 && x <= 70.0) return 100.0;
  if (x > 70.0) return 100.0 - (x - 70.0) * 2.0;
  return x * (100.0 / 30.0);
}

// Builds the list that evaluate and right_size share; they add their other outputs to the returned
// map.
ValueMap one_recommendation(std::string text) {
  ValueMap out;
  out.insert("recommendations", string_array({std::move(text)}));
  return out;
}

}  // namespace

core::NodeMetadata ResourceOptimizerNode::metadata() {
  return edge_metadata(kTypeName, "Resource optimization recommendations",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("cpu_percent", ParamType::Kind::Float),
                        summary_param("memory_percent", ParamType::Kind::Float)},
                       {summary_param("recommendations", ParamType::array_of(ParamType::Kind::String)),
                        summary_param("action", ParamType::Kind::String)},
                       {"resource", "optimizer", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> ResourceOptimizerNode::create(ValueMap config) {
  Settings s;
  // The member's own initial value serves as the fallback, so the defaults live in Settings alone.
  // The thresholds are not compared with each other here.
  s.high_cpu = float_or(config, "high_cpu_threshold", s.high_cpu);
  s.low_cpu = float_or(config, "low_cpu_threshold", s.low_cpu);
  s.high_memory = float_or(config, "high_memory_threshold", s.high_memory);
  s.low_memory = float_or(config, "low_memory_threshold", s.low_memory);
  return std::make_unique<ResourceOptimizerNode>(s);
}

ResourceOptimizerNode::ResourceOptimizerNode(Settings settings)
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: optimize, evaluate, right_size", true),
           make_param("cpu_percent", ParamType::Kind::Float, "Current CPU utilization percentage"),
           make_param("memory_percent", ParamType::Kind::Float, "Current memory utilization percentage"),
           make_param("current_instances", ParamType::Kind::Integer, "Current number of instances"),
           make_param("cost_per_instance", ParamType::Kind::Float, "Cost per instance per hour"),
           make_param("constraints", ParamType::Kind::Object, "Optimization constraints")},
          {make_param("recommendations", ParamType::array_of(ParamType::Kind::String), "Optimization recommendations"),
           make_param("efficiency_score", ParamType::Kind::Float, "Resource efficiency score (0-100)"),
           make_param("action", ParamType::Kind::String, "Recommended action"),
           make_param("target_instances", ParamType::Kind::Integer, "Recommended instance count"),
           make_param("estimated_savings", ParamType::Kind::Float, "Estimated cost savings percentage")}),
      settings_(settings) {}

std::expected<ValueMap, NodeError> ResourceOptimizerNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                  ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  // A missing reading counts as 50, which is inside the band that score rates as ideal.
  const double cpu = float_or(inputs, "cpu_percent", 50.0);
  const double memory = float_or(inputs, "memory_percent", 50.0);
  const std::int64_t current = integer_or(inputs, "current_instances", 1);
  const double current_f = static_cast<double>(current);

  if (op == "optimize") {
    std::vector<std::string> recommendations;
    std::int64_t target = current;
    std::string_view action = "none";
    // One busy resource is enough to scale out, while scaling in below needs both to be idle. This
    // test comes first, so it wins if the thresholds overlap.
    if (cpu > settings_.high_cpu || memory > settings_.high_memory) {
      // current + 1 saturates rather than wrapping at the top of the range.
      const std::int64_t plus_one = current == INT64_MAX ? current : current + 1;
      // Grows by half, but by at least one where the range allows: 4 instances become 6, and 0
      // become 1 because half of nothing adds nothing.
      target = std::max(ceiling_count(current_f * 1.5), plus_one);
      recommendations.push_back(
          fmt::format("Scale out from {} to {} instances due to high utilization (CPU: {}%, Memory: {}%)", current,
                      target, fixed(cpu, 1), fixed(memory, 1)));
      action = "scale_out";
    } else if (cpu < settings_.low_cpu && memory < settings_.low_memory) {
      // Halves the count but never goes below 1, so 4 become 2 and a single instance stays. The
      // text is added only when the count really drops.
      target = std::max<std::int64_t>(ceiling_count(current_f * 0.5), 1);
      if (target < current) {
        recommendations.push_back(
            fmt::format("Scale in from {} to {} instances due to low utilization (CPU: {}%, Memory: {}%)", current,
                        target, fixed(cpu, 1), fixed(memory, 1)));
      }
      action = "scale_in";
    } else {
      recommendations.emplace_back("Current resource allocation is within acceptable thresholds");
    }
    // Assumes cost in proportion to the instance count: going from 4 to 2 saves 50%. The division
    // cannot meet a zero, because target is below current only after scaling in, where target is
    // at least 1.
    const double savings =
        target < current ? (current_f - static_cast<double>(target)) / current_f * 100.0 : 0.0;
    ValueMap out;
    out.insert("recommendations", string_array(recommendations));
    out.insert("action", Value(action));
    out.insert("target_instances", Value(target));
    out.insert("estimated_savings", Value(savings));
    return out;
  }
  if (op == "evaluate") {
    // Clamped after averaging, so a heavily overloaded resource can cancel out a good one. CPU at
    // 200 scores -160 and memory at 50 scores 100; the mean of -30 becomes 0.
    const double efficiency = std::clamp((score(cpu) + score(memory)) * 0.5, 0.0, 100.0);
    std::string text = efficiency < 50.0   ? "Resource allocation is inefficient. Consider right-sizing."
                       : efficiency < 80.0 ? "Resource allocation is acceptable but could be improved."
                                           : "Resource allocation is efficient.";
    ValueMap out = one_recommendation(std::move(text));
    out.insert("efficiency_score", Value(efficiency));
    // Uses the same limit as the first text, so a score of exactly 50 is called acceptable and
    // asks for no action.
    out.insert("action", Value(efficiency < 50.0 ? "right_size" : "none"));
    return out;
  }
  if (op == "right_size") {
    // The ratio to 60 says how many times the present capacity is needed. CPU at 90 and memory at
    // 30 give 1.5 and 0.5; the larger one rules, so 4 instances become 6.
    const double by_cpu = cpu / 60.0;
    const double by_memory = memory / 60.0;
    // fmax takes the other quotient when one is not a number.
    const std::int64_t target = std::max<std::int64_t>(ceiling_count(std::fmax(by_cpu, by_memory) * current_f), 1);
    std::string text = current < target   ? fmt::format("Increase instances from {} to {} to achieve ~60% utilization", current, target)
                       : target < current ? fmt::format("Decrease instances from {} to {} to achieve ~60% utilization", current, target)
                                          : std::string("Current instance count is already right-sized");
    ValueMap out = one_recommendation(std::move(text));
    out.insert("target_instances", Value(target));
    out.insert("action", Value(target != current ? "resize" : "none"));
    return out;
  }
  return std::unexpected(unknown_operation(op, "optimize, evaluate, right_size"));
}

}  // namespace rudivir::nodes::edge
