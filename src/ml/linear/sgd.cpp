#include "ml/linear/sgd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "ml/core/chacha.h"
#include "ml/core/random.h"
#include "ml/linear/internal/common.h"

namespace rudivir::ml {

using namespace linear_internal;

std::expected<ClassifierLoss, std::string> parse_classifier_loss(std::string_view text) {
  if (text == "hinge") return ClassifierLoss::Hinge;
  if (text == "log_loss") return ClassifierLoss::LogLoss;
  if (text == "modified_huber") return ClassifierLoss::ModifiedHuber;
  if (text == "squared_hinge") return ClassifierLoss::SquaredHinge;
  if (text == "perceptron") return ClassifierLoss::Perceptron;
  return std::unexpected("unknown loss: '" + std::string(text) +
                         "' \u2014 use hinge, log_loss, modified_huber, squared_hinge, perceptron");
}

std::expected<RegressorLoss, std::string> parse_regressor_loss(std::string_view text) {
  if (text == "squared_error") return RegressorLoss::SquaredError;
  if (text == "huber") return RegressorLoss::Huber;
  if (text == "epsilon_insensitive") return RegressorLoss::EpsilonInsensitive;
  return std::unexpected("unknown loss: '" + std::string(text) + "' \u2014 use squared_error, huber, epsilon_insensitive");
}

std::expected<Penalty, std::string> parse_sgd_penalty(std::string_view text) {
  if (auto p = parse_penalty(text)) return *p;
  return std::unexpected("unknown penalty: '" + std::string(text) + "' \u2014 use l1, l2, elasticnet, none");
}

std::string_view loss_name(ClassifierLoss loss) {
  switch (loss) {
    case ClassifierLoss::Hinge: return "hinge";
    case ClassifierLoss::LogLoss: return "log_loss";
    case ClassifierLoss::ModifiedHuber: return "modified_huber";
    case ClassifierLoss::SquaredHinge: return "squared_hinge";
    case ClassifierLoss::Perceptron: break;
  }
  return "perceptron";
}

std::string_view loss_name(RegressorLoss loss) {
  switch (loss) {
    case RegressorLoss::SquaredError: return "squared_error";
    case RegressorLoss::Huber: return "huber";
    case RegressorLoss::EpsilonInsensitive: break;
  }
  return "epsilon_insensitive";
}

namespace {

// Gradient and loss of a classifier loss at the margin z for the sign s.
struct GradLoss {
  double g;
  double loss;
};

GradLoss classifier_step(ClassifierLoss loss, double z, double s) {
  switch (loss) {
    case ClassifierLoss::Hinge: return {z < 1 ? -s : 0.0, std::max(1.0 - z, 0.0)};
    case ClassifierLoss::LogLoss: {
      const double l = z > 18 ? std::exp(-z) : (z < -18 ? -z : std::log(1.0 + std::exp(-z)));
      return {-s * (1.0 - sigmoid(z)), l};
    }
    case ClassifierLoss::ModifiedHuber:
      if (z >= 1) return {0.0, 0.0};
      if (z >= -1) return {-2.0 * s * (1.0 - z), (1.0 - z) * (1.0 - z)};
      return {-4.0 * s, -4.0 * z};
    case ClassifierLoss::SquaredHinge:
      return {z < 1 ? -2.0 * s * (1.0 - z) : 0.0, z < 1 ? (1.0 - z) * (1.0 - z) : 0.0};
    case ClassifierLoss::Perceptron: break;
  }
  return {z <= 0 ? -s : 0.0, std::max(-z, 0.0)};
}

double sign_of(double d) { return d > 0 ? 1.0 : (d < 0 ? -1.0 : (std::isnan(d) ? d : 0.0)); }

GradLoss regressor_step(RegressorLoss loss, double p, double y, double epsilon) {
  const double d = p - y, r = y - p;
  switch (loss) {
    case RegressorLoss::SquaredError: return {d, r * r / 2.0};
    case RegressorLoss::Huber:
      return {std::abs(d) <= epsilon ? d : (std::isnan(d) ? d : epsilon * sign_of(d)),
              std::abs(r) <= epsilon ? r * r / 2.0 : epsilon * (std::abs(r) - epsilon / 2.0)};
    case RegressorLoss::EpsilonInsensitive: break;
  }
  return {std::abs(d) <= epsilon ? 0.0 : sign_of(d), std::max(std::abs(r) - epsilon, 0.0)};
}

// The settings one problem trains with, whatever the estimator.
struct Schedule {
  double alpha, l1_ratio, eta0, power_t, tol;
  std::uint64_t max_iter, seed;
  Penalty penalty;
  LearningRate learning_rate;
  bool fit_intercept, shuffle, average;
};

struct Trained {
  std::vector<double> w, w_avg;
  double b = 0.0, b_avg = 0.0;
  std::uint64_t epochs = 0;
};

double soft_threshold(double w, double lambda) {
  const double v = std::abs(w) - lambda;
  if (v <= 0) return 0.0;
  const double out = w > 0 ? v : -v;
  return std::abs(out) < 1e-15 ? 0.0 : out;
}

// Rows ahead of the current one whose cache lines are requested early: the
// shuffled order visits rows at random, and waiting for memory would otherwise
// dominate an epoch on data larger than the cache.
constexpr std::size_t kPrefetchAhead = 4;
constexpr std::size_t kPrefetchLines = 8;

inline void prefetch_row(const double* row, std::size_t d, std::ptrdiff_t col_stride) {
  const std::size_t bytes = d * sizeof(double) * static_cast<std::size_t>(col_stride < 0 ? -col_stride : col_stride);
  const std::size_t lines = std::min(kPrefetchLines, (bytes + 63) / 64);
  const char* base = reinterpret_cast<const char*>(row);
  for (std::size_t l = 0; l < lines; ++l) __builtin_prefetch(base + 64 * l);
}

// v^power_t, through square roots for the common powers 1/2 and 1/4 (within an
// ulp of pow, at a fraction of its cost on every update).
inline double inverse_scaling_root(double v, double power_t) {
  if (power_t == 0.5) return std::sqrt(v);
  if (power_t == 0.25) return std::sqrt(std::sqrt(v));
  return std::pow(v, power_t);
}

// w·x of a row in four interleaved partial sums (features j, j + 4, … in order
// in each) added pairwise, then the remaining features in order: the sums run
// side by side instead of as one chain of dependent additions, which bounds an
// update's latency on narrow rows.
template <bool kContiguous>
inline double lane_dot(const double* __restrict w, const double* __restrict row, std::size_t d, std::ptrdiff_t cs) {
  const auto at = [&](std::size_t j) { return row[kContiguous ? static_cast<std::ptrdiff_t>(j) : static_cast<std::ptrdiff_t>(j) * cs]; };
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t j = 0;
  for (; j + 4 <= d; j += 4) {
    s0 += w[j] * at(j);
    s1 += w[j + 1] * at(j + 1);
    s2 += w[j + 2] * at(j + 2);
    s3 += w[j + 3] * at(j + 3);
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; j < d; ++j) s += w[j] * at(j);
  return s;
}

// One binary problem or the regression: `step(i, p)` gives the gradient and loss
// of row i at the prediction p. Contiguous rows take a copy of the loop whose
// element-wise updates the compiler can vectorise; the arithmetic and its order
// are the same in both.
template <bool kContiguous, typename Step>
Trained train_rows(const Schedule& c, MatrixView x, const std::vector<double>* weights, Step& step) {
  const std::size_t n = x.rows, d = x.cols;
  const std::ptrdiff_t cs = kContiguous ? 1 : x.col_stride;
  Trained out;
  out.w.assign(d, 0.0);
  if (c.average) out.w_avg.assign(d, 0.0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  ChaChaRng rng = ChaChaRng::from_seed(c.seed, 8);
  double adaptive = c.eta0;
  double previous = std::numeric_limits<double>::infinity();
  double t = 0.0;
  const double t0 = c.learning_rate == LearningRate::Optimal ? 1.0 / (c.alpha * c.eta0) : 0.0;
  std::vector<double>& w = out.w;
  for (std::uint64_t epoch = 0; epoch < c.max_iter; ++epoch) {
    if (c.shuffle) shuffle_in_place(order, rng);
    double sum = 0.0;
    for (std::size_t pos = 0; pos < n; ++pos) {
      if (pos + kPrefetchAhead < n)
        prefetch_row(x.data + static_cast<std::ptrdiff_t>(order[pos + kPrefetchAhead]) * x.row_stride, d, cs);
      const std::size_t i = order[pos];
      const double* __restrict row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      double* __restrict wp = w.data();
      const double p = out.b + lane_dot<kContiguous>(wp, row, d, cs);
      const GradLoss gl = step(i, p);
      double eta = c.eta0;
      switch (c.learning_rate) {
        case LearningRate::Constant: break;
        case LearningRate::Optimal: eta = 1.0 / (c.alpha * (t0 + t)); break;
        case LearningRate::InverseScaling: eta = c.eta0 / inverse_scaling_root(t + 1.0, c.power_t); break;
        case LearningRate::Adaptive: eta = adaptive; break;
      }
      const double omega = weights ? (*weights)[i] : 1.0;
      const double u = omega * eta * gl.g;
      if (c.penalty == Penalty::L2) {
        // The step and the shrinkage in one pass over the weights: the same
        // two roundings per weight as two passes.
        const double f = 1.0 - eta * c.alpha;
        if (u != 0.0) {
          for (std::size_t j = 0; j < d; ++j) wp[j] = (wp[j] - u * row[static_cast<std::ptrdiff_t>(j) * cs]) * f;
        } else {
          for (std::size_t j = 0; j < d; ++j) wp[j] *= f;
        }
      } else if (u != 0.0) {
        for (std::size_t j = 0; j < d; ++j) wp[j] -= u * row[static_cast<std::ptrdiff_t>(j) * cs];
      }
      switch (c.penalty) {
        case Penalty::L2: break;
        case Penalty::L1: {
          const double lambda = eta * c.alpha;
          for (double& v : w) v = soft_threshold(v, lambda);
          break;
        }
        case Penalty::ElasticNet: {
          const double f = 1.0 - eta * c.alpha * (1.0 - c.l1_ratio);
          const double lambda = eta * c.alpha * c.l1_ratio;
          for (double& v : w) v = soft_threshold(v * f, lambda);
          break;
        }
        case Penalty::None: break;
      }
      t += 1.0;
      if (c.fit_intercept) out.b -= u;
      if (c.average) {
        for (std::size_t j = 0; j < d; ++j) out.w_avg[j] += (w[j] - out.w_avg[j]) / t;
        out.b_avg += (out.b - out.b_avg) / t;
      }
      sum += omega * gl.loss;
    }
    out.epochs = epoch + 1;
    const double mean = sum / static_cast<double>(n);
    if (c.learning_rate == LearningRate::Adaptive && mean > previous - c.tol) {
      adaptive *= 0.5;
      if (adaptive < 1e-15) break;
    }
    previous = mean;
    if (epoch >= 1 && mean < c.tol) break;
  }
  return out;
}

template <typename Step>
Trained train(const Schedule& c, MatrixView x, const std::vector<double>* weights, Step step) {
  if (x.col_stride == 1) return train_rows<true>(c, x, weights, step);
  return train_rows<false>(c, x, weights, step);
}

std::expected<void, MlError> check_schedule(const Schedule& c) {
  // 1 / (alpha·(t0 + t)) needs a positive alpha.
  if (c.learning_rate == LearningRate::Optimal && !(c.alpha > 0))
    return std::unexpected(MlError::invalid_parameter("alpha", "must be > 0"));
  return {};
}

}  // namespace

SGDClassifier classifier_of(const Perceptron& p) {
  SGDClassifier c;
  c.alpha = 0.0;
  c.l1_ratio = 0.0;
  c.max_iter = p.max_iter;
  c.tol = p.tol;
  c.eta0 = p.eta0;
  c.power_t = 0.5;
  c.seed = p.seed;
  c.epsilon = 0.0;
  c.loss = ClassifierLoss::Perceptron;
  c.penalty = Penalty::None;
  c.learning_rate = LearningRate::Constant;
  c.fit_intercept = p.fit_intercept;
  c.shuffle = p.shuffle;
  c.average = false;
  return c;
}

std::expected<FittedSGDClassifier, MlError> fit(const SGDClassifier& config, MatrixView x, VectorView y,
                                                const FitOptions& options) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Schedule schedule{config.alpha,  config.l1_ratio,      config.eta0,          config.power_t,
                          config.tol,    config.max_iter,      config.seed,          config.penalty,
                          config.learning_rate, config.fit_intercept, config.shuffle, config.average};
  if (auto ok = check_schedule(schedule); !ok) return std::unexpected(std::move(ok.error()));
  FittedSGDClassifier model;
  model.classes = distinct_classes(y);
  if (model.classes.size() < 2) return std::unexpected(MlError::invalid_input("y must contain at least 2 classes"));
  if (auto ok = check_sample_weight(options, x.rows, false); !ok) return std::unexpected(std::move(ok.error()));
  const std::optional<std::vector<double>> weights = row_weights(options, y);
  const std::size_t k = model.classes.size(), problems = k == 2 ? 1 : k, d = x.cols;
  model.coef = Matrix(problems, d);
  model.intercept.assign(problems, 0.0);
  if (config.average) {
    model.averaged_coef = Matrix(problems, d);
    model.averaged_intercept = std::vector<double>(problems, 0.0);
  }
  std::vector<double> signs(x.rows);
  for (std::size_t r = 0; r < problems; ++r) {
    const double positive = k == 2 ? model.classes[1] : model.classes[r];
    for (std::size_t i = 0; i < x.rows; ++i) signs[i] = std::abs(y[i] - positive) < 1e-15 ? 1.0 : -1.0;
    const Trained trained = train(schedule, x, weights ? &*weights : nullptr, [&](std::size_t i, double p) {
      return classifier_step(config.loss, signs[i] * p, signs[i]);
    });
    std::copy(trained.w.begin(), trained.w.end(), model.coef.data.begin() + static_cast<std::ptrdiff_t>(r * d));
    model.intercept[r] = trained.b;
    if (config.average) {
      std::copy(trained.w_avg.begin(), trained.w_avg.end(),
                model.averaged_coef->data.begin() + static_cast<std::ptrdiff_t>(r * d));
      (*model.averaged_intercept)[r] = trained.b_avg;
    }
    model.n_iter = std::max(model.n_iter, trained.epochs);
  }
  model.n_features = d;
  model.loss = config.loss;
  model.average = config.average;
  return model;
}

std::expected<FittedSGDClassifier, MlError> fit(const Perceptron& config, MatrixView x, VectorView y,
                                                const FitOptions& options) {
  return fit(classifier_of(config), x, y, options);
}

std::expected<FittedSGDRegressor, MlError> fit(const SGDRegressor& config, MatrixView x, VectorView y,
                                               const FitOptions& options) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Schedule schedule{config.alpha,  config.l1_ratio,      config.eta0,          config.power_t,
                          config.tol,    config.max_iter,      config.seed,          config.penalty,
                          config.learning_rate, config.fit_intercept, config.shuffle, false};
  if (auto ok = check_schedule(schedule); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_sample_weight(options, x.rows, false); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double>* weights = options.sample_weight ? &*options.sample_weight : nullptr;
  const Trained trained = train(schedule, x, weights, [&](std::size_t i, double p) {
    return regressor_step(config.loss, p, y[i], config.epsilon);
  });
  FittedSGDRegressor model;
  model.coef = trained.w;
  model.intercept = trained.b;
  model.n_features = x.cols;
  model.n_iter = trained.epochs;
  model.epsilon = config.epsilon;
  model.loss = config.loss;
  return model;
}

std::expected<Matrix, MlError> FittedSGDClassifier::decision_function(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  if (average && averaged_coef && averaged_intercept) return linear_scores(x, *averaged_coef, *averaged_intercept);
  return linear_scores(x, coef, intercept);
}

std::expected<std::vector<double>, MlError> FittedSGDClassifier::predict(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  if (average && averaged_coef && averaged_intercept) return linear_labels(x, *averaged_coef, *averaged_intercept, classes);
  return linear_labels(x, coef, intercept, classes);
}

std::expected<std::vector<double>, MlError> FittedSGDRegressor::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
