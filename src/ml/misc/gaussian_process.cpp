/*
 * Builds covariance matrices from a kernel tree and fits a regression by factoring the training
 * covariance into a Cholesky factor and solving for one weight per training row. Fitting centres
 * the target, searches the kernel's log parameters by repeatedly factoring and comparing
 * likelihoods, then factors once more with the winner. Prediction only evaluates the kernel
 * between new and stored rows, takes the weighted sum and adds the target mean back.
 */
#include "ml/misc/gaussian_process.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/decomposition.h"
#include "ml/misc/internal/rows.h"
#include "ml/misc/internal/sizes.h"

namespace rudivir::ml {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt5 = 2.23606797749979;
constexpr double kFiveThirds = 1.6666666666666667;
constexpr double kGolden = 0.6180339887498949;
constexpr std::size_t kRowGrain = 64;

double squared_distance(MatrixView a, std::size_t i, MatrixView b, std::size_t j) {
  double s = 0.0;
  for (std::size_t f = 0; f < a.cols; ++f) {
    const double d = a(i, f) - b(j, f);
    s += d * d;
  }
  return s;
}

// Fills out(i, j) = value(squared distance of row i of A and row j of B).
template <typename Value>
void fill_by_distance(MatrixView a, MatrixView b, Matrix& out, Value value) {
  // Chunks cover separate rows of out, so the workers write without locking.
  parallel::for_each_chunk(a.rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < b.rows; ++j) out(i, j) = value(squared_distance(a, i, b, j));
  });
}

// Compares identity, not contents: two equal copies at different addresses count as different
// matrices.
bool same_matrix(MatrixView a, MatrixView b) {
  return a.data == b.data && a.rows == b.rows && a.cols == b.cols && a.row_stride == b.row_stride &&
         a.col_stride == b.col_stride;
}

}  // namespace

// Only this constructor fills children_, so an empty children_ marks a leaf, which the recursive
// methods below rely on.
Kernel::Kernel(Tag tag, Kernel left, Kernel right) : tag_(tag) {
  children_.reserve(2);
  children_.push_back(std::move(left));
  children_.push_back(std::move(right));
}

Matrix Kernel::evaluate(MatrixView a, MatrixView b) const {
  Matrix out(a.rows, b.rows);
  switch (tag_) {
    case Tag::Rbf: {
      // With a length scale of 2 the denominator is 8, so a squared distance of 8 gives exp(-1).
      const double denominator = 2.0 * value_ * value_;
      fill_by_distance(a, b, out, [&](double s) { return std::exp(-s / denominator); });
      break;
    }
    case Tag::Matern: {
      const double ls = value_;
      // The limit of infinite nu is the squared-exponential form. It has to be tested before the
      // final else, which would otherwise give infinity the 2.5 formula.
      if (std::isinf(nu_) && nu_ > 0) {
        fill_by_distance(a, b, out, [&](double s) {
          const double d = std::sqrt(s) / ls;
          return std::exp(-0.5 * d * d);
        });
      } else if (std::abs(nu_ - 0.5) < 1e-10) {
        fill_by_distance(a, b, out, [&](double s) { return std::exp(-(std::sqrt(s) / ls)); });
      } else if (std::abs(nu_ - 1.5) < 1e-10) {
        fill_by_distance(a, b, out, [&](double s) {
          const double d = std::sqrt(s) / ls;
          return (1.0 + kSqrt3 * d) * std::exp(-kSqrt3 * d);
        });
      } else {
        fill_by_distance(a, b, out, [&](double s) {
          const double d = std::sqrt(s) / ls;
          return (1.0 + kSqrt5 * d + kFiveThirds * d * d) * std::exp(-kSqrt5 * d);
        });
      }
      break;
    }
    // Writes only the diagonal, so the remaining entries rely on the zeros out starts with.
    case Tag::White:
      if (same_matrix(a, b))
        for (std::size_t i = 0; i < a.rows; ++i) out(i, i) = value_;
      break;
    case Tag::Constant:
      std::fill(out.data.begin(), out.data.end(), value_);
      break;
    case Tag::Sum:
    case Tag::Product: {
      // Both children receive the same two views, so a White leaf at any depth makes the same
      // identity test as it would at the root.
      out = children_[0].evaluate(a, b);
      const Matrix right = children_[1].evaluate(a, b);
      if (tag_ == Tag::Sum)
        for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] += right.data[i];
      else
        for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] *= right.data[i];
      break;
    }
  }
  return out;
}

