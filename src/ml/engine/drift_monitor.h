// DriftMonitor: compares production data with a reference sample, feature by
// feature, by the population stability index over the reference's bins and the
// two-sample Kolmogorov-Smirnov statistic with its asymptotic p-value. Each
// check is kept in a bounded history (window_size 0 keeps none). Events go to
// target rudivir_ml::engine::drift. NaN sorts after every number: it is counted
// in the last bin and walked last by the KS statistic; the bin edges span the
// numbers only.
//
// A plain object without locks: checks and resets need exclusive access.
//
//   DriftMonitor monitor = *DriftMonitor::create(reference, {"age", "income"});
//   DriftReport report = *monitor.check(current);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct DriftConfig {
  double psi_threshold = 0.2;
  double ks_threshold = 0.05;
  std::uint64_t num_bins = 10;
  std::uint64_t window_size = 100;
};

struct FeatureDistribution {
  std::vector<double> bins;  // num_bins + 1 ascending edges
  std::vector<std::uint64_t> counts;
  std::vector<double> sorted_values;
  double mean = 0.0;
  double std_dev = 0.0;
  double min = 0.0;
  double max = 0.0;
};

struct ReferenceSnapshot {
  std::map<std::string, FeatureDistribution> feature_distributions;
  std::optional<FeatureDistribution> prediction_distribution;
  std::chrono::steady_clock::time_point created_at;
  std::uint64_t sample_count = 0;
};

struct FeatureDriftResult {
  std::string feature_name;
  double psi = 0.0;
  double ks_statistic = 0.0;
  double ks_p_value = 1.0;
  bool drifted = false;
};

struct DriftReport {
  std::map<std::string, FeatureDriftResult> features;
  std::optional<FeatureDriftResult> prediction_drift;
  bool overall_drifted = false;
  std::chrono::steady_clock::time_point timestamp;
};

// The summary of a non-empty list of values with `num_bins` (>= 1) bins.
FeatureDistribution build_distribution(std::span<const double> values, std::uint64_t num_bins);
// Per bin, the values above its lower edge up to its upper one; values outside
// the edges go to the first or last bin. `sorted` may be in any order.
std::vector<std::uint64_t> histogram_counts(std::span<const double> values, std::span<const double> edges);
// `current` is sorted in place (NaN last).
FeatureDriftResult compare_distribution(std::string name, const FeatureDistribution& reference,
                                        std::vector<double> current, double psi_threshold, double ks_threshold);
// The asymptotic two-sided p-value of the KS statistic d for samples of n and m.
double ks_p_value(double d, std::uint64_t n, std::uint64_t m);

class DriftMonitor {
 public:
  static std::expected<DriftMonitor, MlError> create(MatrixView reference, std::vector<std::string> feature_names,
                                                     DriftConfig config = {});

  std::expected<DriftReport, MlError> check(MatrixView current);
  std::expected<void, MlError> set_prediction_reference(std::span<const double> predictions);
  std::expected<FeatureDriftResult, MlError> check_predictions(std::span<const double> predictions) const;
  std::expected<void, MlError> reset_reference(MatrixView reference);

  const std::deque<DriftReport>& history() const noexcept { return history_; }
  const ReferenceSnapshot& reference() const noexcept { return reference_; }
  const DriftConfig& config() const noexcept { return config_; }
  const std::vector<std::string>& feature_names() const noexcept { return feature_names_; }

 private:
  DriftMonitor(std::vector<std::string> names, DriftConfig config, ReferenceSnapshot reference)
      : feature_names_(std::move(names)), config_(config), reference_(std::move(reference)) {}

  std::vector<std::string> feature_names_;
  DriftConfig config_;
  ReferenceSnapshot reference_;
  std::deque<DriftReport> history_;
};

}  // namespace rudivir::ml
