#include "ml/neighbors/kd_tree.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>

#include "ml/core/order_key.h"
#include "ml/core/parallel.h"
#include "ml/neighbors/internal/distance_order.h"

namespace rudivir::ml {

using neighbors_internal::distance_less;
using neighbors_internal::neighbor_less;
using neighbors_internal::squared_distance;

double euclidean_distance(std::span<const double> a, std::span<const double> b) {
  return std::sqrt(squared_distance(a.data(), b.data(), std::min(a.size(), b.size())));
}

namespace {

// Values as unsigned integers in the split order: numbers ascending with -0 equal
// to +0, NaN after every number and all NaNs equal (the order of distance_less).
std::uint64_t split_order(double v) {
  if (std::isnan(v)) return ~std::uint64_t{0};
  return order_key(v + 0.0);  // -0 + 0 is +0
}

}  // namespace

KdTree KdTree::build(MatrixView x, std::size_t leaf_size) {
  KdTree tree;
  tree.cols_ = x.cols;
  tree.leaf_size_ = std::max<std::size_t>(leaf_size, 1);
  tree.order_.resize(x.rows);
  std::iota(tree.order_.begin(), tree.order_.end(), std::size_t{0});
  tree.nodes_.resize(tree.subtree_size(x.rows));
  constexpr std::size_t kCopyGrain = 4096;
  std::vector<std::uint64_t, UninitializedAllocator<std::uint64_t>> keys(x.rows * x.cols);
  parallel::for_each_chunk(x.rows, kCopyGrain, [&](std::size_t begin, std::size_t end) {
    std::uint64_t* out = keys.data() + begin * x.cols;
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < x.cols; ++j) *out++ = split_order(x(i, j));
  });
  std::vector<SplitKey> scratch;
  tree.build_node(x, keys, 0, x.rows, 0, 0, scratch);
  tree.rows_.resize(x.rows * x.cols);
  parallel::for_each_chunk(x.rows, kCopyGrain, [&](std::size_t begin, std::size_t end) {
    double* out = tree.rows_.data() + begin * x.cols;
    for (std::size_t pos = begin; pos < end; ++pos)
      for (std::size_t j = 0; j < x.cols; ++j) *out++ = x(tree.order_[pos], j);
  });
  return tree;
}

std::size_t KdTree::subtree_size(std::size_t m) const {
  if (m <= leaf_size_ || cols_ == 0) return 1;
  return 1 + subtree_size(m / 2) + subtree_size(m - m / 2);
}

// Puts the rows of order[begin, end) in the split order of `level` (the features
// of levels level, ..., 0, then the row) as far as `place`: the row of rank
// `place` at its place, smaller ones before, larger after; a place of m sorts them
// all. The first feature decides almost every comparison, so it is kept beside
// the row; ties look up the features above.
void KdTree::select_rows(std::span<const std::uint64_t> keys, std::size_t begin, std::size_t end, std::size_t level,
                         std::size_t place, std::vector<SplitKey>& scratch) {
  const std::size_t cols = cols_;
  const std::size_t m = end - begin;
  const std::size_t first_dim = level % cols;
  scratch.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t row = order_[begin + k];
    scratch[k] = {keys[row * cols + first_dim], row};
  }
  auto less = [keys, cols, level](const SplitKey& a, const SplitKey& b) {
    if (a.key != b.key) return a.key < b.key;
    const std::uint64_t* ka = keys.data() + a.row * cols;
    const std::uint64_t* kb = keys.data() + b.row * cols;
    for (std::size_t t = level; t-- > 0;) {
      const std::size_t dim = t % cols;
      if (ka[dim] != kb[dim]) return ka[dim] < kb[dim];
    }
    return a.row < b.row;
  };
  if (place >= m) {
    std::sort(scratch.begin(), scratch.end(), less);
  } else {
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(place), scratch.end(), less);
  }
  for (std::size_t k = 0; k < m; ++k) order_[begin + k] = scratch[k].row;
}