std::size_t Kernel::n_hyperparameters() const {
  if (children_.empty()) return 1;
  return children_[0].n_hyperparameters() + children_[1].n_hyperparameters();
}

void Kernel::collect(std::vector<double>& out) const {
  if (children_.empty()) {
    // Working in logs keeps every searched value positive once exponentiated. The visiting order
    // here must match the one in rebuilt, or parameters would go to the wrong leaves.
    out.push_back(std::log(value_));
    return;
  }
  children_[0].collect(out);
  children_[1].collect(out);
}

std::vector<double> Kernel::log_hyperparameters() const {
  std::vector<double> out;
  collect(out);
  return out;
}

// The span is taken by reference and serves as a shared cursor: each leaf reads the front entry
// and advances it. For a sum of Rbf and White with theta {0, log 0.1}, the left leaf takes 0 and
// becomes 1, then the right one becomes 0.1. The left call must therefore finish before the right
// one starts.
Kernel Kernel::rebuilt(std::span<const double>& theta) const {
  if (children_.empty()) {
    Kernel leaf = *this;
    leaf.value_ = std::exp(theta.front());
    theta = theta.subspan(1);
    return leaf;
  }
  Kernel left = children_[0].rebuilt(theta);
  Kernel right = children_[1].rebuilt(theta);
  return Kernel(tag_, std::move(left), std::move(right));
}

Kernel Kernel::with_log_hyperparameters(std::span<const double> theta) const {
  // Checked once here because rebuilt reads the front without testing for an empty span; surplus
  // entries are ignored.
  if (theta.size() < n_hyperparameters()) throw std::invalid_argument("with_log_hyperparameters: theta too short");
  return rebuilt(theta);
}

// Solves from the top row down, each row using the z values already found. With L rows {2, 0} and
// {1, 3} and b = {4, 8}, z[0] = 4 / 2 = 2 and z[1] = (8 - 1 * 2) / 3 = 2. The diagonal must be
// non-zero.
std::vector<double> forward_substitution(const Matrix& l, std::span<const double> b) {
  std::vector<double> z(b.begin(), b.end());
  for (std::size_t i = 0; i < z.size(); ++i) {
    double s = z[i];
    const double* row = l.data.data() + i * l.cols;
    for (std::size_t j = 0; j < i; ++j) s -= row[j] * z[j];
    z[i] = s / row[i];
  }
  return z;
}

// Solves Lᵀ·a = z a row of L at a time: once a[i] is known, its share leaves every
// earlier equation, so the factor is read along its rows.
std::vector<double> back_substitution(const Matrix& l, std::span<const double> z) {
  std::vector<double> a(z.begin(), z.end());
  // The test happens before the decrement, so the unsigned index visits size - 1 down to 0 without
  // wrapping. With L rows {2, 0} and {1, 3} and z = {2, 3}, a[1] = 1, the first entry drops to 1,
  // and a[0] = 0.5.
  for (std::size_t i = a.size(); i-- > 0;) {
    const double* row = l.data.data() + i * l.cols;
    const double value = a[i] / row[i];
    a[i] = value;
    for (std::size_t j = 0; j < i; ++j) a[j] -= row[j] * value;
  }
  return a;
}

