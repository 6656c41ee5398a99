/*
 * Spreads known labels over a sparse neighbour graph and classifies new rows from the result. Both
 * fits validate the input, turn the targets into a starting class matrix, build the graph, then
 * repeat a sparse matrix product over two swapped buffers until the change drops below tol or
 * max_iter is reached. They differ in how edge weights are normalised and in how the starting
 * labels re-enter after a step. The fitted model keeps the training rows and the final class
 * matrix; prediction lets the nearest training rows vote with their learned class weights and
 * builds no new graph.
 */
#include "ml/misc/label_propagation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/misc/internal/rows.h"
#include "ml/neighbors/distance_scan.h"

namespace rudivir::ml {

namespace {

using Pair = std::pair<double, std::size_t>;  // squared distance, row

// Distance ascending with NaN last, then row: a strict total order, so the k least
// do not depend on the order the rows are met in.
bool nearer(const Pair& a, const Pair& b) {
  // NaN has to be ranked before the plain comparison, because it compares false with everything
  // and would break the strict ordering that the heap and the final sort depend on. For example
  // (1.0, 4) precedes (1.0, 7), and both precede (NaN, 0).
  const bool a_nan = std::isnan(a.first);
  const bool b_nan = std::isnan(b.first);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

constexpr std::size_t kQueryRows = 64;  // query rows per task of a scan

// The k nearest rows of `rows` to each row q of x in [begin, end), ascending in
// `nearer` order, in out[q − begin]; with `skip_self` (x is then the scanned
// matrix) a row is never its own neighbour.
void nearest_rows(const DistanceScan& rows, MatrixView x, std::size_t begin, std::size_t end, std::size_t k,
                  bool skip_self, std::vector<std::vector<Pair>>& out) {
  out.resize(end - begin);
  for (std::vector<Pair>& list : out) {
    list.clear();
    list.reserve(k);
  }
  // Besides saving the scan, this keeps an empty heap from counting as full below, where front()
  // would read a missing element.
  if (k == 0) return;
  rows.scan(x, begin, end, [&](const DistanceTile& tile) {
    std::vector<Pair>& heap = out[tile.query - begin];
    // Without skip_self this is one past the last row index, so no candidate matches it.
    const std::size_t self = skip_self ? tile.query : rows.rows();
    for (std::size_t r = 0; r < tile.count; ++r) {
      const Pair candidate{tile.squared[r], tile.first + r};
      // A full heap's worst bounds the rest; NaN compares false and goes on to the order.
      if (heap.size() == k && candidate.first > heap.front().first) continue;
      if (candidate.second == self) continue;
      offer_to_heap(heap, k, candidate, nearer);
    }
  });
  // sort_heap needs the comparison the heap was built with, so this must stay the one given to
  // offer_to_heap.
  for (std::vector<Pair>& list : out) std::sort_heap(list.begin(), list.end(), nearer);
}

// The targets in matrix form. classes is ascending and distinct, and the columns of y0 follow its
// order. finish moves classes out, so a Problem serves one fit.
struct Problem {
  std::vector<std::int64_t> classes;
  std::vector<std::ptrdiff_t> column;  // per sample: its class column, −1 when unlabelled
  Matrix y0;
};

std::expected<void, MlError> set_up(MatrixView x, VectorView y, std::uint64_t n_neighbors) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows;
  if (n_neighbors == 0) return std::unexpected(MlError::invalid_parameter("n_neighbors", "must be >= 1"));
  // A sample is not its own neighbour, so n samples offer n − 1 candidates. With n = 5 the largest
  // accepted value is 4, and a single sample is always refused.
  if (n_neighbors >= n)
    return std::unexpected(MlError::invalid_parameter(
        "n_neighbors", "must be < n_samples (" + std::to_string(n) + "), got " + std::to_string(n_neighbors)));
  return {};
}

// Builds the starting distribution. For y = {2, −1, 5, 2} the classes are {2, 5}, column is {0,
// −1, 1, 0}, and the rows of y0 are (1, 0), (0.5, 0.5), (0, 1) and (1, 0).
std::expected<Problem, MlError> label(MatrixView x, VectorView y) {
  const std::size_t n = x.rows;
  std::set<std::int64_t> labels;
  std::vector<std::int64_t> truncated(n);
  for (std::size_t i = 0; i < n; ++i) {
    truncated[i] = saturating_cast<std::int64_t>(y[i]);
    if (truncated[i] >= 0) labels.insert(truncated[i]);
  }
  if (labels.empty()) return std::unexpected(MlError::invalid_input("no labeled samples found (all y == -1)"));
  Problem p;
  p.classes.assign(labels.begin(), labels.end());
  const std::size_t k = p.classes.size();
  p.column.assign(n, -1);
  p.y0 = Matrix(n, k);
  for (std::size_t i = 0; i < n; ++i) {
    if (truncated[i] < 0) {
      for (std::size_t c = 0; c < k; ++c) p.y0(i, c) = 1.0 / static_cast<double>(k);
      continue;
    }
    // The set handed over its labels in ascending order, which the binary search relies on. Each
    // label >= 0 was inserted above, so the search finds it exactly.
    const auto c = std::lower_bound(p.classes.begin(), p.classes.end(), truncated[i]) - p.classes.begin();
    p.column[i] = c;
    p.y0(i, static_cast<std::size_t>(c)) = 1.0;
  }
  return p;
}

// G's weights scaled per edge by `edge`, once for every iteration.
template <typename Edge>
std::vector<double> scaled_weights(const LabelGraph& g, Edge&& edge) {
  std::vector<double> out(g.weights.size());
  for (std::size_t i = 0; i + 1 < g.offsets.size(); ++i)
    for (std::size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) out[e] = edge(i, e);
  return out;
}

// out = G·F with the edge weights `weights` in G's layout (summed over non-zeros
// in ascending column order).
void graph_times(const LabelGraph& g, const std::vector<double>& weights, const Matrix& f, Matrix& out) {
  // f and out must be different matrices, since rows of f are still read while out is written, and
  // out must already have f's shape. Each task writes just its own rows of out, so the chunks need
  // no lock.
  const std::size_t k = f.cols;
  const std::size_t n = f.rows;
  parallel::for_each_chunk(n, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = &out.data[i * k];
      std::fill(row, row + k, 0.0);
      for (std::size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        const double w = weights[e];
        const std::size_t j = g.columns[e];
        for (std::size_t c = 0; c < k; ++c) row[c] += w * f(j, c);
      }
    }
  });
}

