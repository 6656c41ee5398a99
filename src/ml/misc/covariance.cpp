/*
 * Estimates p × p covariance matrices and their inverses from rows of samples. The sample and
 * Ledoit-Wolf fits share one path: checked_sums validates and sums the columns, location_of gives
 * the centre, moments forms the scatter and covariance_of divides it. The graphical lasso starts
 * from empirical_covariance and refines it column by column, while MinCovDet works on row subsets
 * through subset_stats and ranks rows by mahalanobis_distances. The pooled passes split the rows
 * by shape alone and add partial sums in chunk order, so the thread count does not alter a result.
 */
#include "ml/misc/covariance.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_loop.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/solvers.h"

namespace rudivir::ml {

namespace {

using internal::EigenMatrix;
using internal::RowMajorMap;

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows per chunk of the passes below: fixed by the shape alone, and enough rows
// that the chunks' partial p × p sums take at most a sixteenth of X's size.
std::size_t chunk_rows(std::size_t p) { return std::max<std::size_t>(2048, 16 * p); }

// The column sums of X, per row chunk on the pool and then over the chunks in
// order (the same at any thread count). They are finite only when every entry is,
// so a finite result stands in for check_finite.
std::vector<double> column_sums(MatrixView x) {
  const std::size_t p = x.cols, rows = chunk_rows(p);
  const std::size_t chunks = (x.rows + rows - 1) / rows;
  std::vector<double> partial(chunks * p, 0.0);
  parallel::for_each(chunks, [&](std::size_t c) {
    double* sums = partial.data() + c * p;
    for (std::size_t i = c * rows; i < std::min(x.rows, (c + 1) * rows); ++i) {
      const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      for (std::size_t j = 0; j < p; ++j) sums[j] += row[static_cast<std::ptrdiff_t>(j) * x.col_stride];
    }
  });
  std::vector<double> sums(p, 0.0);
  for (std::size_t c = 0; c < chunks; ++c)
    for (std::size_t j = 0; j < p; ++j) sums[j] += partial[c * p + j];
  return sums;
}

// check_finite's verdict, with the column sums for the centring.
std::expected<std::vector<double>, MlError> checked_sums(MatrixView x) {
  std::vector<double> sums = column_sums(x);
  for (double v : sums)
    if (!std::isfinite(v)) {
      // Finite entries can still overflow a sum. Then check_finite passes and the sums go back as
      // they are; one full check settles it, hence the break.
      if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
      break;
    }
  return sums;
}

std::vector<double> location_of(MatrixView x, const std::vector<double>& sums, bool assume_centered) {
  std::vector<double> location(x.cols, 0.0);
  if (!assume_centered && x.rows > 0)
    for (std::size_t j = 0; j < x.cols; ++j) location[j] = sums[j] / static_cast<double>(x.rows);
  return location;
}

// out[a·p + b] += Σ_i block[i·width + a]·block[i·width + b] for b <= a, each sum
// over the rows in order: 4 × 4 tiles of the lower triangle, the rows of a tile
// in lanes, columns past p zero in the block (width a multiple of four).
RUDIVIR_VECTOR_LOOP void add_lower_products(const double* block, std::size_t n, std::size_t p, std::size_t width,
                                            double* out) {
  // With p = 5 and width 8 the tiles (a0, b0) are (0, 0), (4, 0) and (4, 4); tiles above the
  // diagonal are skipped.
  for (std::size_t a0 = 0; a0 < p; a0 += kLaneCount)
    for (std::size_t b0 = 0; b0 <= a0; b0 += kLaneCount) {
      Lanes acc[kLaneCount] = {};
      for (std::size_t i = 0; i < n; ++i) {
        const double* row = block + i * width;
        Lanes right;
        std::memcpy(&right, row + b0, sizeof right);
        // acc[r][t] gathers column a0 + r times column b0 + t; both may lie in the zero padding,
        // which is why width is rounded up.
        for (std::size_t r = 0; r < kLaneCount; ++r) acc[r] += row[a0 + r] * right;
      }
      // The limits drop the padding past p and, in tiles on the diagonal, the entries above it.
      for (std::size_t r = 0; r < kLaneCount && a0 + r < p; ++r) {
        double lanes[kLaneCount];
        std::memcpy(lanes, &acc[r], sizeof lanes);
        for (std::size_t t = 0; t < kLaneCount && b0 + t <= a0 + r; ++t) out[(a0 + r) * p + b0 + t] += lanes[t];
      }
    }
}

// Σ (x − location)(x − location)ᵀ over the rows and, with `fourth`, the sum of
// every entry of Σ x̃²(x̃²)ᵀ (x̃ the centred row, squared entry by entry). Each row
// chunk centres its rows into its own block and forms its partial sums on the
// pool; the partials are added in chunk order.
struct Moments {
  Matrix scatter;        // p × p
  double fourth = 0.0;  // Σ_ij ((X̃²)ᵀX̃²)_ij
};

Moments moments(MatrixView x, const std::vector<double>& location, bool fourth) {
  const std::size_t p = x.cols, rows = chunk_rows(p);
  const std::size_t width = (p + kLaneCount - 1) / kLaneCount * kLaneCount;
  Moments out{Matrix(p, p), 0.0};
  if (p == 0) return out;
  const std::size_t chunks = (x.rows + rows - 1) / rows;
  // Lower triangles, p × p row-major, per chunk.
  std::vector<double> scatters(chunks * p * p, 0.0), squares(fourth ? chunks * p * p : 0, 0.0);
  parallel::for_each(chunks, [&](std::size_t c) {
    const std::size_t begin = c * rows, end = std::min(x.rows, begin + rows);
    // The zero fill matters beyond p: the tiles read those padding columns.
    std::vector<double> block((end - begin) * width, 0.0);
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < p; ++j) block[(i - begin) * width + j] = x(i, j) - location[j];
    add_lower_products(block.data(), end - begin, p, width, scatters.data() + c * p * p);
    if (fourth) {
      // Squares the centred values in place, so this must follow the scatter pass that needs them
      // unsquared.
      for (double& v : block) v *= v;
      add_lower_products(block.data(), end - begin, p, width, squares.data() + c * p * p);
    }
  });
  std::vector<double> total(p * p, 0.0), total_squares(fourth ? p * p : 0, 0.0);
  for (std::size_t c = 0; c < chunks; ++c)
    for (std::size_t e = 0; e < p * p; ++e) {
      total[e] += scatters[c * p * p + e];
      if (fourth) total_squares[e] += squares[c * p * p + e];
    }
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b <= a; ++b) out.scatter(a, b) = out.scatter(b, a) = total[a * p + b];
  // The symmetric sum: its diagonal plus twice its strict lower part.
  if (fourth) {
    // For a matrix with entries 1, 2, 2, 5 the diagonal is 6 and the lower part 2, giving 6 + 2 ·
    // 2 = 10.
    double diagonal = 0.0, lower = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      diagonal += total_squares[j * p + j];
      for (std::size_t i = j + 1; i < p; ++i) lower += total_squares[i * p + j];
    }
    out.fourth = diagonal + 2.0 * lower;
  }
  return out;
}