namespace {

// What one factorisation yields: the lower factor, the weights that solve the regularised system,
// and the log marginal likelihood.
struct Factored {
  Matrix l;
  std::vector<double> dual_coef;
  double log_likelihood = 0.0;
};

// Shared by the likelihood search and the final fit, so both score a kernel in the same way. x is
// passed as both arguments of evaluate, which is what lets White add its noise to the diagonal.
std::expected<Factored, MlError> factor(const Kernel& kernel, double alpha, MatrixView x, std::span<const double> yc) {
  (void)misc_internal::checked_product(x.rows, x.rows);
  Matrix k = kernel.evaluate(x, x);
  for (std::size_t i = 0; i < x.rows; ++i) k(i, i) += alpha;
  auto l = cholesky(k.view());
  if (!l) return std::unexpected(std::move(l.error()));
  Factored out;
  out.l = std::move(*l);
  // Two triangular solves give the weights (K + alpha·I)⁻¹·yc without forming an inverse.
  out.dual_coef = back_substitution(out.l, forward_substitution(out.l, yc));
  double fit = 0.0, log_diag = 0.0;
  for (std::size_t i = 0; i < yc.size(); ++i) fit += yc[i] * out.dual_coef[i];
  for (std::size_t i = 0; i < x.rows; ++i) log_diag += std::log(out.l(i, i));
  // The determinant is the squared product of the factor's diagonal, so half its logarithm is just
  // the sum of the diagonal's logs.
  out.log_likelihood = -0.5 * fit - log_diag - static_cast<double>(x.rows) * 0.5 * kLn2Pi;
  return out;
}

}  // namespace

std::expected<double, MlError> GaussianProcessRegressor::log_marginal_likelihood(const Kernel& k, MatrixView x,
                                                                                 std::span<const double> yc) const {
  auto factored = factor(k, alpha, x, yc);
  if (!factored) return std::unexpected(std::move(factored.error()));
  return factored->log_likelihood;
}

// Improves one coordinate at a time, holding the others at their latest values, including those
// already moved in the same sweep.
std::vector<double> GaussianProcessRegressor::optimize_kernel(std::vector<double> theta, MatrixView x,
                                                              std::span<const double> yc) const {
  constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
  for (int sweep = 0; sweep < 20; ++sweep) {
    const std::vector<double> previous = theta;
    for (std::size_t e = 0; e < theta.size(); ++e) {
      // Probes a copy, so theta itself changes only when the coordinate's search ends. Each call
      // costs a full factorisation.
      auto f = [&](double t) {
        std::vector<double> trial = theta;
        trial[e] = t;
        auto value = log_marginal_likelihood(kernel.with_log_hyperparameters(trial), x, yc);
        return value ? *value : kMinusInf;
      };
      double a = theta[e] - 2.0, b = theta[e] + 2.0;
      // Each step keeps about 0.618 of the bracket, so the initial width of 4 shrinks to roughly
      // 0.00026 after 20 steps. From the bracket -2 to 2 the first probes are near -0.472 and
      // 0.472. On a tie, including two failed probes, the lower part is kept.
      for (int step = 0; step < 20; ++step) {
        const double h = (b - a) * kGolden;
        const double c1 = b - h, c2 = a + h;
        if (f(c1) < f(c2))
          a = c1;
        else
          b = c2;
      }
      theta[e] = (a + b) / 2.0;
    }
    double moved = 0.0;
    for (std::size_t e = 0; e < theta.size(); ++e) moved += (theta[e] - previous[e]) * (theta[e] - previous[e]);
    // Stops early once a whole sweep moves theta by less than 1e-5 in Euclidean length.
    if (std::sqrt(moved) < 1e-5) break;
  }
  return theta;
}

