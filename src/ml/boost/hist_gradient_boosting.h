// Histogram gradient boosting: X is binned once per fit, then every iteration
// grows one histogram tree per score column on the current gradients and
// hessians (Newton leaf values) and moves the training scores by the learning
// rate times its output. The regressor minimises squared error and may sample
// rows with gradient-based one-side sampling (GOSS); the classifier minimises
// logistic or softmax loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ml/boost/histogram.h"
#include "ml/core/chacha.h"
#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct NoSampling {
  friend bool operator==(NoSampling, NoSampling) = default;
};
// Keeps the top_rate share of rows with the largest gradients and draws the
// other_rate share from the rest, amplified by (1 - top_rate) / other_rate.
struct Goss {
  double top_rate = 0.2;
  double other_rate = 0.1;
  friend bool operator==(Goss, Goss) = default;
};
using Sampling = std::variant<NoSampling, Goss>;

namespace boost_internal {
class FlatForest;
}  // namespace boost_internal

struct HistGradientBoostingRegressorModel {
  std::vector<HistTree> trees;
  std::vector<BinInfo> bin_infos;
  double learning_rate = 0.1;
  double base_score = 0.0;
  std::size_t n_features = 0;
  // The trees laid out for predict, made by fit from `trees` and `bin_infos` (a
  // model without it lays them out on every predict).
  std::shared_ptr<const boost_internal::FlatForest> flat;

  // Rows are evaluated in parallel; the result keeps row order.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // The fitted values; the layout derived from them is left out.
  friend bool operator==(const HistGradientBoostingRegressorModel& a, const HistGradientBoostingRegressorModel& b) {
    return a.trees == b.trees && a.bin_infos == b.bin_infos && a.learning_rate == b.learning_rate &&
           a.base_score == b.base_score && a.n_features == b.n_features;
  }
};

struct HistGradientBoostingRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::uint64_t max_iter = 100;
  double learning_rate = 0.1;
  std::uint64_t max_depth = 6;
  std::uint64_t min_samples_leaf = 20;
  double l2_regularization = 0.0;
  bool uniform_bins = false;
  std::uint8_t max_bins = 255;
  Sampling sampling = NoSampling{};
  std::optional<std::vector<std::uint8_t>> monotone_constraints;
  std::optional<std::uint64_t> random_state;

  // Errors: check_consistent_length; NaN or infinite learning_rate or
  // l2_regularization; monotone_constraints of another length than X's width;
  // GOSS rates outside [0, 1] or summing above 1. NaN in X is a missing value.
  std::expected<HistGradientBoostingRegressorModel, MlError> fit(MatrixView x, VectorView y) const;

  friend bool operator==(const HistGradientBoostingRegressor&, const HistGradientBoostingRegressor&) = default;
};

struct HistGradientBoostingClassifierModel {
  // One list per score column, in iteration order.
  std::vector<std::vector<HistTree>> trees;
  std::vector<BinInfo> bin_infos;
  std::vector<double> init_scores;
  std::vector<std::int64_t> classes;
  double learning_rate = 0.1;
  std::size_t n_features = 0;
  // Each score column's trees laid out for predict, made by fit (a model without
  // them lays them out on every predict).
  std::shared_ptr<const std::vector<boost_internal::FlatForest>> flat;

  std::expected<Matrix, MlError> predict_proba(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // The fitted values; the layout derived from them is left out.
  friend bool operator==(const HistGradientBoostingClassifierModel& a, const HistGradientBoostingClassifierModel& b) {
    return a.trees == b.trees && a.bin_infos == b.bin_infos && a.init_scores == b.init_scores &&
           a.classes == b.classes && a.learning_rate == b.learning_rate && a.n_features == b.n_features;
  }
};

struct HistGradientBoostingClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::uint64_t max_iter = 100;
  double learning_rate = 0.1;
  std::uint64_t max_depth = 6;
  std::uint64_t min_samples_leaf = 20;
  double l2_regularization = 0.0;
  bool uniform_bins = false;
  std::uint8_t max_bins = 255;

  std::expected<HistGradientBoostingClassifierModel, MlError> fit(MatrixView x, VectorView y) const;

  friend bool operator==(const HistGradientBoostingClassifier&, const HistGradientBoostingClassifier&) = default;
};

namespace boost_internal {
// The GOSS sample list of one iteration; scales the drawn samples' gradients and
// hessians in place.
std::vector<std::size_t> goss_samples(const Goss& goss, std::span<double> gradients, std::span<double> hessians,
                                      ChaChaRng& rng);
}  // namespace boost_internal

}  // namespace rudivir::ml
