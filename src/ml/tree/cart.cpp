#include "ml/tree/cart.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/saturating_cast.h"
#include "ml/tree/internal/grower.h"

namespace rudivir::ml {
namespace {

// Rows per pool task: about this many node visits, a row visiting about as
// many nodes as the node count has bits. A predict of at most kInlineVisits
// visits runs on the calling thread: waking pool threads would cost it more
// than they save.
constexpr std::size_t kPredictChunkVisits = 4096;
constexpr std::size_t kInlineVisits = std::size_t{1} << 15;

std::string features_text(std::size_t n) { return std::to_string(n) + " features"; }

// Rows walked side by side through the tree: one row's wait for its next node
// overlaps the other rows' steps, where a lone walk waits at every level.
// Measured on the packed form and no faster: 12 or 16 lanes (faster by a tenth
// on a tree of 2000 nodes, slower by a quarter on one of 20000), fetching each
// split's far child ahead, fetching the next group's rows ahead, and asking
// whether the group has stopped only every second step.
constexpr std::size_t kLanes = 8;

const double* row_of(MatrixView x, std::size_t i) { return x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride; }

// How a group of lanes learns that every row has stopped: by comparing each
// row's step with where it stood, or, where a step never goes to a lower node,
// by the sum of the places no longer growing (one addition a row).
enum class Stop : unsigned char { Unmoved, SumUnchanged };

// Rows [begin, end) of x walked kLanes at a time, each group until no row moves:
// step(row, at) is a row's next node, the node itself at a leaf, and value(at)
// a leaf's value into out. Returns the first row left over for a lone walk.
template <typename Index, Stop kStop, typename Step, typename Value>
std::size_t walk_lanes(MatrixView x, std::size_t begin, std::size_t end, double* out, Step step, Value value) {
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    const double* rows[kLanes];
    Index at[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      rows[l] = row_of(x, i + l);
      at[l] = 0;
    }
    if constexpr (kStop == Stop::Unmoved) {
      for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t l = 0; l < kLanes; ++l) {
          const Index to = step(rows[l], at[l]);
          moved |= to != at[l];
          at[l] = to;
        }
      }
    } else {
      // Places below 2^32 each: the sum of kLanes of them cannot wrap.
      static_assert(sizeof(Index) <= sizeof(std::uint32_t));
      for (std::uint64_t before = 0;;) {
        std::uint64_t sum = 0;
        for (std::size_t l = 0; l < kLanes; ++l) {
          at[l] = step(rows[l], at[l]);
          sum += at[l];
        }
        if (sum == before) break;
        before = sum;
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) out[i + l] = value(at[l]);
  }
  return i;
}

// The leaf values of rows [begin, end) of x into out[begin, end).
void walk_rows(std::span<const TreeNode> nodes, MatrixView x, std::size_t begin, std::size_t end, double* out) {
  const std::ptrdiff_t stride = x.col_stride;
  const auto step = [&](const double* row, std::size_t at) {
    const TreeNode& node = nodes[at];
    if (node.is_leaf()) return at;
    return row[static_cast<std::ptrdiff_t>(node.feature) * stride] <= node.threshold ? node.left : node.right;
  };
  const auto value = [&](std::size_t at) { return nodes[at].value; };
  for (std::size_t i = walk_lanes<std::size_t, Stop::Unmoved>(x, begin, end, out, step, value); i < end; ++i) {
    const double* row = row_of(x, i);
    out[i] = nodes[leaf_of(nodes, [&](std::size_t f) { return row[static_cast<std::ptrdiff_t>(f) * stride]; })].value;
  }
}

// The node after `at` for a row whose value at the node's column is `value`:
// the next node when the value is at most `threshold`, otherwise (NaN too)
// `right`. Without a branch, as a conditional move: which way a row goes is as
// good as random, a mispredicted jump costs more than the whole step, and
// compilers turn the plain choice into a jump or a longer masked select.
inline std::uint32_t branchless_step(double threshold, std::uint32_t right, std::uint32_t at, double value) {
#if defined(__x86_64__)
  // The flags of threshold - value: carry when it is below the value or either is NaN.
  std::uint32_t next = at + 1;
  asm("ucomisd %[value], %[threshold]\n\tcmovbl %[right], %[next]"
      : [next] "+r"(next)
      : [threshold] "x"(threshold), [value] "xm"(value), [right] "rm"(right)
      : "cc");
  return next;
#else
  const std::uint32_t left = at + 1;
  const std::uint32_t goes_left = value <= threshold;
  return right ^ ((left ^ right) & (0u - goes_left));
#endif
}

