/*
 * Finds the rows within a fixed radius of a given row by walking a k-d tree and measuring whole
 * leaves in panels. The constructor builds the tree, gives each leaf its own stretch of one shared
 * buffer and fills the stretches in parallel. rows_within then copies the query row and visit
 * descends from the root, passing each leaf it reaches to scan_leaf. Queries change only the
 * caller's output and Scratch.
 */
#include "ml/cluster/internal/radius_search.h"

#include <cmath>
#include <limits>

#include "ml/cluster/internal/lanes.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {
namespace {

constexpr std::size_t kLeafSize = 32;
constexpr std::size_t kPanel = 32;  // rows measured together

double largest_square_within(double radius) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double s = radius * radius;
  if (std::isinf(s)) return kInf;
  // sqrt is monotone, so {s : sqrt(s) <= radius} is everything up to one double,
  // a few steps from radius^2.
  while (s > 0.0 && std::sqrt(s) > radius) s = std::nextafter(s, 0.0);
  // Climbs to the last double whose rounded root still fits, so comparing squares decides exactly
  // as comparing roots would. A radius of 0 gives 0, which keeps only rows at distance zero.
  for (;;) {
    const double up = std::nextafter(s, kInf);
    if (std::isinf(up) || std::sqrt(up) > radius) return s;
    s = up;
  }
}

// Appends the rows of one leaf within the limit, panel by panel, in position order.
RUDIVIR_VECTOR_LOOP void scan_leaf(const double* panels, std::size_t m,
                                                                 std::size_t p, const double* point,
                                                                 double squared_limit, const std::size_t* rows,
                                                                 std::vector<std::size_t>& out, double* d) {
  // A leaf of 40 rows takes two panels, and only 8 lanes of the second are read. The other lanes
  // hold zero padding, which could pass the limit and index past the leaf's rows.
  for (std::size_t first = 0; first < m; first += kPanel) {
    lane_distances<kPanel>(point, 1, p, panels + first * p, d);
    const std::size_t here = m - first < kPanel ? m - first : kPanel;
    for (std::size_t l = 0; l < here; ++l)
      if (d[l] <= squared_limit) out.push_back(rows[first + l]);
  }
}

}  // namespace

RadiusSearch::RadiusSearch(MatrixView x, double radius)
    : x_(x), radius_(radius), squared_limit_(largest_square_within(radius)), tree_(KdTree::build(x, kLeafSize)) {
  const std::vector<KdTree::Node>& nodes = tree_.nodes();
  const std::vector<std::size_t>& order = tree_.order();
  const std::size_t p = x.cols;
  panel_start_.assign(nodes.size(), 0);
  std::size_t at = 0;
  std::vector<std::size_t> leaves;
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    if (!nodes[id].leaf) continue;
    panel_start_[id] = at;
    leaves.push_back(id);
    const std::size_t m = nodes[id].end - nodes[id].begin;
    // Rounds the leaf up to whole panels: 40 rows reserve 64 * p values. Fixing the offsets
    // serially lets the parallel fill below write without overlap.
    at += (m + kPanel - 1) / kPanel * kPanel * p;
  }
  panels_.assign(at, 0.0);
  parallel::for_each(leaves.size(), [&](std::size_t l) {
    const KdTree::Node& leaf = nodes[leaves[l]];
    double* out = panels_.data() + panel_start_[leaves[l]];
    for (std::size_t pos = leaf.begin; pos < leaf.end; ++pos) {
      const std::size_t offset = pos - leaf.begin;
      // Offset 37 in a leaf lands in its second panel, lane 5.
      double* panel = out + offset / kPanel * kPanel * p;
      for (std::size_t j = 0; j < p; ++j) panel[j * kPanel + offset % kPanel] = x(order[pos], j);
    }
  });
}

// Appends without clearing out, so the caller empties it between queries if needed. The row is
// gathered into contiguous memory because scan_leaf reads the point with stride 1.
void RadiusSearch::rows_within(std::size_t i, std::vector<std::size_t>& out, Scratch& scratch) const {
  const std::size_t p = x_.cols;
  scratch.point.resize(p);
  for (std::size_t j = 0; j < p; ++j) scratch.point[j] = x_(i, j);
  scratch.distances.resize(kPanel);
  if (tree_.n_samples() != 0) visit(0, scratch.point.data(), out, scratch);
}

void RadiusSearch::visit(std::size_t id, const double* point, std::vector<std::size_t>& out,
                         Scratch& scratch) const {
  const KdTree::Node& node = tree_.nodes()[id];
  if (node.leaf) {
    scan_leaf(panels_.data() + panel_start_[id], node.end - node.begin, x_.cols, point, squared_limit_,
              tree_.order().data() + node.begin, out, scratch.distances.data());
    return;
  }
  const double diff = point[node.dim] - node.value;
  const bool near_left = diff <= 0.0;
  visit(near_left ? node.left : node.right, point, out, scratch);
  // The far side is at least |diff| away along the split coordinate. With the point at 3, the
  // split at 5 and radius 1.5, the right side is skipped; at radius 2 equality still visits it, so
  // rows exactly on the radius are kept.
  if (radius_ >= std::abs(diff)) visit(near_left ? node.right : node.left, point, out, scratch);
}

}  // namespace rudivir::ml::cluster_internal
