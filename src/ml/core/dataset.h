// Dataset: the container that pipelines and column transformers pass between
// steps, dense or compressed sparse, with optional feature names carried along
// unchanged. A sparse dataset is checked when it is built, so every later read of
// its offsets and indices is in range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class SparseOrder : std::uint8_t {
  RowMajor,     // each compressed slice is a row
  ColumnMajor,  // each compressed slice is a column
};

struct SparseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  SparseOrder order = SparseOrder::RowMajor;
  std::vector<std::size_t> offsets;  // one more than the number of slices
  std::vector<std::size_t> indices;  // inner index of each stored value
  std::vector<double> values;

  friend bool operator==(const SparseMatrix&, const SparseMatrix&) = default;
};

class Dataset {
 public:
  using FeatureNames = std::optional<std::vector<std::string>>;

  static Dataset dense(Matrix matrix, FeatureNames names = std::nullopt) {
    return Dataset(std::move(matrix), std::move(names));
  }
  // Refuses offsets that are not one more than the slices, decrease, or do not
  // span exactly the stored values, index and value lists of different lengths,
  // and inner indices out of range.
  static std::expected<Dataset, MlError> sparse(SparseMatrix matrix, FeatureNames names = std::nullopt);

  bool is_dense() const { return std::holds_alternative<Matrix>(data_); }
  bool is_sparse() const { return !is_dense(); }
  std::size_t n_rows() const;
  std::size_t n_cols() const;

  // InvalidInput "expected dense dataset, got sparse — call to_dense() first" for a
  // sparse dataset.
  std::expected<MatrixView, MlError> as_dense() const;
  // A new dense dataset; a repeated sparse position keeps its last value.
  Dataset to_dense() const;

  const FeatureNames& feature_names() const { return names_; }
  const Matrix* dense_matrix() const { return std::get_if<Matrix>(&data_); }
  const SparseMatrix* sparse_matrix() const { return std::get_if<SparseMatrix>(&data_); }
  // The dense matrix moved out, leaving an empty one behind; none for a sparse
  // dataset.
  std::optional<Matrix> take_dense() && {
    if (Matrix* m = std::get_if<Matrix>(&data_)) return std::exchange(*m, Matrix());
    return std::nullopt;
  }

  friend bool operator==(const Dataset&, const Dataset&) = default;

 private:
  Dataset(Matrix matrix, FeatureNames names) : data_(std::move(matrix)), names_(std::move(names)) {}
  Dataset(SparseMatrix matrix, FeatureNames names) : data_(std::move(matrix)), names_(std::move(names)) {}

  std::variant<Matrix, SparseMatrix> data_;
  FeatureNames names_;
};

}  // namespace rudivir::ml
