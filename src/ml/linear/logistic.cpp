#include "ml/linear/logistic.h"

#include <algorithm>
#include <cmath>

#include "ml/core/vector_exp.h"
#include "ml/linear/internal/common.h"
#include "ml/linear/internal/unit_log1p.h"
#include "ml/linear/lbfgs.h"
#include "ml/linear/saga.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace {

constexpr double kClip = 1e-15;
// Below this score the sigmoid is at most 0.5 - 2e-7, far from rounding to 0.5.
constexpr double kSurelyFirstClass = -1e-6;

std::expected<void, MlError> check_config(const LogisticRegression& c) {
  if (!(c.C > 0)) return std::unexpected(MlError::invalid_parameter("C", "must be > 0"));
  if (c.max_iter == 0) return std::unexpected(MlError::invalid_parameter("max_iter", "must be > 0"));
  if (c.tol < 0) return std::unexpected(MlError::invalid_parameter("tol", "must be >= 0"));
  if (c.penalty == Penalty::ElasticNet && !(c.l1_ratio >= 0 && c.l1_ratio <= 1))
    return std::unexpected(MlError::invalid_parameter("l1_ratio", "must be in [0, 1]"));
  if (c.solver == LogisticSolver::Lbfgs && (c.penalty == Penalty::L1 || c.penalty == Penalty::ElasticNet))
    return std::unexpected(
        MlError::invalid_parameter("solver", "L-BFGS does not support L1 or ElasticNet penalty; use SAGA"));
  return {};
}

// Rows of each probability matrix row: each row minus its maximum, exponentiated,
// divided by its sum.
void softmax_rows(ColMatrix& z) {
  for (Eigen::Index i = 0; i < z.rows(); ++i) {
    const double top = z.row(i).maxCoeff();
    z.row(i) = (z.row(i).array() - top).exp();
    z.row(i) /= z.row(i).sum();
  }
}

// −ln(1 − 1e-15) and −ln(1e-15): the loss of one row once its probability is
// clipped to [1e-15, 1 − 1e-15].
const double kLeastLoss = -std::log(1.0 - kClip);
const double kMostLoss = -std::log(kClip);

struct BinaryProblem {
  MatrixView x;  // contiguous rows or contiguous columns
  const Vector& t;
  const Vector& sw;  // empty: weights 1
  double alpha;
  bool fit_intercept;
  mutable Vector z;
  mutable Vector r;

