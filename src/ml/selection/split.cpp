/*
 * Cuts one data set in two by building a single index order, shuffled or not, and copying rows
 * along it. The checks come first because the count arithmetic needs a usable fraction and at
 * least one row. The first n_train entries of the order fill the training part and the rest the
 * test part, so each row of x keeps its y value.
 */
#include "ml/selection/split.h"

#include <cmath>
#include <string>

#include "ml/core/number_text.h"
#include "ml/core/saturating_cast.h"
#include "ml/selection/internal/index_order.h"

namespace rudivir::ml {

std::expected<TrainTestSplit, MlError> train_test_split(MatrixView x, VectorView y,
                                                        std::optional<std::uint64_t> random_state, bool shuffle,
                                                        double test_size) {
  // Written as a negated conjunction so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(test_size > 0.0 && test_size < 1.0)) {
    return std::unexpected(
        MlError::invalid_parameter("test_size", "must be in (0, 1), got " + number_text(test_size)));
  }
  const std::size_t n = x.rows;
  if (n != y.size) {
    return std::unexpected(MlError::dimension_mismatch(std::to_string(n) + " samples in X",
                                                       std::to_string(y.size) + " samples in y"));
  }
  // No rows cannot be cut (the count rules would ask for one test row of none).
  if (n == 0) return std::unexpected(MlError::invalid_input("X has 0 samples"));
  std::size_t n_test = saturating_cast<std::size_t>(std::round(test_size * static_cast<double>(n)));
  // With 10 rows and 0.25, 2.5 rounds to 3 test rows. The cap comes last, so a single row ends
  // with 0 test rows.
  n_test = std::min(std::max<std::size_t>(n_test, 1), n - 1);

  const std::vector<std::size_t> order = selection_internal::index_order(n, shuffle, random_state);
  const std::size_t n_train = n - n_test;
  const std::size_t d = x.cols;
  TrainTestSplit out{Matrix(n_train, d), Matrix(n_test, d), {}, {}};
  out.y_train.resize(n_train);
  out.y_test.resize(n_test);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = order[i];
    const bool train = i < n_train;
    const std::size_t at = train ? i : i - n_train;
    double* dst = (train ? out.x_train.data.data() : out.x_test.data.data()) + at * d;
    for (std::size_t c = 0; c < d; ++c) dst[c] = x(row, c);
    (train ? out.y_train : out.y_test)[at] = y[row];
  }
  return out;
}

}  // namespace rudivir::ml
