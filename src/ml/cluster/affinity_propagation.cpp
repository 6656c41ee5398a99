#include "ml/cluster/affinity_propagation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/cluster/birch.h"
#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

std::vector<std::uint64_t> exemplars(const Matrix& a, const Matrix& r) {
  std::vector<std::uint64_t> out;
  for (std::size_t l = 0; l < a.rows; ++l)
    if (a(l, l) + r(l, l) > 0.0) out.push_back(l);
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
  const Matrix data = Matrix::copy_of(x);
  Matrix s(n, n);
  // Both halves are measured: a pair's squared differences are the same from
  // either side, so the matrix is symmetric bit for bit.
  parallel::for_each_chunk(n, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) s(i, j) = -cluster_internal::squared_distance(data.data.data() + i * p, data.data.data() + j * p, p);
  });
  double pref;
  if (preference) {
    pref = *preference;
  } else {
    std::vector<double> off;
    off.reserve(n * (n - 1));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j) off.push_back(s(i, j));
    const std::size_t half = off.size() / 2;
    std::nth_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(half), off.end());
    const double upper = off[half];
    const double lower = *std::max_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(half));
    pref = (lower + upper) / 2.0;
  }
  for (std::size_t i = 0; i < n; ++i) s(i, i) = pref;
  Matrix r(n, n), a(n, n);
  const double lambda = damping;
  std::vector<double> sigma(n), diagonal(n);
  std::vector<std::uint64_t> previous, current;
  std::uint64_t unchanged = 0;
  std::uint64_t t = 0;
  while (true) {
    ++t;
    // Each row's maximum over k' != k comes from its two largest entries; rows
    // are independent.
    parallel::for_each_chunk(n, 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double* a_row = a.data.data() + i * n;
        const double* s_row = s.data.data() + i * n;
        double* r_row = r.data.data() + i * n;
        double first = kNegInf, second = kNegInf;
        std::size_t first_at = n;
        for (std::size_t k = 0; k < n; ++k) {
          const double v = a_row[k] + s_row[k];
          if (v > first) {
            second = first;
            first = v;
            first_at = k;
          } else if (v > second) {
            second = v;
          }
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double rest = k == first_at ? second : first;
          r_row[k] = lambda * r_row[k] + (1.0 - lambda) * (s_row[k] - rest);
        }
      }
    });
    // Column sums of the positive responsibilities (the diagonal left out), each
    // summed over rows in increasing order; bands of columns run at once.
    parallel::for_each_chunk(n, 256, [&](std::size_t begin, std::size_t end) {
      std::fill(sigma.begin() + static_cast<std::ptrdiff_t>(begin), sigma.begin() + static_cast<std::ptrdiff_t>(end),
                0.0);
      for (std::size_t i = 0; i < n; ++i) {
        const double* r_row = r.data.data() + i * n;
        for (std::size_t k = begin; k < end; ++k)
          if (i != k) sigma[k] += r_row[k] > 0.0 ? r_row[k] : 0.0;
      }
    });
    for (std::size_t k = 0; k < n; ++k) diagonal[k] = r(k, k);
    parallel::for_each_chunk(n, 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double* r_row = r.data.data() + i * n;
        double* a_row = a.data.data() + i * n;
        for (std::size_t k = 0; k < n; ++k) {
          const double fresh =
              i == k ? sigma[k] : std::min(0.0, diagonal[k] + sigma[k] - (r_row[k] > 0.0 ? r_row[k] : 0.0));
          a_row[k] = lambda * a_row[k] + (1.0 - lambda) * fresh;
        }
      }
    });
    current = exemplars(a, r);
    if (current == previous) {
      if (++unchanged >= convergence_iter) break;
    } else {
      unchanged = 0;
    }
    if (t == max_iter) break;
    previous.swap(current);
  }
  out.n_iter = t;
  out.exemplar_indices = exemplars(a, r);
  out.k = out.exemplar_indices.size();
  out.labels.assign(n, -1);
  if (out.k == 0) return out;
  out.centres = Matrix(out.k, p);
  for (std::size_t e = 0; e < out.k; ++e)
    for (std::size_t c = 0; c < p; ++c) out.centres(e, c) = data(out.exemplar_indices[e], c);
  for (std::size_t i = 0; i < n; ++i) {
    double best = kNegInf;
    std::int64_t label = -1;
    for (std::size_t e = 0; e < out.k; ++e) {
      const double v = s(i, out.exemplar_indices[e]);
      if (v > best) {
        best = v;
        label = static_cast<std::int64_t>(e);
      }
    }
    out.labels[i] = label;
  }
  return out;
}

std::expected<std::vector<double>, MlError> FittedAffinityPropagation::predict(MatrixView x) const {
  return predict_nearest_centre(centres, centres.cols, x);
}

}  // namespace rudivir::ml