  // Rows [begin, end): z holds x·w there on entry and each row's weighted loss
  // on return, r its weighted s − t. With z the score and e = exp(−|z|), both
  // found four rows at a time: s = 1/(1 + e) for z >= 0 and e/(1 + e) below,
  // −ln s = max(−z, 0) + ln(1 + e) and −ln(1 − s) = max(z, 0) + ln(1 + e), each
  // held within the losses of the clipped probabilities.
  void rows(std::size_t begin, std::size_t end, double b) const {
    const std::size_t len = end - begin;
    double* __restrict zs = z.data() + begin;
    double* __restrict e = r.data() + begin;
    const double* __restrict tv = t.data() + begin;
    for (std::size_t i = 0; i < len; ++i) {
      zs[i] += b;
      e[i] = -std::abs(zs[i]);
    }
    vector_exp_in_place(e, len);
    // ln(1 + e) a stretch of rows at a time, beside e, which gives s.
    constexpr std::size_t kStretch = 256;
    double l[kStretch];
    for (std::size_t from = 0; from < len; from += kStretch) {
      const std::size_t count = std::min(kStretch, len - from);
      std::copy_n(e + from, count, l);
      unit_log1p_in_place(l, count);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = from + k;
        const double zi = zs[i], ei = e[i];
        const double s = zi >= 0 ? 1.0 / (1.0 + ei) : ei / (1.0 + ei);
        const double ti = tv[i];
        const double positive = std::clamp(std::max(-zi, 0.0) + l[k], kLeastLoss, kMostLoss);
        const double negative = std::clamp(std::max(zi, 0.0) + l[k], kLeastLoss, kMostLoss);
        // Targets are 0 or 1, so one of the two terms is multiplied by 0.
        const double term = ti == 1.0 ? positive : ti == 0.0 ? negative : ti * positive + (1.0 - ti) * negative;
        const double v = sw.size() == 0 ? 1.0 : sw(static_cast<Eigen::Index>(begin + i));
        zs[i] = v * term;
        e[i] = v * (s - ti);
      }
    }
  }

  double operator()(std::span<const double> w, std::span<double> grad) const {
    const auto n = static_cast<Eigen::Index>(x.rows), d = static_cast<Eigen::Index>(x.cols);
    const Eigen::Map<const Vector> coef(w.data(), d);
    const double b = fit_intercept ? w[static_cast<std::size_t>(d)] : 0.0;
    // The rows' losses are summed after the pass in row order, so the loss is
    // the same at any thread count.
    columns_round_trip(x, w.data(), z, r, [&](std::size_t begin, std::size_t end) { rows(begin, end, b); },
                       grad.data());
    double loss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) loss += z(i);
    const double nn = static_cast<double>(n);
    loss = loss / nn + 0.5 * alpha * coef.squaredNorm();
    Eigen::Map<Vector> g(grad.data(), d);
    g = g / nn + alpha * coef;
    if (fit_intercept) grad[static_cast<std::size_t>(d)] = r.sum() / nn;
    return loss;
  }
};

struct MultinomialProblem {
  const ColMatrix& x;
  const ColMatrix& onehot;  // n×K
  const Vector& sw;
  double alpha;
  bool fit_intercept;
  mutable ColMatrix p;

  double operator()(std::span<const double> w, std::span<double> grad) const {
    const Eigen::Index n = x.rows(), d = x.cols(), k = onehot.cols();
    const Eigen::Index q = d + (fit_intercept ? 1 : 0);
    // Block c of w is column c of a q×K matrix.
    const Eigen::Map<const ColMatrix> blocks(w.data(), q, k);
    p.noalias() = x * blocks.topRows(d);
    if (fit_intercept) p.rowwise() += blocks.row(d);
    softmax_rows(p);
    double loss = 0.0;
    for (Eigen::Index c = 0; c < k; ++c)
      for (Eigen::Index i = 0; i < n; ++i) {
        const double v = sw.size() == 0 ? 1.0 : sw(i);
        if (onehot(i, c) != 0.0) loss -= v * onehot(i, c) * std::log(std::clamp(p(i, c), kClip, 1.0 - kClip));
      }
    p -= onehot;
    if (sw.size() != 0) p = sw.asDiagonal() * p;
    const double nn = static_cast<double>(n);
    loss = loss / nn + 0.5 * alpha * blocks.topRows(d).squaredNorm();
    Eigen::Map<ColMatrix> g(grad.data(), q, k);
    g.topRows(d).noalias() = x.transpose() * p;
    g.topRows(d) = g.topRows(d) / nn + alpha * blocks.topRows(d);
    if (fit_intercept) g.row(d) = p.colwise().sum() / nn;
    return loss;
  }
};

}  // namespace

