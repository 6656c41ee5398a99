/*
 * Answers predictions for models that keep a matrix of centres, checking the width and values of
 * the rows before searching and returning the labels as doubles.
 */
#include <string>

#include "ml/cluster/birch.h"
#include "ml/cluster/internal/centre_search.h"
#include "ml/core/checks.h"

namespace rudivir::ml {

std::expected<std::vector<double>, MlError> predict_nearest_centre(const Matrix& centres, std::size_t n_features,
                                                                   MatrixView x) {
  if (x.cols != n_features)
    return std::unexpected(MlError::dimension_mismatch(std::to_string(n_features) + " features",
                                                       std::to_string(x.cols) + " features"));
  // The fits refuse a non-finite row; so does the nearest-centre answer.
  if (auto ok = check_predict_input(x); !ok) return std::unexpected(std::move(ok.error()));
  // With no centres, every row gets -1 and the search is never run.
  std::vector<double> out(x.rows, -1.0);
  if (centres.rows == 0) return out;
  std::vector<std::uint64_t> labels(x.rows, 0);
  // Only the labels are wanted here, so no buffer for the distances is passed.
  cluster_internal::assign_nearest(centres, x, labels.data(), nullptr);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] = static_cast<double>(labels[i]);
  return out;
}

}  // namespace rudivir::ml
