#include "ml/boost/hist_gradient_boosting.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>
#include <variant>

#include "ml/boost/class_scores.h"
#include "ml/boost/gradient_boosting.h"
#include "ml/boost/internal/binary_gradients.h"
#include "ml/boost/internal/compensated_cell.h"
#include "ml/boost/internal/flat_forest.h"
#include "ml/boost/internal/hist_grow.h"
#include "ml/boost/internal/stages.h"
#include "ml/core/checks.h"
#include "ml/core/number_text.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/saturating_cast.h"

namespace rudivir::ml {

namespace {

std::expected<void, MlError> check_rate(const char* name, double rate) {
  if (!(rate >= 0.0 && rate <= 1.0))
    return std::unexpected(MlError::invalid_parameter(name, "must be in [0, 1], got " + number_text(rate)));
  return {};
}

std::expected<void, MlError> check_goss(const Goss& goss) {
  if (auto ok = check_rate("top_rate", goss.top_rate); !ok) return ok;
  if (auto ok = check_rate("other_rate", goss.other_rate); !ok) return ok;
  const double sum = goss.top_rate + goss.other_rate;
  if (sum > 1.0)
    return std::unexpected(MlError::invalid_parameter("top_rate + other_rate", "must be <= 1.0, got " + number_text(sum)));
  return {};
}

// Whether every leaf of `tree`, shrunk by the learning rate, moves a score by a
// finite amount: checked once a tree, so a fit that runs away stops there.
bool adds_finite(const HistTree& tree, double learning_rate) {
  for (const HistNode& node : tree.nodes) {
    const auto* leaf = std::get_if<HistLeaf>(&node);
    if (leaf != nullptr && is_non_finite(learning_rate * leaf->value)) return false;
  }
  return true;
}

std::size_t ceil_count(double rate, std::size_t n) {
  return saturating_cast<std::size_t>(std::ceil(rate * static_cast<double>(n)));
}

std::vector<boost_internal::FlatForest> laid_out(const std::vector<std::vector<HistTree>>& trees,
                                                std::span<const BinInfo> bin_infos) {
  std::vector<boost_internal::FlatForest> out;
  out.reserve(trees.size());
  for (const auto& column : trees) out.push_back(boost_internal::FlatForest::of(column, bin_infos));
  return out;
}

// The fit's per-sample buffers: large ones on huge pages (the trees' growth reads
// them at scattered samples), all written before they are read.
template <typename T>
using Buffer = boost_internal::HistGrowWorkspace::Buffer<T>;

// The rows a chunk of the loops below writes: a fresh buffer's pages are first
// touched (and so made) by the threads that write them.
constexpr std::size_t kFillChunk = std::size_t{1} << 16;

template <typename List = std::vector<std::size_t>>
List all_samples(std::size_t n) {
  List out(n);
  parallel::for_each_chunk(n, kFillChunk, [&](std::size_t begin, std::size_t end) {
    std::iota(out.begin() + static_cast<std::ptrdiff_t>(begin), out.begin() + static_cast<std::ptrdiff_t>(end), begin);
  });
  return out;
}

// n copies of `value`.
template <typename T>
Buffer<T> filled(std::size_t n, T value) {
  Buffer<T> out(n);
  parallel::for_each_chunk(n, kFillChunk, [&](std::size_t begin, std::size_t end) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin), out.begin() + static_cast<std::ptrdiff_t>(end), value);
  });
  return out;
}

// next(i) for the rows i of [from, to) in order, or next(from, to) where next
// takes a range of rows at once.
template <typename Next>
void hand_on(const Next& next, std::size_t from, std::size_t to) {
  if constexpr (std::is_invocable_v<const Next&, std::size_t, std::size_t>) {
    next(from, to);
  } else {
    for (std::size_t i = from; i < to; ++i) next(i);
  }
}

// The rows of a block of the pass below, and the most leaves it serves.
constexpr std::size_t kPassBlock = 8192;
constexpr std::size_t kPassLeaves = 256;

