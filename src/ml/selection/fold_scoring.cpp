#include "ml/selection/fold_scoring.h"

#include "ml/core/parallel.h"

namespace rudivir::ml::selection_internal {

namespace {

// Row-major copies of the given rows of x and elements of y.
struct Gathered {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t rows = 0;
  std::size_t cols = 0;

  MatrixView x_view() const { return MatrixView::row_major(x.data(), rows, cols); }
  VectorView y_view() const { return VectorView::of(y); }
};

Gathered gather(MatrixView x, VectorView y, const std::vector<std::size_t>& rows) {
  Gathered g;
  g.rows = rows.size();
  g.cols = x.cols;
  g.x.resize(g.rows * g.cols);
  g.y.resize(g.rows);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < g.cols; ++c) g.x[r * g.cols + c] = x(rows[r], c);
    g.y[r] = y[rows[r]];
  }
  return g;
}

}  // namespace

std::expected<double, MlError> score_fold(const Estimator& estimator, MatrixView x, VectorView y, const Fold& fold,
                                          const Scorer& scorer) {
  const Gathered train = gather(x, y, fold.train);
  const Gathered test = gather(x, y, fold.test);
  auto fitted = estimator.fit(train.x_view(), train.y_view(), FitOptions{});
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  auto predicted = (*fitted)->predict(test.x_view());
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return scorer.oriented(test.y_view(), VectorView::of(*predicted));
}

void for_each_task(std::size_t count, bool serial, const std::function<void(std::size_t)>& task) {
  if (serial) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  parallel::for_each(count, task);
}

std::vector<double> contiguous(VectorView y) {
  std::vector<double> out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) out[i] = y[i];
  return out;
}

}  // namespace rudivir::ml::selection_internal
