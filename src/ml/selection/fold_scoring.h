// The work shared by cross-validated scoring and search: the rows of a fold
// gathered into contiguous copies, one fit, one predict and one score.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <vector>

#include "ml/core/estimator.h"
#include "ml/core/error.h"
#include "ml/metrics/scorer.h"
#include "ml/selection/kfold.h"

namespace rudivir::ml::selection_internal {

// Row-major copies of some rows of x and the matching elements of y.
struct Gathered {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t rows = 0;
  std::size_t cols = 0;

  MatrixView x_view() const { return MatrixView::row_major(x.data(), rows, cols); }
  VectorView y_view() const { return VectorView::of(y); }
};

// A fold's training and test rows, gathered.
struct FoldData {
  Gathered train;
  Gathered test;
};

FoldData gather_fold(MatrixView x, VectorView y, const Fold& fold);

// The oriented score of `estimator` fitted on the fold's training rows and
// asked for its test rows. The fitted model is released before it returns.
std::expected<double, MlError> score_gathered(const Estimator& estimator, const FoldData& fold, const Scorer& scorer);

// The same, gathering the fold's rows first (and releasing them after).
std::expected<double, MlError> score_fold(const Estimator& estimator, MatrixView x, VectorView y, const Fold& fold,
                                          const Scorer& scorer);

// Runs task(i) for i in [0, count): on the ML pool, or in order on the
// calling thread when `serial`. Each task writes only its own slot.
void for_each_task(std::size_t count, bool serial, const std::function<void(std::size_t)>& task);

// The contiguous copy of y that splitters receive.
std::vector<double> contiguous(VectorView y);

}  // namespace rudivir::ml::selection_internal