// A sum over all entries, not a mean, so the same tol is stricter with more samples or classes.
// One NaN makes the sum NaN, which is never below tol, and the fits then run to max_iter.
double summed_change(const Matrix& a, const Matrix& b) {
  double s = 0.0;
  for (std::size_t e = 0; e < a.data.size(); ++e) s += std::abs(a.data[e] - b.data[e]);
  return s;
}

FittedLabelPropagation finish(Problem& p, Matrix f, std::uint64_t iterations, MatrixView x, DistanceScan rows,
                              double gamma, std::uint64_t n_neighbors) {
  FittedLabelPropagation out;
  out.inferred_labels.resize(f.rows);
  // The labels are read before classes and f are moved out below; the other order would index
  // emptied containers.
  for (std::size_t i = 0; i < f.rows; ++i)
    out.inferred_labels[i] = static_cast<double>(p.classes[misc_internal::last_arg_max(f, i)]);
  out.classes = std::move(p.classes);
  out.label_distribution = std::move(f);
  out.train_X = Matrix::copy_of(x);
  out.train_rows = std::move(rows);
  out.iterations_run = iterations;
  out.n_features = x.cols;
  out.gamma = gamma;
  out.n_neighbors = n_neighbors;
  return out;
}

std::vector<double> row_sums(const LabelGraph& g) {
  const std::size_t n = g.offsets.size() - 1;
  std::vector<double> sums(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) sums[i] += g.weights[e];
  return sums;
}

}  // namespace

LabelGraph knn_rbf_graph(MatrixView x, std::size_t n_neighbors, double gamma) {
  return knn_rbf_graph(DistanceScan::of(x), x, n_neighbors, gamma);
}

