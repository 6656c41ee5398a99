// k-means++ seeding with a single candidate per further centre.
#pragma once

#include <cstddef>

#include "ml/core/chacha.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

// k x p centres: a uniform first row, then each further centre the first row whose
// running sum of D(j) reaches T·u (row 0 when rounding leaves it unreached).
Matrix kmeans_plus_plus(MatrixView x, std::size_t k, ChaChaRng& rng);

}  // namespace rudivir::ml::cluster_internal
