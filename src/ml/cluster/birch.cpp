/*
 * Groups rows in one pass over the samples, then labels them in a second pass. Each row is tried
 * against the nearest running summary, whichever leaf holds it, and either joins that summary or
 * starts a new one in the same leaf. The summaries are then flattened, optionally merged down to a
 * requested count, and their centroids become the centres. Results depend on row order, since a
 * summary is never taken apart again.
 */
#include "ml/cluster/birch.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ml/cluster/internal/distance.h"
#include "ml/core/checks.h"

namespace rudivir::ml {
namespace {

using cluster_internal::kLargestFinite;

// Holds enough to get the radius of a group without its samples: the mean squared distance to the
// centroid is squared_sum / count minus the squared norm of linear_sum / count.
struct Feature {
  std::vector<double> linear_sum;
  std::uint64_t count = 0;
  double squared_sum = 0.0;
  std::vector<double> centroid;  // linear_sum / count, kept with every change

  Feature(std::vector<double> row, double squares) : linear_sum(std::move(row)), count(1), squared_sum(squares) {
    centroid = linear_sum;
  }
  // Replaces the totals rather than adding to them, so callers pass sums that already include the
  // old contents. n must not be zero.
  void absorb(const std::vector<double>& sum, std::uint64_t n, double squares) {
    linear_sum = sum;
    count = n;
    squared_sum = squares;
    centroid.resize(linear_sum.size());
    for (std::size_t c = 0; c < linear_sum.size(); ++c) centroid[c] = linear_sum[c] / static_cast<double>(count);
  }
};

double centroid_distance(const Feature& a, const Feature& b) {
  return cluster_internal::euclidean(a.centroid.data(), b.centroid.data(), a.centroid.size());
}

using Leaf = std::vector<Feature>;

// Needs at least two features in the leaf. Both halves go to the end, so leaf indices after `at`
// shift down; features themselves are unchanged, only their order, which settles ties and the
// numbering of centres.
void split_leaf(std::vector<Leaf>& leaves, std::size_t at) {
  Leaf leaf = std::move(leaves[at]);
  leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(at));
  std::size_t si = 0, sj = 1;
  // Below any distance, so even coinciding centroids yield a pair.
  double farthest = -1.0;
  for (std::size_t i = 0; i < leaf.size(); ++i)
    for (std::size_t j = i + 1; j < leaf.size(); ++j) {
      const double d = centroid_distance(leaf[i], leaf[j]);
      if (d > farthest) {
        farthest = d;
        si = i;
        sj = j;
      }
    }
  Leaf a, b;
  for (std::size_t i = 0; i < leaf.size(); ++i) {
    // The two seeds are placed by index, so neither half is empty even when all distances are
    // equal.
    if (i == si) {
      a.push_back(leaf[i]);
    } else if (i == sj) {
      b.push_back(leaf[i]);
    } else if (centroid_distance(leaf[i], leaf[si]) <= centroid_distance(leaf[i], leaf[sj])) {
      a.push_back(leaf[i]);
    } else {
      b.push_back(leaf[i]);
    }
  }
  leaves.push_back(std::move(a));
  leaves.push_back(std::move(b));
}

}  // namespace

std::expected<FittedBirch, MlError> Birch::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  // Written as a negation so that NaN is refused too.
  if (!(threshold > 0.0)) return std::unexpected(MlError::invalid_parameter("threshold", "must be > 0"));
  if (branching_factor < 2) return std::unexpected(MlError::invalid_parameter("branching_factor", "must be >= 2"));
  if (n_clusters && *n_clusters == 0) return std::unexpected(MlError::invalid_parameter("n_clusters", "must be >= 1"));
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  FittedBirch out;
  out.centres = Matrix(0, p);
  if (n == 0) return out;
  std::vector<Leaf> leaves(1);
  std::vector<double> row(p), ls(p);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t c = 0; c < p; ++c) {
      row[c] = x(i, c);
      s += row[c] * row[c];
    }
    double best = kLargestFinite;
    std::size_t best_leaf = 0, best_feature = 0;
    bool found = false;
    for (std::size_t l = 0; l < leaves.size(); ++l)
      for (std::size_t f = 0; f < leaves[l].size(); ++f) {
        const double d = cluster_internal::euclidean(row.data(), leaves[l][f].centroid.data(), p);
        if (d < best) {
          best = d;
          best_leaf = l;
          best_feature = f;
          found = true;
        }
      }
    if (found) {
      Feature& near = leaves[best_leaf][best_feature];
      const auto count = static_cast<double>(near.count + 1);
      double norm = 0.0;
      for (std::size_t c = 0; c < p; ++c) {
        // The sum is built in a scratch buffer, leaving the feature untouched if the radius turns
        // out too large.
        ls[c] = near.linear_sum[c] + row[c];
        const double m = ls[c] / count;
        norm += m * m;
      }
      // Samples 0 and 1 in one dimension give 1 / 2 - 0.25 = 0.25, a radius of 0.5, which a
      // threshold of 0.5 still accepts. Rounding can push v slightly below zero, hence the clamp
      // before the root.
      const double v = (near.squared_sum + s) / count - norm;
      const double radius = v > 0.0 ? std::sqrt(v) : 0.0;
      if (radius <= threshold) {
        near.absorb(ls, near.count + 1, near.squared_sum + s);
        continue;
      }
    }
    const std::size_t target = found ? best_leaf : 0;
    leaves[target].emplace_back(row, s);
    if (leaves[target].size() > branching_factor) split_leaf(leaves, target);
  }
  std::vector<Feature> flat;
  for (Leaf& leaf : leaves)
    for (Feature& f : leaf) flat.push_back(std::move(f));
  if (n_clusters && *n_clusters < flat.size()) {
    while (flat.size() > *n_clusters) {
      std::size_t bi = 0, bj = 1;
      double closest = kLargestFinite;
      for (std::size_t i = 0; i < flat.size(); ++i)
        for (std::size_t j = i + 1; j < flat.size(); ++j) {
          const double d = centroid_distance(flat[i], flat[j]);
          if (d < closest) {
            closest = d;
            bi = i;
            bj = j;
          }
        }
      std::vector<double> sum = flat[bi].linear_sum;
      for (std::size_t c = 0; c < p; ++c) sum[c] += flat[bj].linear_sum[c];
      flat[bi].absorb(sum, flat[bi].count + flat[bj].count, flat[bi].squared_sum + flat[bj].squared_sum);
      // bi < bj, so the erase does not move the merged feature.
      flat.erase(flat.begin() + static_cast<std::ptrdiff_t>(bj));
    }
  }
  out.k = flat.size();
  out.centres = Matrix(flat.size(), p);
  for (std::size_t f = 0; f < flat.size(); ++f) {
    for (std::size_t c = 0; c < p; ++c) out.centres(f, c) = flat[f].centroid[c];
  }
  out.labels.resize(n);
  // Labels come from the final centres, so a sample may end up with another cluster than the
  // feature that absorbed it.
  for (std::size_t i = 0; i < n; ++i) out.labels[i] = cluster_internal::nearest_centre(x, i, out.centres, 0);
  return out;
}

std::expected<std::vector<double>, MlError> FittedBirch::predict(MatrixView x) const {
  return predict_nearest_centre(centres, centres.cols, x);
}

}  // namespace rudivir::ml
