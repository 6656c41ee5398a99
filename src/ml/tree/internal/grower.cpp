#include "ml/tree/internal/grower.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ml/core/parallel.h"
#include "ml/tree/internal/sweep.h"

namespace rudivir::ml::tree_internal {

void sorted_entries(MatrixView x, std::size_t f, SortedEntry* out) {
  std::size_t numbered = 0;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double v = x(i, f);
    if (!std::isnan(v)) out[numbered++] = {v, i};
  }
  std::size_t tail = numbered;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double v = x(i, f);
    if (std::isnan(v)) out[tail++] = {v, i};
  }
  std::sort(out, out + numbered, [](const SortedEntry& a, const SortedEntry& b) {
    return a.value < b.value || (!(b.value < a.value) && a.row < b.row);
  });
}

namespace {

// Nodes at least this large search and partition their columns in parallel; the
// result is the same, the lowest column winning ties as in a serial scan.
constexpr std::size_t kParallelNodeSize = 16384;

// Puts each run of equal values (and the NaN tail) of a column sorted by value
// into row order.
void order_ties(SortedEntry* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::size_t end = i + 1;
    if (std::isnan(out[i].value)) {
      end = n;
    } else {
      while (end < n && !std::isnan(out[end].value) && !(out[end - 1].value < out[end].value)) ++end;
    }
    bool ascending = true;
    for (std::size_t j = i + 1; j < end; ++j) ascending = ascending && out[j - 1].row < out[j].row;
    if (!ascending) {
      std::sort(out + i, out + end, [](const SortedEntry& a, const SortedEntry& b) { return a.row < b.row; });
    }
    i = end;
  }
}

// Whether rows lists 0 .. sources - 1 in order.
bool every_row_once(std::span<const std::size_t> rows, std::size_t sources) {
  if (rows.size() != sources) return false;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j] != j) return false;
  }
  return true;
}

class PresortedColumns {
 public:
  explicit PresortedColumns(MatrixView x) : n_(x.rows), p_(x.cols), samples_(n_), is_left_(n_), scratch_(n_) {
    for (std::size_t i = 0; i < n_; ++i) samples_[i] = i;
    entries_.resize(n_ * p_);
    for_each_column([&](std::size_t f) { sorted_entries(x, f, entries_.data() + f * n_); });
  }