std::expected<LogisticRegressionModel, MlError> fit(const LogisticRegression& config, MatrixView x, VectorView y,
                                                    const FitOptions& options) {
  if (auto ok = check_config(config); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  LogisticRegressionModel model;
  model.classes = distinct_classes(y);
  if (model.classes.size() < 2) return std::unexpected(MlError::invalid_input("y must contain at least 2 classes"));
  if (auto ok = check_sample_weight(options, x.rows, false); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, d = x.cols, k = model.classes.size();
  const std::optional<std::vector<double>> weights = row_weights(options, y);
  Vector sw;
  if (weights) sw = Eigen::Map<const Vector>(weights->data(), static_cast<Eigen::Index>(n));
  const double alpha = 1.0 / (config.C * static_cast<double>(n));
  model.n_features = d;
  const std::size_t q = d + (config.fit_intercept ? 1 : 0);

  if (k > 2 && config.multiclass_form == MulticlassForm::Multinomial) {
    if (config.penalty != Penalty::L2 && config.penalty != Penalty::None)
      return std::unexpected(
          MlError::invalid_parameter("penalty", "multinomial only supports L2 or None penalty with L-BFGS"));
    ColMatrix onehot = ColMatrix::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < k; ++c)
        if (std::abs(model.classes[c] - y[i]) < 1e-15) {
          onehot(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = 1.0;
          break;
        }
    const ColMatrix xe = to_columns(x);
    const MultinomialProblem problem{xe, onehot, sw, config.penalty == Penalty::None ? 0.0 : alpha,
                                     config.fit_intercept, {}};
    LbfgsResult solved = lbfgs_minimise(std::cref(problem), std::vector<double>(q * k, 0.0), config.max_iter,
                                        config.tol, LbfgsNanTrial::Accept);
    model.n_iter = {solved.n_iter};
    model.coef = Matrix(k, d);
    model.intercept.assign(k, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
      std::copy_n(solved.w.begin() + static_cast<std::ptrdiff_t>(c * q), d,
                  model.coef.data.begin() + static_cast<std::ptrdiff_t>(c * d));
      if (config.fit_intercept) model.intercept[c] = solved.w[c * q + d];
    }
    model.form = LogisticRegressionModel::Form::Multinomial;
    return model;
  }

  const std::size_t problems = k == 2 ? 1 : k;
  ColMatrix copy;
  const MatrixView xv = config.solver == LogisticSolver::Lbfgs ? readable(x, copy) : x;
  model.coef = Matrix(problems, d);
  model.intercept.assign(problems, 0.0);
  Vector t(static_cast<Eigen::Index>(n));
  for (std::size_t r = 0; r < problems; ++r) {
    const double positive = k == 2 ? model.classes[1] : model.classes[r];
    for (std::size_t i = 0; i < n; ++i) t(static_cast<Eigen::Index>(i)) = std::abs(y[i] - positive) < 1e-15 ? 1.0 : 0.0;
    std::vector<double> coef;
    double intercept = 0.0;
    std::uint64_t iterations = 0;
    if (config.solver == LogisticSolver::Saga) {
      double l1 = 0.0, l2 = 0.0;
      switch (config.penalty) {
        case Penalty::L1: l1 = alpha; break;
        case Penalty::L2: l2 = alpha; break;
        case Penalty::ElasticNet:
          l2 = alpha * (1.0 - config.l1_ratio);
          l1 = alpha * config.l1_ratio;
          break;
        case Penalty::None: break;
      }
      SagaResult solved = saga_fit_binary(x, std::span<const double>(t.data(), n),
                                          weights ? std::span<const double>(*weights) : std::span<const double>(), l2,
                                          l1, config.max_iter, config.tol, config.fit_intercept);
      coef = std::move(solved.coef);
      intercept = config.fit_intercept ? solved.intercept : 0.0;
      iterations = solved.epochs;
    } else {
      const BinaryProblem problem{xv, t, sw, config.penalty == Penalty::None ? 0.0 : alpha, config.fit_intercept, {}, {}};
      LbfgsResult solved = lbfgs_minimise(std::cref(problem), std::vector<double>(q, 0.0), config.max_iter,
                                          config.tol, LbfgsNanTrial::Accept);
      if (config.fit_intercept) intercept = solved.w[d];
      solved.w.resize(d);
      coef = std::move(solved.w);
      iterations = solved.n_iter;
    }
    std::copy(coef.begin(), coef.end(), model.coef.data.begin() + static_cast<std::ptrdiff_t>(r * d));
    model.intercept[r] = intercept;
    model.n_iter.push_back(iterations);
  }
  model.form = LogisticRegressionModel::Form::OneVsRest;
  return model;
}

std::expected<Matrix, MlError> LogisticRegressionModel::decision_scores(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  return linear_scores(x, coef, intercept);
}

namespace {

// Turns one row of scores into class probabilities, in place.
void probabilities_in_place(const LogisticRegressionModel& model, double* row) {
  const std::size_t k = model.classes.size();
  if (model.form == LogisticRegressionModel::Form::Multinomial) {
    double top = row[0];
    for (std::size_t c = 1; c < k; ++c) top = std::max(top, row[c]);
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) sum += row[c] = std::exp(row[c] - top);
    for (std::size_t c = 0; c < k; ++c) row[c] /= sum;
  } else if (model.coef.rows == 1) {
    const double p = sigmoid(row[0]);
    row[0] = 1.0 - p;
    row[1] = p;
  } else {
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) sum += row[c] = sigmoid(row[c]);
    if (sum > 0)
      for (std::size_t c = 0; c < k; ++c) row[c] /= sum;
  }
}

// Scores with room for every class: the binary form scores one column and
// leaves the second for its probability.
Matrix class_scores(const LogisticRegressionModel& model, MatrixView x) {
  Matrix scores = linear_scores(x, model.coef, model.intercept);
  if (scores.cols == model.classes.size()) return scores;
  Matrix wide(x.rows, model.classes.size());
  for (std::size_t i = 0; i < x.rows; ++i) wide(i, 0) = scores(i, 0);
  return wide;
}

}  // namespace