// The scatter matrix divided by n − 1 (n > 1).
Matrix covariance_of(Matrix scatter, std::size_t n) {
  // With one row or none the scatter stays undivided, as n − 1 would be zero or wrap around.
  if (n > 1)
    for (double& v : scatter.data) v /= static_cast<double>(n - 1);
  return scatter;
}

MlError too_few(const char* name) { return MlError::invalid_input(std::string(name) + " requires at least 2 samples"); }

}  // namespace

std::pair<Matrix, std::vector<double>> empirical_covariance(MatrixView x, bool assume_centered) {
  std::vector<double> location =
      location_of(x, assume_centered ? std::vector<double>(x.cols, 0.0) : column_sums(x), assume_centered);
  // Braces evaluate left to right, so moments reads location before it is moved out.
  return {covariance_of(moments(x, location, false).scatter, x.rows), std::move(location)};
}

std::vector<double> mahalanobis_distances(MatrixView x, const std::vector<double>& location, const Matrix& precision) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  std::vector<double> out(n, 0.0);
  std::vector<double> xc(p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) xc[j] = x(i, j) - location[j];
    double sum = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      double m = 0.0;  // (Xc·P)[i][j]
      for (std::size_t k = 0; k < p; ++k) m += xc[k] * precision(k, j);
      sum += m * xc[j];
    }
    // Rounding can push a form near zero slightly negative, hence the max. NaN needs its own test,
    // as std::max(NaN, 0.0) returns NaN, and MinCovDet sorts these distances with <, which has no
    // valid order once a NaN is present.
    out[i] = std::isnan(sum) ? 0.0 : std::sqrt(std::max(sum, 0.0));
  }
  return out;
}

