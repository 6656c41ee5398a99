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

namespace rudivir::ml {

namespace {

double squared_distance(MatrixView a, std::size_t i, MatrixView b, std::size_t j) {
  double s = 0.0;
  for (std::size_t f = 0; f < a.cols; ++f) {
    const double d = a(i, f) - b(j, f);
    s += d * d;
  }
  return s;
}

// Distance ascending with NaN last, then index: a strict total order, so the first
// k after nth_element and sort equal those of a stable sort by distance.
bool nearer(const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
  const bool a_nan = std::isnan(a.first);
  const bool b_nan = std::isnan(b.first);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

void keep_nearest(std::vector<std::pair<double, std::size_t>>& pairs, std::size_t k) {
  if (k < pairs.size()) {
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(), nearer);
    pairs.resize(k);
  }
  std::sort(pairs.begin(), pairs.end(), nearer);
}

struct Problem {
  std::vector<std::int64_t> classes;
  std::vector<std::ptrdiff_t> column;  // per sample: its class column, −1 when unlabelled
  Matrix y0;
};

std::expected<void, MlError> set_up(MatrixView x, VectorView y, std::uint64_t n_neighbors) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows;
  if (n_neighbors == 0) return std::unexpected(MlError::invalid_parameter("n_neighbors", "must be >= 1"));
  if (n_neighbors >= n)
    return std::unexpected(MlError::invalid_parameter(
        "n_neighbors", "must be < n_samples (" + std::to_string(n) + "), got " + std::to_string(n_neighbors)));
  return {};
}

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
    const auto c = std::lower_bound(p.classes.begin(), p.classes.end(), truncated[i]) - p.classes.begin();
    p.column[i] = c;
    p.y0(i, static_cast<std::size_t>(c)) = 1.0;
  }
  return p;
}

// out = G·F with G's entries scaled per edge by `edge` (summed over non-zeros in
// ascending column order).
template <typename Edge>
void graph_times(const LabelGraph& g, const Matrix& f, Matrix& out, Edge&& edge) {
  const std::size_t k = f.cols;
  const std::size_t n = f.rows;
  parallel::for_each_chunk(n, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = &out.data[i * k];
      std::fill(row, row + k, 0.0);
      for (std::size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        const double w = edge(i, e);
        const std::size_t j = g.columns[e];
        for (std::size_t c = 0; c < k; ++c) row[c] += w * f(j, c);
      }
    }
  });
}

double summed_change(const Matrix& a, const Matrix& b) {
  double s = 0.0;
  for (std::size_t e = 0; e < a.data.size(); ++e) s += std::abs(a.data[e] - b.data[e]);
  return s;
}

FittedLabelPropagation finish(Problem& p, Matrix f, std::uint64_t iterations, MatrixView x, double gamma,
                              std::uint64_t n_neighbors) {
  FittedLabelPropagation out;
  out.inferred_labels.resize(f.rows);
  for (std::size_t i = 0; i < f.rows; ++i)
    out.inferred_labels[i] = static_cast<double>(p.classes[misc_internal::last_arg_max(f, i)]);
  out.classes = std::move(p.classes);
  out.label_distribution = std::move(f);
  out.train_X = Matrix::copy_of(x);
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
  const std::size_t n = x.rows;
  // Each sample's nearest others, on the arena; one slot per sample.
  std::vector<std::vector<std::pair<double, std::size_t>>> nearest(n);
  parallel::for_each_chunk(n, 16, [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<double, std::size_t>> pairs;
    for (std::size_t j = begin; j < end; ++j) {
      pairs.clear();
      for (std::size_t i = 0; i < n; ++i)
        if (i != j) pairs.emplace_back(squared_distance(x, j, x, i), i);
      keep_nearest(pairs, n_neighbors);
      nearest[j] = pairs;
    }
  });
  // Both directions of every edge, then one entry per (row, column) in column order.
  std::vector<std::size_t> degree(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (const auto& [d, t] : nearest[j]) {
      ++degree[j];
      ++degree[t];
    }
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) start[i + 1] = start[i] + degree[i];
  std::vector<std::pair<std::size_t, double>> entries(start[n]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t j = 0; j < n; ++j)
    for (const auto& [d, t] : nearest[j]) {
      const double w = std::exp(-gamma * d);
      entries[fill[j]++] = {t, w};
      entries[fill[t]++] = {j, w};
    }
  LabelGraph g;
  g.offsets.assign(1, 0);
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
  const LabelGraph g = knn_rbf_graph(x, n_neighbors, gamma);
  const std::vector<double> sums = row_sums(g);
  Matrix f = p.y0;
  Matrix next(f.rows, f.cols);
  std::uint64_t iterations = 0;
  const std::size_t k = f.cols;
  while (max_iter > 0) {
    graph_times(g, f, next, [&](std::size_t i, std::size_t e) { return sums[i] > 0.0 ? g.weights[e] / sums[i] : 0.0; });
    const double change = summed_change(next, f);
    std::swap(f, next);
    for (std::size_t i = 0; i < f.rows; ++i)
      if (p.column[i] >= 0) std::copy_n(&p.y0.data[i * k], k, &f.data[i * k]);
    ++iterations;
    if (change < tol || iterations == max_iter) break;
  }
  return finish(p, std::move(f), iterations, x, gamma, n_neighbors);
}

