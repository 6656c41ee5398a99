#include "ml/ensemble/isolation_forest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/saturating_cast.h"
#include "ml/ensemble/internal/draws.h"
#include "ml/ensemble/internal/members.h"

namespace rudivir::ml {
namespace {

using namespace ensemble_internal;

struct Work {
  std::size_t begin, end;
  std::uint64_t depth;
  std::size_t parent;
  bool right;
};

// Grows one tree over the sub-sample (row-major, `cols` wide), depth-first with
// the left subtree taking its draws first.
std::vector<IsolationNode> grow_tree(const Matrix& sample, std::uint64_t limit, ChaChaRng& rng) {
  const std::size_t n = sample.rows, cols = sample.cols;
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  std::vector<std::size_t> right_part;
  std::vector<IsolationNode> nodes;
  std::vector<Work> stack{{0, n, 0, IsolationNode::kNone, false}};
  while (!stack.empty()) {
    const Work work = stack.back();
    stack.pop_back();
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    if (work.parent != IsolationNode::kNone) (work.right ? nodes[work.parent].right : nodes[work.parent].left) = index;
    const std::size_t count = work.end - work.begin;
    nodes[index].size = count;
    if (count <= 1 || work.depth >= limit) continue;
    const std::size_t f = static_cast<std::size_t>(uniform_index_u64(rng, cols));
    double lo = sample(rows[work.begin], f), hi = lo;
    for (std::size_t i = work.begin + 1; i < work.end; ++i) {
      const double v = sample(rows[i], f);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (std::fabs(hi - lo) < 1e-15) continue;
    const double t = drawn_threshold(lo, hi, uniform01(rng));
    right_part.clear();
    std::size_t write = work.begin;
    for (std::size_t i = work.begin; i < work.end; ++i) {
      const std::size_t r = rows[i];
      if (sample(r, f) <= t) {
        rows[write++] = r;
      } else {
        right_part.push_back(r);
      }
    }
    std::copy(right_part.begin(), right_part.end(), rows.begin() + static_cast<std::ptrdiff_t>(write));
    if (write == work.begin || write == work.end) continue;
    nodes[index].feature = f;
    nodes[index].threshold = t;
    stack.push_back({write, work.end, work.depth + 1, index, true});
    stack.push_back({work.begin, write, work.depth + 1, index, false});
  }
  return nodes;
}

// ceil(log2(psi)) for psi >= 1; 0 for psi 0.
std::uint64_t height_limit(std::uint64_t psi) { return psi <= 1 ? 0 : std::bit_width(psi - 1); }

// average_path_length of a leaf's size: leaves hold at most the sub-sample, so
// the common sizes come from a table (the same values) instead of a logarithm
// per row and tree.
double leaf_path_length(std::size_t size) {
  static constexpr std::size_t kTabled = 4096;
  static const std::vector<double> table = [] {
    std::vector<double> values(kTabled);
    for (std::size_t m = 0; m < kTabled; ++m) values[m] = average_path_length(static_cast<double>(m));
    return values;
  }();
  return size < kTabled ? table[size] : average_path_length(static_cast<double>(size));
}

// The tree's path length for one row: edges passed plus c(leaf size).
double path_length(const std::vector<IsolationNode>& nodes, const double* row, std::ptrdiff_t col_stride) {
  std::size_t i = 0;
  double edges = 0.0;
  while (!nodes[i].is_leaf()) {
    const IsolationNode& node = nodes[i];
    i = row[static_cast<std::ptrdiff_t>(node.feature) * col_stride] <= node.threshold ? node.left : node.right;
    edges += 1.0;
  }
  return edges + leaf_path_length(nodes[i].size);
}

// Many rows walk a tree in lockstep, eight at a time: a leaf points at itself, so
// every row takes the same number of steps (the tree's height) without a branch,
// and the eight walks' loads overlap. Each row's value is edges + c(leaf size),
// as path_length gives it, and the trees are added in order.
constexpr std::size_t kWalkedRows = 4096;

struct WalkNode {
  double threshold;
  std::uint32_t feature;
  std::uint32_t child[2];  // left, right
  double leaf;             // c(size) at a leaf
};

struct WalkTree {
  std::vector<WalkNode> nodes;
  std::size_t height = 0;
};

WalkTree walk_tree(const std::vector<IsolationNode>& nodes) {
  WalkTree out;
  out.nodes.resize(nodes.size());
  std::vector<std::size_t> depth(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const IsolationNode& node = nodes[i];
    WalkNode& walk = out.nodes[i];
    if (node.is_leaf()) {
      walk = {0.0, 0, {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i)}, leaf_path_length(node.size)};
      out.height = std::max(out.height, depth[i]);
    } else {
      walk = {node.threshold,
              static_cast<std::uint32_t>(node.feature),
              {static_cast<std::uint32_t>(node.left), static_cast<std::uint32_t>(node.right)},
              0.0};
      depth[node.left] = depth[node.right] = depth[i] + 1;
    }
  }
  return out;
}

std::vector<double> walked_path_means(MatrixView x, const std::vector<std::vector<IsolationNode>>& trees) {
  std::vector<WalkTree> walks = parallel::map<WalkTree>(trees.size(), [&](std::size_t t) { return walk_tree(trees[t]); });
  std::vector<double> out(x.rows, 0.0);
  constexpr std::size_t kLanes = 8;
  for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    for (const WalkTree& tree : walks) {
      const WalkNode* nodes = tree.nodes.data();
      std::size_t i = begin;
      for (; i < end; i += kLanes) {
        const std::size_t lanes = std::min(kLanes, end - i);
        const double* rows[kLanes];
        std::uint32_t at[kLanes] = {};
        std::uint32_t edges[kLanes] = {};
        for (std::size_t l = 0; l < kLanes; ++l)
          rows[l] = x.data + static_cast<std::ptrdiff_t>(i + (l < lanes ? l : 0)) * x.row_stride;
        for (std::size_t step = 0; step < tree.height; ++step) {
          for (std::size_t l = 0; l < kLanes; ++l) {
            const WalkNode& node = nodes[at[l]];
            const double v = rows[l][static_cast<std::ptrdiff_t>(node.feature) * x.col_stride];
            // An indexed child, not a branch: the side is a coin flip per row.
            const std::uint32_t next = node.child[!(v <= node.threshold)];
            edges[l] += static_cast<std::uint32_t>(next != at[l]);
            at[l] = next;
          }
        }
        for (std::size_t l = 0; l < lanes; ++l) out[i + l] += static_cast<double>(edges[l]) + nodes[at[l]].leaf;
      }
    }
  });
  const double count = static_cast<double>(trees.size());
  for (double& value : out) value /= count;
  return out;
}

}  // namespace

