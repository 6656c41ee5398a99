// Data-quality alerts over a profile and drift between two profiles: plain
// threshold tests, every comparison strict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rudivir::ml::explorer {

struct DataProfile;

enum class Severity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };
enum class AlertType : std::uint8_t {
  HighNulls = 0,
  HighCorrelation = 1,
  Constant = 2,
  HighSkew = 3,
  HighCardinality = 4,
  ManyZeros = 5,
  Imbalanced = 6,
  Duplicates = 7,
};
const char* text(Severity severity);  // "info", "warning", "critical"
const char* text(AlertType type);     // "high_nulls", ...

struct Alert {
  std::string column;  // "a, b" for a pair; empty for duplicate rows
  std::string message;
  Severity severity = Severity::Info;
  AlertType type = AlertType::HighNulls;

  friend bool operator==(const Alert&, const Alert&) = default;
};

struct AlertThresholds {
  double high_null_pct_threshold = 0.05;
  double high_correlation_threshold = 0.95;
  double skewness_threshold = 2.0;
  double high_cardinality_ratio = 0.5;
  double zero_pct_threshold = 0.8;
  double duplicate_pct_threshold = 0.05;
  double top_share_threshold = 0.9;
};

struct DriftThresholds {
  double null_rate_shift = 0.05;
  double mean_shift = 0.2;
  double cardinality_shift = 0.3;
};

std::vector<Alert> generate_alerts(const DataProfile& profile, const AlertThresholds& thresholds);
std::vector<Alert> alerts_with_defaults(const DataProfile& profile);
// Columns matched by name (a repeated name: the later column); the shared names
// are visited in the baseline's column order.
std::vector<Alert> detect_drift(const DataProfile& baseline, const DataProfile& current,
                                const DriftThresholds& thresholds);

}  // namespace rudivir::ml::explorer
