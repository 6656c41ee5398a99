/*
 * Analyses resource usage in three independent ways, chosen by the operation input. One turns a
 * list of samples into a trend and basic statistics, one averages CPU and memory over a list of
 * nodes, and one turns an earlier analysis into advice texts. The first and last form a chain: the
 * output of analyze has the fields that recommend reads from its analysis input, but the caller
 * must pass it on. Nothing is remembered between runs, and the trend threshold is the only
 * setting.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>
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

// Two uses in trend_of treat a magnitude below this as zero, to avoid dividing by it.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// The least-squares slope against positions 0..n-1, relative to the mean.
std::string_view trend_of(const std::vector<double>& ys, double threshold) {
  // For samples 10, 20, 30 the sums are sx 3, sy 60, sxx 5 and sxy 80. That makes d = 3*5 - 3*3 =
  // 6 and the slope (3*80 - 3*60) / 6 = 10 per step. Divided by the mean of 20 this is 0.5, well
  // above a threshold of 0.05, so the trend is increasing.
  const std::size_t n = ys.size();
  // One point has no slope; d would be zero as well.
  if (n == 1) return "stable";
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += ys[i];
    sxx += x * x;
    sxy += x * ys[i];
  }
  const double count = static_cast<double>(n);
  const double d = count * sxx - sx * sx;
  if (std::fabs(d) < kEpsilon) return "stable";
  const double slope = (count * sxy - sx * sy) / d;
  const double mean = sy / count;
  // Dividing by the mean makes the threshold a share of the usual level per step, whatever the
  // unit. With a mean near zero the raw slope is compared instead: -1, 0, 1 has mean 0 and slope
  // 1.
  const double rel = std::fabs(mean) < kEpsilon ? slope : slope / mean;
  // Both comparisons are strict, so a change exactly at the threshold is stable, and so is a NaN,
  // which fails both.
  if (rel > threshold) return "increasing";
  if (rel < -threshold) return "decreasing";
  return "stable";
}

std::expected<ValueMap, NodeError> analyze(const ValueMap& inputs, double threshold) {
  const Value* samples = inputs.get("samples");
  if (samples == nullptr) return std::unexpected(NodeError::missing_input("samples"));
  const core::ValueArray* items = samples->as_array();
  if (items == nullptr) return std::unexpected(NodeError::invalid_input("samples", "array of numbers", samples->debug()));
  std::vector<double> ys;
  ys.reserve(items->size());
  for (const Value& item : *items) {
    // Integers and floats may be mixed in one list. The first item of another kind fails the whole
    // operation, so no statistics come from a partly read list.
    if (item.is_integer()) {
      ys.push_back(static_cast<double>(item.integer_unchecked()));
    } else if (item.is_float()) {
      ys.push_back(item.float_unchecked());
    } else {
      return std::unexpected(NodeError::invalid_input("samples", "numeric value", item.debug()));
    }
  }
  const std::string name(optional_string_input(inputs, "resource_name").value_or("unknown"));
  // Must come before the statistics, since the average divides by the number of samples.
  if (ys.empty()) return std::unexpected(NodeError::invalid_input("samples", "non-empty array", "empty array"));
  double sum = 0;
  // Starting from the infinities lets the first ordinary sample replace both bounds.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (double y : ys) {
    sum += y;
    // NaN compares false both ways, so it is passed over.
    if (y < lo) lo = y;
    if (y > hi) hi = y;
  }
  ValueMap out;
  out.insert("resource_name", Value(name));
  out.insert("trend", Value(trend_of(ys, threshold)));
  out.insert("average", Value(sum / static_cast<double>(ys.size())));
  out.insert("min", Value(lo));
  out.insert("max", Value(hi));
  out.insert("sample_count", Value(static_cast<std::int64_t>(ys.size())));
  return out;
}

std::expected<ValueMap, NodeError> summarize(const ValueMap& inputs) {
  const Value* nodes = inputs.get("nodes_data");
  if (nodes == nullptr) return std::unexpected(NodeError::missing_input("nodes_data"));
  const core::ValueArray* items = nodes->as_array();
  if (items == nullptr) return std::unexpected(NodeError::invalid_input("nodes_data", "array of objects", nodes->debug()));
  double cpu = 0, memory = 0;
  // An item that is not an object adds nothing to the sums but still counts in the divisor, as
  // does an object without the fields. CPU values of 80 and 40 plus one plain number give 120 / 3
  // = 40.
  for (const Value& item : *items) {
    if (const ValueMap* object = item.as_object()) {
      cpu += float_or(*object, "cpu_percent", 0.0);
      memory += float_or(*object, "memory_percent", 0.0);
    }
  }
  const auto total = static_cast<std::int64_t>(items->size());
  const double divisor = static_cast<double>(total);
  ValueMap summary;
  summary.insert("total_nodes", Value(total));
  // An empty list is valid input and reports 0.0; the test on total keeps it from computing 0 / 0.
  summary.insert("average_cpu_percent", total > 0 ? finite_or_null(cpu / divisor) : Value(0.0));
  summary.insert("average_memory_percent", total > 0 ? finite_or_null(memory / divisor) : Value(0.0));
  ValueMap out;
  out.insert("summary", Value(std::move(summary)));
  out.insert("total_nodes", Value(total));
  return out;
}

std::expected<ValueMap, NodeError> recommend(const ValueMap& inputs) {
  const Value* analysis = inputs.get("analysis");
  if (analysis == nullptr) return std::unexpected(NodeError::missing_input("analysis"));
  const ValueMap* object = analysis->as_object();
  if (object == nullptr) return std::unexpected(NodeError::invalid_input("analysis", "object", analysis->debug()));
  // Each field has a fallback, so an empty analysis object is accepted and read as a stable
  // resource at 0.
  const std::string_view trend = optional_string_input(*object, "trend").value_or("stable");
  const double average = float_or(*object, "average", 0.0);
  const std::string_view name = optional_string_input(*object, "resource_name").value_or("resource");
  // Used in the texts only; the thresholds below compare the unformatted average.
  const std::string avg = fixed(average, 1);
  std::vector<std::string> out;
  if (trend == "increasing") {
    out.push_back(average > 70.0
                      ? fmt::format("CRITICAL: {} usage is increasing and already at {}%. Consider scaling up immediately.", name, avg)
                      : fmt::format("WARNING: {} usage is increasing. Monitor closely.", name));
  }
  // Independent of the trend block above, so one analysis can yield two entries. Increasing at 75
  // gives a CRITICAL for the trend and a WARNING for the level; stable at 75 gives only the
  // WARNING.
  if (average > 90.0) {
    out.push_back(fmt::format("CRITICAL: {} usage at {}% exceeds 90% threshold. Immediate action required.", name, avg));
  } else if (average > 70.0) {
    out.push_back(fmt::format("WARNING: {} usage at {}% exceeds 70% threshold.", name, avg));
  }
  if (trend == "decreasing" && average < 20.0) {
    out.push_back(fmt::format("INFO: {} usage is decreasing and at {}%. Consider scaling down to save costs.", name, avg));
  }
  // Guarantees that the caller gets at least one recommendation.
  if (out.empty()) out.push_back(fmt::format("OK: {} usage is stable at {}%.", name, avg));
  ValueMap result;
  result.insert("recommendations", string_array(out));
  return result;
}

}  // namespace

core::NodeMetadata ResourceAnalyzerNode::metadata() {
  return edge_metadata(kTypeName, "Resource usage analysis and trend detection",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("samples", ParamType::array_of(ParamType::Kind::Float))},
                       {summary_param("trend", ParamType::Kind::String), summary_param("average", ParamType::Kind::Float)},
                       {"resource", "analysis", "edge"});
}

// The default of 0.05 means that a trend is reported once the fitted change per sample exceeds 5%
// of the mean.
std::expected<std::unique_ptr<core::Node>, NodeError> ResourceAnalyzerNode::create(ValueMap config) {
  return std::make_unique<ResourceAnalyzerNode>(float_or(config, "trend_threshold", 0.05));
}

ResourceAnalyzerNode::ResourceAnalyzerNode(double trend_threshold)
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: analyze, summarize, recommend", true),
           make_param("samples", ParamType::array_of(ParamType::Kind::Float), "Array of numeric samples for analysis"),
           make_param("resource_name", ParamType::Kind::String, "Name of the resource being analyzed"),
           make_param("nodes_data", ParamType::array_of(ParamType::Kind::Object), "Array of node metrics objects for summarize"),
           make_param("analysis", ParamType::Kind::Object, "Analysis result for recommend operation")},
          {make_param("trend", ParamType::Kind::String, "Detected trend: increasing, decreasing, stable"),
           make_param("average", ParamType::Kind::Float, "Average value"),
           make_param("min", ParamType::Kind::Float, "Minimum value"),
           make_param("max", ParamType::Kind::Float, "Maximum value"),
           make_param("sample_count", ParamType::Kind::Integer, "Number of samples analyzed"),
           make_param("recommendations", ParamType::array_of(ParamType::Kind::String), "List of recommendations"),
           make_param("summary", ParamType::Kind::Object, "Summary of all nodes")}),
      trend_threshold_(trend_threshold) {}

// Each helper checks the inputs it needs, so a missing samples list matters only to analyze. The
// threshold is likewise passed only there.
std::expected<ValueMap, NodeError> ResourceAnalyzerNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                 ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (*operation == "analyze") return analyze(inputs, trend_threshold_);
  if (*operation == "summarize") return summarize(inputs);
  if (*operation == "recommend") return recommend(inputs);
  return std::unexpected(unknown_operation(*operation, "analyze, summarize, recommend"));
}

}  // namespace rudivir::nodes::edge
