/*
 * Fits and evaluates two Gaussian classifiers, one with a covariance shared by the classes and one
 * with a covariance per class. Both fits start from the same grouping step, which turns the
 * targets into ascending integer classes with row lists, priors and means, and from the centred
 * cross products of each class. The linear fit pools these and condenses the pseudo-inverse into
 * coefficients and intercepts, so that scoring is a single matrix product. The quadratic fit keeps
 * a precision and log-determinant per class and evaluates log densities row by row. Position c
 * means the same class in every per-class array, which is how a winning column becomes a label.
 */
#include "ml/misc/discriminant.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/solvers.h"
#include "ml/misc/internal/dense_kernels.h"
#include "ml/misc/internal/mixture_kernels.h"
#include "ml/misc/internal/rows.h"

namespace rudivir::ml {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Map = Eigen::Map<RowMajor>;

// Rows per task of the quadratic probabilities; each task holds a deviation buffer of rows · d
// values, so this also bounds its scratch memory.
constexpr std::size_t kPredictRows = 256;
constexpr std::size_t kScoreRows = 16384;  // rows per task of the linear scores

// Entry c of each vector and row c of means describe the same class.
struct Groups {
  std::vector<std::int64_t> classes;
  std::vector<std::vector<std::size_t>> members;  // sample indices per class, in sample order
  std::vector<double> priors;
  Matrix means;
};

// The ordered map yields classes in ascending label order, which is what lets a last-index tie
// rule favour the higher label. An empty y forms no class and returns the too_few error, so the
// divisions by x.rows and rows.size() below never see zero.
std::expected<Groups, MlError> group(MatrixView x, VectorView y, const char* too_few) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  std::map<std::int64_t, std::vector<std::size_t>> by_label;
  // Targets 1.2 and 1.9 both truncate to class 1.
  for (std::size_t i = 0; i < y.size; ++i) by_label[saturating_cast<std::int64_t>(y[i])].push_back(i);
  if (by_label.size() < 2) return std::unexpected(MlError::invalid_input(too_few));
  Groups g;
  const std::size_t d = x.cols;
  g.means = Matrix(by_label.size(), d);
  for (auto& [label, rows] : by_label) {
    const std::size_t c = g.classes.size();
    g.classes.push_back(label);
    g.priors.push_back(static_cast<double>(rows.size()) / static_cast<double>(x.rows));
    for (std::size_t i : rows)
      for (std::size_t j = 0; j < d; ++j) g.means(c, j) += x(i, j);
    for (std::size_t j = 0; j < d; ++j) g.means(c, j) /= static_cast<double>(rows.size());
    // Moved last, because the prior and the mean above still need rows.size().
    g.members.push_back(std::move(rows));
  }
  return g;
}

// (X_k − mean_k)ᵀ(X_k − mean_k) of one class.
Matrix scatter(MatrixView x, const std::vector<std::size_t>& rows, const Matrix& means, std::size_t c) {
  const std::size_t d = x.cols;
  const auto di = static_cast<Eigen::Index>(d);
  RowMajor centred(static_cast<Eigen::Index>(rows.size()), di);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t j = 0; j < d; ++j)
      centred(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) = x(rows[r], j) - means(c, j);
  Matrix out(d, d);
  if (d > 0) Map(out.data.data(), di, di).noalias() = centred.transpose() * centred;
  return out;
}

// The class of each row's largest value, ties to the higher label.
std::vector<double> arg_max_labels(const Matrix& values, const std::vector<std::int64_t>& classes) {
  std::vector<double> out(values.rows);
  for (std::size_t i = 0; i < values.rows; ++i)
    out[i] = static_cast<double>(classes[misc_internal::last_arg_max(values, i)]);
  return out;
}

}  // namespace

