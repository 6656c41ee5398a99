/*
 * Fits linear models that tolerate outlying rows in three ways, each an inner fit_coefficients
 * whose result the public fit passes through with_finite_coefficients. The Huber fit loops over
 * residuals, a scale from their median, row weights and a weighted ridge solve until the
 * coefficients settle. RANSAC and the sampling branch of Theil-Sen reshuffle one running row
 * order, copy its leading rows with gather and fit them by least squares. RANSAC then refits on
 * the largest set of rows near a trial's prediction, while Theil-Sen takes medians over the small
 * fits. Trials share one generator in sequence, so reordering them changes the result.
 */
#include "ml/linear/robust.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ml/core/checks.h"
#include "ml/core/chacha.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/internal/gram.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"
#include "ml/linear/ols.h"

namespace rudivir::ml {

using namespace linear_internal;

// Works on its own copy because nth_element reorders the values, and the Huber fit still needs its
// magnitudes in row order. For {4, 1, 3, 2} the index is 2 and the result 3, not 2.5.
double upper_median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), nan_last_less);
  return *mid;
}

// Sorts its own copy, so callers pass values in any order; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median_of_sorted(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end(), nan_last_less);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// ---- Huber -----------------------------------------------------------------

namespace {

// Rows per block of the weighted column sums: fixed, so the sums never depend on
// the thread count.
constexpr std::size_t kMeanBlockRows = 4096;
// Below this many entries of x the sums run on the caller.
constexpr std::size_t kParallelMeanValues = std::size_t{1} << 17;

// The weighted centring of the rows: the ω-weighted column means and mean of y
// (ω_i = root_i²), so the intercept is fitted inside the weighted problem and
// rows of weight 1 decide it, not the down-weighted outliers; keep_j = 0 for a
// constant column (it becomes exactly 0) and 1 otherwise. Blocks of rows are
// summed on the pool and added in block order.
struct WeightedCentring {
  std::vector<double> mean, keep;
  double y_mean = 0.0;
};

// Needs at least one row, since row 0 is the reference for spotting constant columns. The block
// count rounds up: 10000 rows make 3 blocks, the last holding 1808 rows.
WeightedCentring weighted_centring(MatrixView x, const Vector& y, const Vector& root) {
  const std::size_t n = x.rows, d = x.cols, blocks = (n + kMeanBlockRows - 1) / kMeanBlockRows;
  // Per block: d weighted column sums, d counts of entries unlike the first
  // row's, the weighted y sum and the weight sum.
  const std::size_t stride = 2 * d + 2;
  // Each block writes only its own slice, so blocks can run at once without locks. With d = 3 the
  // stride is 8: sums at 0 to 2, counts at 3 to 5, the y sum at 6 and the weight sum at 7.
  std::vector<double> partial(blocks * stride, 0.0);
  std::vector<double> first(d);
  for (std::size_t j = 0; j < d; ++j) first[j] = x(0, j);
  auto block = [&](std::size_t b) {
    const std::size_t begin = b * kMeanBlockRows, end = std::min(n, begin + kMeanBlockRows);
    double* __restrict sums = partial.data() + b * stride;
    double* __restrict varies = sums + d;
    const double* __restrict f = first.data();
    double y_sum = 0.0, w_sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double ri = root(static_cast<Eigen::Index>(i));
      const double wi = ri * ri;
      const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      // The unit-stride case has its own loop so that its loads are contiguous and can be
      // vectorised; both loops compute the same sums.
      if (x.col_stride == 1) {
        for (std::size_t j = 0; j < d; ++j) {
          const double v = row[j];
          sums[j] += wi * v;
          varies[j] += v != f[j] ? 1.0 : 0.0;
        }
      } else {
        for (std::size_t j = 0; j < d; ++j) {
          const double v = row[static_cast<std::ptrdiff_t>(j) * x.col_stride];
          sums[j] += wi * v;
          varies[j] += v != f[j] ? 1.0 : 0.0;
        }
      }
      y_sum += wi * y(static_cast<Eigen::Index>(i));
      w_sum += wi;
    }
    sums[2 * d] = y_sum;
    sums[2 * d + 1] = w_sum;
  };
  // Both paths run the same blocks and share the merge below, so this choice affects speed and not
  // the sums.
  if (n * d < kParallelMeanValues) {
    for (std::size_t b = 0; b < blocks; ++b) block(b);
  } else {
    parallel::for_each(blocks, block);
  }
  WeightedCentring out{std::vector<double>(d, 0.0), std::vector<double>(d, 0.0), 0.0};
  std::vector<double> varies(d, 0.0);
  double weight = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const double* sums = partial.data() + b * stride;
    for (std::size_t j = 0; j < d; ++j) {
      out.mean[j] += sums[j];
      varies[j] += sums[d + j];
    }
    out.y_mean += sums[2 * d];
    weight += sums[2 * d + 1];
  }
  // At least the half of the rows whose residuals are at most the median keep
  // weight 1, so the sum is positive.
  for (std::size_t j = 0; j < d; ++j) {
    out.mean[j] /= weight;
    // The computed mean of a constant column can miss its value by rounding, and centring would
    // then leave a tiny residue that looks like a feature.
    out.keep[j] = varies[j] != 0.0 ? 1.0 : 0.0;
  }
  out.y_mean /= weight;
  return out;
}

}  // namespace