// What a leaf entry adds to its rows' scores: learning_rate times the leaf's value
// (and, for two siblings, the right one's).
struct LeafSteps {
  double left;
  double right;
};

LeafSteps steps_of(const boost_internal::HistLeafRows& leaf, double learning_rate) {
  return {learning_rate * leaf.value, learning_rate * leaf.right_value};
}

// Adds to scores[row * stride] the step of the leaf that the row at each position
// of [q, end) ended in (positions of `leaf`, whose first is at `rows`), stopping at
// the first row at or past `to`.
template <typename Row>
void add_steps(const boost_internal::HistLeafRows& leaf, LeafSteps step, const Row* rows, const Row* q,
               const Row* end, std::size_t to, double* scores, std::size_t stride) {
  if (leaf.sides == nullptr) {
    for (; q != end && *q < to; ++q) scores[*q * stride] += step.left;
  } else {
    // The side picks the step by index, not by a branch: the sides of a split do
    // not predict, and nearly every row of a fit is in such a pair. The step is the
    // first operand, whose NaN the sum keeps where both are NaN.
    const double by_side[2] = {step.left, step.right};
    const std::uint8_t* side = leaf.sides + (q - rows);
    for (; q != end && *q < to; ++q, ++side) {
      double& score = scores[*q * stride];
      score = boost_internal::sum_plus(by_side[*side], score);
    }
  }
}

// add_leaf_values's pass over blocks of rows (at most kPassLeaves leaves): block
// [from, to) gives the leaves' rows within it their steps, then hands it on to
// next (hand_on) while its scores are still in cache. Each leaf's rows ascend (the
// growth keeps every node's samples in the order of its parent's, and a fit's
// root holds 0..n-1). The blocks touch rows of their own alone, in any order.
//
// Nearly every row lies in a pair of leaves, whose rows a block first marks with
// their step's number and then moves in row order: the scores stream through the
// cache once instead of being read and written at the rows' scattered places.
template <typename Next>
class LeafPass {
 public:
  LeafPass(const std::vector<boost_internal::HistLeafRows>& leaves, double learning_rate, double* scores,
           std::size_t stride, std::size_t n, const Next& next)
      : leaves_(leaves),
        pair_steps_(1 + 2 * leaves.size()),
        scores_(scores),
        stride_(stride),
        n_(n),
        next_(next),
        blocks_((n + kPassBlock - 1) / kPassBlock),
        starts_(new std::atomic<std::size_t>[blocks_ * leaves.size()]) {
    for (std::size_t k = 0; k < blocks_ * leaves.size(); ++k) starts_[k].store(kUnknown, std::memory_order_relaxed);
    // Step 0 leaves a score as it is (x + -0 is x, bit for bit): the rows of a
    // single leaf take their step apart.
    pair_steps_[0] = -0.0;
    for (std::size_t l = 0; l < leaves.size(); ++l) {
      const LeafSteps step = steps_of(leaves[l], learning_rate);
      pair_steps_[1 + 2 * l] = step.left;
      pair_steps_[2 + 2 * l] = step.right;
    }
  }