double average_path_length(double m) {
  if (m < 2.0) return 0.0;
  if (m == 2.0) return 1.0;
  return 2.0 * (std::log(m - 1.0) + 0.5772156649) - 2.0 * (m - 1.0) / m;
}

std::expected<IsolationForestModel, MlError> IsolationForest::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows;
  if (n == 0) return std::unexpected(MlError::invalid_input("X has 0 samples"));
  if (x.cols == 0) return std::unexpected(MlError::invalid_input("X has 0 features"));
  if (n_estimators == 0) return std::unexpected(MlError::invalid_parameter("n_estimators", "must be >= 1"));
  const std::uint64_t psi = max_samples.value_or(std::min<std::uint64_t>(n, 256));
  const std::uint64_t limit = height_limit(psi);
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, psi));
  const std::vector<std::uint64_t> seeds = member_seeds(random_state, n_estimators);
  IsolationForestModel model;
  model.trees = parallel::map<std::vector<IsolationNode>>(seeds.size(), [&](std::size_t i) {
    ChaChaRng rng = ChaChaRng::from_seed(seeds[i], kEstimatorRounds);
    const std::vector<std::size_t> rows = sample_indices(n, kept, rng);
    return grow_tree(gather_rows(x, rows), limit, rng);
  });
  model.c_psi = average_path_length(static_cast<double>(psi));
  model.n_features = x.cols;
  auto scores = model.score_samples(x);
  if (!scores) return std::unexpected(std::move(scores.error()));
  std::vector<double> scored = std::move(*scores);
  const std::uint64_t position = saturating_cast<std::uint64_t>(std::ceil(contamination * static_cast<double>(n)));
  const auto k = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n - 1, position));
  // The k-th score in a total order with NaN last, so the threshold position is
  // well defined.
  std::nth_element(scored.begin(), scored.begin() + k, scored.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  model.threshold = scored[static_cast<std::size_t>(k)];
  return model;
}

std::expected<std::vector<double>, MlError> IsolationForestModel::score_samples(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<double> out = x.rows >= kWalkedRows ? walked_path_means(x, trees) : member_mean(x, trees, path_length);
  for (double& mean : out) mean = -std::pow(2.0, -mean / c_psi);
  return out;
}

std::expected<std::vector<double>, MlError> IsolationForestModel::predict(MatrixView x) const {
  auto scores = score_samples(x);
  if (!scores) return std::unexpected(std::move(scores.error()));
  for (double& s : *scores) s = s > threshold ? 1.0 : -1.0;
  return scores;
}

}  // namespace rudivir::ml
