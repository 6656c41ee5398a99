/*
 * Scores an estimator on one fold: the fold's rows are copied into packed training and test
 * buffers, a model is fitted on the first and predicts the second, and the scorer compares the two
 * sets of targets. score_fold chains both steps, while score_gathered starts from buffers already
 * made, so one copy can serve several estimators.
 */
#include "ml/selection/fold_scoring.h"

#include <algorithm>

#include "ml/core/parallel.h"

namespace rudivir::ml::selection_internal {

namespace {

Gathered gather(MatrixView x, VectorView y, const std::vector<std::size_t>& rows) {
  Gathered g;
  g.rows = rows.size();
  g.cols = x.cols;
  g.x.resize(g.rows * g.cols);
  g.y.resize(g.rows);
  double* out = g.x.data();
  if (x.col_stride == 1) {
    // Each row is one run: copied whole.
    for (std::size_t r = 0; r < rows.size(); ++r, out += g.cols) {
      // The cast keeps the offset signed, so a view with a negative row stride still steps
      // backwards.
      const double* row = x.data + static_cast<std::ptrdiff_t>(rows[r]) * x.row_stride;
      std::copy(row, row + g.cols, out);
    }
  } else {
    for (std::size_t r = 0; r < rows.size(); ++r, out += g.cols) {
      for (std::size_t c = 0; c < g.cols; ++c) out[c] = x(rows[r], c);
    }
  }
  for (std::size_t r = 0; r < rows.size(); ++r) g.y[r] = y[rows[r]];
  return g;
}

}  // namespace

FoldData gather_fold(MatrixView x, VectorView y, const Fold& fold) {
  return {gather(x, y, fold.train), gather(x, y, fold.test)};
}

std::expected<double, MlError> score_gathered(const Estimator& estimator, const FoldData& fold, const Scorer& scorer) {
  // The fit sees the training rows alone; the test targets first appear in the scorer call.
  auto fitted = estimator.fit(fold.train.x_view(), fold.train.y_view(), FitOptions{});
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  auto predicted = (*fitted)->predict(fold.test.x_view());
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return scorer.oriented(fold.test.y_view(), VectorView::of(*predicted));
}

std::expected<double, MlError> score_fold(const Estimator& estimator, MatrixView x, VectorView y, const Fold& fold,
                                          const Scorer& scorer) {
  return score_gathered(estimator, gather_fold(x, y, fold), scorer);
}

void for_each_task(std::size_t count, bool serial, const std::function<void(std::size_t)>& task) {
  if (serial) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  // Tasks may overlap here, so a task must not write state shared with another.
  parallel::for_each(count, task);
}

std::vector<double> contiguous(VectorView y) {
  std::vector<double> out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) out[i] = y[i];
  return out;
}

}  // namespace rudivir::ml::selection_internal
