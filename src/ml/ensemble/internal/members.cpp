/*
 * Draws the rows and columns a member is fitted on, prepares input for reading by rows, turns vote
 * shares into labels and words the errors callers return. Both draws advance the caller's
 * generator, so the order of calls decides what a member gets.
 */
#include "ml/ensemble/internal/members.h"

#include "ml/core/random.h"
#include "ml/ensemble/class_labels.h"

namespace rudivir::ml::ensemble_internal {

std::vector<std::size_t> bootstrap_rows(ChaChaRng& rng, std::size_t n, std::uint64_t r) {
  std::vector<std::size_t> rows = sized_vector<std::size_t>(r);
  for (std::size_t& row : rows) row = static_cast<std::size_t>(uniform_index_u64(rng, n));
  return rows;
}

std::vector<std::size_t> random_columns(ChaChaRng& rng, std::size_t p, std::size_t m) {
  std::vector<std::size_t> columns = shuffled_indices(p, rng);
  // The shuffle spans p entries whatever m is, so m does not change the random numbers used; m of
  // p or more keeps the full permutation.
  if (m < columns.size()) columns.resize(m);
  return columns;
}

MatrixView row_major_input(MatrixView x, Matrix& storage) {
  if (x.col_stride == 1) return x;
  // The returned view points into storage, which must therefore outlive it.
  storage = Matrix::copy_of(x);
  return storage.view();
}

std::vector<double> labels_of(const Matrix& shares, std::span<const double> classes) {
  std::vector<double> out(shares.rows);
  for (std::size_t i = 0; i < shares.rows; ++i) out[i] = classes[last_argmax(shares.row(i))];
  return out;
}

std::optional<MlError> first_failure(const std::vector<std::optional<MlError>>& errors, const char* prefix,
                                     const char* middle) {
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (!errors[i]) continue;
    std::string text = prefix;
    // The position in errors is the member number that appears in the text.
    text += std::to_string(i);
    text += middle;
    text += errors[i]->to_string();
    return MlError::invalid_input(std::move(text));
  }
  return std::nullopt;
}

MlError width_mismatch(std::size_t expected, std::size_t got) {
  return MlError::dimension_mismatch(std::to_string(expected) + " features", std::to_string(got) + " features");
}

std::expected<void, MlError> check_width(std::size_t n_features, MatrixView x) {
  if (x.cols != n_features) return std::unexpected(width_mismatch(n_features, x.cols));
  return {};
}

}  // namespace rudivir::ml::ensemble_internal