LabelGraph knn_rbf_graph(const DistanceScan& rows, MatrixView x, std::size_t n_neighbors, double gamma) {
  const std::size_t n = x.rows;
  std::vector<std::vector<Pair>> nearest(n);
  parallel::for_each_chunk(n, kQueryRows, [&](std::size_t begin, std::size_t end) {
    std::vector<std::vector<Pair>> part;
    nearest_rows(rows, x, begin, end, n_neighbors, true, part);
    std::move(part.begin(), part.end(), nearest.begin() + static_cast<std::ptrdiff_t>(begin));
  });
  // Both directions of every edge, then one entry per (row, column) in column order.
  std::vector<std::size_t> degree(n + 1, 0);
  // Positions 0, 1 and 3 with one neighbour each choose rows 1, 0 and 1. Counting both ends gives
  // degrees 2, 3 and 1, hence start = {0, 2, 5, 6}. Merging the edge that rows 0 and 1 both chose
  // leaves offsets {0, 1, 3, 4} and columns {1, 0, 2, 1}.
  for (std::size_t j = 0; j < n; ++j)
    for (const auto& [d, t] : nearest[j]) {
      ++degree[j];
      ++degree[t];
    }
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) start[i + 1] = start[i] + degree[i];
  std::vector<std::pair<std::size_t, double>> entries(start[n]);
  // One write cursor per row. start itself stays intact because the merge below needs the row
  // bounds.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t j = 0; j < n; ++j)
    for (const auto& [d, t] : nearest[j]) {
      const double w = std::exp(-gamma * d);
      entries[fill[j]++] = {t, w};
      entries[fill[t]++] = {j, w};
    }
  LabelGraph g;
  g.offsets.reserve(n + 1);
  g.offsets.assign(1, 0);
  g.columns.reserve(entries.size());
  g.weights.reserve(entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(start[i]);
    auto last = entries.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
    std::sort(first, last, [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = first; it != last; ++it) {
      if (it != first && it->first == std::prev(it)->first) continue;  // the same weight both ways
      g.columns.push_back(it->first);
      g.weights.push_back(it->second);
    }
    g.offsets.push_back(g.columns.size());
  }
  return g;
}

std::expected<FittedLabelPropagation, MlError> LabelPropagation::fit(MatrixView x, VectorView y) const {
  if (auto ok = set_up(x, y, n_neighbors); !ok) return std::unexpected(std::move(ok.error()));
  auto problem = label(x, y);
  if (!problem) return std::unexpected(std::move(problem.error()));
  Problem& p = *problem;
  DistanceScan rows = DistanceScan::of(x);
  const LabelGraph g = knn_rbf_graph(rows, x, n_neighbors, gamma);
  // Each row's weights become shares of its sum, so 1 and 3 turn into 0.25 and 0.75. The sum is 0
  // when exp underflows for every distant neighbour; the test then gives weight 0 instead of
  // dividing, and the row receives nothing.
  const std::vector<double> sums = row_sums(g);
  const std::vector<double> weights =
      scaled_weights(g, [&](std::size_t i, std::size_t e) { return sums[i] > 0.0 ? g.weights[e] / sums[i] : 0.0; });
  Matrix f = p.y0;
  Matrix next(f.rows, f.cols);
  std::uint64_t iterations = 0;
  const std::size_t k = f.cols;
  while (max_iter > 0) {
    graph_times(g, weights, f, next);
    const double change = summed_change(next, f);
    // After the swap f holds the new step and next is scratch space for the coming one. The clamp
    // has to follow the swap so that it restores the labelled rows in the new values.
    std::swap(f, next);
    for (std::size_t i = 0; i < f.rows; ++i)
      if (p.column[i] >= 0) std::copy_n(&p.y0.data[i * k], k, &f.data[i * k]);
    ++iterations;
    if (change < tol || iterations == max_iter) break;
  }
  return finish(p, std::move(f), iterations, x, std::move(rows), gamma, n_neighbors);
}

