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

// Nodes at least this large search their columns in parallel, and nodes at
// least kParallelNodeSize large partition them in parallel; the result is the
// same, the lowest column winning ties as in a serial scan.
constexpr std::size_t kParallelSearchSize = 512;
constexpr std::size_t kParallelNodeSize = 16384;

// Sorts by row a run of entries of equal value (or the NaN tail).
void order_run(SortedEntry* begin, SortedEntry* end) {
  std::sort(begin, end, [](const SortedEntry& a, const SortedEntry& b) { return a.row < b.row; });
}

// Whether rows lists 0 .. sources - 1 in order.
bool every_row_once(std::span<const std::size_t> rows, std::size_t sources) {
  if (rows.size() != sources) return false;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j] != j) return false;
  }
  return true;
}

// Partition buffers of one growth task.
struct Scratch {
  std::vector<std::size_t> samples;
  std::vector<SortedEntry> entries;
};

class PresortedColumns {
 public:
  explicit PresortedColumns(MatrixView x) : n_(x.rows), p_(x.cols), samples_(n_), is_left_(n_) {
    for (std::size_t i = 0; i < n_; ++i) samples_[i] = i;
    entries_.resize(n_ * p_);
    for_each_column([&](std::size_t f) { sorted_entries(x, f, entries_.data() + f * n_); });
  }

  // The sample's columns from the full columns' orders: each source row, in
  // its column's order, stands for its places in the sample (ascending), which
  // leaves only runs of equal values spanning several source rows to be put in
  // row order.
  explicit PresortedColumns(const TrainingSample& sample)
      : n_(sample.rows.size()), p_(sample.features.size()), samples_(n_), is_left_(n_) {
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
      // A run of equal values (the NaN tail is one) whose places come from
      // several source rows is put in row order once it ends.
      std::size_t w = 0, run = 0;
      bool mixed = false;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const double v = values[i];
        const bool same = i > 0 && (v == values[i - 1] || (std::isnan(v) && std::isnan(values[i - 1])));
        if (!same) {
          if (mixed) order_run(out + run, out + w);
          run = w;
          mixed = false;
        }
        const std::size_t r = order[i];
        if (first[r] == first[r + 1]) continue;
        mixed = mixed || w > run;
        for (std::size_t t = first[r]; t < first[r + 1]; ++t) out[w++] = {v, places[t]};
      }
      if (mixed) order_run(out + run, out + w);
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

