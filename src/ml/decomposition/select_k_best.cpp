/*
 * Selects the k columns of a matrix with the best univariate scores. Fitting checks k, scores the
 * columns with the chosen test and sorts column indices by score; the fitted value keeps the
 * chosen indices with the scores and p-values, and transform copies those columns out of a new
 * matrix.
 */
#include "ml/decomposition/select_k_best.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "ml/decomposition/univariate_scores.h"

namespace rudivir::ml {

std::expected<FittedSelectKBest, MlError> SelectKBest::fit(MatrixView x, VectorView y) const {
  if (k == 0) return std::unexpected(MlError::invalid_parameter("k", "must be >= 1"));
  const std::size_t p = x.cols;
  if (p < k)
    return std::unexpected(MlError::invalid_parameter(
        "k", "must be <= n_features (" + std::to_string(p) + "), got " + std::to_string(k)));
  std::expected<UnivariateScores, MlError> scored;
  switch (score_func) {
    case ScoreFunc::FClassif:
      scored = f_classif(x, y);
      break;
    case ScoreFunc::FRegression:
      scored = f_regression(x, y);
      break;
    case ScoreFunc::Chi2:
      scored = chi2(x, y);
      break;
  }
  if (!scored) return std::unexpected(std::move(scored.error()));
  std::vector<std::size_t> ranking(p);
  std::iota(ranking.begin(), ranking.end(), std::size_t{0});
  const std::vector<double>& s = scored->scores;
  // Higher first; NaN after every number; ties keep column order.
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
    // NaN is settled before `<`: were it equivalent to every number, the comparator would not be
    // the strict weak ordering the sort requires. Scores {2, NaN, 5, 2} rank as columns 2, 0, 3,
    // 1, so k = 2 selects {0, 2}.
    if (std::isnan(s[a])) return false;
    if (std::isnan(s[b])) return true;
    return s[b] < s[a];
  });
  FittedSelectKBest out;
  out.selected.assign(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(k));
  std::sort(out.selected.begin(), out.selected.end());
  // The comparator reads these scores through s, so they can be moved out once the ranking is
  // done.
  out.scores_ = std::move(scored->scores);
  out.pvalues_ = std::move(scored->pvalues);
  return out;
}

std::expected<Matrix, MlError> FittedSelectKBest::transform(MatrixView x) const {
  if (x.cols < scores_.size())
    return std::unexpected(MlError::dimension_mismatch(std::to_string(scores_.size()) + " features",
                                                       std::to_string(x.cols) + " features"));
  Matrix out(x.rows, selected.size());
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < selected.size(); ++j) out(i, j) = x(i, selected[j]);
  return out;
}

}  // namespace rudivir::ml
