/*
 * Computes scaling targets and describes them; no instance is started, stopped or resized here.
 * Horizontal scaling takes the requested count, auto_scale derives one from CPU load, and plan
 * derives one from CPU and memory and shows its working. These three keep the final target within
 * the configured bounds through one shared clamp. Vertical scaling deals in cores and memory
 * instead, so those bounds do not apply to it. Carrying out the result is left to whoever reads
 * the outputs.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// Compares the count after clamping, so a request cut back to the current count reports none.
std::string_view direction(std::int64_t current, std::int64_t target) {
  if (current < target) return "up";
  if (target < current) return "down";
  return "none";
}

}  // namespace

core::NodeMetadata ResourceScalerNode::metadata() {
  return edge_metadata(kTypeName, "Horizontal and vertical scaling operations",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("current_instances", ParamType::Kind::Integer),
                        summary_param("target_instances", ParamType::Kind::Integer)},
                       {summary_param("action", ParamType::Kind::String),
                        summary_param("target_instances", ParamType::Kind::Integer),
                        summary_param("message", ParamType::Kind::String)},
                       {"scaler", "autoscale", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> ResourceScalerNode::create(ValueMap config) {
  // Keys missing from the config keep the values that Settings starts with. No check is made that
  // min_instances is below max_instances; the clamp in execute copes with either order.
  Settings s;
  s.min_instances = integer_or(config, "min_instances", s.min_instances);
  s.max_instances = integer_or(config, "max_instances", s.max_instances);
  s.target_cpu_percent = float_or(config, "target_cpu_percent", s.target_cpu_percent);
  s.cooldown_seconds = integer_or(config, "cooldown_seconds", s.cooldown_seconds);
  return std::make_unique<ResourceScalerNode>(s);
}

ResourceScalerNode::ResourceScalerNode(Settings settings)
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: scale_horizontal, scale_vertical, auto_scale, plan", true),
           make_param("current_instances", ParamType::Kind::Integer, "Current instance count"),
           make_param("target_instances", ParamType::Kind::Integer, "Target instance count for horizontal scaling"),
           make_param("cpu_percent", ParamType::Kind::Float, "Current CPU utilization"),
           make_param("memory_percent", ParamType::Kind::Float, "Current memory utilization"),
           make_param("cpu_cores", ParamType::Kind::Integer, "Target CPU cores for vertical scaling"),
           make_param("memory_gb", ParamType::Kind::Integer, "Target memory GB for vertical scaling")},
          {make_param("action", ParamType::Kind::String, "Scaling action taken"),
           make_param("current_instances", ParamType::Kind::Integer, "Current instance count"),
           make_param("target_instances", ParamType::Kind::Integer, "Target instance count"),
           make_param("scale_direction", ParamType::Kind::String, "up, down, or none"),
           make_param("message", ParamType::Kind::String, "Human-readable scaling message"),
           make_param("plan", ParamType::Kind::Object, "Scaling plan details")}),
      settings_(settings) {}

std::expected<ValueMap, NodeError> ResourceScalerNode::execute(const core::ExecutionContext& /*ctx*/,
                                                               ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  // The upper bound is applied last, so min above max gives max.
  const auto clamp = [this](std::int64_t x) {
    // std::clamp would not do here, since its behaviour is undefined when the lower bound is above
    // the upper one. With min 5 and max 3, every input gives 3.
    return std::min(std::max(x, settings_.min_instances), settings_.max_instances);
  };
  // Reported and used as given, without clamping, so it may lie outside the bounds that the target
  // has to keep.
  const std::int64_t current = integer_or(inputs, "current_instances", 1);
  const double cpu = float_or(inputs, "cpu_percent", 50.0);
  ValueMap out;
  if (op == "scale_horizontal") {
    // Without a requested target the current count is used, yet it is still clamped. With 20
    // instances and a maximum of 10, a call that names no target therefore yields 10 and the
    // direction down.
    const std::int64_t target = clamp(integer_or(inputs, "target_instances", current));
    const std::string_view dir = direction(current, target);
    out.insert("action", Value("scale_horizontal"));
    out.insert("current_instances", Value(current));
    out.insert("target_instances", Value(target));
    out.insert("scale_direction", Value(dir));
    out.insert("message", Value(fmt::format("Horizontal scaling from {} to {} instances (direction: {})", current,
                                            target, dir)));
  } else if (op == "scale_vertical") {
    // Missing sizes become 2 cores and 4 GB. Both numbers are passed through to the outputs and
    // the message without a range check.
    const std::int64_t cores = integer_or(inputs, "cpu_cores", 2);
    const std::int64_t memory = integer_or(inputs, "memory_gb", 4);
    out.insert("action", Value("scale_vertical"));
    out.insert("cpu_cores", Value(cores));
    out.insert("memory_gb", Value(memory));
    out.insert("scale_direction", Value("up"));
    out.insert("message", Value(fmt::format("Vertical scaling to {} CPU cores and {} GB memory", cores, memory)));
  } else if (op == "auto_scale") {
    // Scales the count by how far the load is from its goal, on the assumption that the total work
    // stays the same. CPU at 90 with a goal of 60 and 4 instances gives 1.5 * 4 = 6, before the
    // bounds are applied. Memory plays no part here; plan takes it into account.
    const std::int64_t target =
        clamp(ceiling_count(cpu / settings_.target_cpu_percent * static_cast<double>(current)));
    out.insert("action", Value("auto_scale"));
    out.insert("current_instances", Value(current));
    out.insert("target_instances", Value(target));
    out.insert("scale_direction", Value(direction(current, target)));
    out.insert("message", Value(fmt::format("Auto-scale: CPU at {}% (target: {}%), scaling from {} to {} instances",
                                            fixed(cpu, 1), fixed(settings_.target_cpu_percent, 1), current, target)));
  } else if (op == "plan") {
    const double memory = float_or(inputs, "memory_percent", 50.0);
    // The same formula as in auto_scale, so the two should be changed together. It is kept
    // unclamped because the plan shows it next to the final target.
    const std::int64_t cpu_based = ceiling_count(cpu / settings_.target_cpu_percent * static_cast<double>(current));
    // The memory goal is fixed at 70 and, unlike the CPU goal, has no setting.
    const std::int64_t memory_based = ceiling_count(memory / 70.0 * static_cast<double>(current));
    // The more demanding resource decides. With 4 instances, CPU at 75 against a goal of 50 asks
    // for 6, and memory at 35 asks for 2, so 6 goes on to the clamp.
    const std::int64_t target = clamp(std::max(cpu_based, memory_based));
    ValueMap metrics;
    metrics.insert("cpu_percent", finite_or_null(cpu));
    metrics.insert("memory_percent", finite_or_null(memory));
    ValueMap plan;
    plan.insert("current_instances", Value(current));
    plan.insert("target_instances", Value(target));
    plan.insert("min_instances", Value(settings_.min_instances));
    plan.insert("max_instances", Value(settings_.max_instances));
    plan.insert("target_cpu_percent", finite_or_null(settings_.target_cpu_percent));
    // Passed on for information; nothing in execute waits or compares times.
    plan.insert("cooldown_seconds", Value(settings_.cooldown_seconds));
    // metrics is moved into the plan, and the plan into out below, so each map has to be complete
    // before its move.
    plan.insert("metrics", Value(std::move(metrics)));
    plan.insert("cpu_based_target", Value(cpu_based));
    plan.insert("memory_based_target", Value(memory_based));
    out.insert("action", Value("plan"));
    out.insert("plan", Value(std::move(plan)));
    // Repeats the value held in the plan, so that a reader of target_instances finds it in the
    // same place as for auto_scale and scale_horizontal.
    out.insert("target_instances", Value(target));
    out.insert("message", Value(fmt::format("Scaling plan generated: {} -> {} instances", current, target)));
  } else {
    return std::unexpected(unknown_operation(op, "scale_horizontal, scale_vertical, auto_scale, plan"));
  }
  return out;
}

}  // namespace rudivir::nodes::edge