// walk(begin, end, out) writes the leaf values of rows [begin, end) of x.
template <typename Fitted, typename Walk>
std::expected<std::vector<double>, MlError> predict_rows(const Fitted& model, MatrixView x, const Walk& walk) {
  if (x.cols != model.n_features) {
    return std::unexpected(MlError::dimension_mismatch(features_text(model.n_features), features_text(x.cols)));
  }
  std::vector<double> out(x.rows);
  // Rows are independent: chunks of them run on the pool, each row's answer in its own slot.
  const std::size_t visits = std::max<std::size_t>(std::bit_width(model.nodes.size()), 1);
  const std::size_t grain = x.rows <= kInlineVisits / visits ? x.rows : kPredictChunkVisits / visits;
  parallel::for_each_chunk(x.rows, grain,
                           [&](std::size_t begin, std::size_t end) { walk(begin, end, out.data()); });
  return out;
}

template <typename Fitted>
std::expected<std::vector<double>, MlError> predict_rows(const Fitted& model, MatrixView x) {
  return predict_rows(model, x, [&](std::size_t begin, std::size_t end, double* out) {
    walk_rows(model.nodes, x, begin, end, out);
  });
}

tree_internal::GrowLimits limits_of(const DecisionTreeRegressor& config) {
  return {config.max_depth.value_or(kDefaultTreeDepth), config.min_samples_split, config.split_floor};
}

tree_internal::GrowLimits limits_of(const DecisionTreeClassifier& config) {
  return {config.max_depth.value_or(kDefaultTreeDepth), config.min_samples_split, 0};
}

// Class indices of the labels truncated toward zero, the classes in ascending order.
struct ClassIndices {
  std::vector<std::size_t> labels;
  std::vector<double> values;
};

ClassIndices class_indices(VectorView y) {
  std::vector<std::int64_t> truncated(y.size);
  for (std::size_t i = 0; i < y.size; ++i) truncated[i] = saturating_cast<std::int64_t>(y[i]);
  std::vector<std::int64_t> classes = truncated;
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  ClassIndices out{std::vector<std::size_t>(y.size), std::vector<double>(classes.size())};
  for (std::size_t i = 0; i < y.size; ++i) {
    out.labels[i] =
        static_cast<std::size_t>(std::lower_bound(classes.begin(), classes.end(), truncated[i]) - classes.begin());
  }
  for (std::size_t c = 0; c < classes.size(); ++c) out.values[c] = static_cast<double>(classes[c]);
  return out;
}

std::vector<double> contiguous(VectorView y) {
  std::vector<double> out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) out[i] = y[i];
  return out;
}

}  // namespace

std::expected<std::vector<double>, MlError> FittedDecisionTreeRegressor::predict(MatrixView x) const {
  return predict_rows(*this, x);
}

std::expected<std::vector<double>, MlError> FittedDecisionTreeClassifier::predict(MatrixView x) const {
  return predict_rows(*this, x);
}

PackedTree::PackedTree(std::span<const TreeNode> nodes) {
  constexpr std::size_t kMaxNodes = std::numeric_limits<std::uint32_t>::max();
  if (nodes.size() > kMaxNodes) return;
  nodes_.resize(nodes.size());
  values_.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TreeNode& node = nodes[i];
    values_[i] = node.value;
    if (node.is_leaf()) {
      nodes_[i] = {std::numeric_limits<double>::quiet_NaN(), 0, static_cast<std::uint32_t>(i)};
      continue;
    }
    if (node.left != i + 1 || node.right <= i || node.right >= nodes.size() || node.feature > kMaxNodes) {
      nodes_.clear();
      values_.clear();
      nodes_.shrink_to_fit();
      values_.shrink_to_fit();
      return;
    }
    nodes_[i] = {node.threshold, static_cast<std::uint32_t>(node.feature), static_cast<std::uint32_t>(node.right)};
  }
}

void PackedTree::walk(MatrixView x, std::size_t begin, std::size_t end, double* out) const {
  // A lone leaf reads no column (x may have none).
  if (nodes_.size() == 1) {
    std::fill(out + begin, out + end, values_[0]);
    return;
  }
  if (x.col_stride == 1) {
    walk_rows<true>(x, begin, end, out);
  } else {
    walk_rows<false>(x, begin, end, out);
  }
}

