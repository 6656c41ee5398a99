#include <string>

#include "ml/cluster/birch.h"
#include "ml/cluster/internal/distance.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {

std::expected<std::vector<double>, MlError> predict_nearest_centre(const Matrix& centres, std::size_t n_features,
                                                                   MatrixView x) {
  if (x.cols != n_features)
    return std::unexpected(MlError::dimension_mismatch(std::to_string(n_features) + " features",
                                                       std::to_string(x.cols) + " features"));
  std::vector<double> out(x.rows, -1.0);
  if (centres.rows == 0) return out;
  parallel::for_each_chunk(x.rows, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      out[i] = static_cast<double>(cluster_internal::nearest_centre(x, i, centres, 0));
  });
  return out;
}

}  // namespace rudivir::ml