  void block(std::size_t from, std::size_t to) const {
    // The number of the step of each row of the block (1 + 2l + side).
    static_assert(2 * kPassLeaves <= std::numeric_limits<std::uint16_t>::max());
    std::uint16_t step_of[kPassBlock];
    // Each entry's first position in the block: left by the block before where
    // that one has marked the entry's rows (always on one thread, mostly on
    // many, as the blocks run in order), else searched for.
    std::size_t first_at[kPassLeaves];
    const std::size_t b = from / kPassBlock;
    const bool publishes = b + 1 < blocks_;
    std::size_t marked = 0;
    each_leaf([&](std::size_t l, const auto* rows, const auto* end) {
      const boost_internal::HistLeafRows& leaf = leaves_[l];
      const std::size_t left_here = b == 0 ? 0 : starts_[b * leaves_.size() + l].load(std::memory_order_relaxed);
      const auto* q = left_here != kUnknown ? rows + left_here : first_from(rows, end, from);
      const auto* first = q;
      first_at[l] = static_cast<std::size_t>(q - rows);
      if (leaf.sides == nullptr) {
        for (; q != end && *q < to; ++q) step_of[*q - from] = 0;
      } else {
        const std::uint8_t* side = leaf.sides + (q - rows);
        const auto left = static_cast<std::uint16_t>(1 + 2 * l);
        for (; q != end && *q < to; ++q, ++side) step_of[*q - from] = static_cast<std::uint16_t>(left + *side);
      }
      marked += static_cast<std::size_t>(q - first);
      // Where the marks stopped is where the next block's rows of the leaf begin.
      if (publishes)
        starts_[(b + 1) * leaves_.size() + l].store(static_cast<std::size_t>(q - rows), std::memory_order_relaxed);
    });
    // Every row of a fit over all rows is in some leaf; were one not, the steps go
    // leaf by leaf. Single leaves take theirs so in any case, before the pairs'
    // (which add -0 to the rows of single leaves).
    const bool in_row_order = marked == to - from;
    each_leaf([&](std::size_t l, const auto* rows, const auto* end) {
      const boost_internal::HistLeafRows& leaf = leaves_[l];
      if (in_row_order && leaf.sides != nullptr) return;
      add_steps(leaf, {pair_steps_[1 + 2 * l], pair_steps_[2 + 2 * l]}, rows, rows + first_at[l], end, to, scores_,
                stride_);
    });
    if (!in_row_order) {
      hand_on(next_, from, to);
      return;
    }
    // The step is the first operand, whose NaN the sum keeps where both are NaN.
    const double* steps = pair_steps_.data();
    double* score = scores_ + from * stride_;
    if constexpr (std::is_invocable_v<const Next&, std::size_t, std::size_t>) {
      for (std::size_t i = 0; i < to - from; ++i, score += stride_)
        *score = boost_internal::sum_plus(steps[step_of[i]], *score);
      next_(from, to);
    } else {
      // A row at a time, next right after the row's step.
      for (std::size_t i = 0; i < to - from; ++i, score += stride_) {
        *score = boost_internal::sum_plus(steps[step_of[i]], *score);
        next_(from + i);
      }
    }
  }

  void run() const {
    parallel::for_each_chunk(n_, kPassBlock, [&](std::size_t from, std::size_t to) { block(from, to); });
  }

  // The pass as rows pending for the next growth, which then does it; `unit_hessians`
  // tells whether every hessian is 1 after it.
  boost_internal::PendingRows pending(bool unit_hessians) const {
    return {kPassBlock, (n_ + kPassBlock - 1) / kPassBlock, unit_hessians, this,
            [](const void* context, std::size_t b) {
              const auto& pass = *static_cast<const LeafPass*>(context);
              const std::size_t from = b * kPassBlock;
              pass.block(from, std::min(pass.n_, from + kPassBlock));
            }};
  }

 private:
  // visit(l, rows, end) for every leaf entry l, over its rows of either width.
  template <typename Visit>
  void each_leaf(const Visit& visit) const {
    for (std::size_t l = 0; l < leaves_.size(); ++l) {
      const boost_internal::HistLeafRows& leaf = leaves_[l];
      if (leaf.narrow != nullptr) {
        visit(l, leaf.narrow, leaf.narrow + leaf.count);
      } else {
        visit(l, leaf.wide, leaf.wide + leaf.count);
      }
    }
  }

  // The first of the ascending rows [rows, end) at or past `from`.
  template <typename Row>
  static const Row* first_from(const Row* rows, const Row* end, std::size_t from) {
    return from == 0 ? rows : std::lower_bound(rows, end, from);
  }

  const std::vector<boost_internal::HistLeafRows>& leaves_;
  // pair_steps_[1 + 2l] and [2 + 2l]: the left and right steps of entry l.
  std::vector<double> pair_steps_;
  double* scores_;
  std::size_t stride_;
  std::size_t n_;
  const Next& next_;
  // starts_[b * leaves + l]: the first position of entry l's rows at or past block
  // b's first row, or kUnknown until block b - 1 has marked them. A position alone
  // is handed over: the rows it points into do not change during the pass.
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  std::size_t blocks_;
  std::unique_ptr<std::atomic<std::size_t>[]> starts_;
};