template <bool kUnitStride>
void PackedTree::walk_rows(MatrixView x, std::size_t begin, std::size_t end, double* out) const {
  const Node* nodes = nodes_.data();
  const std::ptrdiff_t stride = kUnitStride ? 1 : x.col_stride;
  const auto next = [&](const double* row, std::uint32_t at) {
    const Node& node = nodes[at];
    return branchless_step(node.threshold, node.right, at, row[static_cast<std::ptrdiff_t>(node.feature) * stride]);
  };
  const auto value = [&](std::uint32_t at) { return values_[at]; };
  // A step goes to the next node or to `right`, both past it, or stays.
  // A lone row has no other row's step to overlap its waits with, so it
  // branches: a guessed step runs ahead where a masked one waits.
  for (std::size_t i = walk_lanes<std::uint32_t, Stop::SumUnchanged>(x, begin, end, out, next, value); i < end;
       ++i) {
    const double* row = row_of(x, i);
    std::uint32_t at = 0;
    for (;;) {
      const Node& node = nodes[at];
      const std::uint32_t to =
          row[static_cast<std::ptrdiff_t>(node.feature) * stride] <= node.threshold ? at + 1 : node.right;
      if (to == at) break;
      at = to;
    }
    out[i] = values_[at];
  }
}

template <typename Fitted>
std::expected<std::vector<double>, MlError> PackedTreeModel<Fitted>::predict(MatrixView x) const {
  if (packed.empty()) return tree.predict(x);
  return predict_rows(tree, x, [&](std::size_t begin, std::size_t end, double* out) {
    packed.walk(x, begin, end, out);
  });
}

template struct PackedTreeModel<FittedDecisionTreeRegressor>;
template struct PackedTreeModel<FittedDecisionTreeClassifier>;

std::expected<void, MlError> check_leaf_values(std::span<const TreeNode> nodes) {
  bool finite = true;
  for (const TreeNode& node : nodes) finite &= !is_non_finite(node.value);
  if (!finite) return std::unexpected(MlError::numerical("leaf values are not finite \xE2\x80\x94 scale the target"));
  return {};
}

std::expected<FittedDecisionTreeRegressor, MlError> DecisionTreeRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double> targets = contiguous(y);
  FittedDecisionTreeRegressor tree{tree_internal::grow_regression_tree(x, targets, limits_of(*this)), x.cols};
  if (auto ok = check_leaf_values(tree.nodes); !ok) return std::unexpected(std::move(ok.error()));
  return tree;
}