std::expected<FittedLabelPropagation, MlError> LabelSpreading::fit(MatrixView x, VectorView y) const {
  if (auto ok = set_up(x, y, n_neighbors); !ok) return std::unexpected(std::move(ok.error()));
  if (!(alpha >= 0.0 && alpha <= 1.0))
    return std::unexpected(MlError::invalid_parameter("alpha", "must be in [0, 1]"));
  auto problem = label(x, y);
  if (!problem) return std::unexpected(std::move(problem.error()));
  Problem& p = *problem;
  const LabelGraph g = knn_rbf_graph(x, n_neighbors, gamma);
  std::vector<double> r = row_sums(g);
  for (double& v : r) v = v > 0.0 ? 1.0 / std::sqrt(v) : 0.0;
  Matrix f = p.y0;
  Matrix next(f.rows, f.cols);
  std::uint64_t iterations = 0;
  for (std::uint64_t t = 0; t < max_iter; ++t) {
    graph_times(g, f, next, [&](std::size_t i, std::size_t e) { return r[g.columns[e]] * (g.weights[e] * r[i]); });
    for (std::size_t e = 0; e < next.data.size(); ++e) next.data[e] = alpha * next.data[e] + (1.0 - alpha) * p.y0.data[e];
    const double change = summed_change(next, f);
    std::swap(f, next);
    ++iterations;
    if (change < tol) break;
  }
  const std::size_t k = f.cols;
  for (std::size_t i = 0; i < f.rows; ++i) {
    double s = 0.0;
    for (std::size_t c = 0; c < k; ++c) s += f(i, c);
    if (s > 0.0)
      for (std::size_t c = 0; c < k; ++c) f(i, c) /= s;
  }
  return finish(p, std::move(f), iterations, x, gamma, n_neighbors);
}

std::expected<std::vector<double>, MlError> FittedLabelPropagation::predict(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  const std::size_t n = train_X.rows;
  const std::size_t k = classes.size();
  const MatrixView train = train_X.view();
  std::vector<double> out(x.rows);
  parallel::for_each_chunk(x.rows, 16, [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<double, std::size_t>> pairs;
    std::vector<double> scores(k);
    for (std::size_t q = begin; q < end; ++q) {
      pairs.clear();
      for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(squared_distance(x, q, train, i), i);
      keep_nearest(pairs, static_cast<std::size_t>(std::min<std::uint64_t>(n_neighbors, n)));
      std::fill(scores.begin(), scores.end(), 0.0);
      for (const auto& [d, i] : pairs) {
        const double w = std::exp(-gamma * d);
        for (std::size_t c = 0; c < k; ++c) scores[c] += w * label_distribution(i, c);
      }
      std::size_t best = 0;
      double top = -std::numeric_limits<double>::infinity();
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