// Iteratively reweighted least squares: each pass weighs the rows by the previous fit's residuals
// and solves a ridge problem for new coefficients. With max_iter 0 the starting values are
// returned: zero coefficients, scale 1 and, with an intercept, the mean of y.
static std::expected<FittedHuberRegressor, MlError> fit_coefficients(const HuberRegressor& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  // NaN is refused too.
  if (!(config.epsilon > 1.0)) return std::unexpected(MlError::invalid_parameter("epsilon", "must be > 1.0"));
  const std::size_t n = x.rows, d = x.cols;
  const Vector ye = to_vector(y);
  Vector coef = Vector::Zero(static_cast<Eigen::Index>(d));
  double b = config.fit_intercept ? ye.sum() / static_cast<double>(n) : 0.0;
  double scale = 1.0;
  FittedHuberRegressor model;
  std::vector<double> magnitude(n);
  // The centred, weighted rows are never formed: each iteration reads x once for
  // the residuals, once for the weighted means and once for the normal
  // equations, which read the rows through their centring and weights.
  Vector fitted(static_cast<Eigen::Index>(n)), root(static_cast<Eigen::Index>(n)), yc(static_cast<Eigen::Index>(n));
  Vector previous(static_cast<Eigen::Index>(d));
  // Refreshes magnitude from the current coef and b, so it must run after they change and before
  // the scale or the outlier flags are read.
  const auto residuals = [&] {
    linear_predict_into(x, std::span<const double>(coef.data(), d), b, fitted.data());
    for (std::size_t i = 0; i < n; ++i) magnitude[i] = std::abs(ye(static_cast<Eigen::Index>(i)) - fitted(static_cast<Eigen::Index>(i)));
  };
  for (std::uint64_t k = 1; k <= config.max_iter; ++k) {
    previous = coef;
    residuals();
    // For normal errors the median absolute error is about 0.6745 standard deviations, so a median
    // of 1.349 gives a scale of 2. The floor avoids dividing by zero when over half of the rows
    // fit exactly.
    scale = std::max(upper_median(magnitude) / 0.6745, 1e-10);
    for (std::size_t i = 0; i < n; ++i) {
      const double u = magnitude[i] / scale;
      // The weight is 1 up to epsilon and epsilon / u beyond, which meet at u = epsilon. With
      // epsilon 1.35 and u = 5.4 the weight is 0.25; its root 0.5 is stored because it multiplies
      // both a row and its target.
      root(static_cast<Eigen::Index>(i)) = std::sqrt(u <= config.epsilon ? 1.0 : config.epsilon / u);
    }
    WeightedCentring c;
    if (config.fit_intercept) {
      c = weighted_centring(x, ye, root);
    } else {
      // Mean 0 and keep 1 make the centring do nothing, and y_mean is still 0 from its
      // initialiser.
      c.mean.assign(d, 0.0);
      c.keep.assign(d, 1.0);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      yc(ii) = root(ii) * (ye(ii) - c.y_mean);
    }
    internal::GramSums sums = internal::gram_sums(x, VectorView{yc.data(), n, 1}, std::span<const double>(root.data(), n),
                                                  c.mean, c.keep);
    // Only the coefficients are penalised, as the intercept is not part of this system. A constant
    // column contributes zeros, so alpha alone keeps its diagonal entry from being zero.
    sums.xtx.diagonal().array() += config.alpha;
    // Row stride 1 and column stride d describe column-major storage. The view borrows from sums,
    // which must outlive the solve.
    const MatrixView av{sums.xtx.data(), d, d, 1, static_cast<std::ptrdiff_t>(d)};
    auto solved = lu_solve(av, VectorView{sums.xty.data(), d, 1});
    if (!solved) return std::unexpected(std::move(solved.error()));
    coef = Eigen::Map<const Vector>(solved->data(), static_cast<Eigen::Index>(d));
    if (config.fit_intercept) {
      double dot = 0.0;
      for (std::size_t j = 0; j < d; ++j) dot += c.mean[j] * coef(static_cast<Eigen::Index>(j));
      // Undoes the centring: a weighted y mean of 10, a column mean of 2 and a coefficient of 3
      // give an intercept of 4.
      b = c.y_mean - dot;
    }
    model.n_iter = k;
    // The intercept's change does not enter the test.
    const double change = d == 0 ? 0.0 : (coef - previous).cwiseAbs().maxCoeff();
    if (change < config.tol) break;
  }
  // The magnitudes still belong to the coefficients before the last solve; the scale stays the one
  // that solve's weights used.
  residuals();
  model.outliers.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) model.outliers[i] = magnitude[i] / scale > config.epsilon;
  model.coef = to_std(coef);
  model.intercept = b;
  model.scale = scale;
  model.n_features = d;
  return model;
}