std::expected<FittedDecisionTreeRegressor, MlError> DecisionTreeRegressor::fit(const TrainingSample& sample,
                                                                               VectorView y) const {
  if (auto ok = check_consistent_length(sample.rows.size(), y.size); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double> targets = contiguous(y);
  return FittedDecisionTreeRegressor{tree_internal::grow_regression_tree(sample, targets, limits_of(*this)),
                                     sample.features.size()};
}

std::expected<FittedDecisionTreeRegressor, MlError> DecisionTreeRegressor::fit(const TrainingSample& sample,
                                                                               VectorView y,
                                                                               const ColumnDraws& draws) const {
  if (auto ok = check_consistent_length(sample.rows.size(), y.size); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double> targets = contiguous(y);
  return FittedDecisionTreeRegressor{tree_internal::grow_regression_tree(sample, targets, limits_of(*this), &draws),
                                     sample.features.size()};
}

std::expected<FittedDecisionTreeClassifier, MlError> DecisionTreeClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const ClassIndices classes = class_indices(y);
  return FittedDecisionTreeClassifier{
      tree_internal::grow_classification_tree(x, classes.labels, classes.values, limits_of(*this)), x.cols,
      classes.values.size()};
}

std::expected<FittedDecisionTreeClassifier, MlError> DecisionTreeClassifier::fit(const TrainingSample& sample,
                                                                                 VectorView y) const {
  if (auto ok = check_consistent_length(sample.rows.size(), y.size); !ok) return std::unexpected(std::move(ok.error()));
  const ClassIndices classes = class_indices(y);
  return FittedDecisionTreeClassifier{
      tree_internal::grow_classification_tree(sample, classes.labels, classes.values, limits_of(*this)),
      sample.features.size(), classes.values.size()};
}

std::expected<FittedDecisionTreeClassifier, MlError> DecisionTreeClassifier::fit(const TrainingSample& sample,
                                                                                 VectorView y,
                                                                                 const ColumnDraws& draws) const {
  if (auto ok = check_consistent_length(sample.rows.size(), y.size); !ok) return std::unexpected(std::move(ok.error()));
  const ClassIndices classes = class_indices(y);
  return FittedDecisionTreeClassifier{
      tree_internal::grow_classification_tree(sample, classes.labels, classes.values, limits_of(*this), &draws),
      sample.features.size(), classes.values.size()};
}

NodeColumnDraws::NodeColumnDraws(std::size_t p, const ColumnDraws* draws) : all_(p), draws_(draws) {
  for (std::size_t f = 0; f < p; ++f) all_[f] = f;
  if (draws_ != nullptr && draws_->m < p) {
    chosen_.resize(draws_->m);
    places_.resize(draws_->m);
    marks_.resize((p + 63) / 64);
  }
}

std::span<const std::size_t> NodeColumnDraws::next() {
  if (draws_ == nullptr) return all_;
  std::span<const std::size_t> out = std::span<const std::size_t>(all_).first(std::min(draws_->m, all_.size()));
  if (!marks_.empty()) {
    draw();
    out = chosen_;
  }
  if (draws_->drawn != nullptr)
    for (const std::size_t f : out) ++(*draws_->drawn)[f];
  return out;
}

void NodeColumnDraws::draw() {
  // Floyd's draw of m of the p columns: for j = p - m .. p - 1, a uniform t in
  // [0, j] joins the set, or j itself when t is in already. The draws for
  // ranges p, p - 1, ... come at once (32 bits reach every column count an
  // allocation can hold, else one at a time), and the set is read back in
  // ascending order from its bits.
  const std::size_t p = all_.size(), m = draws_->m;
  const bool batched = p <= std::numeric_limits<std::uint32_t>::max();
  if (batched) draws_below_descending(*draws_->rng, static_cast<std::uint32_t>(p), m, places_.data());
  if (p <= 64) {
    // One word, kept in a register.
    std::uint64_t set = 0;
    for (std::size_t c = m; c-- > 0;) {
      const std::uint64_t bit = std::uint64_t{1} << places_[c];
      set |= (set & bit) != 0 ? std::uint64_t{1} << (p - 1 - c) : bit;
    }
    for (std::size_t k = 0; set != 0; set &= set - 1) chosen_[k++] = static_cast<std::size_t>(std::countr_zero(set));
    return;
  }
  std::fill(marks_.begin(), marks_.end(), std::uint64_t{0});
  for (std::size_t c = m; c-- > 0;) {
    const std::size_t j = p - 1 - c;
    const std::size_t t = batched ? places_[c] : static_cast<std::size_t>(uniform_below(*draws_->rng, j + 1));
    const std::uint64_t bit = std::uint64_t{1} << (t % 64);
    if ((marks_[t / 64] & bit) != 0) {
      marks_[j / 64] |= std::uint64_t{1} << (j % 64);
    } else {
      marks_[t / 64] |= bit;
    }
  }
  std::size_t k = 0;
  for (std::size_t w = 0; w < marks_.size(); ++w) {
    for (std::uint64_t bits = marks_[w]; bits != 0; bits &= bits - 1)
      chosen_[k++] = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
  }
}

std::size_t max_tree_nodes(std::size_t n, std::uint64_t depth_limit) {
  const std::size_t by_samples = n == 0 ? 1 : 2 * n - 1;
  if (depth_limit >= 62) return by_samples;
  return std::min(by_samples, (std::size_t{2} << depth_limit) - 1);
}

void trim_nodes(std::vector<TreeNode>& nodes) {
  if (nodes.capacity() > 2 * nodes.size()) nodes.shrink_to_fit();
}

struct ColumnOrders::Column {
  std::once_flag once;
  std::vector<std::size_t> rows;
  std::vector<double> values;
};

ColumnOrders::ColumnOrders(MatrixView x) : x_(x), columns_(std::make_unique<Column[]>(x.cols)) {}

ColumnOrders::~ColumnOrders() = default;

const ColumnOrders::Column& ColumnOrders::sorted(std::size_t f) const {
  Column& column = columns_[f];
  std::call_once(column.once, [&] {
    std::vector<tree_internal::SortedEntry> entries(x_.rows);
    tree_internal::sorted_entries(x_, f, entries.data());
    column.rows.resize(x_.rows);
    column.values.resize(x_.rows);
    for (std::size_t i = 0; i < x_.rows; ++i) {
      column.rows[i] = entries[i].row;
      column.values[i] = entries[i].value;
    }
  });
  return column;
}

std::span<const std::size_t> ColumnOrders::column(std::size_t f) const { return sorted(f).rows; }

std::span<const double> ColumnOrders::values(std::size_t f) const { return sorted(f).values; }

}  // namespace rudivir::ml
