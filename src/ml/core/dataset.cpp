/*
 * Checks a compressed sparse matrix before a Dataset takes it over, and answers size and
 * dense-view requests for either storage form. The first check that fails ends the build with an
 * invalid-input error saying what was found. to_dense leans on those checks: it walks offsets,
 * indices and values without testing them again.
 */
#include "ml/core/dataset.h"

#include <string>

namespace rudivir::ml {
namespace {

MlError bad_sparse(const std::string& what) { return MlError::invalid_input("invalid sparse matrix: " + what); }

}  // namespace

std::expected<Dataset, MlError> Dataset::sparse(SparseMatrix m, FeatureNames names) {
  const bool by_row = m.order == SparseOrder::RowMajor;
  // A 2 by 3 matrix needs 3 offsets and indices below 3 by row, but 4 offsets and indices below 2
  // by column.
  const std::size_t slices = by_row ? m.rows : m.cols;
  const std::size_t inner = by_row ? m.cols : m.rows;
  // Passing this leaves at least one offset even with zero slices, which front() and back() below
  // need.
  if (m.offsets.size() != slices + 1)
    return std::unexpected(bad_sparse("expected " + std::to_string(slices + 1) + " offsets, got " +
                                      std::to_string(m.offsets.size())));
  if (m.indices.size() != m.values.size())
    return std::unexpected(bad_sparse(std::to_string(m.indices.size()) + " indices for " +
                                      std::to_string(m.values.size()) + " values"));
  for (std::size_t s = 0; s < slices; ++s)
    if (m.offsets[s + 1] < m.offsets[s]) return std::unexpected(bad_sparse("offsets decrease at slice " + std::to_string(s)));
  // Only the span counts, so offsets {5, 7, 8} fit three values. The loop above has ruled out a
  // decrease, so the subtraction cannot wrap.
  if (m.offsets.back() - m.offsets.front() != m.values.size())
    return std::unexpected(bad_sparse("offsets span " + std::to_string(m.offsets.back() - m.offsets.front()) +
                                      " values, got " + std::to_string(m.values.size())));
  for (std::size_t k = 0; k < m.indices.size(); ++k)
    if (m.indices[k] >= inner)
      return std::unexpected(bad_sparse("index " + std::to_string(m.indices[k]) + " at position " + std::to_string(k) +
                                        " is out of range for " + std::to_string(inner)));
  return Dataset(std::move(m), std::move(names));
}

std::size_t Dataset::n_rows() const {
  if (const Matrix* d = dense_matrix()) return d->rows;
  return sparse_matrix()->rows;
}

std::size_t Dataset::n_cols() const {
  if (const Matrix* d = dense_matrix()) return d->cols;
  return sparse_matrix()->cols;
}

std::expected<MatrixView, MlError> Dataset::as_dense() const {
  if (const Matrix* d = dense_matrix()) return d->view();
  return std::unexpected(
      MlError::invalid_input("expected dense dataset, got sparse \xE2\x80\x94 call to_dense() first"));
}

Dataset Dataset::to_dense() const {
  if (const Matrix* d = dense_matrix()) return Dataset(*d, names_);
  const SparseMatrix& m = *sparse_matrix();
  Matrix out(m.rows, m.cols);
  const bool by_row = m.order == SparseOrder::RowMajor;
  // Values are stored from position 0 though offsets may start higher: with {5, 7, 8}, slice 0
  // reads positions 0 and 1, slice 1 position 2.
  const std::size_t base = m.offsets.front();
  const std::size_t slices = m.offsets.size() - 1;
  for (std::size_t s = 0; s < slices; ++s) {
    for (std::size_t k = m.offsets[s] - base; k < m.offsets[s + 1] - base; ++k) {
      if (by_row)
        out(s, m.indices[k]) = m.values[k];
      else
        out(m.indices[k], s) = m.values[k];
    }
  }
  return Dataset(std::move(out), names_);
}

}  // namespace rudivir::ml