// A tree's LeafPass left to the next tree's growth, which does it beside its root
// (or first, where it cannot), with the leaves the pass reads.
template <typename Next>
class HandedPass {
 public:
  // Hands on the pass of `leaves` (taken from the caller) that add_leaf_values
  // would run.
  void hand_over(std::vector<boost_internal::HistLeafRows>& leaves, double learning_rate, double* scores,
                 std::size_t stride, std::size_t n, const Next& next) {
    leaves_.swap(leaves);
    pass_.emplace(leaves_, learning_rate, scores, stride, n, next);
  }

  // The rows pending for the next growth, or null when no pass waits; valid until
  // done().
  const boost_internal::PendingRows* pending(bool unit_hessians) {
    if (!pass_) return nullptr;
    rows_ = pass_->pending(unit_hessians);
    return &rows_;
  }

  // After the growth that did the pass.
  void done() { pass_.reset(); }

 private:
  std::vector<boost_internal::HistLeafRows> leaves_;
  std::optional<LeafPass<Next>> pass_;
  boost_internal::PendingRows rows_;
};

// Moves the training scores by a tree grown on all n rows and hands every row on:
// scores[row * stride] += learning_rate * the value of the leaf the row ended in,
// then next(row) (or next over a range of rows, see hand_on), which may read the
// rows' new scores (it writes the next tree's gradients and hessians of the rows).
//
// Up to kPassLeaves leaves this is LeafPass's pass. With more leaves the steps go
// leaf by leaf and next runs in a pass of its own.
template <typename Next>
void add_leaf_values(const std::vector<boost_internal::HistLeafRows>& leaves, double learning_rate, double* scores,
                     std::size_t stride, std::size_t n, const Next& next) {
  constexpr std::size_t kBlock = kPassBlock;
  if (leaves.size() <= kPassLeaves) {
    LeafPass<Next>(leaves, learning_rate, scores, stride, n, next).run();
    return;
  }
  std::vector<LeafSteps> steps(leaves.size());
  for (std::size_t l = 0; l < leaves.size(); ++l) steps[l] = steps_of(leaves[l], learning_rate);
  struct Piece {
    std::size_t leaf;
    std::size_t from;
  };
  std::vector<Piece> pieces;
  for (std::size_t l = 0; l < leaves.size(); ++l)
    for (std::size_t from = 0; from < leaves[l].count; from += kBlock) pieces.push_back({l, from});
  const auto piece = [&](std::size_t k) {
    const boost_internal::HistLeafRows& leaf = leaves[pieces[k].leaf];
    const std::size_t to = std::min(leaf.count, pieces[k].from + kBlock);
    const auto add = [&](const auto* rows) {
      add_steps(leaf, steps[pieces[k].leaf], rows, rows + pieces[k].from, rows + to,
                std::numeric_limits<std::size_t>::max(), scores, stride);
    };
    if (leaf.narrow != nullptr) {
      add(leaf.narrow);
    } else {
      add(leaf.wide);
    }
  };
  // Below a few blocks of rows the hand-over to the pool costs more than the adds.
  if (n < 4 * kBlock) {
    for (std::size_t k = 0; k < pieces.size(); ++k) piece(k);
  } else {
    parallel::for_each(pieces.size(), piece);
  }
  parallel::for_each_chunk(n, kBlock, [&](std::size_t from, std::size_t to) { hand_on(next, from, to); });
}

}  // namespace

