/*
 * Measures how far new data has moved from a reference sample. The reference columns are reduced
 * to sorted values, bin edges and counts, kept per feature name in a snapshot. A check bins new
 * values on those same edges for the PSI, then walks both sorted samples together for the KS
 * statistic, and either measure can flag drift. Predictions take the same route through their own
 * distribution, which has to be set before they can be checked. Validation comes first because the
 * numeric helpers rely on non-empty input and at least one bin.
 */
#include "ml/engine/drift_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"

namespace rudivir::ml {
namespace {

constexpr std::string_view kTarget = "rudivir_ml::engine::drift";
constexpr double kEpsilon = 2.220446049250313e-16;

// Numbers ascending, NaN after every number.
bool nan_last_less(double a, double b) noexcept {
  // Plain < is false both ways between NaN and any number, which breaks the strict weak ordering
  // std::sort and std::lower_bound need. Here two NaN count as equivalent and a NaN is greater
  // than every number.
  if (std::isnan(b)) return !std::isnan(a);
  return !std::isnan(a) && a < b;
}

void sort_nan_last(std::vector<double>& values) { std::sort(values.begin(), values.end(), nan_last_less); }

std::vector<double> column(MatrixView x, std::size_t j) {
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] = x(i, j);
  return out;
}

// Shared by create and reset_reference, and run before any distribution is built. A refused
// reference therefore leaves an existing monitor as it was.
std::expected<void, MlError> validate(MatrixView reference, std::size_t names, const DriftConfig& config) {
  if (reference.rows == 0) return std::unexpected(MlError::invalid_input("reference data must have at least one row"));
  if (reference.cols != names) {
    return std::unexpected(MlError::dimension_mismatch(fmt::format("{} features", reference.cols),
                                                       fmt::format("{} feature names", names)));
  }
  if (config.num_bins == 0) return std::unexpected(MlError::invalid_input("num_bins must be at least 1"));
  if (!std::isfinite(config.psi_threshold) || !(config.psi_threshold > 0)) {
    return std::unexpected(MlError::invalid_input("psi_threshold must be a finite positive number"));
  }
  if (!std::isfinite(config.ks_threshold) || !(config.ks_threshold > 0) || !(config.ks_threshold < 1)) {
    return std::unexpected(MlError::invalid_input("ks_threshold must be in the range (0, 1)"));
  }
  return {};
}

ReferenceSnapshot build_snapshot(MatrixView reference, const std::vector<std::string>& names, std::uint64_t bins) {
  ReferenceSnapshot snapshot;
  for (std::size_t j = 0; j < names.size(); ++j) {
    // A repeated name keeps the later column.
    snapshot.feature_distributions.insert_or_assign(names[j], build_distribution(column(reference, j), bins));
  }
  snapshot.created_at = std::chrono::steady_clock::now();
  snapshot.sample_count = reference.rows;
  return snapshot;
}

}  // namespace

// Needs at least two edges in ascending order, since the bin count is edges.size() - 1. Searching
// the upper edges alone makes a bin include its upper edge. With edges 0, 1, 2, 3 the value 1
// lands in bin 0 and 1.5 in bin 1, while 9 finds position 3 and is clamped to bin 2.
std::vector<std::uint64_t> histogram_counts(std::span<const double> values, std::span<const double> edges) {
  const std::size_t k = edges.size() - 1;
  std::vector<std::uint64_t> counts(k, 0);
  const std::span<const double> upper = edges.subspan(1);
  for (double v : values) {
    // An exact match gives its own position, else the insertion position.
    const std::size_t position =
        static_cast<std::size_t>(std::lower_bound(upper.begin(), upper.end(), v, nan_last_less) - upper.begin());
    ++counts[std::min(position, k - 1)];
  }
  return counts;
}

