#include "ml/ensemble/internal/members.h"

#include "ml/core/random.h"
#include "ml/ensemble/class_labels.h"
#include "ml/ensemble/internal/draws.h"

namespace rudivir::ml::ensemble_internal {

std::vector<std::size_t> bootstrap_rows(ChaChaRng& rng, std::size_t n, std::uint64_t r) {
  std::vector<std::size_t> rows = sized_vector<std::size_t>(r);
  for (std::size_t& row : rows) row = static_cast<std::size_t>(uniform_index_u64(rng, n));
  return rows;
}

std::vector<std::size_t> random_columns(ChaChaRng& rng, std::size_t p, std::size_t m) {
  std::vector<std::size_t> columns = shuffled_indices(p, rng);
  if (m < columns.size()) columns.resize(m);
  return columns;
}

MatrixView row_major_input(MatrixView x, Matrix& storage) {
  if (x.col_stride == 1) return x;
  storage = Matrix::copy_of(x);
  return storage.view();
}

std::vector<double> labels_of(const Matrix& shares, std::span<const double> classes) {
  std::vector<double> out(shares.rows);
  for (std::size_t i = 0; i < shares.rows; ++i) out[i] = classes[last_argmax(shares.row(i))];
  return out;
}

std::string member_failure(const char* prefix, std::size_t index, const char* middle, const std::string& error) {
  std::string text = prefix;
  text += std::to_string(index);
  text += middle;
  text += error;
  return text;
}

}  // namespace rudivir::ml::ensemble_internal