  // The sample's columns from the full columns' orders: each source row, in
  // its column's order, stands for its places in the sample (ascending), which
  // leaves only runs of equal values spanning several source rows to be put in
  // row order.
  explicit PresortedColumns(const TrainingSample& sample)
      : n_(sample.rows.size()), p_(sample.features.size()), samples_(n_), is_left_(n_), scratch_(n_) {
    for (std::size_t i = 0; i < n_; ++i) samples_[i] = i;
    entries_.resize(n_ * p_);
    const std::size_t sources = sample.orders->rows();
    if (every_row_once(sample.rows, sources)) {
      // The sample is the matrix: each column's order is already the sample's.
      for_each_column([&](std::size_t k) {
        const std::size_t f = sample.features[k];
        const std::span<const std::size_t> order = sample.orders->column(f);
        const std::span<const double> values = sample.orders->values(f);
        SortedEntry* out = entries_.data() + k * n_;
        for (std::size_t i = 0; i < n_; ++i) out[i] = {values[i], order[i]};
      });
      return;
    }
    std::vector<std::size_t> first(sources + 1, 0), places(n_);
    for (const std::size_t row : sample.rows) ++first[row + 1];
    for (std::size_t r = 0; r < sources; ++r) first[r + 1] += first[r];
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t j = 0; j < n_; ++j) places[next[sample.rows[j]]++] = j;
    for_each_column([&](std::size_t k) {
      const std::size_t f = sample.features[k];
      const std::span<const std::size_t> order = sample.orders->column(f);
      const std::span<const double> values = sample.orders->values(f);
      SortedEntry* out = entries_.data() + k * n_;
      std::size_t w = 0;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t r = order[i];
        for (std::size_t t = first[r]; t < first[r + 1]; ++t) out[w++] = {values[i], places[t]};
      }
      order_ties(out, n_);
    });
  }

  std::size_t columns() const { return p_; }
  std::span<const std::size_t> samples(std::size_t begin, std::size_t end) const {
    return {samples_.data() + begin, end - begin};
  }
  std::span<const SortedEntry> column(std::size_t f, std::size_t begin, std::size_t end) const {
    return {entries_.data() + f * n_ + begin, end - begin};
  }
  // The numbered prefix of a column segment (NaN samples sit at its end).
  static std::span<const SortedEntry> numbered(std::span<const SortedEntry> segment) {
    std::size_t p = segment.size();
    while (p > 0 && std::isnan(segment[p - 1].value)) --p;
    return segment.first(p);
  }

  // Marks the samples of the node that go left; returns how many do.
  std::size_t mark_left(std::size_t f, double threshold, std::size_t begin, std::size_t end) {
    std::size_t n_left = 0;
    for (const SortedEntry& e : column(f, begin, end)) {
      const bool left = e.value <= threshold;
      is_left_[e.row] = left ? 1 : 0;
      n_left += left ? 1 : 0;
    }
    return n_left;
  }

  // Stable partition of the sample list and every column segment: left samples
  // first, each side in its previous order.
  void partition(std::size_t begin, std::size_t end) {
    partition_range(samples_.data() + begin, end - begin, scratch_, [](std::size_t row) { return row; });
    const std::size_t s = end - begin;
    auto one = [&](std::size_t f, std::vector<SortedEntry>& scratch) {
      partition_range(entries_.data() + f * n_ + begin, s, scratch, [](const SortedEntry& e) { return e.row; });
    };
    if (s >= kParallelNodeSize && p_ > 1) {
      parallel::for_each(p_, [&](std::size_t f) {
        std::vector<SortedEntry> scratch;
        one(f, scratch);
      });
    } else {
      for (std::size_t f = 0; f < p_; ++f) one(f, entry_scratch_);
    }
  }

 private:
  // Each entry is written to both places and only the side it belongs to
  // advances, so the split has no branch on the side.
  template <typename T, typename RowOf>
  void partition_range(T* data, std::size_t s, std::vector<T>& scratch, RowOf row_of) {
    scratch.resize(s);
    std::size_t write = 0, spilled = 0;
    for (std::size_t i = 0; i < s; ++i) {
      const T value = data[i];
      const std::size_t left = is_left_[row_of(value)];
      data[write] = value;
      scratch[spilled] = value;
      write += left;
      spilled += 1 - left;
    }
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(spilled), data + write);
  }

  template <typename Column>
  void for_each_column(Column&& column) {
    if (n_ * p_ >= kParallelNodeSize && p_ > 1) {
      parallel::for_each(p_, column);
    } else {
      for (std::size_t f = 0; f < p_; ++f) column(f);
    }
  }

  std::size_t n_, p_;
  std::vector<SortedEntry> entries_;
  std::vector<std::size_t> samples_;
  std::vector<unsigned char> is_left_;
  std::vector<std::size_t> scratch_;
  std::vector<SortedEntry> entry_scratch_;
};

struct Work {
  std::size_t begin, end;
  std::uint64_t depth;
  std::size_t parent;
  bool right;
};

struct Split {
  std::size_t feature;
  double threshold;
};

// The best split over all columns: the first column with the strictly largest gain.
template <typename Search>
std::optional<Split> best_split(std::size_t p, std::size_t s, Search&& search) {
  std::optional<Split> best;
  double best_gain = 0.0;
  auto keep = [&](std::size_t f, const ColumnBest& column) {
    if (column.found && column.gain > best_gain) {
      best_gain = column.gain;
      best = Split{f, column.threshold};
    }
  };
  if (s >= kParallelNodeSize && p > 1) {
    std::vector<ColumnBest> slots(p);
    parallel::for_each(p, [&](std::size_t f) { slots[f] = search(f); });
    for (std::size_t f = 0; f < p; ++f) keep(f, slots[f]);
  } else {
    for (std::size_t f = 0; f < p; ++f) keep(f, search(f));
  }
  return best;
}

// Depth-first, left before right, in the order a recursive grower would create
// the nodes. `decide` fills the node's value and returns its split, if any.
template <typename Decide>
std::vector<TreeNode> grow(PresortedColumns& data, std::size_t n, std::uint64_t depth_limit, Decide&& decide) {
  std::vector<TreeNode> nodes;
  nodes.reserve(max_tree_nodes(n, depth_limit));
  std::vector<Work> stack;
  stack.push_back({0, n, 0, TreeNode::kNone, false});
  while (!stack.empty()) {
    const Work work = stack.back();
    stack.pop_back();
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    if (work.parent != TreeNode::kNone) {
      (work.right ? nodes[work.parent].right : nodes[work.parent].left) = index;
    }
    const std::optional<Split> split = decide(work, nodes[index]);
    if (!split) continue;
    const std::size_t n_left = data.mark_left(split->feature, split->threshold, work.begin, work.end);
    if (n_left == 0 || n_left == work.end - work.begin) continue;
    data.partition(work.begin, work.end);
    nodes[index].feature = split->feature;
    nodes[index].threshold = split->threshold;
    const std::size_t middle = work.begin + n_left;
    stack.push_back({middle, work.end, work.depth + 1, index, true});
    stack.push_back({work.begin, middle, work.depth + 1, index, false});
  }
  trim_nodes(nodes);
  return nodes;
}