// The values must not be empty, because the mean divides by their number and the minimum reads the
// front element. The standard deviation is the population one, dividing by n. A single NaN makes
// the mean and deviation NaN, but leaves min, max and the edges numeric as long as some number is
// present.
FeatureDistribution build_distribution(std::span<const double> values, std::uint64_t num_bins) {
  FeatureDistribution d;
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  d.mean = sum / n;
  double squares = 0.0;
  for (double v : values) squares += (v - d.mean) * (v - d.mean);
  d.std_dev = std::sqrt(squares / n);
  d.sorted_values.assign(values.begin(), values.end());
  sort_nan_last(d.sorted_values);
  // The edges span the numbers; NaN (sorted last) stays out of them.
  const auto numbers_end =
      std::find_if(d.sorted_values.begin(), d.sorted_values.end(), [](double v) { return std::isnan(v); });
  d.min = d.sorted_values.front();
  d.max = numbers_end == d.sorted_values.begin() ? d.sorted_values.back() : *(numbers_end - 1);
  const std::size_t k = static_cast<std::size_t>(num_bins);
  d.bins.resize(k + 1);
  // A constant column has no width to divide, so the edges spread from one below the value to one
  // above. For the value 5 and 4 bins they are 4, 4.5, 5, 5.5 and 6, and 5 is counted in the
  // second bin.
  if (std::fabs(d.max - d.min) < kEpsilon) {
    for (std::size_t i = 0; i <= k; ++i) d.bins[i] = (d.min - 1.0) + (2.0 / static_cast<double>(k)) * static_cast<double>(i);
  } else {
    const double width = (d.max - d.min) / static_cast<double>(k);
    for (std::size_t i = 0; i <= k; ++i) d.bins[i] = d.min + width * static_cast<double>(i);
    // Moves the top edge slightly past the maximum. Where the step is lost to rounding, the clamp
    // in histogram_counts still puts the maximum in the last bin.
    d.bins[k] += 10.0 * kEpsilon;
  }
  d.counts = histogram_counts(d.sorted_values, d.bins);
  return d;
}

double ks_p_value(double d, std::uint64_t n, std::uint64_t m) {
  // With d at 0 every term below would be 1, and the 100 alternating terms would cancel to a
  // p-value of 0, which reads as drift. This return also covers an empty sample, for which
  // compare_distribution leaves d at 0.
  if (d == 0.0) return 1.0;
  // The effective sample size combines both counts. For n = m = 100 it is 50, so d = 0.2 gives a
  // lambda of about 1.44 and a p-value of about 0.031, under the default threshold of 0.05.
  const double ne = static_cast<double>(n) * static_cast<double>(m) / (static_cast<double>(n) + static_cast<double>(m));
  const double lambda = (std::sqrt(ne) + 0.12 + 0.11 / std::sqrt(ne)) * d;
  double sum = 0.0;
  for (int k = 1; k <= 100; ++k) {
    const double term = std::exp(-2.0 * k * k * lambda * lambda);
    // Terms shrink as k grows, so the first negligible one ends the series.
    if (term < 1e-15) break;
    sum += (k % 2 == 1 ? term : -term);
  }
  return std::clamp(2.0 * sum, 0.0, 1.0);
}

FeatureDriftResult compare_distribution(std::string name, const FeatureDistribution& reference,
                                        std::vector<double> current, double psi_threshold, double ks_threshold) {
  // The KS walk below needs this order; the histogram does not. The vector was taken by value, so
  // the caller's data keeps its order.
  sort_nan_last(current);
  const std::vector<std::uint64_t> counts = histogram_counts(current, reference.bins);
  std::uint64_t reference_total = 0, current_total = 0;
  for (std::uint64_t c : reference.counts) reference_total += c;
  for (std::uint64_t c : counts) current_total += c;
  double psi = 0.0;
  for (std::size_t j = 0; j < counts.size(); ++j) {
    // The floor keeps an empty bin from causing a division by zero or a logarithm of zero. It also
    // makes such a bin weigh heavily: a reference share of 0.1 against an empty current bin adds
    // about 2.07, far above the default threshold of 0.2.
    const double r = std::max(static_cast<double>(reference.counts[j]) / static_cast<double>(reference_total), 1e-10);
    const double c = std::max(static_cast<double>(counts[j]) / static_cast<double>(current_total), 1e-10);
    // Both factors have the same sign, so no bin lowers the sum. Two bins going from 0.5 and 0.5
    // to 0.7 and 0.3 add about 0.067 and 0.102, giving 0.169.
    psi += (c - r) * std::log(c / r);
  }

  const std::vector<double>& ref = reference.sorted_values;
  const std::size_t n = ref.size(), m = current.size();
  double d = 0.0;
  if (n > 0 && m > 0) {
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
      double x;
      if (i < n && j < m) {
        // Takes the smaller of the two next values, then moves both positions past everything
        // equal to it before measuring the gap. Measuring in the middle of a tie would report a
        // difference between identical samples. For 1, 2, 2, 3 against 2, 2, 4, 5 the gaps start
        // 0.25, 0.25, 0.5, and d is 0.5.
        x = nan_last_less(current[j], ref[i]) ? current[j] : ref[i];
      } else {
        x = i < n ? ref[i] : current[j];
      }
      while (i < n && !nan_last_less(x, ref[i])) ++i;
      while (j < m && !nan_last_less(x, current[j])) ++j;
      d = std::max(d, std::fabs(static_cast<double>(i) / static_cast<double>(n) -
                                static_cast<double>(j) / static_cast<double>(m)));
    }
  }
  FeatureDriftResult result;
  result.feature_name = std::move(name);
  result.psi = psi;
  result.ks_statistic = d;
  result.ks_p_value = ks_p_value(d, n, m);
  // Both comparisons are strict, so a measure exactly on its threshold does not count as drift.
  result.drifted = psi > psi_threshold || result.ks_p_value < ks_threshold;
  return result;
}

