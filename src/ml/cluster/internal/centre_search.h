// Nearest-centre search for blocks of rows. The centres are held transposed, so
// one pass over a row's coordinates advances its squared distance to every
// centre at once (the centres side by side in vector registers). Each distance is
// still the sum of the squared coordinate differences in column order, so the
// values, and the labels of the scan that follows, are those of measuring every
// centre on its own: the first centre with the smallest distance, starting from
// the largest finite double, the fallback when none falls below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

class CentreSearch {
 public:
  // Working memory of one caller at a time (one task): sized on first use, then
  // reused, so repeated searches allocate nothing.
  struct Scratch {
    std::vector<double> distances;
  };

  // Takes the centres as they are now (k x p); call again after they move.
  void reset(const Matrix& centres);

  // For rows [begin, end) of x: labels[i - begin] holds the fallback on entry and
  // the label on return; best[i - begin] (when given) the label's squared
  // distance, or the largest finite double when the fallback stayed.
  void assign(MatrixView x, std::size_t begin, std::size_t end, std::uint64_t* labels, double* best,
              Scratch& scratch) const;

  // The same for the rows rows[0..count) of x (in any order, repeats allowed):
  // labels[i] is the fallback on entry and the label of row rows[i] on return.
  void assign_listed(MatrixView x, const std::size_t* rows, std::size_t count, std::uint64_t* labels,
                     Scratch& scratch) const;

 private:
  std::size_t k_ = 0;
  std::size_t width_ = 0;           // k rounded up to the register group
  std::vector<double> transposed_;  // p x width_, zero beyond k
};

// The search over every row of x, in chunks on the pool: labels[i] holds the
// fallback on entry and the label on return, best[i] (when given) as in assign.
void assign_nearest(const Matrix& centres, MatrixView x, std::uint64_t* labels, double* best);

}  // namespace rudivir::ml::cluster_internal