namespace boost_internal {

std::vector<std::size_t> goss_samples(const Goss& goss, std::span<double> gradients, std::span<double> hessians,
                                      ChaChaRng& rng) {
  const std::size_t n = gradients.size();
  std::vector<std::size_t> order = all_samples(n);
  // Largest magnitude first; NaN compares as equal to everything.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(gradients[a]) > std::fabs(gradients[b]);
  });
  const std::size_t kt = std::min(n, ceil_count(goss.top_rate, n));
  const std::size_t r = n - kt;
  const std::size_t kr = std::min(r, ceil_count(goss.other_rate, n));
  std::span<std::size_t> rest(order.data() + kt, r);
  for (std::size_t l = 0; l < kr; ++l) {
    const double u = uniform01(rng);
    const std::size_t span = r - l;
    const std::size_t j = l + std::min(saturating_cast<std::size_t>(std::floor(u * static_cast<double>(span))), span - 1);
    std::swap(rest[l], rest[j]);
  }
  const double factor = goss.other_rate > 0.0 ? (1.0 - goss.top_rate) / goss.other_rate : 1.0;
  for (std::size_t l = 0; l < kr; ++l) {
    gradients[rest[l]] *= factor;
    hessians[rest[l]] *= factor;
  }
  order.resize(kt + kr);
  return order;
}

}  // namespace boost_internal

std::expected<HistGradientBoostingRegressorModel, MlError> HistGradientBoostingRegressor::fit(MatrixView x,
                                                                                               VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_finite_param("learning_rate", learning_rate); !ok)
    return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_finite_param("l2_regularization", l2_regularization); !ok)
    return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_constraint_length(monotone_constraints, x.cols); !ok)
    return std::unexpected(ok.error());
  if (const auto* goss = std::get_if<Goss>(&sampling)) {
    if (auto ok = check_goss(*goss); !ok) return std::unexpected(ok.error());
  }

  const std::size_t n = x.rows;
  BinnedMatrix binned = bin_features(x, max_bins, uniform_bins);
  HistGradientBoostingRegressorModel model;
  model.learning_rate = learning_rate;
  model.base_score = boost_internal::mean_of(y);
  model.n_features = x.cols;
  Buffer<double> f = filled(n, model.base_score);
  ChaChaRng rng = seeded_rng(random_state);
  HistTreeSettings settings{max_depth, min_samples_leaf, l2_regularization, {}};
  if (monotone_constraints) settings.monotone_constraints = *monotone_constraints;
  const auto everyone = all_samples<Buffer<std::size_t>>(n);
  Buffer<double> g(n);
  Buffer<double> h = filled(n, 1.0);
  boost_internal::HistGrowWorkspace workspace;
  workspace.paired_leaves = true;
  std::vector<boost_internal::HistLeafRows> leaves;

  const bool sampled = std::holds_alternative<Goss>(sampling);
  // Without sampling every tree grows on all rows, whose hessians stay 1.
  workspace.all_rows = !sampled;
  workspace.unit_hessians = !sampled;
  // The gradients of the first tree; every later tree's come from the pass that
  // adds the tree before it.
  const auto row_gradient = [&](std::size_t i) { g[i] = f[i] - y[i]; };
  parallel::for_each_chunk(n, 16384, [&](std::size_t begin, std::size_t end) { hand_on(row_gradient, begin, end); });
  // The pass that adds a tree and writes the next one's gradients, left to the
  // next tree's growth.
  HandedPass<decltype(row_gradient)> pass;
  for (std::uint64_t it = 0; it < max_iter; ++it) {
    const bool last = it + 1 == max_iter;
    std::vector<std::size_t> goss_list;
    // GOSS scales the hessians of its sample; otherwise they stay 1 from the start.
    if (const auto* goss = std::get_if<Goss>(&sampling)) goss_list = boost_internal::goss_samples(*goss, g, h, rng);
    const std::span<const std::size_t> samples = sampled ? std::span<const std::size_t>(goss_list) : everyone;
    HistTree tree;
    boost_internal::grow_hist_tree(binned, g, h, samples, settings, 0, tree, nullptr, workspace,
                                   sampled ? nullptr : &leaves, pass.pending(true));
    pass.done();
    if (!adds_finite(tree, learning_rate))
      return std::unexpected(boost_internal::scores_not_finite(it + 1, boost_internal::kRegressorRemedy));
    if (sampled) {
      // Rows left out of the sample list reach their leaves by walking the tree.
      parallel::for_each_chunk(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          f[i] += learning_rate * tree.leaf_value([&](std::size_t feature) { return binned.columns[feature][i]; });
          if (!last) {
            g[i] = f[i] - y[i];
            h[i] = 1.0;
          }
        }
      });
    } else if (last) {
      add_leaf_values(leaves, learning_rate, f.data(), 1, n, [](std::size_t) {});
    } else if (leaves.size() <= kPassLeaves) {
      pass.hand_over(leaves, learning_rate, f.data(), 1, n, row_gradient);
    } else {
      add_leaf_values(leaves, learning_rate, f.data(), 1, n, row_gradient);
    }
    model.trees.push_back(std::move(tree));
  }
  // Finite leaves can still add up past the largest double.
  if (auto ok = boost_internal::check_finite_scores(f, max_iter, boost_internal::kRegressorRemedy); !ok)
    return std::unexpected(ok.error());
  model.bin_infos = std::move(binned.bin_infos);
  model.flat = std::make_shared<const boost_internal::FlatForest>(
      boost_internal::FlatForest::of(model.trees, model.bin_infos));
  return model;
}

