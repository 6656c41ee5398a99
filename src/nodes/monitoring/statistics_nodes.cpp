/*
 * Implements three nodes that reduce numbers to statistics: one aggregates metrics into Prometheus
 * text and a snapshot, one scores a time series for outliers, and one summarises timing samples.
 * Each execute reads its inputs leniently, skipping elements of the wrong shape, and then computes
 * over plain vectors or maps of doubles. number_of is the common gate from input values to
 * doubles, while mean_of and population_stddev serve both the anomaly and benchmark paths. Those
 * two divide by the number of values, so their callers deal with an empty series first. No state
 * is kept between runs.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/float_format.h"
#include "nodes/monitoring/monitoring_nodes.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// An Integer as its float, a Float as it is, anything else nothing.
std::optional<double> number_of(const Value* value) {
  // Accepting null lets callers pass the result of a map lookup straight in. Integers beyond 2^53
  // may be rounded by the conversion.
  if (value == nullptr) return std::nullopt;
  if (value->is_integer()) return static_cast<double>(value->integer_unchecked());
  if (value->is_float()) return value->float_unchecked();
  return std::nullopt;
}

// The values must not be empty, since 0.0 / 0 would give NaN. The anomaly node and
// summarise_samples both return early in that case.
double mean_of(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The mean is passed in so it is not computed again, and it must belong to the same values. For 2,
// 4, 4, 4, 5, 5, 7, 9 with mean 5 the squares add up to 32, and sqrt(32 / 8) is 2.
double population_stddev(const std::vector<double>& values, double mean) {
  double sum = 0.0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(values.size()));
}

// ---- metrics collector

std::vector<core::ParamDef> metrics_inputs(bool own) {
  return {family_param("metrics", ParamType::array_of(ParamType::Kind::Object), own,
                "Array of {name, type: counter|gauge|histogram, value, labels}", true)};
}

std::vector<core::ParamDef> metrics_outputs(bool own) {
  return {family_param("recorded", ParamType::Kind::Integer, own, "Number of metrics recorded"),
          family_param("prometheus_text", ParamType::Kind::String, own, "Prometheus exposition format text"),
          family_param("metrics_snapshot", ParamType::Kind::Object, own, "Structured metrics snapshot")};
}

// ---- anomaly

std::vector<core::ParamDef> anomaly_inputs(bool own) {
  // The metadata variant omits metric_name and window_size, which appear only in the node's own
  // list.
  std::vector<core::ParamDef> params;
  params.push_back(family_param("metrics_history", ParamType::array_of(ParamType::Kind::Object), own,
                         "Time series: [{timestamp, value}]", true));
  if (own) params.push_back(family_param("metric_name", ParamType::Kind::String, own, "Name of the metric being analyzed"));
  params.push_back(family_param("detection_method", ParamType::Kind::String, own,
                         "Detection method: zscore (default), iqr, moving_average"));
  params.push_back(family_param("sensitivity", ParamType::Kind::Float, own, "Sensitivity threshold (default: 2.0 sigma)"));
  if (own) params.push_back(family_param("window_size", ParamType::Kind::Integer, own, "Window size for moving average (default: 10)"));
  return params;
}

std::vector<core::ParamDef> anomaly_outputs(bool own) {
  return {family_param("anomalies", ParamType::array_of(ParamType::Kind::Object), own, "Anomaly analysis results per point"),
          family_param("baseline_mean", ParamType::Kind::Float, own, "Baseline mean value"),
          family_param("baseline_stddev", ParamType::Kind::Float, own, "Baseline standard deviation"),
          family_param("anomaly_count", ParamType::Kind::Integer, own, "Number of anomalous points detected")};
}

struct SeriesPoint {
  std::int64_t timestamp;
  double value;
};

// Keeps the elements that are objects with a numeric "value", in their original order, and drops
// the rest.
std::vector<SeriesPoint> history_points(const core::ValueArray& history) {
  std::vector<SeriesPoint> points;
  points.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    const ValueMap* object = history[i].as_object();
    if (object == nullptr) continue;
    const auto value = number_of(object->get("value"));
    if (!value) continue;
    const Value* ts = object->get("timestamp");
    // A missing or non-integer timestamp is replaced by the element's position in the original
    // history, not in the filtered result. If the second of three elements is dropped, the others
    // get 0 and 2.
    points.push_back({ts != nullptr && ts->is_integer() ? ts->integer_unchecked() : static_cast<std::int64_t>(i), *value});
  }
  return points;
}

// ---- benchmark

std::vector<core::ParamDef> benchmark_inputs(bool own) {
  return {family_param("values", ParamType::array_of(ParamType::Kind::Float), own,
                "Pre-collected timing values in nanoseconds (alternative to operation)"),
          family_param("iterations", ParamType::Kind::Integer, own, "Number of iterations (default: 100)"),
          family_param("warmup_iterations", ParamType::Kind::Integer, own, "Number of warmup iterations (default: 10)")};
}

std::vector<core::ParamDef> benchmark_outputs(bool own) {
  // These names have to stay in step with the keys that execute inserts at its end.
  return {family_param("mean_ns", ParamType::Kind::Float, own, "Mean execution time in nanoseconds"),
          family_param("std_dev_ns", ParamType::Kind::Float, own, "Standard deviation in nanoseconds"),
          family_param("min_ns", ParamType::Kind::Float, own, "Minimum execution time in nanoseconds"),
          family_param("max_ns", ParamType::Kind::Float, own, "Maximum execution time in nanoseconds"),
          family_param("p50_ns", ParamType::Kind::Float, own, "50th percentile (median) in nanoseconds"),
          family_param("p95_ns", ParamType::Kind::Float, own, "95th percentile in nanoseconds"),
          family_param("p99_ns", ParamType::Kind::Float, own, "99th percentile in nanoseconds"),
          family_param("throughput_ops_per_sec", ParamType::Kind::Float, own, "Operations per second based on mean time"),
          family_param("sample_count", ParamType::Kind::Integer, own, "Number of samples collected")};
}

// Needs a non-empty vector in ascending order and p between 0 and 1; on an empty one, size() - 1
// would wrap around. For 10, 20, 30, 40 and p = 0.95 the rank is 2.85, so the result is 0.15 * 30
// + 0.85 * 40 = 38.5.
double percentile(const std::vector<double>& sorted, double p) {
  const double rank = static_cast<double>(sorted.size() - 1) * p;
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  // The rank falls exactly on an element, so there is nothing to interpolate. A single sample
  // takes this path for each p.
  if (lo == hi) return sorted[lo];
  const double frac = rank - static_cast<double>(lo);
  return (1.0 - frac) * sorted[lo] + frac * sorted[hi];
}

// Counts are refused when negative or too large to reserve room for.
std::expected<std::int64_t, NodeError> read_count(const ValueMap& inputs, std::string_view name, std::int64_t fallback) {
  const Value* v = inputs.get(name);
  // An absent count or one of another kind takes the fallback; only an actual integer can be
  // refused.
  if (v == nullptr || !v->is_integer()) return fallback;
  const std::int64_t n = v->integer_unchecked();
  // Both ends are allowed: 0 runs no iterations. The upper bound limits the later reserve as well
  // as the length of the loops.
  if (n < 0 || n > PerformanceBenchmarkNode::kMaxIterations) {
    return std::unexpected(NodeError::invalid_input(
        std::string(name), fmt::format("an integer between 0 and {}", PerformanceBenchmarkNode::kMaxIterations),
        std::to_string(n)));
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------

core::NodeMetadata MetricsCollectorNode::metadata() {
  return library_metadata(kTypeName, "Collect and aggregate custom metrics (counters, gauges, histograms)", "monitoring",
                          metadata_params(metrics_inputs(false)), metadata_params(metrics_outputs(false)), {"monitoring", "metrics", "prometheus"});
}

MetricsCollectorNode::MetricsCollectorNode() : StatelessNode(metrics_inputs(true), metrics_outputs(true)) {}

std::expected<ValueMap, NodeError> MetricsCollectorNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                 ValueMap inputs) const {
  const Value* metrics = inputs.get("metrics");
  if (metrics == nullptr || !metrics->is_array()) return std::unexpected(NodeError::missing_input("metrics"));

  // Each kind has its own map, so one name may appear as a counter, a gauge and a histogram at
  // once. The ordered maps make the output sorted by name, independent of input order, and
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, double, std::less<>> counters;
  std::map<std::string, double, std::less<>> gauges;
  std::map<std::string, std::vector<double>, std::less<>> histograms;
  std::int64_t recorded = 0;
  for (const Value& element : metrics->array_unchecked()) {
    const ValueMap* object = element.as_object();
    if (object == nullptr) continue;
    // Counts each object, even one that has no name, type or value and is filled in from the
    // defaults below.
    ++recorded;
    const Value* name_value = object->get("name");
    const Value* type_value = object->get("type");
    const std::string_view name =
        name_value != nullptr && name_value->is_string() ? name_value->string_unchecked().view() : "unknown";
    const std::string_view type =
        type_value != nullptr && type_value->is_string() ? type_value->string_unchecked().view() : "gauge";
    // The default of 1.0 makes a counter without a value a plain increment: two such "hits"
    // elements add up to 2.
    const double value = number_of(object->get("value")).value_or(1.0);
    // Repeated names combine by kind: counters add up, histograms keep each observation, and
    // gauges keep the last value.
    if (type == "counter") {
      auto it = counters.find(name);
      if (it == counters.end()) it = counters.emplace(std::string(name), 0.0).first;
      it->second += value;
    } else if (type == "histogram") {
      auto it = histograms.find(name);
      if (it == histograms.end()) it = histograms.emplace(std::string(name), std::vector<double>{}).first;
      it->second.push_back(value);
    } else {
      // Type names other than "counter" and "histogram" also end up here as gauges.
      gauges.insert_or_assign(std::string(name), value);
    }
  }

  std::string text;
  const auto line = [&text](std::string_view content) {
    // The break goes in front of each line except the first, so the text has no trailing newline
    // and stays empty when there are no metrics.
    if (!text.empty()) text.push_back('\n');
    text.append(content);
  };
  ValueMap counter_snapshot;
  for (const auto& [name, sum] : counters) {
    line(fmt::format("# TYPE {} counter", name));
    line(fmt::format("{} {}", name, core::display_float(sum)));
    counter_snapshot.insert(name, Value(sum));
  }
  ValueMap gauge_snapshot;
  for (const auto& [name, value] : gauges) {
    line(fmt::format("# TYPE {} gauge", name));
    line(fmt::format("{} {}", name, core::display_float(value)));
    gauge_snapshot.insert(name, Value(value));
  }
  ValueMap histogram_snapshot;
  for (const auto& [name, values] : histograms) {
    double sum = 0.0;
    core::ValueArray observed;
    observed.reserve(values.size());
    for (double v : values) {
      sum += v;
      observed.emplace_back(v);
    }
    // The text reduces the observations to a sum and a count, while the snapshot keeps them all in
    // input order. Values 2 and 3 give a _sum of 5 and a _count of 2.
    line(fmt::format("# TYPE {} histogram", name));
    line(fmt::format("{}_sum {}", name, core::display_float(sum)));
    line(fmt::format("{}_count {}", name, values.size()));
    histogram_snapshot.insert(name, Value(std::move(observed)));
  }
  ValueMap snapshot;
  snapshot.insert("counters", Value(std::move(counter_snapshot)));
  snapshot.insert("gauges", Value(std::move(gauge_snapshot)));
  snapshot.insert("histograms", Value(std::move(histogram_snapshot)));

  ValueMap outputs;
  outputs.insert("recorded", Value(recorded));
  outputs.insert("prometheus_text", Value(text));
  outputs.insert("metrics_snapshot", Value(std::move(snapshot)));
  return outputs;
}

// ---------------------------------------------------------------------------------

core::NodeMetadata PerformanceAnomalyNode::metadata() {
  return library_metadata(kTypeName, "Statistical anomaly detection on time series metrics", "monitoring",
                          metadata_params(anomaly_inputs(false)), metadata_params(anomaly_outputs(false)), {"monitoring", "anomaly", "statistics"});
}

PerformanceAnomalyNode::PerformanceAnomalyNode() : StatelessNode(anomaly_inputs(true), anomaly_outputs(true)) {}

std::expected<ValueMap, NodeError> PerformanceAnomalyNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                   ValueMap inputs) const {
  const Value* history = inputs.get("metrics_history");
  if (history == nullptr || !history->is_array()) return std::unexpected(NodeError::missing_input("metrics_history"));
  // A method name other than "iqr" or "moving_average" is handled as zscore, in the last branch
  // below.
  std::string_view method = "zscore";
  if (const Value* m = inputs.get("detection_method"); m != nullptr && m->is_string()) method = m->string_unchecked().view();
  double s = 2.0;
  // Only a Float replaces the default. s multiplies the interquartile range, the window deviation
  // or sigma, depending on the method.
  if (const Value* v = inputs.get("sensitivity"); v != nullptr && v->is_float()) s = v->float_unchecked();
  // A negative window holds nothing, like a window of 0.
  std::size_t w = 10;
  if (const Value* v = inputs.get("window_size"); v != nullptr && v->is_integer()) {
    w = v->integer_unchecked() < 0 ? 0 : static_cast<std::size_t>(v->integer_unchecked());
  }

  const std::vector<SeriesPoint> points = history_points(history->array_unchecked());
  const std::size_t n = points.size();
  ValueMap outputs;
  // Returns before mean_of could divide by zero, with the same four keys as a normal run so that
  // consumers need no special case.
  if (n == 0) {
    outputs.insert("anomalies", Value::empty_array());
    outputs.insert("baseline_mean", Value(0.0));
    outputs.insert("baseline_stddev", Value(0.0));
    outputs.insert("anomaly_count", Value(0));
    return outputs;
  }
  std::vector<double> x;
  x.reserve(n);
  for (const SeriesPoint& p : points) x.push_back(p.value);
  // The baseline covers the whole series and is reported for each method, although iqr does not
  // use it and moving_average needs only sigma, as a fallback.
  const double m = mean_of(x);
  const double sigma = population_stddev(x, m);

  std::vector<double> scores(n, 0.0);
  std::vector<bool> flagged(n, false);
  if (method == "iqr") {
    // Sorts a copy, because x must stay aligned with points and their timestamps.
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    // Quartiles are picked by index, without interpolation. For 1, 2, 3, 4, 5, 6, 7, 30 they are
    // sorted[2] = 3 and sorted[6] = 7, so iqr is 4 and with s = 2 the limits are -5 and 15. Since
    // 3n/4 is below n for any n above 0, the index stays in range.
    const double q1 = sorted[n / 4];
    const double q3 = sorted[(3 * n) / 4];
    const double iqr = q3 - q1;
    const double lower = q1 - s * iqr;
    const double upper = q3 + s * iqr;
    for (std::size_t i = 0; i < n; ++i) {
      // The score is the distance from the midpoint of the quartiles, in units of iqr: in that
      // series 30 scores 25 / 4 = 6.25. When iqr is 0 the score is 0, yet a value off the common
      // quartile is still flagged, so the flag cannot be derived from the score.
      scores[i] = iqr > 0 ? std::fabs(x[i] - (q1 + q3) * 0.5) / iqr : 0.0;
      flagged[i] = x[i] < lower || x[i] > upper;
    }
  } else if (method == "moving_average") {
    // Keeps the threshold of a perfectly flat window above zero for a positive s, so the division
    // below is defined; nearly any departure from such a window is then flagged.
    constexpr double kEpsilon = 2.220446049250313e-16;
    for (std::size_t i = 0; i < n; ++i) {
      // The window holds up to w points before i and leaves out i itself, so an outlier does not
      // soften its own threshold. With w = 3, point 5 is judged against points 2 to 4. The first
      // point has no predecessor and uses itself.
      const std::size_t end = i >= 1 ? i : 1;
      // Testing i >= w first keeps the unsigned subtraction from wrapping near the start of the
      // series.
      const std::size_t start = i >= w ? i - w : 0;
      const std::size_t c = end > start ? end - start : 0;
      // These values apply when the window is too small: an empty one compares the point with
      // itself, giving a deviation of 0, and one with fewer than two points borrows sigma from the
      // whole series.
      double window_mean = x[i];
      double window_dev = sigma;
      if (c > 0) {
        double sum = 0.0;
        for (std::size_t j = start; j < end; ++j) sum += x[j];
        window_mean = sum / static_cast<double>(c);
      }
      if (c >= 2) {
        double sq = 0.0;
        for (std::size_t j = start; j < end; ++j) sq += (x[j] - window_mean) * (x[j] - window_mean);
        window_dev = std::sqrt(sq / static_cast<double>(c));
      }
      const double dev = std::fabs(x[i] - window_mean);
      // A window of 10 and 14 has mean 12 and deviation 2, so with s = 2 the threshold is 4. A
      // next value of 18 deviates by 6, scores 1.5 and is flagged.
      const double threshold = s * std::max(window_dev, kEpsilon);
      // The score is relative to the threshold, so 1 is the limit here, whereas a zscore score is
      // compared with s.
      scores[i] = dev / threshold;
      // Requiring two points in the window means the first two points of the series are not
      // flagged, and neither is any point when w is 0 or 1.
      flagged[i] = dev > threshold && c >= 2;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      // Scores are distances from the mean in sigmas: nine values of 10 and one of 20 give mean 11
      // and sigma 3, so 20 scores 3 and is flagged at s = 2. Testing the square treats a sigma so
      // small that its square underflows as a flat series, which scores 0.
      scores[i] = sigma * sigma > 0 ? std::fabs(x[i] - m) / sigma : 0.0;
      flagged[i] = scores[i] > s;
    }
  }

  core::ValueArray anomalies;
  anomalies.reserve(n);
  std::int64_t count = 0;
  // Each usable point gets a row, flagged or not, so the length of the result equals n and not the
  // anomaly count.
  for (std::size_t i = 0; i < n; ++i) {
    if (flagged[i]) ++count;
    // Indexing a vector<bool> yields a proxy object; the cast turns it into a real bool before
    // Value is built.
    anomalies.emplace_back(ValueMap{{"is_anomaly", Value(static_cast<bool>(flagged[i]))},
                                    {"score", Value(scores[i])},
                                    {"timestamp", Value(points[i].timestamp)},
                                    {"value", Value(points[i].value)}});
  }
  outputs.insert("anomalies", Value(std::move(anomalies)));
  outputs.insert("baseline_mean", Value(m));
  outputs.insert("baseline_stddev", Value(sigma));
  outputs.insert("anomaly_count", Value(count));
  return outputs;
}

// ---------------------------------------------------------------------------------

BenchmarkSummary summarise_samples(std::vector<double> samples) {
  BenchmarkSummary summary;
  const std::size_t n = samples.size();
  // No samples gives the default summary, all zeros, and protects mean_of and percentile from
  // empty input.
  if (n == 0) return summary;
  summary.mean_ns = mean_of(samples);
  summary.std_dev_ns = population_stddev(samples, summary.mean_ns);
  // Minimum, maximum and the percentiles below all rely on this order.
  std::sort(samples.begin(), samples.end());
  summary.min_ns = samples.front();
  summary.max_ns = samples.back();
  summary.p50_ns = percentile(samples, 0.5);
  summary.p95_ns = percentile(samples, 0.95);
  summary.p99_ns = percentile(samples, 0.99);
  // Converts nanoseconds per operation to operations per second: a mean of 250 ns gives 4,000,000.
  // A mean of zero or below gives 0 in place of a division.
  summary.throughput_ops_per_sec = summary.mean_ns > 0 ? 1'000'000'000.0 / summary.mean_ns : 0.0;
  summary.sample_count = static_cast<std::int64_t>(n);
  return summary;
}

core::NodeMetadata PerformanceBenchmarkNode::metadata() {
  return library_metadata(kTypeName, "Measure execution timing statistics with percentiles", "monitoring",
                          metadata_params(benchmark_inputs(false)), metadata_params(benchmark_outputs(false)), {"monitoring", "benchmark", "performance"});
}

PerformanceBenchmarkNode::PerformanceBenchmarkNode()
    : StatelessNode(benchmark_inputs(true), benchmark_outputs(true)) {}

std::expected<ValueMap, NodeError> PerformanceBenchmarkNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                     ValueMap inputs) const {
  std::vector<double> samples;
  // An array in "values" takes precedence, even when empty; the two counts are then neither read
  // nor checked. Elements that are not numbers are skipped, so sample_count can be smaller than
  // the array.
  if (const Value* values = inputs.get("values"); values != nullptr && values->is_array()) {
    samples.reserve(values->array_unchecked().size());
    for (const Value& v : values->array_unchecked()) {
      if (auto number = number_of(&v)) samples.push_back(*number);
    }
  } else {
    // Both counts are checked before any timing begins, so a refused "iterations" does not first
    // run the warmup.
    auto warmup = read_count(inputs, "warmup_iterations", 10);
    if (!warmup) return std::unexpected(std::move(warmup.error()));
    auto iterations = read_count(inputs, "iterations", 100);
    if (!iterations) return std::unexpected(std::move(iterations.error()));
    using Clock = std::chrono::steady_clock;
    for (std::int64_t i = 0; i < *warmup; ++i) {
      // The readings are thrown away; volatile keeps the compiler from dropping the stores.
      [[maybe_unused]] volatile auto a = Clock::now().time_since_epoch().count();
      [[maybe_unused]] volatile auto b = Clock::now().time_since_epoch().count();
    }
    // Room is reserved up front so that push_back does not reallocate between samples. read_count
    // has already ruled out negative counts, so the cast keeps the value.
    samples.reserve(static_cast<std::size_t>(*iterations));
    for (std::int64_t i = 0; i < *iterations; ++i) {
      // Each sample is the time between two back-to-back clock reads. When both fall on the same
      // tick the sample is 0.
      const auto first = Clock::now();
      const auto second = Clock::now();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(second - first).count();
      // steady_clock does not run backwards, so the clamp is only a guard that keeps self-timed
      // samples at zero or above.
      samples.push_back(ns < 0 ? 0.0 : static_cast<double>(ns));
    }
  }
  const BenchmarkSummary s = summarise_samples(std::move(samples));
  ValueMap outputs;
  outputs.insert("mean_ns", Value(s.mean_ns));
  outputs.insert("std_dev_ns", Value(s.std_dev_ns));
  outputs.insert("min_ns", Value(s.min_ns));
  outputs.insert("max_ns", Value(s.max_ns));
  outputs.insert("p50_ns", Value(s.p50_ns));
  outputs.insert("p95_ns", Value(s.p95_ns));
  outputs.insert("p99_ns", Value(s.p99_ns));
  outputs.insert("throughput_ops_per_sec", Value(s.throughput_ops_per_sec));
  outputs.insert("sample_count", Value(s.sample_count));
  return outputs;
}

}  // namespace rudivir::nodes