std::expected<Matrix, MlError> LogisticRegressionModel::class_probabilities(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  Matrix out = class_scores(*this, x);
  const std::size_t k = classes.size();
  for_row_bands(x.rows, x.rows * k * 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) probabilities_in_place(*this, out.data.data() + i * k);
  });
  return out;
}

std::expected<std::vector<double>, MlError> LogisticRegressionModel::predict(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t k = classes.size();
  std::vector<double> out(x.rows);
  if (form == Form::OneVsRest && coef.rows == 1) {
    // A score >= 0 gives a probability >= 0.5, so the second class; one at or
    // below the cut gives one plainly below 0.5. Scores between (and NaN) take
    // the full computation.
    // Labels are picked by index, not by a branch (the labels of a batch follow
    // no pattern), unless a band holds a score between: then row by row.
    const double pick[2] = {classes[0], classes[1]};
    binary_scores(x, coef.row(0), intercept[0], out.data(), [&](std::size_t begin, std::size_t end) {
      bool between = false;
      for (std::size_t i = begin; i < end; ++i) {
        const bool below_zero = !(out[i] >= 0), above_cut = !(out[i] <= kSurelyFirstClass);  // NaN: both
        between |= below_zero & above_cut;
      }
      if (!between) {
        for (std::size_t i = begin; i < end; ++i) out[i] = pick[out[i] >= 0 ? 1 : 0];
        return;
      }
      for (std::size_t i = begin; i < end; ++i) {
        const double s = out[i];
        if (s >= 0) {
          out[i] = classes[1];
        } else if (s <= kSurelyFirstClass) {
          out[i] = classes[0];
        } else {
          double row[2] = {s, 0.0};
          probabilities_in_place(*this, row);
          out[i] = classes[argmax_later(row)];
        }
      }
    });
    return out;
  }
  const Matrix scores = linear_scores(x, coef, intercept);
  for_row_bands(x.rows, x.rows * k * 8, [&](std::size_t begin, std::size_t end) {
    std::vector<double> row(k);
    for (std::size_t i = begin; i < end; ++i) {
      const std::span<const double> s = scores.row(i);
      std::copy(s.begin(), s.end(), row.begin());
      probabilities_in_place(*this, row.data());
      out[i] = classes[argmax_later(row)];
    }
  });
  return out;
}

}  // namespace rudivir::ml
