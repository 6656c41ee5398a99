// The full matrix of a value of every pair of rows, from their squared
// Euclidean distance (the squared differences summed in column order): each
// pair off the diagonal tiles is measured once and mirrored, so the matrix is
// symmetric bit for bit.
#pragma once

#include <cstddef>

#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

enum class PairValue {
  kDistance,       // the square root
  kNegatedSquare,  // minus the squared distance (-0 for a pair at distance 0)
  kGaussian,       // exp(-gamma * squared distance)
};

// Where the matrix is built: on the pool, or on the calling thread (for a
// caller that reads it next on its own, and would otherwise first fetch it from
// the caches of the threads that wrote it). kPoolMirroredOnCaller measures the
// pairs on the pool while the calling thread copies each finished tile below
// the diagonal: for a caller that reads the whole matrix next on its own, which
// then finds half of it written by itself and the other half read once into
// its caches already. The bits are the same.
enum class BuiltOn { kPool, kCaller, kPoolMirroredOnCaller };

// The first smallest value below +inf of a row right of the diagonal; column
// kNoColumn when there is none.
struct RowNearest {
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
  double value;
  std::size_t column;
};

// out is x.rows x x.rows, row-major, its rows `stride` values apart (0: x.rows;
// otherwise at least x.rows, and the entries past a row's end are left alone);
// the diagonal holds the value of a row and itself. `gamma` serves kGaussian
// only. `nearest`, when given, receives each row's RowNearest (x.rows of them)
// as the values are made.
void symmetric_distances(MatrixView x, PairValue value, double* out, double gamma = 0.0,
                         BuiltOn built_on = BuiltOn::kPool, RowNearest* nearest = nullptr, std::size_t stride = 0);

}  // namespace rudivir::ml::cluster_internal
