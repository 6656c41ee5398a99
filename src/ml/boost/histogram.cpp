#include "ml/boost/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ml/core/parallel.h"

namespace rudivir::ml {

namespace {

constexpr std::size_t kMaxThresholds = 254;
// Below this many sample-feature cells a node's work stays on the calling thread.
constexpr std::size_t kParallelCells = 1u << 14;

BinInfo bin_info_of(std::vector<double>& finite, bool has_missing, std::uint8_t max_bins, bool uniform_bins) {
  std::sort(finite.begin(), finite.end());
  finite.erase(std::unique(finite.begin(), finite.end()), finite.end());
  const std::size_t m = finite.size();
  std::size_t budget = max_bins;
  if (has_missing && budget > 0) --budget;
  if (budget > 0) --budget;
  const std::size_t h = m == 0 ? 0 : std::min(m - 1, budget);

  BinInfo info;
  info.has_missing = has_missing;
  info.thresholds.reserve(h);
  const double last = m == 0 ? 0.0 : static_cast<double>(m - 1);
  for (std::size_t k = 1; k <= h; ++k) {
    const double share = static_cast<double>(k) / static_cast<double>(h + 1);
    if (uniform_bins) {
      info.thresholds.push_back(finite[0] + static_cast<double>(k) * (finite[m - 1] - finite[0]) /
                                                static_cast<double>(h + 1));
    } else {
      const auto position = static_cast<std::size_t>(std::round(share * last));
      info.thresholds.push_back(finite[std::min(m - 1, position)]);
    }
  }
  info.n_bins = static_cast<std::uint8_t>(std::min(h, kMaxThresholds) + 1);
  return info;
}

}  // namespace

std::uint8_t BinInfo::bin_of(double value) const {
  if (std::isnan(value) && has_missing) return static_cast<std::uint8_t>(n_bins - 1);
  // The first threshold the value is not above (NaN is above none, so bin 0).
  const auto it = std::lower_bound(thresholds.begin(), thresholds.end(), value);
  return static_cast<std::uint8_t>(it - thresholds.begin());
}

BinnedMatrix bin_features(MatrixView x, std::uint8_t max_bins, bool uniform_bins) {
  BinnedMatrix out;
  out.n_rows = x.rows;
  out.n_features = x.cols;
  out.columns.resize(x.cols);
  out.bin_infos.resize(x.cols);
  parallel::for_each(x.cols, [&](std::size_t j) {
    std::vector<double> finite;
    finite.reserve(x.rows);
    bool has_missing = false;
    for (std::size_t i = 0; i < x.rows; ++i) {
      const double v = x(i, j);
      if (std::isnan(v)) {
        has_missing = true;
      } else if (std::isfinite(v)) {
        finite.push_back(v);
      }
    }
    BinInfo info = bin_info_of(finite, has_missing, max_bins, uniform_bins);
    std::vector<std::uint8_t>& column = out.columns[j];
    column.resize(x.rows);
    const auto missing_bin = static_cast<std::uint8_t>(info.n_bins - 1);
    for (std::size_t i = 0; i < x.rows; ++i) {
      const double v = x(i, j);
      column[i] = std::isnan(v) ? missing_bin : info.bin_of(v);
    }
    out.bin_infos[j] = std::move(info);
  });
  return out;
}

FeatureHistogram build_histogram(std::span<const std::uint8_t> bins, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const std::size_t> samples,
                                 std::uint8_t n_bins) {
  FeatureHistogram cells(n_bins);
  std::vector<std::pair<double, double>> compensation(n_bins, {0.0, 0.0});
  for (const std::size_t s : samples) {
    const std::uint8_t b = bins[s];
    HistBin& cell = cells[b];
    auto& [eg, eh] = compensation[b];
    const double yg = gradients[s] - eg;
    const double tg = cell.grad_sum + yg;
    eg = (tg - cell.grad_sum) - yg;
    cell.grad_sum = tg;
    const double yh = hessians[s] - eh;
    const double th = cell.hess_sum + yh;
    eh = (th - cell.hess_sum) - yh;
    cell.hess_sum = th;
    ++cell.count;
  }
  return cells;
}

namespace {

// With every hessian 1 the compensated hessian sum of a cell is exactly its count,
// so only the gradients are summed.
FeatureHistogram build_unit_histogram(std::span<const std::uint8_t> bins, std::span<const double> gradients,
                                      std::span<const std::size_t> samples, std::uint8_t n_bins) {
  FeatureHistogram cells(n_bins);
  std::vector<double> compensation(n_bins, 0.0);
  for (const std::size_t s : samples) {
    const std::uint8_t b = bins[s];
    HistBin& cell = cells[b];
    double& e = compensation[b];
    const double y = gradients[s] - e;
    const double t = cell.grad_sum + y;
    e = (t - cell.grad_sum) - y;
    cell.grad_sum = t;
    ++cell.count;
  }
  for (HistBin& cell : cells) cell.hess_sum = static_cast<double>(cell.count);
  return cells;
}

struct GrowTask {
  std::vector<std::size_t> samples;
  std::uint64_t depth = 0;
  std::vector<FeatureHistogram> histograms;  // empty: build them
  std::size_t parent = std::numeric_limits<std::size_t>::max();
  bool is_left = false;
};

struct FeatureBest {
  double gain = 0.0;
  std::uint8_t bin = 0;
  bool found = false;
};

template <typename Task>
void maybe_parallel(std::size_t n, bool parallel_ok, Task&& task) {
  if (parallel_ok) {
    parallel::for_each(n, task);
  } else {
    for (std::size_t i = 0; i < n; ++i) task(i);
  }
}

std::vector<FeatureHistogram> histograms_of(const BinnedMatrix& binned, std::span<const double> g,
                                            std::span<const double> h, std::span<const std::size_t> samples,
                                            bool unit_hessians) {
  std::vector<FeatureHistogram> out(binned.n_features);
  maybe_parallel(binned.n_features, samples.size() * binned.n_features >= kParallelCells, [&](std::size_t f) {
    const std::uint8_t n_bins = binned.bin_infos[f].n_bins;
    out[f] = unit_hessians ? build_unit_histogram(binned.columns[f], g, samples, n_bins)
                           : build_histogram(binned.columns[f], g, h, samples, n_bins);
  });
  return out;
}

FeatureBest best_of_feature(const FeatureHistogram& hist, std::uint8_t n_bins, std::uint8_t constraint, double G,
                            double H, std::size_t n_node, const HistTreeSettings& s) {
  FeatureBest best;
  if (n_bins < 2) return best;
  const double lambda = s.l2_regularization;
  const double parent_term = G * G / (lambda + H);
  double gl = 0.0;
  double hl = 0.0;
  std::uint64_t nl = 0;
  for (std::size_t j = 0; j + 1 < n_bins; ++j) {
    gl += hist[j].grad_sum;
    hl += hist[j].hess_sum;
    nl += hist[j].count;
    if (nl < s.min_samples_leaf || n_node - nl < s.min_samples_leaf) continue;
    const double gr = G - gl;
    const double hr = H - hl;
    const double wl = -gl / (lambda + hl);
    const double wr = -gr / (lambda + hr);
    if (constraint == kMonotoneIncreasing && !(wl <= wr)) continue;
    if (constraint == kMonotoneDecreasing && wl < wr) continue;
    const double gain = gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - parent_term;
    if (gain > best.gain) best = {gain, static_cast<std::uint8_t>(j), true};
  }
  return best;
}

}  // namespace

std::size_t grow_hist_tree(const BinnedMatrix& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const std::size_t> samples,
                           const HistTreeSettings& settings, std::uint64_t depth, HistTree& tree,
                           std::vector<FeatureHistogram>* parent_histograms) {
  const std::size_t root = tree.nodes.size();
  const bool unit_hessians =
      std::all_of(samples.begin(), samples.end(), [&](std::size_t s) { return hessians[s] == 1.0; });
  std::vector<GrowTask> stack;
  stack.push_back({std::vector<std::size_t>(samples.begin(), samples.end()), depth,
                   parent_histograms ? std::move(*parent_histograms) : std::vector<FeatureHistogram>{},
                   std::numeric_limits<std::size_t>::max(), false});

  auto link = [&](const GrowTask& task, std::size_t index) {
    if (task.parent == std::numeric_limits<std::size_t>::max()) return;
    auto& split = std::get<HistSplit>(tree.nodes[task.parent]);
    (task.is_left ? split.left : split.right) = index;
  };

  while (!stack.empty()) {
    GrowTask task = std::move(stack.back());
    stack.pop_back();
    const std::vector<std::size_t>& rows = task.samples;

    double G = -0.0;
    double H = -0.0;
    for (const std::size_t s : rows) {
      G += gradients[s];
      H += hessians[s];
    }
    const double value = -G / (settings.l2_regularization + H);
    auto append_leaf = [&] {
      const std::size_t index = tree.nodes.size();
      tree.nodes.emplace_back(HistLeaf{value});
      link(task, index);
    };
    if (rows.size() < 2 * settings.min_samples_leaf || task.depth >= settings.max_depth ||
        binned.n_features == 0) {
      append_leaf();
      continue;
    }
    if (task.histograms.empty()) task.histograms = histograms_of(binned, gradients, hessians, rows, unit_hessians);

    const bool parallel_ok = rows.size() * binned.n_features >= kParallelCells;
    std::vector<FeatureBest> per_feature(binned.n_features);
    maybe_parallel(binned.n_features, parallel_ok, [&](std::size_t f) {
      const std::uint8_t c = f < settings.monotone_constraints.size() ? settings.monotone_constraints[f] : 0;
      per_feature[f] = best_of_feature(task.histograms[f], binned.bin_infos[f].n_bins, c, G, H, rows.size(),
                                       settings);
    });
    double best_gain = 0.0;
    std::size_t best_feature = 0;
    std::uint8_t best_bin = 0;
    for (std::size_t f = 0; f < per_feature.size(); ++f) {
      if (per_feature[f].found && per_feature[f].gain > best_gain) {
        best_gain = per_feature[f].gain;
        best_feature = f;
        best_bin = per_feature[f].bin;
      }
    }
    if (!(best_gain > 0.0)) {
      append_leaf();
      continue;
    }

    const std::vector<std::uint8_t>& column = binned.columns[best_feature];
    std::size_t n_left = 0;
    for (const std::size_t s : rows) n_left += column[s] <= best_bin;
    std::vector<std::size_t> left;
    std::vector<std::size_t> right;
    left.reserve(n_left);
    right.reserve(rows.size() - n_left);
    for (const std::size_t s : rows) (column[s] <= best_bin ? left : right).push_back(s);

    const std::size_t index = tree.nodes.size();
    tree.nodes.emplace_back(HistSplit{best_feature, best_bin, 0, 0});
    link(task, index);

    const auto grows = [&](std::size_t n) { return n >= 2 * settings.min_samples_leaf && task.depth + 1 < settings.max_depth; };
    if (!grows(left.size()) && !grows(right.size())) {
      // Both children are leaves: they need no histograms.
      stack.push_back({std::move(right), task.depth + 1, {}, index, false});
      stack.push_back({std::move(left), task.depth + 1, {}, index, true});
      continue;
    }
    const bool left_smaller = left.size() <= right.size();
    std::vector<FeatureHistogram> small =
        histograms_of(binned, gradients, hessians, left_smaller ? left : right, unit_hessians);
    std::vector<FeatureHistogram> large = std::move(task.histograms);
    for (std::size_t f = 0; f < large.size(); ++f) {
      for (std::size_t b = 0; b < large[f].size(); ++b) {
        large[f][b].grad_sum -= small[f][b].grad_sum;
        large[f][b].hess_sum -= small[f][b].hess_sum;
        large[f][b].count -= small[f][b].count;
      }
    }
    GrowTask left_task{std::move(left), task.depth + 1, left_smaller ? std::move(small) : std::move(large), index,
                       true};
    GrowTask right_task{std::move(right), task.depth + 1, left_smaller ? std::move(large) : std::move(small), index,
                        false};
    // The left subtree is appended first.
    stack.push_back(std::move(right_task));
    stack.push_back(std::move(left_task));
  }
  return root;
}

}  // namespace rudivir::ml
