#include "ml/ensemble/extra_trees.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/ensemble/internal/draws.h"
#include "ml/ensemble/internal/members.h"

namespace rudivir::ml {
namespace {

using namespace ensemble_internal;

// The tree's columns of the training matrix, one contiguous column each.
struct TreeColumns {
  std::size_t n, m;
  std::vector<double> values;
  const double* column(std::size_t f) const { return values.data() + f * n; }
};

TreeColumns tree_columns(MatrixView x, const std::vector<std::size_t>& features) {
  TreeColumns out{x.rows, features.size(), sized_vector<double>(checked_product(x.rows, features.size()))};
  for (std::size_t k = 0; k < features.size(); ++k) {
    double* dst = out.values.data() + k * x.rows;
    for (std::size_t i = 0; i < x.rows; ++i) dst[i] = x(i, features[k]);
  }
  return out;
}

// A threshold drawn uniformly over the column's range in the node (NaN values
// left out), or nothing, without a draw, when that range is narrower than 1e-15
// or the column has no number there.
std::optional<double> candidate_threshold(const double* column, std::span<const std::size_t> samples,
                                          ChaChaRng& rng) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool any = false;
  for (const std::size_t r : samples) {
    const double v = column[r];
    if (std::isnan(v)) continue;
    any = true;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (!any || !(std::fabs(hi - lo) >= 1e-15)) return std::nullopt;
  return drawn_threshold(lo, hi, uniform01(rng));
}

struct Work {
  std::size_t begin, end;
  std::uint64_t depth;
  std::size_t parent;
  bool right;
};

struct Choice {
  std::size_t feature;
  double threshold;
};

// Depth-first, left subtree (and its draws) before the right one. `decide` sets
// the node's value and returns the chosen split, if any.
template <typename Decide>
std::vector<TreeNode> grow(const TreeColumns& columns, Decide&& decide) {
  std::vector<std::size_t> samples(columns.n);
  for (std::size_t i = 0; i < columns.n; ++i) samples[i] = i;
  std::vector<std::size_t> right_part;
  std::vector<TreeNode> nodes;
  std::vector<Work> stack{{0, columns.n, 0, TreeNode::kNone, false}};
  while (!stack.empty()) {
    const Work work = stack.back();
    stack.pop_back();
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    if (work.parent != TreeNode::kNone) (work.right ? nodes[work.parent].right : nodes[work.parent].left) = index;
    const std::span<const std::size_t> node_samples(samples.data() + work.begin, work.end - work.begin);
    const std::optional<Choice> choice = decide(node_samples, work.depth, nodes[index]);
    if (!choice) continue;
    const double* column = columns.column(choice->feature);
    right_part.clear();
    std::size_t write = work.begin;
    for (std::size_t i = work.begin; i < work.end; ++i) {
      const std::size_t r = samples[i];
      if (column[r] <= choice->threshold) {
        samples[write++] = r;
      } else {
        right_part.push_back(r);
      }
    }
    std::copy(right_part.begin(), right_part.end(), samples.begin() + static_cast<std::ptrdiff_t>(write));
    if (write == work.begin || write == work.end) continue;
    nodes[index].feature = choice->feature;
    nodes[index].threshold = choice->threshold;
    stack.push_back({write, work.end, work.depth + 1, index, true});
    stack.push_back({work.begin, write, work.depth + 1, index, false});
  }
  return nodes;
}

std::vector<TreeNode> grow_regression(const TreeColumns& columns, std::span<const double> y, std::uint64_t limit,
                                      std::uint64_t min_samples_split, ChaChaRng& rng) {
  const std::size_t m = columns.m;
  return grow(columns, [&](std::span<const std::size_t> samples, std::uint64_t depth,
                           TreeNode& node) -> std::optional<Choice> {
    const double s = static_cast<double>(samples.size());
    double sum = -0.0;
    for (const std::size_t r : samples) sum += y[r];
    const double mean = sum / s;
    node.value = mean;
    if (depth >= limit || samples.size() < min_samples_split) return std::nullopt;
    double sse = 0.0;
    for (const std::size_t r : samples) sse += (y[r] - mean) * (y[r] - mean);
    const double parent = sse / s;
    if (parent < 1e-15) return std::nullopt;
    double best_score = -std::numeric_limits<double>::infinity();
    std::optional<Choice> best;
    for (std::size_t f = 0; f < m; ++f) {
      const double* column = columns.column(f);
      const std::optional<double> drawn = candidate_threshold(column, samples, rng);
      if (!drawn) continue;
      const double t = *drawn;
      double nl = 0, sl = 0, ql = 0, nr = 0, sr = 0, qr = 0;
      for (const std::size_t r : samples) {
        const double v = y[r];
        if (column[r] <= t) {
          nl += 1;
          sl += v;
          ql += v * v;
        } else {
          nr += 1;
          sr += v;
          qr += v * v;
        }
      }
      if (nl == 0 || nr == 0) continue;
      const double var_l = ql / nl - (sl / nl) * (sl / nl);
      const double var_r = qr / nr - (sr / nr) * (sr / nr);
      const double score = parent - (nl * var_l + nr * var_r) / s;
      if (score > best_score) {
        best_score = score;
        best = Choice{f, t};
      }
    }
    if (!(best_score > 0.0)) return std::nullopt;
    return best;
  });
}

double gini_of(std::span<const double> counts, double total) {
  double sum = 0.0;
  for (const double c : counts) sum += (c / total) * (c / total);
  return 1.0 - sum;
}

std::vector<TreeNode> grow_classification(const TreeColumns& columns, std::span<const std::size_t> labels,
                                          const ClassLabels& classes, std::uint64_t limit,
                                          std::uint64_t min_samples_split, ChaChaRng& rng) {
  const std::size_t m = columns.m;
  const std::size_t k = classes.size();
  std::vector<double> counts(k), left(k), right(k);
  return grow(columns, [&](std::span<const std::size_t> samples, std::uint64_t depth,
                           TreeNode& node) -> std::optional<Choice> {
    const double s = static_cast<double>(samples.size());
    std::fill(counts.begin(), counts.end(), 0.0);
    for (const std::size_t r : samples) counts[labels[r]] += 1.0;
    std::size_t majority = 0, present = 0;
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] >= counts[majority]) majority = c;
      if (counts[c] > 0.0) ++present;
    }
    node.value = classes[majority];
    if (depth >= limit || samples.size() < min_samples_split || present < 2) return std::nullopt;
    const double parent = gini_of(counts, s);
    double best_score = -std::numeric_limits<double>::infinity();
    std::optional<Choice> best;
    for (std::size_t f = 0; f < m; ++f) {
      const double* column = columns.column(f);
      const std::optional<double> drawn = candidate_threshold(column, samples, rng);
      if (!drawn) continue;
      const double t = *drawn;
      std::fill(left.begin(), left.end(), 0.0);
      std::fill(right.begin(), right.end(), 0.0);
      double nl = 0, nr = 0;
      for (const std::size_t r : samples) {
        if (column[r] <= t) {
          left[labels[r]] += 1.0;
          nl += 1;
        } else {
          right[labels[r]] += 1.0;
          nr += 1;
        }
      }
      if (nl == 0 || nr == 0) continue;
      const double score = parent - (nl * gini_of(left, nl) + nr * gini_of(right, nr)) / s;
      if (score > best_score) {
        best_score = score;
        best = Choice{f, t};
      }
    }
    if (!(best_score > 0.0)) return std::nullopt;
    return best;
  });
}

