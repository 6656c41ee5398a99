// SelectKBest: scores every column with one univariate test and keeps the k best,
// ties going to the lower column; the kept columns come back in ascending column
// order. NaN scores rank below every number. The p-values play no part in the
// choice.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// The values are the codes the selector stores.
enum class ScoreFunc : std::uint8_t { FClassif = 0, FRegression = 1, Chi2 = 2 };

struct FittedSelectKBest {
  std::vector<std::size_t> selected;  // ascending
  std::vector<double> scores_;        // one per training column
  std::vector<double> pvalues_;

  // The selected columns of x, in ascending order. x needs at least the training
  // column count; wider input keeps the same columns.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
};

struct SelectKBest {
  std::uint64_t k = 10;
  ScoreFunc score_func = ScoreFunc::FClassif;

  // k is checked before any score is computed: "must be >= 1", then
  // "must be <= n_features (p), got k".
  std::expected<FittedSelectKBest, MlError> fit(MatrixView x, VectorView y) const;
};

}  // namespace rudivir::ml
