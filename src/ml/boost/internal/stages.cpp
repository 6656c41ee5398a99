/*
 * Helpers for a boosting fit: checks of parameters, scores and feature counts, the number of rows
 * a stage draws, the fit of a stage's tree, and a matrix whose rows all start from the same
 * values. StageTrees sets up its column orders and feature list once, and each fit reuses them
 * with new targets. Failures come back as MlError values in std::expected.
 */
#include "ml/boost/internal/stages.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/saturating_cast.h"

namespace rudivir::ml::boost_internal {

std::expected<void, MlError> check_finite_param(std::string_view name, double value) {
  return check_param_range(name, value, std::nullopt, std::nullopt);
}

MlError scores_not_finite(std::uint64_t iterations, std::string_view remedy) {
  std::string message = "boosting scores are not finite after " + std::to_string(iterations);
  message.append(" iterations \xE2\x80\x94 ").append(remedy);
  return MlError::numerical(std::move(message));
}

std::expected<void, MlError> check_finite_scores(std::span<const double> scores, std::uint64_t iterations,
                                                 std::string_view remedy) {
  if (check_finite(MatrixView::row_major(scores.data(), scores.size(), 1))) return {};
  return std::unexpected(scores_not_finite(iterations, remedy));
}

// Halves round away from zero, so 0.5 of 5 rows gives 3. A product that is NaN or not positive
// becomes 0 and is then raised to 1; capping at n last keeps the result 0 when n is 0.
std::size_t stage_row_count(double subsample, std::size_t n) {
  const double product = std::round(subsample * static_cast<double>(n));
  std::size_t m = product > 0.0 ? saturating_cast<std::size_t>(product) : 0;
  if (m < 1) m = 1;
  if (m > n) m = n;
  return m;
}

StageTrees::StageTrees(const DecisionTreeRegressor& tree, MatrixView x, double subsample, std::size_t m)
    : tree_(tree), x_(x), subsample_(subsample), m_(m), orders_(x), features_(x.cols) {
  for (std::size_t f = 0; f < x.cols; ++f) features_[f] = f;
  // Written as a negation so that NaN also takes all rows. fit repeats this exact test, since
  // all_rows_ stays empty otherwise.
  if (!(subsample < 1.0)) {
    all_rows_.resize(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) all_rows_[i] = i;
  }
}

std::expected<FittedDecisionTreeRegressor, MlError> StageTrees::fit(std::span<const double> targets,
                                                                    ChaChaRng& rng) {
  if (!(subsample_ < 1.0)) {
    return tree_.fit(TrainingSample{x_, &orders_, all_rows_, features_}, VectorView::of(targets));
  }
  // Only this path advances rng. m_ must not exceed the row count, or resize would pad the list
  // with row 0.
  std::vector<std::size_t> rows = shuffled_indices(x_.rows, rng);
  rows.resize(m_);
  drawn_targets_.resize(m_);
  // Targets follow the draw: rows {4, 1} give targets[4], then targets[1].
  for (std::size_t j = 0; j < m_; ++j) drawn_targets_[j] = targets[rows[j]];
  return tree_.fit(TrainingSample{x_, &orders_, rows, features_}, VectorView::of(drawn_targets_));
}

Matrix repeated_rows(std::size_t n, std::span<const double> init) {
  Matrix out(n, init.size());
  double* data = out.data.data();
  // Blocks of rows on the pool: a large matrix's pages are made by the threads
  // that first write them.
  parallel::for_each_chunk(n, std::size_t{1} << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) std::copy(init.begin(), init.end(), data + i * init.size());
  });
  return out;
}

std::expected<void, MlError> check_features(std::size_t n_features, MatrixView x) {
  if (x.cols == n_features) return {};
  return std::unexpected(MlError::dimension_mismatch(std::to_string(n_features) + " features",
                                                     std::to_string(x.cols) + " features"));
}

}  // namespace rudivir::ml::boost_internal