template <typename Config>
std::size_t columns_per_tree(const Config& config, std::size_t p) {
  const std::size_t wanted = config.max_features ? static_cast<std::size_t>(*config.max_features) : ceil_sqrt(p);
  return std::min(p, wanted);
}

// Grows every tree on the pool; `grow_one` turns a tree's columns and generator into nodes.
template <typename Config, typename GrowOne>
std::vector<ExtraTree> grow_forest(const Config& config, MatrixView x, std::size_t m, GrowOne&& grow_one) {
  const std::vector<std::uint64_t> seeds = member_seeds(config.random_state, config.n_estimators);
  const std::uint64_t limit = config.max_depth.value_or(kDefaultTreeDepth);
  return parallel::map<ExtraTree>(seeds.size(), [&](std::size_t i) {
    ChaChaRng rng = ChaChaRng::from_seed(seeds[i], kEstimatorRounds);
    ExtraTree tree;
    tree.features = random_columns(rng, x.cols, m);
    const TreeColumns columns = tree_columns(x, tree.features);
    tree.nodes = grow_one(columns, limit, rng);
    return tree;
  });
}

}  // namespace

std::expected<ExtraTreesRegressorModel, MlError> ExtraTreesRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t m = columns_per_tree(*this, x.cols);
  std::vector<double> targets(y.size);
  for (std::size_t i = 0; i < y.size; ++i) targets[i] = y[i];
  ExtraTreesRegressorModel model;
  model.trees = grow_forest(*this, x, m, [&](const TreeColumns& columns, std::uint64_t limit, ChaChaRng& rng) {
    return grow_regression(columns, targets, limit, min_samples_split, rng);
  });
  model.max_features = m;
  model.n_features = x.cols;
  for (const ExtraTree& tree : model.trees) model.flat.add(tree.nodes, tree.features, nullptr, FlatForest::Vote::None);
  return model;
}

