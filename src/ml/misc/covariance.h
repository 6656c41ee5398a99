// The shrunk and sparse covariance configurations: Ledoit-Wolf and the graphical
// lasso.
#pragma once

#include <cstdint>

namespace rudivir::ml {

struct LedoitWolf {
  bool assume_centered = false;
  std::uint64_t block_size = 1000;  // reported as a parameter; the fit is one pass
};

struct GraphicalLasso {
  double alpha = 0.01;
  std::uint64_t max_iter = 100;
  double tol = 1e-4;
  bool assume_centered = false;
};

}  // namespace rudivir::ml
