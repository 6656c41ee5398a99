#include "ml/neighbors/kd_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "ml/core/parallel.h"
#include "ml/neighbors/internal/distance_order.h"

namespace rudivir::ml {

using neighbors_internal::distance_less;
using neighbors_internal::neighbor_less;
using neighbors_internal::squared_distance;

double euclidean_distance(std::span<const double> a, std::span<const double> b) {
  return std::sqrt(squared_distance(a.data(), b.data(), std::min(a.size(), b.size())));
}

KdTree KdTree::build(MatrixView x, std::size_t leaf_size) {
  KdTree tree;
  tree.cols_ = x.cols;
  tree.leaf_size_ = std::max<std::size_t>(leaf_size, 1);
  tree.order_.resize(x.rows);
  std::iota(tree.order_.begin(), tree.order_.end(), std::size_t{0});
  tree.nodes_.resize(tree.subtree_size(x.rows));
  std::vector<BuildKey> keys;
  tree.build_node(x, 0, x.rows, 0, 0, keys);
  tree.rows_.resize(x.rows * x.cols);
  constexpr std::size_t kCopyGrain = 4096;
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

void KdTree::build_node(MatrixView x, std::size_t begin, std::size_t end, std::size_t depth, std::size_t id,
                        std::vector<BuildKey>& keys) {
  const std::size_t m = end - begin;
  Node& node = nodes_[id];
  // Without features there is nothing to split on: one leaf holds every row.
  if (m <= leaf_size_ || cols_ == 0) {
    node.begin = begin;
    node.end = end;
    return;
  }
  const std::size_t dim = depth % cols_;
  // A stable sort by the feature: ties keep their current order through the
  // position in the key, so a plain sort of the keys gives the same order.
  keys.resize(m);
  for (std::size_t k = 0; k < m; ++k) keys[k] = {x(order_[begin + k], dim), k, order_[begin + k]};
  std::sort(keys.begin(), keys.end(), [](const BuildKey& a, const BuildKey& b) {
    if (distance_less(a.value, b.value)) return true;
    if (distance_less(b.value, a.value)) return false;
    return a.position < b.position;
  });
  for (std::size_t k = 0; k < m; ++k) order_[begin + k] = keys[k].row;
  const std::size_t mid = begin + m / 2;
  node.leaf = false;
  node.dim = static_cast<std::uint32_t>(dim);
  node.value = x(order_[mid], dim);
  node.left = id + 1;
  node.right = id + 1 + subtree_size(m / 2);
  // The two halves touch disjoint rows and nodes: large ones are built at once.
  constexpr std::size_t kParallelRows = 2048;
  if (m >= kParallelRows) {
    parallel::for_each(2, [&](std::size_t side) {
      std::vector<BuildKey> own;
      if (side == 0) {
        build_node(x, begin, mid, depth + 1, node.left, own);
      } else {
        build_node(x, mid, end, depth + 1, node.right, own);
      }
    });
  } else {
    build_node(x, begin, mid, depth + 1, node.left, keys);
    build_node(x, mid, end, depth + 1, node.right, keys);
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