std::expected<std::vector<double>, MlError> ExtraTreesRegressorModel::predict(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix storage;
  const MatrixView rows = row_major_input(x, storage);
  if (flat.usable() && flat.tree_count() == trees.size()) return flat.value_means(rows);
  return member_mean(rows, trees,
                     [](const ExtraTree& tree, const double* row, std::ptrdiff_t stride) {
                       return member_predict(tree.nodes, tree.features, row, stride);
                     });
}

std::expected<ExtraTreesClassifierModel, MlError> ExtraTreesClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t m = columns_per_tree(*this, x.cols);
  ExtraTreesClassifierModel model;
  model.classes = ClassLabels::of(y);
  model.n_classes = model.classes.size();
  std::vector<std::size_t> labels(y.size);
  for (std::size_t i = 0; i < y.size; ++i) labels[i] = model.classes.exact_index(y[i]);
  model.trees = grow_forest(*this, x, m, [&](const TreeColumns& columns, std::uint64_t limit, ChaChaRng& rng) {
    return grow_classification(columns, labels, model.classes, limit, min_samples_split, rng);
  });
  model.max_features = m;
  model.n_features = x.cols;
  for (const ExtraTree& tree : model.trees)
    model.flat.add(tree.nodes, tree.features, &model.classes, FlatForest::Vote::Exact);
  return model;
}

std::expected<Matrix, MlError> ExtraTreesClassifierModel::predict_proba(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix storage;
  const MatrixView rows = row_major_input(x, storage);
  if (flat.usable() && flat.tree_count() == trees.size()) return flat.vote_shares(rows, n_classes);
  return member_vote_shares(rows, trees, n_classes,
                            [&](const ExtraTree& tree, const double* row, std::ptrdiff_t stride) {
                              return classes.exact_index(member_predict(tree.nodes, tree.features, row, stride));
                            });
}

std::expected<std::vector<double>, MlError> ExtraTreesClassifierModel::predict(MatrixView x) const {
  auto shares = predict_proba(x);
  if (!shares) return std::unexpected(std::move(shares.error()));
  return labels_of(*shares, classes.values());
}

std::expected<double, MlError> ExtraTreesClassifierModel::score(MatrixView x, VectorView y) const {
  auto predictions = predict(x);
  if (!predictions) return std::unexpected(std::move(predictions.error()));
  return accuracy(*predictions, y);
}

}  // namespace rudivir::ml
