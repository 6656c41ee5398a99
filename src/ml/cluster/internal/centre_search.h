// Nearest-centre search for blocks of rows. The squared distances of a block to
// every centre are first estimated as ||x||^2 - 2 x.c + ||c||^2 with one matrix
// product; only the centres whose estimate lies within the estimate's rounding
// bound of the best one are then measured exactly (coordinate differences summed
// in column order) and scanned in index order. The label is therefore the one a
// full exact scan gives: the first centre with the smallest distance, starting
// from the largest finite double, the fallback when none falls below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

// Rows per product inside a block; a search of any number of rows works through
// them in turn.
inline constexpr std::size_t kSearchRows = 256;

// The squared norm of every row of x, on the pool.
std::vector<double> row_squared_norms(MatrixView x);

class CentreSearch {
 public:
  // Working memory of one caller at a time (one task): sized on first use, then
  // reused, so repeated searches allocate nothing.
  struct Scratch {
    std::vector<double> products;  // kSearchRows x k
    std::vector<double> rows;      // a contiguous copy of a strided block
    std::vector<char> candidate;   // k flags
  };

  // Takes the centres as they are now (k x p, contiguous); call again after they move.
  void reset(const Matrix& centres);

  // For rows [begin, end) of x: labels[i - begin] holds the fallback on entry and
  // the label on return; best[i - begin] (when given) the label's exact squared
  // distance, or the largest finite double when the fallback stayed.
  // row_norms[i] is the squared norm of row i of x.
  void assign(MatrixView x, const double* row_norms, std::size_t begin, std::size_t end, std::uint64_t* labels,
              double* best, Scratch& scratch) const;

 private:
  const Matrix* centres_ = nullptr;
  std::vector<double> norms_;  // squared norm of each centre
  double largest_norm_ = 0.0;
};

// The search over every row of x, in chunks on the pool: labels[i] holds the
// fallback on entry and the label on return, best[i] (when given) as in assign.
void assign_nearest(const Matrix& centres, MatrixView x, std::uint64_t* labels, double* best);

}  // namespace rudivir::ml::cluster_internal