std::expected<FittedEmpiricalCovariance, MlError> EmpiricalCovariance::fit(MatrixView x) const {
  auto sums = checked_sums(x);
  if (!sums) return std::unexpected(std::move(sums.error()));
  if (x.rows < 2) return std::unexpected(too_few("EmpiricalCovariance"));
  FittedEmpiricalCovariance out;
  out.location = location_of(x, *sums, assume_centered);
  out.covariance = covariance_of(moments(x, out.location, false).scatter, x.rows);
  // The pseudo-inverse also serves a singular covariance, as when there are fewer rows than
  // features.
  out.precision = pinv_symmetric(out.covariance.view());
  out.n_features = x.cols;
  return out;
}

// Blends S with mu·I, mu being the mean variance. The weight is beta / delta, the estimated
// sampling error of S over its squared distance from mu·I, so a noisier S is pulled harder toward
// the scaled identity.
std::expected<FittedLedoitWolf, MlError> LedoitWolf::fit(MatrixView x) const {
  auto sums = checked_sums(x);
  if (!sums) return std::unexpected(std::move(sums.error()));
  if (x.rows < 2) return std::unexpected(too_few("LedoitWolf"));
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const double dn = static_cast<double>(n);
  const double dp = static_cast<double>(p);
  std::vector<double> location = location_of(x, *sums, assume_centered);
  Moments m = moments(x, location, true);
  Matrix s = covariance_of(std::move(m.scatter), n);
  double trace = 0.0;
  for (std::size_t i = 0; i < p; ++i) trace += s(i, i);
  const double mu = trace / dp;
  double delta = 0.0;
  double s_squares = 0.0;
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j) {
      const double d = s(i, j) - (i == j ? mu : 0.0);
      delta += d * d;
      s_squares += s(i, j) * s(i, j);
    }
  delta /= dp;
  // Σ_k Σ_ij (x_ki·x_kj − S_ij)² = Σ_ij (X²ᵀX²)_ij − 2(n − 1)·Σ S² + n·Σ S², since
  // Σ_k x_ki·x_kj = (n − 1)·S_ij.
  const double fourth = m.fourth;
  // −2(n − 1) + n is −(n − 2): for n = 10, −18 + 10 = −8. The exact value is a sum of squares, so
  // the max removes just a negative left by rounding.
  const double beta = std::max(fourth - (dn - 2.0) * s_squares, 0.0) / (dn * dn * dp);
  double shrink;
  if (std::abs(delta) < 1e-300) {
    shrink = 1.0;
  } else {
    shrink = beta / delta;
    if (shrink < 0.0) shrink = 0.0;
    if (shrink > 1.0) shrink = 1.0;
  }
  FittedLedoitWolf out;
  out.covariance = std::move(s);
  // The blend is (1 − shrink)·S + shrink·mu·I. Variances 3 and 1 with shrink 0.5 become 2.5 and
  // 1.5, and the trace is kept.
  for (double& v : out.covariance.data) v *= 1.0 - shrink;
  for (std::size_t i = 0; i < p; ++i) out.covariance(i, i) += mu * shrink;
  out.precision = pinv_symmetric(out.covariance.view());
  out.location = std::move(location);
  out.shrinkage = shrink;
  out.n_features = p;
  return out;
}

