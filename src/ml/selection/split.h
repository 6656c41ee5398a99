// train_test_split: one data set cut into a training part and a test part,
// the indices shuffled first when asked (8-round ChaCha, seeded or not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// Row-major copies of the gathered rows, in index-list order.
struct TrainTestSplit {
  Matrix x_train;
  Matrix x_test;
  std::vector<double> y_train;
  std::vector<double> y_test;
};

// test_size must lie in (0, 1); x and y must have the same number of rows, and
// at least one. n_test = round(test_size * n) (halves away from zero), at
// least 1 and at most n - 1 (so one row gives no test row).
std::expected<TrainTestSplit, MlError> train_test_split(MatrixView x, VectorView y,
                                                        std::optional<std::uint64_t> random_state, bool shuffle,
                                                        double test_size);

}  // namespace rudivir::ml