std::expected<FittedLabelPropagation, MlError> LabelSpreading::fit(MatrixView x, VectorView y) const {
  if (auto ok = set_up(x, y, n_neighbors); !ok) return std::unexpected(std::move(ok.error()));
  // The negated range test refuses a NaN alpha as well.
  if (!(alpha >= 0.0 && alpha <= 1.0))
    return std::unexpected(MlError::invalid_parameter("alpha", "must be in [0, 1]"));
  auto problem = label(x, y);
  if (!problem) return std::unexpected(std::move(problem.error()));
  Problem& p = *problem;
  DistanceScan rows = DistanceScan::of(x);
  const LabelGraph g = knn_rbf_graph(rows, x, n_neighbors, gamma);
  // A weight w becomes w / sqrt(s_i · s_j), with s the row sums: sums 4 and 9 turn w = 1.5 into
  // 1.5 / 6 = 0.25. Both directions of an edge stay equal up to rounding, which division by the
  // row sum would not give.
  std::vector<double> r = row_sums(g);
  for (double& v : r) v = v > 0.0 ? 1.0 / std::sqrt(v) : 0.0;
  const std::vector<double> weights =
      scaled_weights(g, [&](std::size_t i, std::size_t e) { return r[g.columns[e]] * (g.weights[e] * r[i]); });
  Matrix f = p.y0;
  Matrix next(f.rows, f.cols);
  std::uint64_t iterations = 0;
  for (std::uint64_t t = 0; t < max_iter; ++t) {
    graph_times(g, weights, f, next);
    // Labelled rows are pulled towards y0, not reset, so they can end in another class. With alpha
    // = 0.2, a neighbour value of 0.5 and a start of 1 give 0.1 + 0.8 = 0.9.
    for (std::size_t e = 0; e < next.data.size(); ++e) next.data[e] = alpha * next.data[e] + (1.0 - alpha) * p.y0.data[e];
    const double change = summed_change(next, f);
    std::swap(f, next);
    ++iterations;
    if (change < tol) break;
  }
  const std::size_t k = f.cols;
  // The symmetric weights do not keep row sums at 1, so each row is rescaled: (0.6, 0.2) becomes
  // (0.75, 0.25). An all-zero row is left as it is.
  for (std::size_t i = 0; i < f.rows; ++i) {
    double s = 0.0;
    for (std::size_t c = 0; c < k; ++c) s += f(i, c);
    if (s > 0.0)
      for (std::size_t c = 0; c < k; ++c) f(i, c) /= s;
  }
  return finish(p, std::move(f), iterations, x, std::move(rows), gamma, n_neighbors);
}

std::expected<std::vector<double>, MlError> FittedLabelPropagation::predict(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  const std::size_t k = classes.size();
  std::vector<double> out(x.rows);
  parallel::for_each_chunk(x.rows, kQueryRows, [&](std::size_t begin, std::size_t end) {
    std::vector<std::vector<Pair>> nearest;
    // skip_self is false because a query's index has no relation to the training rows; excluding
    // that index would drop an unrelated neighbour.
    nearest_rows(train_rows, x, begin, end, static_cast<std::size_t>(std::min<std::uint64_t>(n_neighbors, train_rows.rows())),
                 false, nearest);
    std::vector<double> scores(k);
    for (std::size_t q = begin; q < end; ++q) {
      const std::vector<Pair>& pairs = nearest[q - begin];
      std::fill(scores.begin(), scores.end(), 0.0);
      for (const auto& [d, i] : pairs) {
        const double w = std::exp(-gamma * d);
        for (std::size_t c = 0; c < k; ++c) scores[c] += w * label_distribution(i, c);
      }
      std::size_t best = 0;
      double top = -std::numeric_limits<double>::infinity();
      // If every score underflows to 0, the last class is chosen. NaN scores fail the test, so
      // with nothing but NaN the first class remains.
      for (std::size_t c = 0; c < k; ++c)
        if (scores[c] >= top) {
          top = scores[c];
          best = c;
        }
      out[q] = static_cast<double>(classes[best]);
    }
  });
  return out;
}

}  // namespace rudivir::ml
