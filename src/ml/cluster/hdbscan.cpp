#include "ml/cluster/hdbscan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Edge {
  std::size_t from;
  std::size_t to;
  double weight;
};

struct Merge {
  std::size_t left;
  std::size_t right;
  double distance;
  std::size_t size;
};

struct Condensed {
  std::size_t node;  // the hierarchy node it was born as; its rows are the cluster's
  std::vector<std::size_t> children;
  double birth_lambda = 0.0;
  double stability = 0.0;
  bool selected = false;
  bool descendants_clear = false;  // every descendant is known to be deselected
};

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0); }
  std::size_t find(std::size_t a) {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  std::size_t unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return a;
    if (rank_[a] < rank_[b]) std::swap(a, b);
    parent_[b] = a;
    if (rank_[a] == rank_[b]) ++rank_[a];
    return a;
  }

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::uint8_t> rank_;
};

// The distance to the k-th nearest other row, or to the farthest when k >= n.
std::vector<double> core_distances(const Matrix& x, std::size_t k) {
  return cluster_internal::ranked_other_distance(x, std::min(k - 1, x.rows - 2), kInf);
}

// Dense Prim from row 0, mutual reachabilities recomputed per step.
std::vector<Edge> spanning_tree(const Matrix& x, const std::vector<double>& core) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  auto mutual = [&](std::size_t i, std::size_t j) {
    const double d = cluster_internal::euclidean(x.data.data() + i * p, x.data.data() + j * p, p);
    return std::max({d, core[i], core[j]});
  };
  std::vector<char> inside(n, 0);
  std::vector<double> best(n, kInf);
  std::vector<std::size_t> giver(n, 0);
  inside[0] = 1;
  auto relax_from = [&](std::size_t t) {
    parallel::for_each_chunk(n, 2048, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        if (inside[r]) continue;
        const double m = mutual(t, r);
        if (m < best[r]) {
          best[r] = m;
          giver[r] = t;
        }
      }
    });
  };
  relax_from(0);
  std::vector<Edge> edges;
  edges.reserve(n - 1);
  while (edges.size() + 1 < n) {
    double lowest = kInf;
    std::size_t chosen = kNone;
    for (std::size_t r = 0; r < n; ++r)
      if (!inside[r] && best[r] < lowest) {
        lowest = best[r];
        chosen = r;
      }
    if (chosen == kNone) break;
    edges.push_back({giver[chosen], chosen, lowest});
    inside[chosen] = 1;
    relax_from(chosen);
  }
  return edges;
}

// The leaves under a hierarchy node, left subtree first.
template <typename Visit>
void for_each_member(const std::vector<Merge>& merges, std::size_t n, std::size_t node, Visit&& visit) {
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    const std::size_t top = stack.back();
    stack.pop_back();
    if (top < n) {
      visit(top);
      continue;
    }
    stack.push_back(merges[top - n].right);
    stack.push_back(merges[top - n].left);
  }
}

FittedHDBSCAN all_in_one(std::size_t n) {
  return {std::vector<std::int64_t>(n, 0), std::vector<double>(n, 1.0), 1};
}

FittedHDBSCAN largest_gap_cut(const std::vector<Edge>& sorted, std::size_t n, std::size_t min_cluster_size) {
  if (sorted.size() < 2) return all_in_one(n);
  std::size_t cut = 0;
  double widest = 0.0;
  for (std::size_t g = 1; g < sorted.size(); ++g) {
    const double gap = sorted[g].weight - sorted[g - 1].weight;
    if (gap > widest) {
      widest = gap;
      cut = g;
    }
  }
  if (cut == 0) return all_in_one(n);
  UnionFind components(n);
  for (std::size_t e = 0; e < cut; ++e) components.unite(sorted[e].from, sorted[e].to);
  std::vector<std::size_t> size(n, 0);
  for (std::size_t r = 0; r < n; ++r) ++size[components.find(r)];
  FittedHDBSCAN out{std::vector<std::int64_t>(n, -1), std::vector<double>(n, 0.0), 0};
  std::vector<std::int64_t> label_of_root(n, -1);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t root = components.find(r);
    if (size[root] < min_cluster_size) continue;
    if (label_of_root[root] < 0) label_of_root[root] = static_cast<std::int64_t>(out.n_clusters++);
    out.labels[r] = label_of_root[root];
    out.probabilities[r] = 1.0;
  }
  return out;
}

}  // namespace

