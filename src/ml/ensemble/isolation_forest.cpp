#include "ml/ensemble/isolation_forest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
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

// The score of a row from its mean path length.
double score_of(double mean, double c_psi) { return -std::pow(2.0, -mean / c_psi); }

// Many rows walk a tree in lockstep, eight at a time: a leaf leads to itself, so
// every row takes the same number of steps (the tree's height) without a branch,
// and the eight walks' loads overlap. A node's children sit side by side, so a
// step adds the side to the left child's index; a leaf's threshold is NaN, which
// no value is at or below, and its left index is one before its own. Each leaf
// holds its depth plus c(size): the edges a row passes to reach it plus its
// path_length term, so a row's value is path_length's. The trees are added in
// order.
constexpr std::size_t kWalkedRows = 4096;

struct WalkNode {
  double threshold;
  std::uint32_t feature;
  std::uint32_t left;
};

struct WalkTree {
  std::vector<WalkNode> nodes;
  std::vector<double> leaf;  // by node: depth + c(size) at a leaf
  std::size_t height = 0;
};

WalkTree walk_tree(const std::vector<IsolationNode>& nodes) {
  WalkTree out;
  out.nodes.resize(nodes.size());
  out.leaf.assign(nodes.size(), 0.0);
  // Breadth first, so each node's children are numbered next to each other:
  // order[w] is the tree node walk node w stands for.
  std::vector<std::size_t> order(nodes.size()), depth(nodes.size(), 0);
  std::size_t placed = 1;
  order[0] = 0;
  for (std::size_t w = 0; w < placed; ++w) {
    const IsolationNode& node = nodes[order[w]];
    WalkNode& walk = out.nodes[w];
    if (node.is_leaf()) {
      walk = {std::numeric_limits<double>::quiet_NaN(), 0, static_cast<std::uint32_t>(w - 1)};
      out.leaf[w] = static_cast<double>(depth[w]) + leaf_path_length(node.size);
      out.height = std::max(out.height, depth[w]);
      continue;
    }
    walk = {node.threshold, static_cast<std::uint32_t>(node.feature), static_cast<std::uint32_t>(placed)};
    order[placed] = node.left;
    order[placed + 1] = node.right;
    depth[placed] = depth[placed + 1] = depth[w] + 1;
    placed += 2;
  }
  return out;
}

// The scores of x's rows, each from the trees' mean path length.
std::vector<double> walked_scores(MatrixView x, const std::vector<std::vector<IsolationNode>>& trees, double c_psi) {
  std::vector<WalkTree> walks = parallel::map<WalkTree>(trees.size(), [&](std::size_t t) { return walk_tree(trees[t]); });
  std::vector<double> out(x.rows, 0.0);
  const double count = static_cast<double>(trees.size());
  constexpr std::size_t kLanes = 8;
  for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    for (const WalkTree& tree : walks) {
      const WalkNode* nodes = tree.nodes.data();
      const double* leaf = tree.leaf.data();
      for (std::size_t i = begin; i < end; i += kLanes) {
        const std::size_t lanes = std::min(kLanes, end - i);
        const double* rows[kLanes];
        std::uint32_t at[kLanes] = {};
        for (std::size_t l = 0; l < kLanes; ++l)
          rows[l] = x.data + static_cast<std::ptrdiff_t>(i + (l < lanes ? l : 0)) * x.row_stride;
        for (std::size_t step = 0; step < tree.height; ++step) {
          for (std::size_t l = 0; l < kLanes; ++l) {
            const WalkNode& node = nodes[at[l]];
            const double v = rows[l][static_cast<std::ptrdiff_t>(node.feature) * x.col_stride];
            // An added side, not a branch: the side is a coin flip per row.
            at[l] = node.left + static_cast<std::uint32_t>(!(v <= node.threshold));
          }
        }
        for (std::size_t l = 0; l < lanes; ++l) out[i + l] += leaf[at[l]];
      }
    }
    for (std::size_t i = begin; i < end; ++i) out[i] = score_of(out[i] / count, c_psi);
  });
  return out;
}