std::expected<std::vector<double>, MlError> HistGradientBoostingRegressorModel::predict(MatrixView x) const {
  if (auto ok = boost_internal::check_features(n_features, x); !ok) return std::unexpected(ok.error());
  std::vector<double> out(x.rows, base_score);
  const boost_internal::FlatForest own =
      flat ? boost_internal::FlatForest{} : boost_internal::FlatForest::of(trees, bin_infos);
  (flat ? *flat : own).accumulate(x, [&](std::size_t) { return learning_rate; }, out.data(), 1);
  return out;
}

std::expected<HistGradientBoostingClassifierModel, MlError> HistGradientBoostingClassifier::fit(
    MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_finite_param("learning_rate", learning_rate); !ok)
    return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_finite_param("l2_regularization", l2_regularization); !ok)
    return std::unexpected(ok.error());

  const std::size_t n = x.rows;
  const ClassTable table = class_table_of(y);
  const std::size_t k_classes = table.n_classes();
  const std::size_t c_cols = table.n_columns();
  BinnedMatrix binned = bin_features(x, max_bins, uniform_bins);

  HistGradientBoostingClassifierModel model;
  model.init_scores = initial_scores(table);
  model.classes = table.classes;
  model.learning_rate = learning_rate;
  model.n_features = x.cols;
  model.trees.resize(c_cols);

  Matrix f = boost_internal::repeated_rows(n, model.init_scores);
  const HistTreeSettings settings{max_depth, min_samples_leaf, l2_regularization, {}};
  const auto everyone = all_samples<Buffer<std::size_t>>(n);
  // More than two classes: each row's gradient and hessian for the tree being grown.
  Buffer<double> g(k_classes == 2 ? 0 : n);
  Buffer<double> h(k_classes == 2 ? 0 : n);
  boost_internal::HistGrowWorkspace workspace;
  // Every tree grows on all rows.
  workspace.all_rows = true;
  workspace.paired_leaves = true;
  std::vector<boost_internal::HistLeafRows> leaves;

  const std::size_t* codes = table.codes.data();
  // Two classes: whether each row is of the second, a byte a row (a pass reads it
  // once a tree).
  Buffer<std::uint8_t> second(k_classes == 2 ? n : 0);
  if (k_classes == 2) {
    parallel::for_each_chunk(n, 16384, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) second[i] = codes[i] == 1 ? 1 : 0;
    });
  }
  const std::uint8_t* is_second = second.data();
  // Two classes: each row's signed probability, which gives its gradient and
  // hessian; the growths read it alone.
  Buffer<double> signed_probabilities(k_classes == 2 ? n : 0);
  if (k_classes == 2) workspace.signed_probabilities = signed_probabilities.data();
  const double* scores = f.data.data();
  // Two classes: the signed probabilities of rows [from, to) (the one score
  // column).
  const auto binary_gradient = [&](std::size_t from, std::size_t to) {
    boost_internal::binary_gradients(scores + from, is_second + from, nullptr, nullptr, to - from,
                                     signed_probabilities.data() + from);
  };
  // Calls run(rows) with the function that writes the gradients and hessians (two
  // classes: the signed probabilities) for score column k, of a row or of a range
  // of rows (hand_on).
  const auto with_gradients = [&](std::size_t k, const auto& run) {
    if (k_classes == 2) {
      run(binary_gradient);
    } else {
      run([&, k](std::size_t i) {
        const double pk = softmax_at({scores + i * c_cols, c_cols}, k);
        g[i] = pk - (codes[i] == k ? 1.0 : 0.0);
        h[i] = std::max(pk * (1.0 - pk), 1e-15);
      });
    }
  };
  // The gradients of the first tree; every later tree's come from the pass that
  // adds the tree before it.
  if (max_iter > 0) {
    with_gradients(0, [&](const auto& row) {
      parallel::for_each_chunk(n, 4096, [&](std::size_t begin, std::size_t end) {
        hand_on(row, begin, end);
      });
    });
  }
  // Two classes: the pass that adds a tree and writes the next one's gradients,
  // left to the next tree's growth, as the regressor's.
  HandedPass<decltype(binary_gradient)> pass;
  for (std::uint64_t it = 0; it < max_iter; ++it) {
    for (std::size_t k = 0; k < c_cols; ++k) {
      HistTree tree;
      boost_internal::grow_hist_tree(binned, g, h, everyone, settings, 0, tree, nullptr, workspace, &leaves,
                                     pass.pending(false));
      pass.done();
      if (!adds_finite(tree, learning_rate))
        return std::unexpected(boost_internal::scores_not_finite(it + 1, boost_internal::kClassifierRemedy));
      double* column = f.data.data() + k;
      if (it + 1 == max_iter && k + 1 == c_cols) {
        add_leaf_values(leaves, learning_rate, column, c_cols, n, [](std::size_t) {});
      } else if (k_classes == 2 && leaves.size() <= kPassLeaves) {
        // Every hessian is at most 1/4.
        pass.hand_over(leaves, learning_rate, column, c_cols, n, binary_gradient);
      } else {
        with_gradients((k + 1) % c_cols, [&](const auto& row) {
          add_leaf_values(leaves, learning_rate, column, c_cols, n, row);
        });
      }
      model.trees[k].push_back(std::move(tree));
    }
  }
  if (auto ok = boost_internal::check_finite_scores(f.data, max_iter, boost_internal::kClassifierRemedy); !ok)
    return std::unexpected(ok.error());
  model.bin_infos = std::move(binned.bin_infos);
  model.flat = std::make_shared<const std::vector<boost_internal::FlatForest>>(laid_out(model.trees, model.bin_infos));
  return model;
}

std::expected<Matrix, MlError> HistGradientBoostingClassifierModel::predict_proba(MatrixView x) const {
  if (auto ok = boost_internal::check_features(n_features, x); !ok) return std::unexpected(ok.error());
  const std::size_t c_cols = init_scores.size();
  Matrix scores = boost_internal::repeated_rows(x.rows, init_scores);
  using Forests = std::vector<boost_internal::FlatForest>;
  const Forests own = flat ? Forests{} : laid_out(trees, bin_infos);
  const Forests& forests = flat ? *flat : own;
  // Each row's scores depend on that row alone, so rows may run in any order.
  for (std::size_t k = 0; k < c_cols; ++k) {
    forests[k].accumulate(x, [&](std::size_t) { return learning_rate; }, scores.data.data() + k, c_cols);
  }
  return scores_to_probabilities(scores, classes.size());
}

std::expected<std::vector<double>, MlError> HistGradientBoostingClassifierModel::predict(MatrixView x) const {
  return labels_of(predict_proba(x), classes);
}

}  // namespace rudivir::ml