std::expected<FittedGaussianProcess, MlError> GaussianProcessRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_finite_target(y); !ok) return std::unexpected(std::move(ok.error()));
  // Written as a negation so that a NaN alpha is rejected too.
  if (!(alpha >= 0)) return std::unexpected(MlError::invalid_parameter("alpha", "must be >= 0"));
  (void)misc_internal::checked_product(x.rows, x.rows);
  const std::size_t n = x.rows;
  // The training matrix is copied first, so White's "same matrix" test sees one
  // storage throughout the fit and at the end.
  Matrix x_train = Matrix::copy_of(x);
  const MatrixView xv = x_train.view();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += y[i];
  const double y_mean = sum / static_cast<double>(n);
  std::vector<double> yc(n);
  // The kernel model has zero mean, so it is fitted to deviations from the average, and predict
  // adds the average back.
  for (std::size_t i = 0; i < n; ++i) yc[i] = y[i] - y_mean;

  Kernel fitted_kernel = kernel;
  if (optimize_hyperparameters) {
    const std::vector<double> theta0 = kernel.log_hyperparameters();
    const std::size_t p = theta0.size();
    ChaChaRng rng = seeded_rng(random_state);
    std::vector<double> best = theta0;
    auto first = log_marginal_likelihood(kernel, xv, yc);
    // The configured kernel is the score to beat; if it cannot be factored, any start with a
    // finite likelihood replaces it.
    double best_value = first ? *first : -std::numeric_limits<double>::infinity();
    // Every starting point is drawn before any search runs, in restart order; the
    // searches may then run at once and are compared in that same order.
    const std::size_t restarts = static_cast<std::size_t>(n_restarts_optimizer);
    // One extra slot holds the search that begins from the configured parameters, placed after the
    // random ones.
    std::vector<std::vector<double>> starts(restarts + 1);
    for (std::size_t r = 0; r < restarts; ++r) {
      starts[r].resize(p);
      // Draws log parameters between -4 and 4, which is about 0.018 to 54.6 in natural units.
      for (double& v : starts[r]) v = 8.0 * uniform01(rng) - 4.0;
    }
    starts[restarts] = theta0;
    struct Outcome {
      std::vector<double> theta;
      std::optional<double> value;
    };
    // Each task reads its own start and shared inputs that stay unchanged. The likelihood is
    // computed again afterwards because optimize_kernel returns only theta.
    const std::vector<Outcome> outcomes = parallel::map<Outcome>(starts.size(), [&](std::size_t r) {
      Outcome o{optimize_kernel(starts[r], xv, yc), std::nullopt};
      auto value = log_marginal_likelihood(kernel.with_log_hyperparameters(o.theta), xv, yc);
      if (value) o.value = *value;
      return o;
    });
    // Only a strictly higher likelihood wins, so ties keep the configured kernel or the earlier
    // start.
    for (const Outcome& o : outcomes)
      if (o.value && *o.value > best_value) {
        best = o.theta;
        best_value = *o.value;
      }
    fitted_kernel = kernel.with_log_hyperparameters(best);
  }
  // The search keeps only parameters and scores, so the chosen kernel is factored again to obtain
  // the factor and weights to store.
  auto factored = factor(fitted_kernel, alpha, xv, yc);
  if (!factored) return std::unexpected(std::move(factored.error()));
  FittedGaussianProcess out;
  out.theta = fitted_kernel.log_hyperparameters();
  // xv views this matrix, so the move has to come after the last factorisation that uses it.
  out.x_train = std::move(x_train);
  out.y_train = std::move(yc);
  out.cholesky_factor = std::move(factored->l);
  out.dual_coef = std::move(factored->dual_coef);
  out.y_mean = y_mean;
  out.log_marginal_likelihood = factored->log_likelihood;
  out.n_features = x.cols;
  out.kernel = std::move(fitted_kernel);
  // A target near the largest doubles overflows the weights: the fit fails
  // rather than predicting infinities.
  bool finite = !is_non_finite(out.y_mean);
  for (const double c : out.dual_coef) finite &= !is_non_finite(c);
  if (!finite) return std::unexpected(MlError::numerical("dual coefficients are not finite \xE2\x80\x94 scale the target"));
  return out;
}

std::expected<std::vector<double>, MlError> FittedGaussianProcess::predict(MatrixView x) const {
  if (auto ok = misc_internal::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  (void)misc_internal::checked_product(x.rows, x_train.rows);
  // White adds nothing here unless the caller passes the stored training matrix itself; otherwise
  // its noise acts only through the weights.
  const Matrix k = kernel.evaluate(x, x_train.view());
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double s = 0.0;
    const double* row = k.data.data() + i * k.cols;
    // k has one column per training row, matching the length of dual_coef.
    for (std::size_t j = 0; j < k.cols; ++j) s += row[j] * dual_coef[j];
    out[i] = s + y_mean;
  }
  return out;
}

}  // namespace rudivir::ml
