/*
 * Builds row-major compressed matrices from a dense view or from a column-compressed matrix. The
 * second regroups entries with a counting sort, so its cost is linear in rows, columns and
 * entries.
 */
#include "ml/text/sparse_rows.h"

#include <cmath>

namespace rudivir::ml {

SparseMatrix csr_of_dense(MatrixView x) {
  SparseMatrix m;
  m.rows = x.rows;
  m.cols = x.cols;
  m.order = SparseOrder::RowMajor;
  m.offsets.reserve(x.rows + 1);
  m.offsets.push_back(0);
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double v = x(i, j);
      // -0.0 compares equal to 0.0, so it is dropped as well.
      if (v != 0.0 || std::isnan(v)) {
        m.indices.push_back(j);
        m.values.push_back(v);
      }
    }
    m.offsets.push_back(m.indices.size());
  }
  return m;
}

SparseMatrix csr_of_columns(const SparseMatrix& columns) {
  SparseMatrix m;
  m.rows = columns.rows;
  m.cols = columns.cols;
  m.order = SparseOrder::RowMajor;
  // The offsets may start above zero while indices and values are read from zero, so base is taken
  // off.
  const std::size_t base = columns.offsets.front();
  std::vector<std::size_t> per_row(columns.rows + 1, 0);
  // Counting row r at r + 1 lets the running sum give row starts: row indices 0, 1, 0, 1 give 0,
  // 2, 2 and then 0, 2, 4.
  for (std::size_t r : columns.indices) ++per_row[r + 1];
  for (std::size_t i = 0; i < columns.rows; ++i) per_row[i + 1] += per_row[i];
  // Copied now, because the scatter below advances per_row as its write positions.
  m.offsets = per_row;
  m.indices.resize(columns.indices.size());
  m.values.resize(columns.values.size());
  // Columns ascend, so each row receives its entries in ascending column order.
  for (std::size_t j = 0; j < columns.cols; ++j) {
    for (std::size_t k = columns.offsets[j] - base; k < columns.offsets[j + 1] - base; ++k) {
      const std::size_t slot = per_row[columns.indices[k]]++;
      m.indices[slot] = j;
      m.values[slot] = columns.values[k];
    }
  }
  return m;
}

}  // namespace rudivir::ml
