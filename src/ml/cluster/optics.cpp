/*
 * Orders rows by growing outwards from dense ones, then cuts the resulting reachability sequence
 * into clusters. The fit computes core distances first, because they decide which rows may expand
 * and put a floor under every reachability. A priority queue then picks the next row, and the
 * finished plot goes to the cut. Reachability is gathered by row and reordered at the end, while
 * labels go back to row positions through the ordering.
 */
#include "ml/cluster/optics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <queue>
#include <tuple>

#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The row counts as its own first neighbour, so min_samples of 5 asks for the fourth nearest other
// row, which is rank 3 from zero. The value 1 has to return early because min_samples - 2 would
// wrap around; fit has already refused 0.
std::vector<double> core_distances(const Matrix& x, std::uint64_t min_samples, double max_eps) {
  const std::size_t n = x.rows;
  std::vector<double> out(n, kInf);
  if (min_samples == 1) {
    // The row itself is its own (min_samples)-th neighbour.
    std::fill(out.begin(), out.end(), 0.0);
    return out;
  }
  const auto rank = static_cast<std::size_t>(min_samples - 2);
  if (n == 0 || rank >= n - 1) return out;  // fewer than min_samples - 1 other rows
  return cluster_internal::ranked_other_distance(x, rank, max_eps);
}

// The seed list pops its smallest reachability, the most recently added among
// equal ones; stale entries of processed rows are skipped by the caller.
struct Seed {
  double reach;
  std::uint64_t added;
  std::size_t row;
};
struct SeedAfter {
  // std::priority_queue keeps its greatest element on top, so the comparison is reversed to bring
  // up the smallest reach.
  bool operator()(const Seed& a, const Seed& b) const {
    if (a.reach != b.reach) return a.reach > b.reach;
    return a.added < b.added;
  }
};

void xi_cut(const std::vector<double>& r, const std::vector<std::uint64_t>& ordering, double xi,
            std::vector<std::int64_t>& labels) {
  const std::size_t n = r.size();
  std::int64_t c = 0;
  std::size_t start = 0;
  bool descending = false;
  auto label_span = [&](std::size_t from, std::size_t to_inclusive) {
    for (std::size_t i = from; i <= to_inclusive; ++i) labels[static_cast<std::size_t>(ordering[i])] = c;
    ++c;
  };
  for (std::size_t k = 1; k < n; ++k) {
    const double prev = r[k - 1];
    const double cur = r[k];
    if (std::isinf(prev) || std::isinf(cur)) {
      // An infinite value marks a break in the plot, so an open span is dropped unlabelled.
      descending = false;
      continue;
    }
    if (!(prev > 0.0)) continue;
    if (cur <= (1.0 - xi) * prev) {
      if (!descending) start = k;
      descending = true;
    } else if (descending && cur >= prev / (1.0 - xi)) {
      label_span(start, k - 1);
      descending = false;
    }
  }
  if (descending) label_span(start, n - 1);
  if (c > 0) return;
  std::vector<double> finite;
  for (double v : r)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) return;
  std::sort(finite.begin(), finite.end());
  // The fallback takes the upper median: finite values 1, 1, 2, 5 give 2 and a cut of 4.
  const double cut = 2.0 * finite[finite.size() / 2];
  std::int64_t run = 0;
  bool previous_qualified = false;
  for (std::size_t k = 0; k < n; ++k) {
    const bool qualifies = std::isfinite(r[k]) && r[k] < cut;
    if (qualifies) {
      labels[static_cast<std::size_t>(ordering[k])] = run;
    } else if (previous_qualified) {
      // The number advances only on leaving a run, so cluster labels have no gaps.
      ++run;
    }
    previous_qualified = qualifies;
  }
}

}  // namespace

std::expected<FittedOPTICS, MlError> OPTICS::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (min_samples == 0) return std::unexpected(MlError::invalid_parameter("min_samples", "must be >= 1"));
  if (!(max_eps > 0.0)) return std::unexpected(MlError::invalid_parameter("max_eps", "must be > 0 or INFINITY"));
  if (!(xi > 0.0 && xi < 1.0)) return std::unexpected(MlError::invalid_parameter("xi", "must be in (0, 1)"));
  FittedOPTICS out;
  const std::size_t n = x.rows;
  if (n == 0) return out;
  auto data = cluster_internal::contiguous_copy(x);
  if (!data) return std::unexpected(data.error());
  const std::size_t p = data->cols;
  out.core_distances = core_distances(*data, min_samples, max_eps);
  std::vector<double> reach(n, kInf);
  std::vector<char> processed(n, 0);
  out.ordering.reserve(n);
  std::priority_queue<Seed, std::vector<Seed>, SeedAfter> seeds;
  std::uint64_t added = 0;
  std::vector<double> dist(n);
  // Called only for rows with a finite core distance. A better reach pushes a new entry and leaves
  // the old one in the queue; since reach only falls, a row's best entry surfaces first. With core
  // 0.5, a row at distance 0.3 gets 0.5.
  auto update_from = [&](std::size_t q) {
    const double core = out.core_distances[q];
    const double* row = data->data.data() + q * p;
    // Distances in parallel chunks; the seed list is updated in row order after.
    parallel::for_each_chunk(n, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r)
        if (!processed[r]) dist[r] = cluster_internal::euclidean(row, data->data.data() + r * p, p);
    });
    for (std::size_t r = 0; r < n; ++r) {
      if (processed[r]) continue;
      const double d = dist[r];
      if (!(d <= max_eps)) continue;
      const double candidate = std::max(core, d);
      if (candidate < reach[r]) {
        reach[r] = candidate;
        seeds.push({candidate, added++, r});
      }
    }
  };
  for (std::size_t s = 0; s < n; ++s) {
    if (processed[s]) continue;
    processed[s] = 1;
    out.ordering.push_back(s);
    // A row without a core distance is listed but expands nothing.
    if (std::isinf(out.core_distances[s])) continue;
    update_from(s);
    // Draining the queue before the next start means every row reached so far is processed, so
    // each new start still has infinite reach.
    while (!seeds.empty()) {
      const std::size_t q = seeds.top().row;
      seeds.pop();
      if (processed[q]) continue;
      processed[q] = 1;
      out.ordering.push_back(q);
      if (std::isfinite(out.core_distances[q])) update_from(q);
    }
  }
  out.reachability.resize(n);
  for (std::size_t k = 0; k < n; ++k) out.reachability[k] = reach[static_cast<std::size_t>(out.ordering[k])];
  out.labels.assign(n, -1);
  if (n >= 2) xi_cut(out.reachability, out.ordering, xi, out.labels);
  std::int64_t top = -1;
  for (std::int64_t l : out.labels) top = std::max(top, l);
  // Labels run from 0 without gaps, so the top one plus 1 is the count, and all noise gives 0.
  out.n_clusters = static_cast<std::uint64_t>(top + 1);
  return out;
}

}  // namespace rudivir::ml