// The class scores rest on the pooled precision alone; n_components affects only the number of
// rows in scalings, not coef or the predictions.
std::expected<FittedLinearDiscriminant, MlError> LinearDiscriminantAnalysis::fit(MatrixView x, VectorView y) const {
  auto grouped = group(x, y, "LDA requires at least 2 classes");
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  Groups& g = *grouped;
  internal::prepare_blas();
  const std::size_t n = x.rows, d = x.cols, k = g.classes.size();
  // Keeps the unsigned n - k used as a divisor below at 1 or more: three classes with one sample
  // each are rejected, a fourth sample gives divisor 1.
  if (n <= k)
    return std::unexpected(MlError::linear_algebra("the pooled covariance needs more samples (" + std::to_string(n) +
                                                   ") than classes (" + std::to_string(k) + ")"));
  FittedLinearDiscriminant out;
  out.n_features = d;
  out.xbar.assign(d, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) out.xbar[j] += x(i, j);
  for (double& v : out.xbar) v /= static_cast<double>(n);
  // The k class means, centred on their weighted mean, span at most k - 1 directions: 4 features
  // and 3 classes give m = 2. A requested count above that is ignored, so asking for 5 still gives
  // 2.
  std::size_t m = std::min(d, k - 1);
  if (n_components && *n_components <= m) m = static_cast<std::size_t>(*n_components);

  Matrix sw(d, d);
  for (std::size_t c = 0; c < k; ++c) {
    const Matrix s = scatter(x, g.members[c], g.means, c);
    for (std::size_t e = 0; e < sw.data.size(); ++e) sw.data[e] += s.data[e];
  }
  for (double& v : sw.data) v /= static_cast<double>(n - k);
  // Blends the covariance with a multiple of the identity that has the same trace. With s = 0.5
  // and diagonal (4, 2) the target is 3, the diagonal becomes (3.5, 2.5) and off-diagonal entries
  // halve. The trace is summed first because the loop overwrites the diagonal.
  if (shrinkage) {
    double trace = 0.0;
    for (std::size_t j = 0; j < d; ++j) trace += sw(j, j);
    const double s = *shrinkage, target = d > 0 ? trace / static_cast<double>(d) : 0.0;
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b) sw(a, b) = (1 - s) * sw(a, b) + (a == b ? s * target : 0.0);
  }
  Matrix sb(d, d);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b)
        sb(a, b) += g.priors[c] * (g.means(c, a) - out.xbar[a]) * (g.means(c, b) - out.xbar[b]);
  // A pseudo-inverse still exists when features are collinear or outnumber the degrees of freedom.
  const Matrix precision = pinv(sw.view());
  Matrix product(d, d);
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t e = 0; e < d; ++e) {
      const double p = precision(a, e);
      for (std::size_t b = 0; b < d; ++b) product(a, b) += p * sb(e, b);
    }
  const Svd decomposition = svd(product.view());
  std::vector<std::size_t> order(decomposition.s.size());
  // Sorts indices rather than values so each singular value stays paired with its column of u;
  // equal values keep their order.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return decomposition.s[a] > decomposition.s[b]; });
  out.scalings = Matrix(m, d);
  for (std::size_t c = 0; c < m && c < order.size(); ++c)
    for (std::size_t j = 0; j < d; ++j) out.scalings(c, j) = decomposition.u(j, order[c]);

  out.coef = Matrix(k, d);
  out.intercept.assign(k, 0.0);
  // The term xᵀPx is the same for each class and is left out, so scores are log posteriors up to a
  // constant per row. With one feature, mean 2, precision 0.5 and prior 0.5, coef is 1 and the
  // intercept is ln 0.5 - 1 = -1.693.
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t b = 0; b < d; ++b) {
      double s = 0.0;
      for (std::size_t a = 0; a < d; ++a) s += g.means(c, a) * precision(a, b);
      out.coef(c, b) = s;
    }
    double dot = 0.0;
    for (std::size_t j = 0; j < d; ++j) dot += out.coef(c, j) * g.means(c, j);
    out.intercept[c] = std::log(g.priors[c]) - 0.5 * dot;
  }
  out.classes = std::move(g.classes);
  out.priors = std::move(g.priors);
  out.means = std::move(g.means);
  return out;
}

std::expected<Matrix, MlError> FittedLinearDiscriminant::decision_scores(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  const std::size_t k = classes.size(), d = n_features;
  Matrix out(x.rows, k);
  if (x.rows == 0 || k == 0) return out;
  // Each score sums x(i, j)·coef(c, j) in feature order, then adds the intercept:
  // the lane kernel over coefᵀ, four rows by up to eight classes at a time, in row
  // bands on the pool (a row's scores do not depend on its band).
  std::vector<double> by_feature(d * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < d; ++j) by_feature[j * k + c] = coef(c, j);
  // Declared outside the branch because rows may view it until the tasks finish. Negative strides
  // need the copy, since the kernel takes strides as std::size_t.
  Matrix copy;
  MatrixView rows = x;
  if (x.row_stride < 0 || x.col_stride < 0) {
    copy = Matrix::copy_of(x);
    rows = copy.view();
  }
  const auto ci = static_cast<std::size_t>(rows.row_stride), cq = static_cast<std::size_t>(rows.col_stride);
  parallel::for_each_chunk(x.rows, kScoreRows, [&](std::size_t begin, std::size_t end) {
    misc_internal::product_rows(rows.data, ci, cq, d, by_feature.data(), k, intercept.data(), out.data.data(), begin,
                                end);
  });
  return out;
}

