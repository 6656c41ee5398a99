#include "ml/neighbors/nearest_centroid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "ml/core/checks.h"
#include "ml/neighbors/internal/distance_order.h"
#include "ml/neighbors/internal/row_batch.h"
#include "ml/neighbors/neighbors.h"

namespace rudivir::ml {

namespace {

constexpr double kLabelTolerance = 1e-10;

// The rows whose label lies within the tolerance of c, ascending: a search over the
// rows sorted by label narrows them to a window, the exact test decides.
void rows_of_class(double c, const std::vector<std::size_t>& by_label, VectorView y,
                                       std::vector<std::size_t>& scratch) {
  scratch.clear();
  const double slack = 2 * kLabelTolerance + 1e-15 * std::abs(c);
  auto first = std::lower_bound(by_label.begin(), by_label.end(), c - slack,
                                [&](std::size_t i, double v) { return y[i] < v; });
  for (auto it = first; it != by_label.end() && y[*it] <= c + slack; ++it)
    if (std::abs(y[*it] - c) < kLabelTolerance) scratch.push_back(*it);
  std::sort(scratch.begin(), scratch.end());
}

}  // namespace

std::expected<FittedNearestCentroid, MlError> NearestCentroid::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  for (std::size_t i = 0; i < y.size; ++i)
    if (std::isnan(y[i])) return std::unexpected(MlError::invalid_input("input contains NaN \xE2\x80\x94 preprocess with imputation or removal"));

  FittedNearestCentroid out;
  out.classes = distinct_sorted(y);
  const std::size_t p = x.cols, n = x.rows;
  out.centroids = Matrix(out.classes.size(), p, 0.0);
  std::vector<std::size_t> by_label(n);
  std::iota(by_label.begin(), by_label.end(), std::size_t{0});
  std::stable_sort(by_label.begin(), by_label.end(), [&](std::size_t a, std::size_t b) { return y[a] < y[b]; });
  std::vector<std::size_t> members;
  for (std::size_t c = 0; c < out.classes.size(); ++c) {
    rows_of_class(out.classes[c], by_label, y, members);
    if (members.empty() || p == 0) continue;
    double* centroid = &out.centroids(c, 0);
    for (std::size_t i : members)
      for (std::size_t j = 0; j < p; ++j) centroid[j] += x(i, j);
    for (std::size_t j = 0; j < p; ++j) centroid[j] /= static_cast<double>(members.size());
  }
  if (shrink_threshold) {
    const double t = *shrink_threshold;
    std::vector<double> mean(p, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) mean[j] += x(i, j);
    for (double& m : mean) m /= static_cast<double>(n);
    for (std::size_t c = 0; c < out.classes.size(); ++c) {
      for (std::size_t j = 0; j < p; ++j) {
        const double diff = out.centroids(c, j) - mean[j];
        const double sign = std::isnan(diff) ? diff : (std::signbit(diff) ? -1.0 : 1.0);
        const double shrunk = std::abs(diff) - t;
        out.centroids(c, j) = mean[j] + sign * (shrunk > 0.0 || std::isnan(shrunk) ? shrunk : 0.0);
      }
    }
  }
  return out;
}

std::expected<std::vector<double>, MlError> FittedNearestCentroid::predict(MatrixView x) const {
  if (x.cols != centroids.cols) return std::unexpected(neighbors_internal::width_mismatch(centroids.cols, x.cols));
  const std::size_t p = centroids.cols;
  return neighbors_internal::answer_rows(
      x, classes.size() * (p + 1),
      [&](std::size_t, const std::vector<double>& row) -> std::optional<double> {
        double best_label = 0.0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < classes.size(); ++c) {
          const double d =
              std::sqrt(neighbors_internal::squared_distance(row.data(), centroids.data.data() + c * p, p));
          if (d < best) {
            best = d;
            best_label = classes[c];
          }
        }
        return best_label;
      },
      [](std::size_t) { return MlError::invalid_input("unreachable"); });
}

std::expected<double, MlError> FittedNearestCentroid::score(MatrixView x, VectorView y) const {
  auto predicted = predict(x);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return accuracy_over(*predicted, y);
}

}  // namespace rudivir::ml
