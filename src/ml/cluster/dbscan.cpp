#include "ml/cluster/dbscan.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/neighbors/kd_tree.h"

namespace rudivir::ml {
namespace {

constexpr std::size_t kLeafSize = 32;
// Neighbour entries of the core rows kept between the passes (4 bytes each); a
// fit that would need more lists each core row's neighbours again when its
// cluster reaches it, so memory stays linear in n.
constexpr std::size_t kListBudget = std::size_t{1} << 25;

// The neighbourhood of row i (itself included), in increasing row order. The
// tree measures each pair as the sum of squared coordinate differences in column
// order, square-rooted, and prunes only on a split coordinate's own difference,
// so the rows are exactly those a scan of every pair would keep.
class Neighbourhoods {
 public:
  Neighbourhoods(MatrixView x, double eps) : x_(x), eps_(eps), tree_(KdTree::build(x, kLeafSize)) {}

  std::size_t count(std::size_t i, std::vector<double>& point) const {
    return tree_.query_radius_with_distances(row(i, point), eps_).size();
  }

  std::vector<std::size_t> rows_within(std::size_t i, std::vector<double>& point) const {
    std::vector<std::size_t> out = tree_.query_radius(row(i, point), eps_);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::span<const double> row(std::size_t i, std::vector<double>& point) const {
    if (x_.col_stride == 1) return {x_.data + static_cast<std::ptrdiff_t>(i) * x_.row_stride, x_.cols};
    point.resize(x_.cols);
    for (std::size_t j = 0; j < x_.cols; ++j) point[j] = x_(i, j);
    return point;
  }

  MatrixView x_;
  double eps_;
  KdTree tree_;
};

}  // namespace

std::expected<FittedDBSCAN, MlError> DBSCAN::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (!(eps > 0.0)) return std::unexpected(MlError::invalid_parameter("eps", "must be > 0"));
  if (min_samples == 0) return std::unexpected(MlError::invalid_parameter("min_samples", "must be >= 1"));
  const std::size_t n = x.rows;
  FittedDBSCAN out;
  if (n == 0) return out;
  const Neighbourhoods neighbourhoods(x, eps);
  std::vector<std::size_t> counts(n);
  parallel::for_each_chunk(n, 64, [&](std::size_t begin, std::size_t end) {
    std::vector<double> point;
    for (std::size_t i = begin; i < end; ++i) counts[i] = neighbourhoods.count(i, point);
  });
  std::vector<char> core(n, 0);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] >= min_samples) {
      core[i] = 1;
      out.core_sample_indices.push_back(i);
      listed += counts[i];
    }
  }
  // The core rows' neighbour lists, side by side, when they fit the budget.
  const bool keep_lists = listed <= kListBudget && n <= std::numeric_limits<std::uint32_t>::max();
  std::vector<std::size_t> list_start;
  std::vector<std::uint32_t> lists;
  if (keep_lists) {
    const std::size_t n_core = out.core_sample_indices.size();
    list_start.resize(n, 0);
    std::size_t at = 0;
    for (std::uint64_t r : out.core_sample_indices) {
      list_start[r] = at;
      at += counts[r];
    }
    lists.resize(at);
    parallel::for_each_chunk(n_core, 64, [&](std::size_t begin, std::size_t end) {
      std::vector<double> point;
      for (std::size_t c = begin; c < end; ++c) {
        const auto r = static_cast<std::size_t>(out.core_sample_indices[c]);
        const std::vector<std::size_t> within = neighbourhoods.rows_within(r, point);
        std::copy(within.begin(), within.end(), lists.begin() + static_cast<std::ptrdiff_t>(list_start[r]));
      }
    });
  }
  out.labels.assign(n, -1);
  std::int64_t cluster = 0;
  std::vector<std::size_t> queue;
  std::vector<double> point;
  auto reach = [&](std::size_t j) {
    if (out.labels[j] != -1) return;
    out.labels[j] = cluster;
    if (core[j]) queue.push_back(j);
  };
  for (std::size_t r = 0; r < n; ++r) {
    if (!core[r] || out.labels[r] != -1) continue;
    out.labels[r] = cluster;
    queue.assign(1, r);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t q = queue[head];
      if (keep_lists) {
        const std::uint32_t* list = lists.data() + list_start[q];
        for (std::size_t e = 0; e < counts[q]; ++e) reach(list[e]);
      } else {
        for (std::size_t j : neighbourhoods.rows_within(q, point)) reach(j);
      }
    }
    ++cluster;
  }
  out.n_clusters = static_cast<std::uint64_t>(cluster);
  return out;
}

}  // namespace rudivir::ml
