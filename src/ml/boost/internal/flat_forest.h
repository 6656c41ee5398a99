// The trees of a fitted boosting model laid out for prediction: one node array
// for the whole forest, each tree depth-first with its left child right after its
// split, tested on raw feature values. Histogram trees carry their bin thresholds
// over as raw values, so rows need no binning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ml/boost/histogram.h"
#include "ml/core/matrix.h"
#include "ml/tree/cart.h"

namespace rudivir::ml::boost_internal {

class FlatForest {
 public:
  // Trees on bins of `bin_infos`: a row goes right exactly when its bin (bin_of)
  // is above the split's threshold bin.
  static FlatForest of(std::span<const HistTree> trees, std::span<const BinInfo> bin_infos);
  // CART trees: left when the value is <= the threshold, right otherwise (NaN too).
  static FlatForest of(std::span<const FittedDecisionTreeRegressor> trees);

  std::size_t size() const { return roots_.size(); }

  // For every row i of x: scores[i * stride] += weight(t) * leaf of tree t, the
  // trees in order, rows in parallel; a row's sum is built in the same order at any
  // thread count.
  template <typename Weight>
  void accumulate(MatrixView x, Weight&& weight, double* scores, std::size_t stride) const {
    accumulate_impl(
        x, [](const void* w, std::size_t t) { return (*static_cast<const std::remove_reference_t<Weight>*>(w))(t); },
        &weight, scores, stride);
  }

 private:
  // A split sends a row to `children` (left) or `children + 1` (right). A leaf is
  // its own two children with an infinite threshold that sends every row left, so
  // rows walk a tree in step for its depth whatever leaf they reach first.
  struct Node {
    double threshold = 0.0;
    // The low 31 bits: the feature; the top bit: NaN goes left.
    std::uint32_t feature = 0;
    std::uint32_t children = 0;
  };
  struct Tree {
    std::uint32_t root = 0;
    std::uint32_t depth = 0;
  };

  // Appends one tree given by `node_of(i)`: a split as (feature, threshold, NaN
  // left, left child, right child) and a leaf by its value.
  template <typename Source>
  void add_tree(std::size_t n_nodes, Source&& source);

  void accumulate_impl(MatrixView x, double (*weight)(const void*, std::size_t), const void* context,
                       double* scores, std::size_t stride) const;

  std::vector<Node> nodes_;
  std::vector<double> values_;
  std::vector<Tree> roots_;
};

}  // namespace rudivir::ml::boost_internal