std::expected<FittedHuberRegressor, MlError> fit(const HuberRegressor& config, MatrixView x, VectorView y) {
  return with_finite_coefficients(fit_coefficients(config, x, y), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> FittedHuberRegressor::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

// ---- RANSAC ----------------------------------------------------------------

namespace {

// Rows `rows` of x (in that order) as a row-major matrix, with their targets.
void gather(MatrixView x, VectorView y, std::span<const std::size_t> rows, Matrix& xs, std::vector<double>& ys) {
  // Replaces the matrix on each call, so callers must take their views of xs and ys afterwards.
  xs = Matrix(rows.size(), x.cols);
  ys.resize(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t j = 0; j < x.cols; ++j) xs(r, j) = x(rows[r], j);
    ys[r] = y[rows[r]];
  }
}

}  // namespace

static std::expected<FittedRANSACRegressor, MlError> fit_coefficients(const RANSACRegressor& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, d = x.cols;
  std::size_t m = config.min_samples ? static_cast<std::size_t>(*config.min_samples) : d + 1;
  // Keeps the subset between 1 row and n: a request for 50 rows out of 20 becomes 20.
  m = std::min(std::max<std::size_t>(m, 1), n);
  double threshold = 0.0;
  if (config.residual_threshold) {
    threshold = *config.residual_threshold;
  } else {
    // The median absolute deviation from the median: outliers move neither, so
    // the band stays narrower than their shift.
    std::vector<double> deviation(n);
    // For y = {1, 2, 3, 4, 100} the centre is 3, the deviations are {2, 1, 0, 1, 97} and the
    // threshold is 1.
    for (std::size_t i = 0; i < n; ++i) deviation[i] = y[i];
    const double centre = median_of_sorted(deviation);
    for (std::size_t i = 0; i < n; ++i) deviation[i] = std::abs(y[i] - centre);
    // When over half of the targets are equal the median deviation is 0, and the floor leaves room
    // for rounding in the predictions.
    threshold = std::max(median_of_sorted(std::move(deviation)), 1e-10);
  }
  const LinearRegression ols{config.fit_intercept};
  ChaChaRng rng = ChaChaRng::from_seed(config.seed, 8);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::size_t best_count = 0;
  std::vector<bool> best_mask(n, false), mask(n);
  std::uint64_t trials = 0;
  Matrix xs;
  std::vector<double> ys;
  while (trials < config.max_trials) {
    // Never reset: each trial shuffles the previous order.
    shuffle_in_place(order, rng);
    gather(x, y, std::span<const std::size_t>(order.data(), m), xs, ys);
    // Counted before the fit can fail, so unusable subsets use up trials and the loop always ends.
    ++trials;
    auto model = fit(ols, xs.view(), VectorView::of(ys));
    if (!model) continue;
    auto predicted = model->predict(x);
    if (!predicted) continue;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A row exactly on the band's edge is an inlier, while a NaN prediction compares false and
      // is left out.
      mask[i] = std::abs(y[i] - (*predicted)[i]) <= threshold;
      count += mask[i] ? 1 : 0;
    }
    // The strict comparison lets the earliest trial win a tie. The mask is copied because the next
    // trial overwrites it.
    if (count > best_count) {
      best_count = count;
      best_mask = mask;
    }
  }
  // Also covers no trials and no successful fit, since best_count is then 0 and m is at least 1.
  if (best_count < m)
    return std::unexpected(MlError::convergence_failed(trials, "RANSAC could not find a valid consensus set"));
  std::vector<std::size_t> inliers;
  for (std::size_t i = 0; i < n; ++i)
    if (best_mask[i]) inliers.push_back(i);
  gather(x, y, inliers, xs, ys);
  auto refit = fit(ols, xs.view(), VectorView::of(ys));
  if (!refit) return std::unexpected(std::move(refit.error()));
  FittedRANSACRegressor out;
  // The mask is the winning trial's; it is not recomputed from the refitted coefficients.
  out.inlier_mask = std::move(best_mask);
  out.coef = std::move(refit->coef);
  out.intercept = refit->intercept;
  out.n_trials = trials;
  out.n_features = d;
  return out;
}