  // Stable partition of the sample list and, when `columns`, of every column
  // segment: left samples first, each side in its previous order. Nodes of
  // disjoint sample ranges may be partitioned at once, each with its scratch.
  void partition(std::size_t begin, std::size_t end, bool columns, Scratch& scratch) {
    partition_range(samples_.data() + begin, end - begin, scratch.samples, [](std::size_t row) { return row; });
    if (!columns) return;
    const std::size_t s = end - begin;
    auto one = [&](std::size_t f, std::vector<SortedEntry>& buffer) {
      partition_range(entries_.data() + f * n_ + begin, s, buffer, [](const SortedEntry& e) { return e.row; });
    };
    if (s >= kParallelNodeSize && p_ > 1) {
      parallel::for_each(p_, [&](std::size_t f) {
        std::vector<SortedEntry> buffer;
        one(f, buffer);
      });
    } else {
      for (std::size_t f = 0; f < p_; ++f) one(f, scratch.entries);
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

// The best split over `columns` (ascending): the first column with the
// strictly largest gain.
template <typename Search>
std::optional<Split> best_split(std::span<const std::size_t> columns, std::size_t s, Search&& search) {
  std::optional<Split> best;
  double best_gain = 0.0;
  auto keep = [&](std::size_t f, const ColumnBest& column) {
    if (column.found && column.gain > best_gain) {
      best_gain = column.gain;
      best = Split{f, column.threshold};
    }
  };
  const std::size_t p = columns.size();
  if (s >= kParallelSearchSize && p > 1) {
    std::vector<ColumnBest> slots(p);
    parallel::for_each(p, [&](std::size_t j) { slots[j] = search(columns[j]); });
    for (std::size_t j = 0; j < p; ++j) keep(columns[j], slots[j]);
  } else {
    for (const std::size_t f : columns) keep(f, search(f));
  }
  return best;
}


// Whether a node of `count` samples at `depth` searches for a split.
struct MaySplit {
  std::uint64_t depth_limit, min_samples_split, split_floor;
  bool operator()(std::size_t count, std::uint64_t depth) const {
    return depth < depth_limit && count >= min_samples_split && count > split_floor && count > 1;
  }
};

// The node's split, when it has one: decide() fills the node's value and
// returns the split it found; a split that sends every sample one way is none.
// The sample list is partitioned, and the columns too unless neither child
// can split.
template <typename Decide>
std::optional<std::size_t> split_node(PresortedColumns& data, const Work& work, TreeNode& node, Decide& decide,
                                      const MaySplit& may_split, Scratch& scratch) {
  const std::optional<Split> split = decide(work, node);
  if (!split) return std::nullopt;
  const std::size_t n_left = data.mark_left(split->feature, split->threshold, work.begin, work.end);
  const std::size_t n_right = work.end - work.begin - n_left;
  if (n_left == 0 || n_right == 0) return std::nullopt;
  const bool columns = may_split(n_left, work.depth + 1) || may_split(n_right, work.depth + 1);
  data.partition(work.begin, work.end, columns, scratch);
  node.feature = split->feature;
  node.threshold = split->threshold;
  return work.begin + n_left;
}

// The subtree of `root` depth-first, left before right, in the order a
// recursive grower would create the nodes, numbered from 0.
template <typename Decide>
std::vector<TreeNode> grow_serial(PresortedColumns& data, const Work& root, std::uint64_t depth_limit,
                                  Decide& decide, const MaySplit& may_split, Scratch& scratch) {
  std::vector<TreeNode> nodes;
  nodes.reserve(max_tree_nodes(root.end - root.begin, depth_limit - std::min(depth_limit, root.depth)));
  std::vector<Work> stack;
  stack.push_back({root.begin, root.end, root.depth, TreeNode::kNone, false});
  while (!stack.empty()) {
    const Work work = stack.back();
    stack.pop_back();
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    if (work.parent != TreeNode::kNone) {
      (work.right ? nodes[work.parent].right : nodes[work.parent].left) = index;
    }
    const std::optional<std::size_t> middle = split_node(data, work, nodes[index], decide, may_split, scratch);
    if (!middle) continue;
    stack.push_back({*middle, work.end, work.depth + 1, index, true});
    stack.push_back({work.begin, *middle, work.depth + 1, index, false});
  }
  return nodes;
}

// Subtrees of at least this many column entries (samples times columns) grow
// their two sides as two pool tasks: the sides own disjoint sample ranges of
// every column, and each is numbered from 0 and placed after its parent, left
// then right, as the serial order places them.
constexpr std::size_t kForkEntries = 4096;

// The root's subtree, forking while `forks` lasts.
template <typename Decide>
std::vector<TreeNode> grow_subtree(PresortedColumns& data, const Work& root, std::uint64_t depth_limit,
                                   Decide& decide, const MaySplit& may_split, Scratch& scratch, unsigned forks) {
  const std::size_t count = root.end - root.begin;
  if (forks == 0 || count * data.columns() < kForkEntries) {
    return grow_serial(data, root, depth_limit, decide, may_split, scratch);
  }
  TreeNode top;
  const std::optional<std::size_t> middle = split_node(data, root, top, decide, may_split, scratch);
  if (!middle) return {top};
  const Work sides[2] = {{root.begin, *middle, root.depth + 1, TreeNode::kNone, false},
                         {*middle, root.end, root.depth + 1, TreeNode::kNone, true}};
  std::vector<TreeNode> grown[2];
  parallel::for_each(2, [&](std::size_t side) {
    Decide own = decide;
    Scratch own_scratch;
    grown[side] = grow_subtree(data, sides[side], depth_limit, own, may_split, own_scratch, forks - 1);
  });
  std::vector<TreeNode> nodes;
  nodes.reserve(1 + grown[0].size() + grown[1].size());
  top.left = 1;
  top.right = 1 + grown[0].size();
  nodes.push_back(top);
  for (std::size_t side = 0; side < 2; ++side) {
    const std::size_t offset = side == 0 ? top.left : top.right;
    for (TreeNode node : grown[side]) {
      if (!node.is_leaf()) {
        node.left += offset;
        node.right += offset;
      }
      nodes.push_back(node);
    }
  }
  return nodes;
}

// Forking levels for the pool: enough for every thread to hold a few subtrees.
unsigned fork_levels() {
  const std::size_t threads = parallel::thread_count();
  if (threads <= 1) return 0;
  unsigned levels = 2;
  while ((std::size_t{1} << (levels - 2)) < threads && levels < 12) ++levels;
  return levels;
}

// Growth with column draws never forks: the draws must meet the nodes in one
// order whatever the thread count.
template <typename Decide>
std::vector<TreeNode> grow(PresortedColumns& data, std::size_t n, const GrowLimits& limits, bool forks,
                           Decide&& decide) {
  const MaySplit may_split{limits.depth_limit, limits.min_samples_split, limits.split_floor};
  Scratch scratch;
  std::vector<TreeNode> nodes = grow_subtree(data, Work{0, n, 0, TreeNode::kNone, false}, limits.depth_limit, decide,
                                             may_split, scratch, forks ? fork_levels() : 0);
  trim_nodes(nodes);
  return nodes;
}

std::vector<TreeNode> grow_regression(PresortedColumns& data, std::size_t n, std::span<const double> targets,
                                      const GrowLimits& limits, const ColumnDraws* draws) {
  const Reciprocals table(n);
  auto decide = [&, columns = NodeColumnDraws(data.columns(), draws)](const Work& work,
                                                                  TreeNode& node) mutable -> std::optional<Split> {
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
    return best_split(columns.next(), count, [&](std::size_t f) {
      return regression_sweep(PresortedColumns::numbered(data.column(f, work.begin, work.end)), targets.data(),
                              stats, table);
    });
  };
  return grow(data, n, limits, draws == nullptr, decide);
}

std::vector<TreeNode> grow_classification(PresortedColumns& data, std::size_t n, std::span<const std::size_t> labels,
                                          std::span<const double> class_values, const GrowLimits& limits,
                                          const ColumnDraws* draws) {
  const std::size_t k = class_values.size();
  const Reciprocals table(n);
  // The buffers are the decider's own: a forked growth task copies them.
  auto decide = [&, counts = std::vector<double>(k), missing = std::vector<double>(k),
                 serial_sweep = ClassificationSweep(k), columns = NodeColumnDraws(data.columns(), draws)](
                    const Work& work, TreeNode& node) mutable -> std::optional<Split> {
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
    const std::span<const std::size_t> searched = columns.next();
    const bool parallel = count >= kParallelSearchSize && searched.size() > 1;
    return best_split(searched, count, [&](std::size_t f) {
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
  };
  return grow(data, n, limits, draws == nullptr, decide);
}

}  // namespace

std::vector<TreeNode> grow_regression_tree(MatrixView x, std::span<const double> targets, const GrowLimits& limits) {
  PresortedColumns data(x);
  return grow_regression(data, x.rows, targets, limits, nullptr);
}

std::vector<TreeNode> grow_regression_tree(const TrainingSample& sample, std::span<const double> targets,
                                           const GrowLimits& limits, const ColumnDraws* draws) {
  PresortedColumns data(sample);
  return grow_regression(data, sample.rows.size(), targets, limits, draws);
}

std::vector<TreeNode> grow_classification_tree(MatrixView x, std::span<const std::size_t> labels,
                                               std::span<const double> class_values, const GrowLimits& limits) {
  PresortedColumns data(x);
  return grow_classification(data, x.rows, labels, class_values, limits, nullptr);
}

std::vector<TreeNode> grow_classification_tree(const TrainingSample& sample, std::span<const std::size_t> labels,
                                               std::span<const double> class_values, const GrowLimits& limits,
                                               const ColumnDraws* draws) {
  PresortedColumns data(sample);
  return grow_classification(data, sample.rows.size(), labels, class_values, limits, draws);
}

}  // namespace rudivir::ml::tree_internal
