// Isolation forest: trees that split sub-samples of the rows on a random column at
// a random threshold until points are isolated or a height limit is reached.
// Points isolated after few splits are anomalous: a row's score is
// -2^(-mean path length / c(psi)), in [-1, 0), more negative meaning more
// anomalous; fit fixes a threshold from `contamination`, and predict labels rows
// -1.0 (anomaly) or 1.0 (normal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// The average path length of an unsuccessful search among m points: 0 below 2,
// 1 at 2, else 2 (ln(m - 1) + 0.5772156649) - 2 (m - 1) / m.
double average_path_length(double m);

struct IsolationNode {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  std::size_t feature = 0;
  double threshold = 0.0;
  std::size_t left = kNone;
  std::size_t right = kNone;
  // Leaves: the sub-sample rows that reached them.
  std::uint64_t size = 0;

  bool is_leaf() const { return left == kNone; }
  friend bool operator==(const IsolationNode&, const IsolationNode&) = default;
};

struct IsolationForestModel {
  // One flat node array per tree, depth-first, root first.
  std::vector<std::vector<IsolationNode>> trees;
  double c_psi = 0.0;
  double threshold = 0.0;
  std::size_t n_features = 0;

  // Refuses a column count other than the training one. NaN for a forest of no trees.
  std::expected<std::vector<double>, MlError> score_samples(MatrixView x) const;
  // score > threshold ? 1.0 : -1.0, so a NaN score is an anomaly.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const IsolationForestModel&, const IsolationForestModel&) = default;
};

struct IsolationForest {
  static constexpr EstimatorKind kKind = EstimatorKind::OutlierDetector;

  std::uint64_t n_estimators = 100;
  // Not validated: 1.0 or more picks the largest training score, 0 or less the smallest.
  double contamination = 0.1;
  // Sub-sample size per tree, used as given; absent: min(256, rows).
  std::optional<std::uint64_t> max_samples;
  std::optional<std::uint64_t> random_state;

  // Errors, in this order: check_finite's; "X has 0 samples"; "X has 0 features";
  // n_estimators 0 ("must be >= 1").
  std::expected<IsolationForestModel, MlError> fit(MatrixView x) const;
  // The estimator interface's form: y is ignored.
  std::expected<IsolationForestModel, MlError> fit(MatrixView x, VectorView) const { return fit(x); }
  friend bool operator==(const IsolationForest&, const IsolationForest&) = default;
};

}  // namespace rudivir::ml
