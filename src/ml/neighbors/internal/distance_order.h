// The orders the neighbour code sorts with: distances ascending with NaN after
// every number (a total order, so sorts stay well defined on any input), ties by
// ascending row.
#pragma once

#include <cmath>

#include "ml/neighbors/kd_tree.h"

namespace rudivir::ml::neighbors_internal {

inline bool distance_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

inline bool neighbor_less(const Neighbor& a, const Neighbor& b) {
  if (distance_less(a.distance, b.distance)) return true;
  if (distance_less(b.distance, a.distance)) return false;
  return a.index < b.index;
}

// Squared Euclidean distance of two contiguous points, summed in feature order.
inline double squared_distance(const double* a, const double* b, std::size_t p) {
  double s = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    const double d = a[j] - b[j];
    s += d * d;
  }
  return s;
}

}  // namespace rudivir::ml::neighbors_internal
