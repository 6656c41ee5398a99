// The column mean (sum over n) and population deviation (Welford, 0.0 replaced by
// 1.0) of StandardScaler, shared with the standardising step of PowerTransformer.
// No finiteness check; at least one row.
#pragma once

#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::preprocessing_internal {

struct Moments {
  std::vector<double> mean;
  std::vector<double> scale;
};

Moments column_moments(MatrixView x);

}  // namespace rudivir::ml::preprocessing_internal
