#include "ml/neighbors/nearest_centroid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_copy.h"
#include "ml/neighbors/internal/distance_order.h"
#include "ml/neighbors/internal/row_batch.h"
#include "ml/neighbors/neighbors.h"

namespace rudivir::ml {

namespace {

constexpr double kLabelTolerance = 1e-10;
constexpr std::size_t kFewClasses = 64;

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


// Class values further apart than twice the tolerance: a label lies within the
// tolerance of at most one of them, the nearest.
bool classes_apart(const std::vector<double>& classes) {
  for (std::size_t c = 1; c < classes.size(); ++c)
    if (classes[c] - classes[c - 1] <= 4 * kLabelTolerance) return false;
  return true;
}

// Each row counts for at most one class: one pass finds it, and the sums run in row
// order per class and column, spread over the pool by classes.
void sum_owned_rows(MatrixView x, VectorView y, FittedNearestCentroid& out) {
  constexpr std::uint32_t kNone = UINT32_MAX;
  const std::vector<double>& classes = out.classes;
  const std::size_t n = x.rows, p = x.cols;
  std::vector<std::uint32_t> owner(n, kNone);
  std::vector<double> count(classes.size(), 0.0);
  const std::size_t k = classes.size();
  for (std::size_t i = 0; i < n; ++i) {
    // At most one class lies within the tolerance: with few classes every one is
    // tested without branches (a search mispredicts on shuffled labels).
    std::uint32_t found = kNone;
    if (k <= kFewClasses) {
      for (std::size_t c = k; c-- > 0;)
        found = std::abs(y[i] - classes[c]) < kLabelTolerance ? static_cast<std::uint32_t>(c) : found;
    } else {
      const auto at = std::lower_bound(classes.begin(), classes.end(), y[i]);
      for (auto c = at == classes.begin() ? at : at - 1; c != classes.end() && c <= at; ++c) {
        if (std::abs(y[i] - *c) < kLabelTolerance) {
          found = static_cast<std::uint32_t>(c - classes.begin());
          break;
        }
      }
    }
    owner[i] = found;
    if (found != kNone) count[found] += 1.0;
  }
  // The rows of each class, ascending (a counting sort of the owners): a task per
  // class reads only its own rows and sums them in row order in a buffer of its
  // own, written once at the end.
  std::vector<std::size_t> start(k + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (owner[i] != kNone) ++start[owner[i] + 1];
  for (std::size_t c = 0; c < k; ++c) start[c + 1] += start[c];
  std::vector<std::size_t> members(start[k]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (owner[i] != kNone) members[fill[owner[i]]++] = i;
  auto sum_class = [&](std::size_t c) {
    std::vector<double> sum(p, 0.0);
    if (x.col_stride == 1) {  // rows read in place, the columns side by side
      for (std::size_t m = start[c]; m < start[c + 1]; ++m) {
        const double* row = x.data + static_cast<std::ptrdiff_t>(members[m]) * x.row_stride;
        for (std::size_t j = 0; j < p; ++j) sum[j] += row[j];
      }
    } else {
      for (std::size_t m = start[c]; m < start[c + 1]; ++m)
        for (std::size_t j = 0; j < p; ++j) sum[j] += x(members[m], j);
    }
    std::copy(sum.begin(), sum.end(), &out.centroids(c, 0));
  };
  if (n * p < (std::size_t{1} << 16)) {
    for (std::size_t c = 0; c < k; ++c) sum_class(c);
  } else {
    parallel::for_each(k, sum_class);
  }
  for (std::size_t c = 0; c < classes.size(); ++c)
    if (count[c] > 0)
      for (std::size_t j = 0; j < p; ++j) out.centroids(c, j) /= count[c];
}

// Class values so close that a row may count for two: each class gathers its rows.
void sum_shared_rows(MatrixView x, VectorView y, FittedNearestCentroid& out) {
  const std::size_t n = x.rows, p = x.cols;
  std::vector<std::size_t> by_label(n);
  std::iota(by_label.begin(), by_label.end(), std::size_t{0});
  std::stable_sort(by_label.begin(), by_label.end(), [&](std::size_t a, std::size_t b) { return y[a] < y[b]; });
  std::vector<std::size_t> members;
  for (std::size_t c = 0; c < out.classes.size(); ++c) {
    rows_of_class(out.classes[c], by_label, y, members);
    if (members.empty()) continue;
    double* centroid = &out.centroids(c, 0);
    for (std::size_t i : members)
      for (std::size_t j = 0; j < p; ++j) centroid[j] += x(i, j);
    for (std::size_t j = 0; j < p; ++j) centroid[j] /= static_cast<double>(members.size());
  }
}

}  // namespace

std::expected<FittedNearestCentroid, MlError> NearestCentroid::fit(MatrixView x, VectorView labels) const {
  if (auto ok = check_consistent_length(x, labels); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  // The labels are read once: the checks, the classes and the sort of the rows by
  // label all see the same values even when the caller's buffer changes meanwhile.
  const std::vector<double> copy = owned_copy(labels);
  const VectorView y = VectorView::of(copy);
  for (std::size_t i = 0; i < y.size; ++i)
    if (std::isnan(y[i]))
      return std::unexpected(
          MlError::invalid_input("input contains NaN \xE2\x80\x94 preprocess with imputation or removal"));

  FittedNearestCentroid out;
  out.classes = distinct_sorted(y);
  const std::size_t p = x.cols, n = x.rows;
  out.centroids = Matrix(out.classes.size(), p, 0.0);
  if (p > 0) {
    if (classes_apart(out.classes)) {
      sum_owned_rows(x, y, out);
    } else {
      sum_shared_rows(x, y, out);
    }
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
  if (auto ok = check_predict_input(x); !ok) return std::unexpected(std::move(ok.error()));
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