// Block coordinate descent: each sweep visits every column j, solves a lasso of that feature on
// the others against the current w, and writes the result into row and column j of w and theta.
// Both matrices therefore stay symmetric, and later columns see the updates of earlier ones.
std::expected<FittedGraphicalLasso, MlError> GraphicalLasso::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  if (x.rows < 2) return std::unexpected(too_few("GraphicalLasso"));
  if (!(alpha >= 0.0)) return std::unexpected(MlError::invalid_parameter("alpha", "must be >= 0"));
  if (std::isnan(tol)) return std::unexpected(MlError::invalid_parameter("tol", "must not be NaN"));
  const std::size_t p = x.cols;
  FittedGraphicalLasso out;
  auto [s, location] = empirical_covariance(x, assume_centered);
  out.location = std::move(location);
  out.n_features = p;
  // Without a penalty the plain pseudo-inverse is the answer, and n_iter stays 0.
  if (std::abs(alpha) < 1e-15) {
    out.precision = pinv_symmetric(s.view());
    out.covariance = std::move(s);
    return out;
  }
  // The sweeps write only off-diagonal entries of w, so its diagonal keeps S_jj + alpha to the
  // end. That also keeps the lasso's divisor v(k, k) above zero for a constant feature.
  Matrix w = s;
  for (std::size_t i = 0; i < p; ++i) w(i, i) += alpha;
  Matrix theta(p, p);
  for (std::size_t i = 0; i < p; ++i) theta(i, i) = 1.0;
  const std::uint64_t cap = std::min<std::uint64_t>(max_iter, 100000);
  const std::size_t m = p == 0 ? 0 : p - 1;
  std::vector<std::size_t> idx(m);
  std::vector<double> srow(m), beta(m), wv(m);
  Matrix v(m, m);
  for (std::uint64_t t = 1; t <= cap; ++t) {
    const Matrix w_old = w;
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = 0, c = 0; k < p; ++k)
        if (k != j) idx[c++] = k;
      for (std::size_t a = 0; a < m; ++a) {
        // The right-hand side comes from S, the matrix v from the current w.
        srow[a] = s(j, idx[a]);
        for (std::size_t b = 0; b < m; ++b) v(a, b) = w(idx[a], idx[b]);
      }
      std::fill(beta.begin(), beta.end(), 0.0);
      // Cyclic coordinate descent on ½βᵀVβ − sᵀβ + alpha·|β|₁, where s is srow. Each coefficient
      // uses the ones already updated in this pass. The stopping test is strict, so a tol of 0
      // runs to the cap.
      for (std::uint64_t pass = 0; pass < std::max<std::uint64_t>(cap, 1); ++pass) {
        double largest = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
          double r = srow[k];
          for (std::size_t l = 0; l < m; ++l)
            if (l != k) r -= v(k, l) * beta[l];
          // Soft threshold: with alpha 0.1, r = 0.25 gives 0.15, −0.3 gives −0.2 and 0.05 gives 0.
          // This is where the sparsity of theta comes from.
          const double q = r > alpha ? r - alpha : (r < -alpha ? r + alpha : 0.0);
          const double updated = q / v(k, k);
          largest = std::max(largest, std::abs(updated - beta[k]));
          beta[k] = updated;
        }
        if (largest < tol) break;
      }
      // wv = V·beta is the new off-diagonal part of row j, and dot = betaᵀ·V·beta.
      double dot = 0.0;
      for (std::size_t a = 0; a < m; ++a) {
        double sum = 0.0;
        for (std::size_t b = 0; b < m; ++b) sum += v(a, b) * beta[b];
        wv[a] = sum;
        dot += sum * beta[a];
      }
      for (std::size_t a = 0; a < m; ++a) {
        w(j, idx[a]) = wv[a];
        w(idx[a], j) = wv[a];
      }
      // Block inverse: theta_jj is 1 / (w_jj − dot) and the rest of the row is −beta·theta_jj. For
      // w_jj = 2 and dot = 1.5 theta_jj is 2, and a beta of 0.25 gives −0.5.
      const double d = w(j, j) - dot;
      const double theta_jj = std::abs(d) > 1e-15 ? 1.0 / d : 1e15;
      for (std::size_t a = 0; a < m; ++a) {
        theta(j, idx[a]) = -beta[a] * theta_jj;
        theta(idx[a], j) = -beta[a] * theta_jj;
      }
      theta(j, j) = theta_jj;
    }
    double change = 0.0;
    for (std::size_t e = 0; e < w.data.size(); ++e) change = std::max(change, std::abs(w.data[e] - w_old.data[e]));
    // The cap also ends the loop here, so n_iter holds the number of sweeps run either way.
    if (change < tol || t == cap) {
      out.n_iter = t;
      break;
    }
  }
  out.covariance = std::move(w);
  out.precision = std::move(theta);
  return out;
}

namespace {

struct SubsetStats {
  std::vector<double> mean;
  Matrix cov;
};

// Mean and covariance (divisor c − 1 unless c is 1) of the given rows, centred on
// `centre` when given, else on their mean; 1e-10 on the diagonal.
SubsetStats subset_stats(MatrixView x, const std::vector<std::size_t>& rows, const std::vector<double>* centre) {
  const std::size_t p = x.cols;
  const double c = static_cast<double>(rows.size());
  SubsetStats out{std::vector<double>(p, 0.0), Matrix(p, p)};
  if (centre) {
    out.mean = *centre;
  } else {
    for (std::size_t r : rows)
      for (std::size_t j = 0; j < p; ++j) out.mean[j] += x(r, j);
    for (double& v : out.mean) v /= c;
  }
  std::vector<double> d(p);
  for (std::size_t r : rows) {
    for (std::size_t j = 0; j < p; ++j) d[j] = x(r, j) - out.mean[j];
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) out.cov(a, b) += d[a] * d[b];
  }
  if (rows.size() != 1)
    for (double& v : out.cov.data) v /= c - 1.0;
  // Duplicate rows or a constant feature can make the matrix singular; the small ridge lifts its
  // zero eigenvalues.
  for (std::size_t j = 0; j < p; ++j) out.cov(j, j) += 1e-10;
  return out;
}

