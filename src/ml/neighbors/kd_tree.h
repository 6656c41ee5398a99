// KdTree: the k-d tree the neighbour estimators search with Euclidean distance.
// Built once over a copy of the training rows, it answers the k nearest rows of a
// point (ascending distance) and every row within a radius (in walk order).
// Leaves hold at most leaf_size rows; splits cycle through the features with the
// median row of the stably sorted indices, so a build is fully determined by the
// data. A built tree is immutable and may be queried from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml {

// sqrt of the sum over features of (a_j - b_j)^2, summed in feature order; both
// points must have the same length.
double euclidean_distance(std::span<const double> a, std::span<const double> b);

struct Neighbor {
  std::size_t index = 0;  // row of the training matrix
  double distance = 0.0;
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

class KdTree {
 public:
  // A split node compares feature `dim` with `value`; a leaf holds the training
  // rows order[begin, end).
  struct Node {
    bool leaf = true;
    std::uint32_t dim = 0;
    double value = 0.0;
    std::size_t left = 0, right = 0;  // child nodes (split nodes)
    std::size_t begin = 0, end = 0;   // positions in order() (leaves)
  };

  // Copies x; a leaf size below 1 is taken as 1. With no features the tree is a
  // single leaf.
  static KdTree build(MatrixView x, std::size_t leaf_size);

  // At most k pairs, ascending distance (equal distances by ascending row). Of two
  // rows at the same distance competing for the last place, the one the walk met
  // first stays. A query with NaN holds the first k rows the walk meets.
  std::vector<Neighbor> query(std::span<const double> point, std::size_t k) const;
  // The rows within distance <= radius, in the order the walk meets them.
  std::vector<std::size_t> query_radius(std::span<const double> point, double radius) const;
  // The same with each row's distance.
  std::vector<Neighbor> query_radius_with_distances(std::span<const double> point, double radius) const;

  std::size_t leaf_size() const noexcept { return leaf_size_; }
  std::size_t n_features() const noexcept { return cols_; }
  std::size_t n_samples() const noexcept { return order_.size(); }
  // Node 0 is the root.
  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  // Training row of each leaf position.
  const std::vector<std::size_t>& order() const noexcept { return order_; }

 private:
  // Nodes of a subtree over m rows; a subtree's nodes follow its root, the left
  // subtree's before the right's, so every node's place is known before it is built
  // and subtrees can be built at once.
  std::size_t subtree_size(std::size_t m) const;
  // A row with its value in the first feature of a split order.
  struct SplitKey {
    std::uint64_t key;
    std::size_t row;
  };
  // `keys` holds every training value as an order-preserving integer, row-major.
  void build_node(MatrixView x, std::span<const std::uint64_t> keys, std::size_t begin, std::size_t end,
                  std::size_t depth, std::size_t id, std::vector<SplitKey>& scratch);
  void select_rows(std::span<const std::uint64_t> keys, std::size_t begin, std::size_t end, std::size_t level,
                   std::size_t place, std::vector<SplitKey>& scratch);

  // The training rows laid out in leaf order, so a leaf scan reads one run.
  std::vector<double, UninitializedAllocator<double>> rows_;
  std::size_t cols_ = 0;
  std::size_t leaf_size_ = 1;
  std::vector<std::size_t> order_;
  std::vector<Node> nodes_;
};

}  // namespace rudivir::ml
