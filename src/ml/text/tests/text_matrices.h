// Helpers of the text tests: the dense form of a sparse result.
#pragma once

#include <vector>

#include "ml/core/dataset.h"

namespace rudivir::ml::text_testing {

inline std::vector<std::vector<double>> dense_rows(const Dataset& d) {
  const Dataset dense = d.to_dense();
  const Matrix& m = *dense.dense_matrix();
  std::vector<std::vector<double>> rows(m.rows);
  for (std::size_t i = 0; i < m.rows; ++i) rows[i].assign(m.row(i).begin(), m.row(i).end());
  return rows;
}

}  // namespace rudivir::ml::text_testing
