// The label propagation and label spreading configurations (k-nearest-neighbour
// graphs with an RBF width gamma).
#pragma once

#include <cstdint>

namespace rudivir::ml {

struct LabelPropagation {
  std::uint64_t n_neighbors = 7;
  std::uint64_t max_iter = 1000;
  double tol = 0.001;
  double gamma = 20.0;
};

struct LabelSpreading {
  std::uint64_t n_neighbors = 7;
  std::uint64_t max_iter = 1000;
  double tol = 0.001;
  double gamma = 20.0;
  double alpha = 0.2;  // clamping factor
};

}  // namespace rudivir::ml