std::expected<FittedRANSACRegressor, MlError> fit(const RANSACRegressor& config, MatrixView x, VectorView y) {
  return with_finite_coefficients(fit_coefficients(config, x, y), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> FittedRANSACRegressor::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

// ---- Theil-Sen -------------------------------------------------------------

static std::expected<FittedTheilSenRegressor, MlError> fit_coefficients(const TheilSenRegressor& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, d = x.cols;
  if (n < 2) return std::unexpected(MlError::invalid_input("TheilSen requires at least 2 samples"));
  // d + 1 rows in general position fix d slopes and an intercept exactly; fewer rows cap the
  // subset at n.
  const std::size_t v = std::min(n, d + 1);
  // Candidates feature by feature, so each median reads one contiguous list.
  std::vector<std::vector<double>> candidates(d);
  std::vector<double> intercepts;
  std::size_t count = 0;
  // Small problems visit each pair instead of sampling, at most 50 · 49 / 2 = 1225 of them, so the
  // seed plays no part here.
  if (v == 2 && n <= 50) {
    std::vector<double> dx(d);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        double q = 0.0;
        for (std::size_t f = 0; f < d; ++f) {
          dx[f] = x(j, f) - x(i, f);
          q += dx[f] * dx[f];
        }
        // Skips pairs whose rows coincide in x, which define no slope; the negated test catches a
        // NaN distance too.
        if (!(q > 1e-15)) continue;
        // dx · ratio is the smallest slope vector joining both points, and for one feature it is
        // dy / dx. Points (1, 2) and (3, 8) give q = 4, ratio 1.5, slope 3 and intercept 2 − 3 =
        // −1.
        const double ratio = (y[j] - y[i]) / q;
        double at_i = 0.0;
        for (std::size_t f = 0; f < d; ++f) {
          candidates[f].push_back(dx[f] * ratio);
          at_i += x(i, f) * dx[f] * ratio;
        }
        if (config.fit_intercept) intercepts.push_back(y[i] - at_i);
        ++count;
      }
  } else {
    const LinearRegression ols{config.fit_intercept};
    ChaChaRng rng = ChaChaRng::from_seed(config.seed, 8);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    Matrix xs;
    std::vector<double> ys;
    for (std::uint64_t s = 0; s < config.max_subpopulation; ++s) {
      shuffle_in_place(order, rng);
      gather(x, y, std::span<const std::size_t>(order.data(), v), xs, ys);
      auto model = fit(ols, xs.view(), VectorView::of(ys));
      // A failed subset is not redrawn, so there may be fewer candidates than max_subpopulation.
      if (!model) continue;
      for (std::size_t f = 0; f < d; ++f) candidates[f].push_back(model->coef[f]);
      if (config.fit_intercept) intercepts.push_back(model->intercept);
      ++count;
    }
  }
  // Without this check the medians of empty lists would be 0 and pass for a fitted model.
  if (count == 0) return std::unexpected(MlError::convergence_failed(0, "TheilSen could not compute any slopes"));
  FittedTheilSenRegressor out;
  out.coef.resize(d);
  // Each feature takes its median separately, so the combined coefficients need not match any
  // single candidate fit.
  for (std::size_t f = 0; f < d; ++f) out.coef[f] = median_of_sorted(std::move(candidates[f]));
  out.intercept = config.fit_intercept ? median_of_sorted(std::move(intercepts)) : 0.0;
  out.n_features = d;
  return out;
}

std::expected<FittedTheilSenRegressor, MlError> fit(const TheilSenRegressor& config, MatrixView x, VectorView y) {
  return with_finite_coefficients(fit_coefficients(config, x, y), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> FittedTheilSenRegressor::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