// Each split stably sorts its rows by the split feature and takes the median
// place. The rows reach a node sorted by the features split on above it (nearest
// split first) and then by row, so the stable sort at depth d orders them by the
// features of depths d, d-1, ..., 0 and then by row: a total order. Only the
// median and the two halves' contents matter to the nodes below, which order
// their rows again, so a selection by that order gives the same tree; a leaf
// finally sorts its few rows by the order of its parent's split.
void KdTree::build_node(MatrixView x, std::span<const std::uint64_t> keys, std::size_t begin, std::size_t end,
                        std::size_t depth, std::size_t id, std::vector<SplitKey>& scratch) {
  const std::size_t m = end - begin;
  Node& node = nodes_[id];
  const std::size_t cols = cols_;
  // Without features there is nothing to split on: one leaf holds every row.
  if (m <= leaf_size_ || cols == 0) {
    node.begin = begin;
    node.end = end;
    if (depth > 0 && cols > 0) select_rows(keys, begin, end, depth - 1, m, scratch);
    return;
  }
  const std::size_t mid = begin + m / 2;
  select_rows(keys, begin, end, depth, m / 2, scratch);
  const std::size_t dim = depth % cols;
  node.leaf = false;
  node.dim = static_cast<std::uint32_t>(dim);
  node.value = x(order_[mid], dim);
  node.left = id + 1;
  node.right = id + 1 + subtree_size(m / 2);
  // The two halves touch disjoint rows and nodes: large ones are built at once.
  constexpr std::size_t kParallelRows = 2048;
  if (m >= kParallelRows) {
    parallel::for_each(2, [&](std::size_t side) {
      std::vector<SplitKey> own;
      if (side == 0) {
        build_node(x, keys, begin, mid, depth + 1, node.left, own);
      } else {
        build_node(x, keys, mid, end, depth + 1, node.right, own);
      }
    });
  } else {
    build_node(x, keys, begin, mid, depth + 1, node.left, scratch);
    build_node(x, keys, mid, end, depth + 1, node.right, scratch);
  }
}

namespace {

// The k best candidates as a max-heap on distance alone.
struct Candidates {
  std::size_t k;
  std::vector<Neighbor> heap;

  static bool worse(const Neighbor& a, const Neighbor& b) { return distance_less(a.distance, b.distance); }
  double worst() const {
    return heap.empty() ? std::numeric_limits<double>::infinity() : heap.front().distance;
  }
  void offer(std::size_t index, double d) {
    if (heap.size() < k) {
      heap.push_back({index, d});
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (d < heap.front().distance) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = {index, d};
      std::push_heap(heap.begin(), heap.end(), worse);
    }
  }
};

}  // namespace

std::vector<Neighbor> KdTree::query(std::span<const double> point, std::size_t k) const {
  if (k == 0 || order_.empty()) return {};
  Candidates best{k, {}};
  best.heap.reserve(std::min(k, order_.size()));
  const double* p = point.data();
  auto visit = [&](auto& self, std::size_t id) -> void {
    const Node& node = nodes_[id];
    if (node.leaf) {
      for (std::size_t pos = node.begin; pos < node.end; ++pos)
        best.offer(order_[pos], std::sqrt(squared_distance(p, rows_.data() + pos * cols_, cols_)));
      return;
    }
    const double diff = p[node.dim] - node.value;
    const bool near_left = diff <= 0.0;
    self(self, near_left ? node.left : node.right);
    if (best.heap.size() < k || std::abs(diff) < best.worst()) self(self, near_left ? node.right : node.left);
  };
  visit(visit, 0);
  std::sort(best.heap.begin(), best.heap.end(), neighbor_less);
  return std::move(best.heap);
}

std::vector<Neighbor> KdTree::query_radius_with_distances(std::span<const double> point, double radius) const {
  std::vector<Neighbor> found;
  if (order_.empty()) return found;
  const double* p = point.data();
  auto visit = [&](auto& self, std::size_t id) -> void {
    const Node& node = nodes_[id];
    if (node.leaf) {
      for (std::size_t pos = node.begin; pos < node.end; ++pos) {
        const double d = std::sqrt(squared_distance(p, rows_.data() + pos * cols_, cols_));
        if (radius >= d) found.push_back({order_[pos], d});
      }
      return;
    }
    const double diff = p[node.dim] - node.value;
    const bool near_left = diff <= 0.0;
    self(self, near_left ? node.left : node.right);
    if (radius >= std::abs(diff)) self(self, near_left ? node.right : node.left);
  };
  visit(visit, 0);
  return found;
}

std::vector<std::size_t> KdTree::query_radius(std::span<const double> point, double radius) const {
  std::vector<std::size_t> rows;
  for (const Neighbor& n : query_radius_with_distances(point, radius)) rows.push_back(n.index);
  return rows;
}

}  // namespace rudivir::ml