std::expected<FittedHDBSCAN, MlError> HDBSCAN::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (min_cluster_size < 2) return std::unexpected(MlError::invalid_parameter("min_cluster_size", "must be >= 2"));
  const std::uint64_t k = min_samples.value_or(min_cluster_size);
  if (k == 0) return std::unexpected(MlError::invalid_parameter("min_samples", "must be >= 1"));
  if (!(cluster_selection_epsilon >= 0.0))
    return std::unexpected(MlError::invalid_parameter("cluster_selection_epsilon", "must be >= 0.0"));
  const std::size_t n = x.rows;
  if (n < min_cluster_size) return FittedHDBSCAN{std::vector<std::int64_t>(n, -1), std::vector<double>(n, 0.0), 0};
  auto data = cluster_internal::contiguous_copy(x);
  if (!data) return std::unexpected(data.error());
  const auto min_size = static_cast<std::size_t>(min_cluster_size);
  const std::vector<double> core = core_distances(*data, static_cast<std::size_t>(std::min<std::uint64_t>(k, n)));
  std::vector<Edge> edges = spanning_tree(*data, core);
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.weight < b.weight; });
  if (edges.empty()) return all_in_one(n);

  // Single-linkage hierarchy; node n + r is merge r.
  std::vector<Merge> merges;
  merges.reserve(edges.size());
  {
    UnionFind sets(n);
    std::vector<std::size_t> node_of(n), size_of(n, 1);
    std::iota(node_of.begin(), node_of.end(), 0);
    for (const Edge& e : edges) {
      const std::size_t a = sets.find(e.from);
      const std::size_t b = sets.find(e.to);
      if (a == b) continue;
      merges.push_back({node_of[a], node_of[b], e.weight, size_of[a] + size_of[b]});
      const std::size_t root = sets.unite(a, b);
      node_of[root] = n + merges.size() - 1;
      size_of[root] = merges.back().size;
    }
  }
  auto node_size = [&](std::size_t node) { return node < n ? std::size_t{1} : merges[node - n].size; };

  // λ = 1/distance. A distance of 0 (rows repeated at least k times) or one
  // whose inverse overflows takes the largest finite λ of the hierarchy, so every
  // stability stays finite.
  double lambda_cap = 0.0;
  for (const Merge& m : merges) {
    const double lambda = 1.0 / m.distance;
    if (std::isfinite(lambda)) lambda_cap = std::max(lambda_cap, lambda);
  }
  if (lambda_cap == 0.0) lambda_cap = 1.0;
  const auto lambda_of = [&](double distance) {
    const double lambda = 1.0 / distance;
    return std::isfinite(lambda) ? lambda : lambda_cap;
  };

  // Condensing from the root down. A cluster's stability sums, over its rows,
  // the λ at which each leaves it (as a single row or in a group too small to be
  // a cluster, or when the cluster splits or falls apart) less the cluster's
  // birth λ.
  std::vector<Condensed> clusters;
  std::vector<std::size_t> cluster_of_node(n + merges.size(), kNone);
  const std::size_t root = n + merges.size() - 1;
  clusters.push_back({root});
  cluster_of_node[root] = 0;
  for (std::size_t r = merges.size(); r-- > 0;) {
    const std::size_t c = cluster_of_node[n + r];
    if (c == kNone) continue;
    const Merge& m = merges[r];
    const double rise = lambda_of(m.distance) - clusters[c].birth_lambda;
    const std::size_t left_size = node_size(m.left);
    const std::size_t right_size = node_size(m.right);
    const bool left_large = left_size >= min_size;
    const bool right_large = right_size >= min_size;
    if (left_large && right_large && m.distance <= cluster_selection_epsilon) {
      cluster_of_node[m.left] = c;
      cluster_of_node[m.right] = c;
    } else if (left_large && right_large) {
      clusters[c].stability += rise * static_cast<double>(m.size);
      const std::size_t first = clusters.size();
      clusters[c].children = {first, first + 1};
      for (std::size_t side : {m.left, m.right}) {
        cluster_of_node[side] = clusters.size();
        Condensed child{side};
        child.birth_lambda = lambda_of(m.distance);
        clusters.push_back(std::move(child));
      }
    } else if (left_large || right_large) {
      clusters[c].stability += rise * static_cast<double>(left_large ? right_size : left_size);
      cluster_of_node[left_large ? m.left : m.right] = c;
    } else {
      // Two small sides: the cluster's last rows here leave together.
      clusters[c].stability += rise * static_cast<double>(m.size);
    }
  }

  std::vector<std::size_t> stack;
  for (std::size_t i = clusters.size(); i-- > 0;) {
    Condensed& cl = clusters[i];
    if (cl.children.empty()) {
      cl.selected = true;
      cl.descendants_clear = true;
      continue;
    }
    // The root is a candidate only when it never splits: otherwise one cluster
    // of every row would win whenever its mass (all rows, from λ 0) outweighs
    // the groups below it, which on well-separated data it usually does.
    if (i == 0) break;
    double sum = 0.0;
    for (std::size_t child : cl.children) sum += clusters[child].stability;
    if (cl.stability >= sum) {
      cl.selected = true;
      stack.assign(cl.children.begin(), cl.children.end());
      while (!stack.empty()) {
        Condensed& d = clusters[stack.back()];
        stack.pop_back();
        d.selected = false;
        if (d.descendants_clear) continue;
        d.descendants_clear = true;
        stack.insert(stack.end(), d.children.begin(), d.children.end());
      }
      cl.descendants_clear = true;
    } else {
      cl.stability = sum;
    }
  }

  FittedHDBSCAN out{std::vector<std::int64_t>(n, -1), std::vector<double>(n, 0.0), 0};
  // A selected cluster labels every row it was born with: the rows that leave it
  // later were its members until then.
  for (const Condensed& cl : clusters) {
    if (!cl.selected || node_size(cl.node) < min_size) continue;
    const auto label = static_cast<std::int64_t>(out.n_clusters++);
    for_each_member(merges, n, cl.node, [&](std::size_t row) {
      out.labels[row] = label;
      out.probabilities[row] = 1.0;
    });
  }
  if (out.n_clusters == 0) return largest_gap_cut(edges, n, min_size);
  return out;
}

}  // namespace rudivir::ml