// A total order of scores with NaN last, so the threshold position is well
// defined.
bool score_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The k-th (k < size) of `scores` in score_before's order; `scores` is reordered.
// A large input brackets it between two entries of an evenly spaced sample, counts
// the scores below the bracket and gathers those inside it on the pool, and
// selects among those; should the k-th fall outside the bracket, the whole input is
// selected. Equal scores have equal bits (a score is -2^-x: never +0, and NaN
// only when every score is), so the value is the one any selection gives.
double kth_score(std::vector<double>& scores, std::size_t k) {
  const std::size_t n = scores.size();
  constexpr std::size_t kBracketFrom = std::size_t{1} << 16;
  const auto select_all = [&] {
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k), scores.end(), score_before);
    return scores[k];
  };
  if (n < kBracketFrom) return select_all();
  constexpr std::size_t kSample = 4096, kMargin = 64;
  std::vector<double> sample(kSample);
  for (std::size_t s = 0; s < kSample; ++s) sample[s] = scores[s * (n / kSample)];
  std::sort(sample.begin(), sample.end(), score_before);
  const std::size_t at = static_cast<std::size_t>(static_cast<unsigned __int128>(k) * kSample / n);
  // Without a low (high) end the bracket reaches the smallest (largest) score.
  const bool has_low = at >= kMargin, has_high = at + kMargin < kSample;
  const double low = has_low ? sample[at - kMargin] : 0.0, high = has_high ? sample[at + kMargin] : 0.0;
  const auto below = [&](double v) { return has_low && score_before(v, low); };
  const auto inside = [&](double v) { return !below(v) && !(has_high && score_before(high, v)); };
  constexpr std::size_t kPiece = std::size_t{1} << 14;
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<std::size_t> below_of(pieces), inside_of(pieces);
  parallel::for_each(pieces, [&](std::size_t p) {
    std::size_t b = 0, in = 0;
    for (std::size_t i = p * kPiece, end = std::min(n, i + kPiece); i < end; ++i) {
      b += below(scores[i]) ? 1 : 0;
      in += inside(scores[i]) ? 1 : 0;
    }
    below_of[p] = b;
    inside_of[p] = in;
  });
  std::size_t below_count = 0, inside_count = 0;
  std::vector<std::size_t> offset(pieces);
  for (std::size_t p = 0; p < pieces; ++p) {
    below_count += below_of[p];
    offset[p] = inside_count;
    inside_count += inside_of[p];
  }
  if (k < below_count || k >= below_count + inside_count) return select_all();
  std::vector<double> candidates(inside_count);
  parallel::for_each(pieces, [&](std::size_t p) {
    double* out = candidates.data() + offset[p];
    for (std::size_t i = p * kPiece, end = std::min(n, i + kPiece); i < end; ++i)
      if (inside(scores[i])) *out++ = scores[i];
  });
  const auto kth = candidates.begin() + static_cast<std::ptrdiff_t>(k - below_count);
  std::nth_element(candidates.begin(), kth, candidates.end(), score_before);
  return *kth;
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
  const std::uint64_t position = saturating_cast<std::uint64_t>(std::ceil(contamination * static_cast<double>(n)));
  model.threshold = kth_score(*scores, static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, position)));
  return model;
}

std::expected<std::vector<double>, MlError> IsolationForestModel::score_samples(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  // The fit refuses a non-finite row; so do the scores.
  if (auto ok = check_predict_input(x); !ok) return std::unexpected(std::move(ok.error()));
  if (x.rows >= kWalkedRows) return walked_scores(x, trees, c_psi);
  std::vector<double> out = member_mean(x, trees, path_length);
  for (double& mean : out) mean = score_of(mean, c_psi);
  return out;
}

std::expected<std::vector<double>, MlError> IsolationForestModel::predict(MatrixView x) const {
  auto scores = score_samples(x);
  if (!scores) return std::unexpected(std::move(scores.error()));
  for (double& s : *scores) s = s > threshold ? 1.0 : -1.0;
  return scores;
}

}  // namespace rudivir::ml
