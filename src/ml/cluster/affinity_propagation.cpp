#include "ml/cluster/affinity_propagation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/cluster/birch.h"
#include "ml/cluster/internal/affinity_messages.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/cluster/internal/symmetric_distances.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

using Square = std::vector<double, UninitializedAllocator<double>>;

std::vector<std::uint64_t> exemplars(const Square& a, const Square& r, std::size_t n) {
  std::vector<std::uint64_t> out;
  for (std::size_t l = 0; l < n; ++l)
    if (a[l * n + l] + r[l * n + l] > 0.0) out.push_back(l);
  return out;
}

}  // namespace

std::expected<FittedAffinityPropagation, MlError> AffinityPropagation::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (!(damping >= 0.5 && damping < 1.0))
    return std::unexpected(MlError::invalid_parameter("damping", "must be in [0.5, 1.0)"));
  if (max_iter == 0) return std::unexpected(MlError::invalid_parameter("max_iter", "must be >= 1"));
  if (preference && std::isnan(*preference))
    return std::unexpected(MlError::invalid_parameter("preference", "must not be NaN"));
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  FittedAffinityPropagation out;
  out.centres = Matrix(0, p);
  if (n == 0) return out;
  if (n == 1) {
    out.exemplar_indices = {0};
    out.labels = {0};
    out.centres = Matrix::copy_of(x);
    out.k = 1;
    return out;
  }
  cluster_internal::check_square_matrices(n, 3);  // similarity, responsibility, availability
  // S, R and A on the pool from the start: first touched by the tasks that use
  // them, R and A zero.
  Square s(n * n), r(n * n), a(n * n);
  cluster_internal::symmetric_distances(x, cluster_internal::PairValue::kNegatedSquare, s.data());
  constexpr std::size_t kRowsPerTask = 16;
  parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    std::fill(r.data() + begin * n, r.data() + end * n, 0.0);
    std::fill(a.data() + begin * n, a.data() + end * n, 0.0);
  });
  double pref;
  if (preference) {
    pref = *preference;
  } else {
    // S is symmetric, so the off-diagonal entries are the upper triangle's, each
    // twice: the two middle ones of the doubled list are the upper triangle's
    // entries at ranks (m - 1) / 2 and m / 2 (m of them).
    Square upper(n * (n - 1) / 2);
    parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(i * n + i + 1), n - i - 1,
                    upper.begin() + static_cast<std::ptrdiff_t>(i * (2 * n - i - 1) / 2));
    });
    const std::size_t m = upper.size();
    const auto middle = upper.begin() + static_cast<std::ptrdiff_t>(m / 2);
    std::nth_element(upper.begin(), middle, upper.end());
    const double high = *middle;
    const double low = m % 2 == 0 ? *std::max_element(upper.begin(), middle) : high;
    pref = (low + high) / 2.0;
  }
  for (std::size_t i = 0; i < n; ++i) s[i * n + i] = pref;
  const double lambda = damping;
  std::vector<double> sigma(n), diagonal_plus_sigma(n);
  // Each row's largest A + S over the other columns comes from its two largest
  // entries, taken when A is written (A starts at 0).
  std::vector<cluster_internal::RowTop> tops(n);
  parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      tops[i] = cluster_internal::row_top(a.data() + i * n, s.data() + i * n, n);
  });
  constexpr std::size_t kBand = cluster_internal::kResponsibilityBand;
  const std::size_t bands = (n + kBand - 1) / kBand;
  std::vector<std::uint64_t> previous, current;
  std::uint64_t unchanged = 0;
  std::uint64_t t = 0;
  while (true) {
    ++t;
    // R and the column sums of its positive entries together, by bands of
    // columns: each column is summed over the rows in increasing order.
    parallel::for_each(bands, [&](std::size_t band) {
      const std::size_t first = band * kBand;
      cluster_internal::update_responsibility_band(s.data(), r.data(), n, first, std::min(kBand, n - first),
                                                   tops.data(), lambda, sigma.data());
    });
    for (std::size_t k = 0; k < n; ++k) diagonal_plus_sigma[k] = r[k * n + k] + sigma[k];
    parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double* a_row = a.data() + i * n;
        cluster_internal::update_availability_row(r.data() + i * n, a_row, n, i, sigma.data(),
                                                  diagonal_plus_sigma.data(), lambda);
        tops[i] = cluster_internal::row_top(a_row, s.data() + i * n, n);
      }
    });
    current = exemplars(a, r, n);
    if (current == previous) {
      if (++unchanged >= convergence_iter) break;
    } else {
      unchanged = 0;
    }
    if (t == max_iter) break;
    previous.swap(current);
  }
  out.n_iter = t;
  out.exemplar_indices = exemplars(a, r, n);
  out.k = out.exemplar_indices.size();
  out.labels.assign(n, -1);
  if (out.k == 0) return out;
  out.centres = Matrix(out.k, p);
  for (std::size_t e = 0; e < out.k; ++e)
    for (std::size_t c = 0; c < p; ++c) out.centres(e, c) = x(out.exemplar_indices[e], c);
  for (std::size_t i = 0; i < n; ++i) {
    double best = kNegInf;
    std::int64_t label = -1;
    for (std::size_t e = 0; e < out.k; ++e) {
      const double v = s[i * n + out.exemplar_indices[e]];
      if (v > best) {
        best = v;
        label = static_cast<std::int64_t>(e);
      }
    }
    out.labels[i] = label;
  }
  // An exemplar's own entry is the preference, which another exemplar's
  // similarity may beat: it is still its own cluster's.
  for (std::size_t e = 0; e < out.k; ++e) out.labels[out.exemplar_indices[e]] = static_cast<std::int64_t>(e);
  return out;
}

std::expected<std::vector<double>, MlError> FittedAffinityPropagation::predict(MatrixView x) const {
  return predict_nearest_centre(centres, centres.cols, x);
}

}  // namespace rudivir::ml