std::expected<std::vector<double>, MlError> FittedLinearDiscriminant::predict(MatrixView x) const {
  auto scores = decision_scores(x);
  if (!scores) return std::unexpected(std::move(scores.error()));
  return arg_max_labels(*scores, classes);
}

std::expected<FittedQuadraticDiscriminant, MlError> QuadraticDiscriminantAnalysis::fit(MatrixView x,
                                                                                     VectorView y) const {
  auto grouped = group(x, y, "QDA requires at least 2 classes");
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  Groups& g = *grouped;
  internal::prepare_blas();
  const std::size_t d = x.cols, k = g.classes.size();
  FittedQuadraticDiscriminant out;
  out.n_features = d;
  for (std::size_t c = 0; c < k; ++c) {
    Matrix cov = scatter(x, g.members[c], g.means, c);
    // A class with one sample divides by 1 instead of 0 and gets a zero covariance; five samples
    // divide by 4.
    const double divisor = static_cast<double>(std::max<std::size_t>(g.members[c].size(), 2) - 1);
    for (double& v : cov.data) v /= divisor;
    // Unlike the linear shrinkage, this only adds to the diagonal: reg_param 0.1 with diagonal (4,
    // 2) adds 0.3 to both entries.
    if (reg_param > 0 && d > 0) {
      double trace = 0.0;
      for (std::size_t j = 0; j < d; ++j) trace += cov(j, j);
      const double r = reg_param * trace / static_cast<double>(d);
      for (std::size_t j = 0; j < d; ++j) cov(j, j) += r;
    }
    out.precisions.push_back(pinv_symmetric(cov.view()));  // covariances are symmetric
    const SignLogDet ld = slogdet(cov.view());
    out.log_dets.push_back(ld.sign > 0 ? ld.logdet : kMinusInf);
    // Moved only after the precision and the log-determinant have been taken from it.
    out.covariances.push_back(std::move(cov));
  }
  out.classes = std::move(g.classes);
  out.priors = std::move(g.priors);
  out.means = std::move(g.means);
  return out;
}

// Fills each row with log prior plus log density per class, then normalises it in place.
std::expected<Matrix, MlError> FittedQuadraticDiscriminant::predict_proba(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  const std::size_t k = classes.size(), d = n_features;
  Matrix out(x.rows, k);
  if (x.rows == 0) return out;
  // Row blocks of a fixed size, each written to its own rows: the result does not
  // depend on the thread count. Per class, the quadratic forms δᵀPδ of a block on
  // the mixture kernels (the deviations stored feature by feature).
  parallel::for_each_chunk(x.rows, kPredictRows, [&](std::size_t begin, std::size_t end) {
    const std::size_t rows = end - begin;
    // The buffers are reused from class to class; the zeros in forms stand as the quadratic form
    // when there are no features.
    std::vector<double> deltas(rows * d), forms(rows, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
      if (d > 0) {
        misc_internal::deviations_by_feature(x, begin, end, means.data.data() + c * d, nullptr, deltas.data());
        misc_internal::quadratic_forms(deltas.data(), rows, d, precisions[c].data.data(), forms.data());
      }
      // For d = 1, variance 1, deviation 2 and prior 0.5 the entry is -0.693 - 0.5 · (1.838 + 4 +
      // 0) = -3.612.
      const double log_prior = std::log(priors[c]), base = static_cast<double>(d) * kLn2Pi;
      for (std::size_t i = 0; i < rows; ++i)
        out(begin + i, c) = log_prior - 0.5 * (base + forms[i] + log_dets[c]);
    }
    // Runs after the class loop because normalising a row needs the log values of all its classes.
    for (std::size_t i = begin; i < end; ++i) misc_internal::softmax_row(out.data.data() + i * k, k);
  });
  return out;
}

std::expected<std::vector<double>, MlError> FittedQuadraticDiscriminant::predict(MatrixView x) const {
  auto proba = predict_proba(x);
  if (!proba) return std::unexpected(std::move(proba.error()));
  return arg_max_labels(*proba, classes);
}

}  // namespace rudivir::ml
