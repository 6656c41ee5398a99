// The rows within a radius of a training row, through a k-d tree whose leaves
// hold their rows transposed, so a leaf is measured four rows per register lane
// group. A pair's distance is the square root of its squared coordinate
// differences summed in column order, and a subtree is skipped only when the
// split coordinate alone is farther than the radius, so the rows found are
// exactly those a scan of every pair keeps.
#pragma once

#include <cstddef>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/neighbors/kd_tree.h"

namespace rudivir::ml::cluster_internal {

class RadiusSearch {
 public:
  // Working memory of one caller at a time.
  struct Scratch {
    std::vector<double> point;
    std::vector<double> distances;
  };

  RadiusSearch(MatrixView x, double radius);

  // The rows j (i included) with distance(i, j) <= radius, appended to `out` in
  // the order the walk meets them.
  void rows_within(std::size_t i, std::vector<std::size_t>& out, Scratch& scratch) const;

 private:
  void visit(std::size_t node, const double* point, std::vector<std::size_t>& out, Scratch& scratch) const;

  MatrixView x_;
  double radius_;
  // The largest squared distance whose square root is <= radius.
  double squared_limit_;
  KdTree tree_;
  std::vector<std::size_t> panel_start_;  // per node: its leaf's first panel value
  std::vector<double> panels_;            // per leaf, groups of kPanel rows, p x kPanel each
};

}  // namespace rudivir::ml::cluster_internal