std::expected<DriftMonitor, MlError> DriftMonitor::create(MatrixView reference, std::vector<std::string> feature_names,
                                                          DriftConfig config) {
  if (auto valid = validate(reference, feature_names.size(), config); !valid) return std::unexpected(valid.error());
  ReferenceSnapshot snapshot = build_snapshot(reference, feature_names, config.num_bins);
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "drift_monitor.reference_set", {"features", feature_names.size()},
              {"samples", reference.rows});
  return DriftMonitor(std::move(feature_names), config, std::move(snapshot));
}

// Columns are matched to features by position, so the caller must keep the column order given to
// create. A wrong shape is refused before anything is logged or added to the history.
std::expected<DriftReport, MlError> DriftMonitor::check(MatrixView current) {
  if (current.rows == 0) return std::unexpected(MlError::invalid_input("current data must have at least one row"));
  if (current.cols != feature_names_.size()) {
    return std::unexpected(MlError::dimension_mismatch(fmt::format("{} columns", feature_names_.size()),
                                                       fmt::format("{} columns", current.cols)));
  }
  DriftReport report;
  report.timestamp = std::chrono::steady_clock::now();
  for (std::size_t j = 0; j < feature_names_.size(); ++j) {
    const std::string& name = feature_names_[j];
    // The lookup finds its entry because the snapshot is built from this same name list, in create
    // and in reset_reference.
    FeatureDriftResult result = compare_distribution(name, reference_.feature_distributions.at(name),
                                                     column(current, j), config_.psi_threshold, config_.ks_threshold);
    if (result.drifted) {
      report.overall_drifted = true;
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "drift_monitor.feature_drifted", {"feature", name},
                  {"psi", result.psi}, {"ks_stat", result.ks_statistic}, {"ks_p", result.ks_p_value});
    } else {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "drift_monitor.feature_ok", {"feature", name}, {"psi", result.psi},
                  {"ks_stat", result.ks_statistic});
    }
    report.features.insert_or_assign(name, std::move(result));
  }
  if (config_.window_size > 0) {
    // Dropping one report is enough, as a check adds at most one. With a window of 3, the fourth
    // check removes the first report.
    if (history_.size() >= config_.window_size) history_.pop_front();
    history_.push_back(report);
  }
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "drift_monitor.check_complete", {"drifted", report.overall_drifted},
              {"features_checked", feature_names_.size()});
  return report;
}

std::expected<void, MlError> DriftMonitor::set_prediction_reference(std::span<const double> predictions) {
  if (predictions.empty()) {
    return std::unexpected(MlError::invalid_input("prediction reference must have at least one value"));
  }
  // Uses the configured bin count and replaces an earlier prediction reference. The feature
  // distributions and the history stay as they are.
  reference_.prediction_distribution = build_distribution(predictions, config_.num_bins);
  return {};
}

// The result goes to the caller alone: this method is const and does not touch the history.
std::expected<FeatureDriftResult, MlError> DriftMonitor::check_predictions(std::span<const double> predictions) const {
  if (predictions.empty()) return std::unexpected(MlError::invalid_input("predictions array must not be empty"));
  if (!reference_.prediction_distribution) {
    return std::unexpected(MlError::invalid_input(
        "no reference prediction distribution set \u2014 call set_prediction_reference first"));
  }
  FeatureDriftResult result =
      compare_distribution("predictions", *reference_.prediction_distribution,
                           std::vector<double>(predictions.begin(), predictions.end()), config_.psi_threshold,
                           config_.ks_threshold);
  if (result.drifted) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "drift_monitor.prediction_drifted", {"psi", result.psi},
                {"ks_stat", result.ks_statistic}, {"ks_p", result.ks_p_value});
  }
  return result;
}

std::expected<void, MlError> DriftMonitor::reset_reference(MatrixView reference) {
  if (auto valid = validate(reference, feature_names_.size(), config_); !valid) return std::unexpected(valid.error());
  // The whole snapshot is replaced, including the prediction distribution, so
  // set_prediction_reference must be called again before check_predictions.
  reference_ = build_snapshot(reference, feature_names_, config_.num_bins);
  // Old reports were measured against the previous reference and cannot be compared with new ones.
  history_.clear();
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "drift_monitor.reference_reset", {"samples", reference.rows});
  return {};
}

}  // namespace rudivir::ml