// ln det of a covariance; +inf when the determinant is not positive or not a number.
double log_det_or_inf(const Matrix& cov) {
  // A logarithm avoids the overflow or underflow of a determinant over many features. An answer of
  // +inf loses every comparison in MinCovDet::fit.
  const SignLogDet sl = slogdet(cov.view());
  if (!(sl.sign > 0.0) || std::isnan(sl.logdet)) return std::numeric_limits<double>::infinity();
  return sl.logdet;
}

}  // namespace

// Searches for the h rows whose covariance has the smallest determinant. Each trial starts from p
// + 1 random rows and repeats one step: fit mean and covariance, rank the rows of x by Mahalanobis
// distance, keep the nearest h. The best subset over the trials is refitted at the end.
std::expected<FittedMinCovDet, MlError> MinCovDet::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (n < p + 1)
    return std::unexpected(MlError::invalid_input("MinCovDet requires n_samples (" + std::to_string(n) +
                                                  ") >= n_features + 1 (" + std::to_string(p + 1) + ")"));
  std::size_t h;
  if (support_fraction) {
    const double f = *support_fraction;
    if (!(f >= 0.5 && f <= 1.0))
      return std::unexpected(MlError::invalid_parameter("support_fraction", "must be in [0.5, 1.0]"));
    h = static_cast<std::size_t>(std::ceil(f * static_cast<double>(n)));
  } else {
    // Just over half the rows: n = 20 and p = 3 give 12.
    h = (n + p + 1) / 2;
  }
  // At least p + 1 rows, so that the subset can span all features, and at most n; n >= p + 1 was
  // checked above, so both limits hold together.
  h = std::min(n, std::max(h, p + 1));
  // One generator serves all trials; seeding it per trial would repeat the same starting rows.
  ChaChaRng rng = seeded_rng(random_state);

  // The first h rows are the fallback if no trial yields a finite log-determinant.
  std::vector<std::size_t> best(h);
  std::iota(best.begin(), best.end(), std::size_t{0});
  double best_log_det = std::numeric_limits<double>::infinity();
  std::vector<std::size_t> order(n);
  std::vector<std::size_t> by_distance(n);
  const std::size_t trials = std::min<std::size_t>(n, 10);
  for (std::size_t trial = 0; trial < trials; ++trial) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    shuffle_in_place(order, rng);
    std::vector<std::size_t> current(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(n, p + 1)));
    for (int step = 0; step < 30; ++step) {
      SubsetStats st = subset_stats(x, current, nullptr);
      const Matrix precision = pinv(st.cov.view());
      if (!internal::all_finite(precision.view())) break;
      const std::vector<double> d = mahalanobis_distances(x, st.mean, precision);
      std::iota(by_distance.begin(), by_distance.end(), std::size_t{0});
      // Stable, so rows at equal distance stay in index order and the subset is reproducible.
      std::stable_sort(by_distance.begin(), by_distance.end(), [&](std::size_t a, std::size_t b) {
        return d[a] < d[b];
      });
      std::vector<std::size_t> next(by_distance.begin(), by_distance.begin() + static_cast<std::ptrdiff_t>(h));
      // Compares the lists in distance order, so the same rows in another order count as a change.
      if (next == current) break;
      current = std::move(next);
    }
    const double log_det = log_det_or_inf(subset_stats(x, current, nullptr).cov);
    // Strict, so the earlier trial wins a tie and a log-determinant of +inf is never taken.
    if (best_log_det > log_det) {
      best = std::move(current);
      best_log_det = log_det;
    }
  }

  FittedMinCovDet out;
  std::vector<double> zeros(p, 0.0);
  // assume_centered acts here alone: the search above centres each subset on its own mean.
  SubsetStats st = subset_stats(x, best, assume_centered ? &zeros : nullptr);
  out.location = std::move(st.mean);
  out.covariance = std::move(st.cov);
  out.precision = pinv(out.covariance.view());
  out.support.assign(n, false);
  for (std::size_t r : best) out.support[r] = true;
  out.n_features = p;
  return out;
}

}  // namespace rudivir::ml