std::vector<TreeNode> grow_regression(PresortedColumns& data, std::size_t n, std::span<const double> targets,
                                      const GrowLimits& limits) {
  const std::size_t p = data.columns();
  const Reciprocals table(n);
  return grow(data, n, limits.depth_limit, [&](const Work& work, TreeNode& node) -> std::optional<Split> {
    const std::span<const std::size_t> samples = data.samples(work.begin, work.end);
    const std::size_t count = samples.size();
    const double s = static_cast<double>(count);
    double sum = -0.0;
    for (const std::size_t row : samples) sum += targets[row];
    const double mean = sum / s;
    node.value = mean;
    if (count < limits.min_samples_split || work.depth >= limits.depth_limit || count <= limits.split_floor) {
      return std::nullopt;
    }
    double sse = 0.0;
    for (const std::size_t row : samples) {
      const double d = targets[row] - mean;
      sse += d * d;
    }
    const RegressionNode stats{sse / s, s};
    return best_split(p, count, [&](std::size_t f) {
      return regression_sweep(PresortedColumns::numbered(data.column(f, work.begin, work.end)), targets.data(),
                              stats, table);
    });
  });
}

std::vector<TreeNode> grow_classification(PresortedColumns& data, std::size_t n, std::span<const std::size_t> labels,
                                          std::span<const double> class_values, const GrowLimits& limits) {
  const std::size_t p = data.columns();
  const std::size_t k = class_values.size();
  std::vector<double> counts(k);
  std::vector<double> missing(k);
  ClassificationSweep serial_sweep(k);
  const Reciprocals table(n);
  return grow(data, n, limits.depth_limit, [&](const Work& work, TreeNode& node) -> std::optional<Split> {
    const std::span<const std::size_t> samples = data.samples(work.begin, work.end);
    const std::size_t count = samples.size();
    std::fill(counts.begin(), counts.end(), 0.0);
    for (const std::size_t row : samples) counts[labels[row]] += 1.0;
    std::size_t majority = 0;
    std::size_t present = 0;
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] >= counts[majority]) majority = c;
      if (counts[c] > 0.0) ++present;
    }
    node.value = class_values[majority];
    if (count < limits.min_samples_split || work.depth >= limits.depth_limit || present < 2) return std::nullopt;
    const double s = static_cast<double>(count);
    const ClassificationNode stats{counts, gini_impurity(counts, s), s};
    const bool parallel = count >= kParallelNodeSize && p > 1;
    return best_split(p, count, [&](std::size_t f) {
      const std::span<const SortedEntry> segment = data.column(f, work.begin, work.end);
      const std::span<const SortedEntry> numbered = PresortedColumns::numbered(segment);
      auto run = [&](ClassificationSweep& sweep, std::vector<double>& missing_counts) {
        std::fill(missing_counts.begin(), missing_counts.end(), 0.0);
        for (std::size_t i = numbered.size(); i < segment.size(); ++i) missing_counts[labels[segment[i].row]] += 1.0;
        const double n_missing = static_cast<double>(segment.size() - numbered.size());
        return sweep.run(numbered, labels.data(), stats, missing_counts, n_missing, table);
      };
      if (!parallel) return run(serial_sweep, missing);
      ClassificationSweep sweep(k);
      std::vector<double> own_missing(k);
      return run(sweep, own_missing);
    });
  });
}

}  // namespace

std::vector<TreeNode> grow_regression_tree(MatrixView x, std::span<const double> targets, const GrowLimits& limits) {
  PresortedColumns data(x);
  return grow_regression(data, x.rows, targets, limits);
}

std::vector<TreeNode> grow_regression_tree(const TrainingSample& sample, std::span<const double> targets,
                                           const GrowLimits& limits) {
  PresortedColumns data(sample);
  return grow_regression(data, sample.rows.size(), targets, limits);
}

std::vector<TreeNode> grow_classification_tree(MatrixView x, std::span<const std::size_t> labels,
                                               std::span<const double> class_values, const GrowLimits& limits) {
  PresortedColumns data(x);
  return grow_classification(data, x.rows, labels, class_values, limits);
}

std::vector<TreeNode> grow_classification_tree(const TrainingSample& sample, std::span<const std::size_t> labels,
                                               std::span<const double> class_values, const GrowLimits& limits) {
  PresortedColumns data(sample);
  return grow_classification(data, sample.rows.size(), labels, class_values, limits);
}

}  // namespace rudivir::ml::tree_internal
