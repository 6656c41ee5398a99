// The fitted SGD weights against a plain transcription of the training rule:
// one row at a time, every weight stepped and then penalised, the losses and
// rates as written in their tables. The fit runs its products and updates four
// weights at a time; only the order of the product's additions is its own, and
// the transcription adds in that order too, so the two must agree exactly, at
// every width and input layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linear/sgd.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::problem;

struct Expected {
  std::vector<double> w, w_avg;
  double b = 0.0, b_avg = 0.0;
  std::uint64_t epochs = 0;
  std::vector<double> means;  // each epoch's mean loss
};

struct Grad {
  double g, loss;
};

Grad classifier_grad(ClassifierLoss loss, double z, double s) {
  switch (loss) {
    case ClassifierLoss::Hinge:
      if (z < 1) return {-s, 1 - z};
      return {0.0, 0.0};
    case ClassifierLoss::LogLoss: {
      const double sigma = z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z));
      const double l = z > 18 ? std::exp(-z) : (z < -18 ? -z : std::log(1 + std::exp(-z)));
      return {-s * (1 - sigma), l};
    }
    case ClassifierLoss::ModifiedHuber:
      if (z >= 1) return {0.0, 0.0};
      if (z >= -1) return {-2 * s * (1 - z), (1 - z) * (1 - z)};
      return {-4 * s, -4 * z};
    case ClassifierLoss::SquaredHinge:
      if (z < 1) return {-2 * s * (1 - z), (1 - z) * (1 - z)};
      return {0.0, 0.0};
    case ClassifierLoss::Perceptron:
      if (z <= 0) return {-s, -z};
      return {0.0, 0.0};
  }
  return {0.0, 0.0};
}

Grad regressor_grad(RegressorLoss loss, double p, double y, double epsilon) {
  const double d = p - y, r = y - p;
  const double sign = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
  switch (loss) {
    case RegressorLoss::SquaredError: return {d, r * r / 2};
    case RegressorLoss::Huber:
      return {std::abs(d) <= epsilon ? d : epsilon * sign,
              std::abs(r) <= epsilon ? r * r / 2 : epsilon * (std::abs(r) - epsilon / 2)};
    case RegressorLoss::EpsilonInsensitive:
      return {std::abs(d) <= epsilon ? 0.0 : sign, std::abs(r) > epsilon ? std::abs(r) - epsilon : 0.0};
  }
  return {0.0, 0.0};
}

double soft_threshold(double w, double lambda) {
  const double v = std::abs(w) - lambda;
  if (v <= 0) return 0.0;
  const double out = w > 0 ? v : -v;
  return std::abs(out) < 1e-15 ? 0.0 : out;
}

// The fit's order of additions: blocks of four features alternate between two
// running sums (blocks 0, 2, 4, … and 1, 3, …), lane k of a block holding
// feature 4·block + k; the two sums are added lane by lane, the lanes pairwise,
// then the features past the last full block in order.
double product(const std::vector<double>& w, const Matrix& x, std::size_t i) {
  const std::size_t d = w.size(), blocks = d / 4;
  if (blocks == 0) {
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += w[j] * x(i, j);
    return s;
  }
  double sums[2][4] = {};
  bool started[2] = {false, false};
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double term = w[4 * block + k] * x(i, 4 * block + k);
      sums[block % 2][k] = started[block % 2] ? sums[block % 2][k] + term : term;
    }
    started[block % 2] = true;
  }
  double lane[4];
  for (std::size_t k = 0; k < 4; ++k) lane[k] = sums[0][k] + sums[1][k];
  double s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (std::size_t j = 4 * blocks; j < d; ++j) s += w[j] * x(i, j);
  return s;
}

struct Rule {
  double alpha, l1_ratio, eta0, power_t, tol;
  std::uint64_t max_iter;
  Penalty penalty;
  LearningRate rate;
  bool fit_intercept, average;
};

template <typename GradAt>
Expected transcribe(const Rule& c, const Matrix& x, const std::vector<double>& omega, GradAt grad_at) {
  const std::size_t n = x.rows, d = x.cols;
  Expected out;
  out.w.assign(d, 0.0);
  out.w_avg.assign(d, 0.0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  ChaChaRng rng = ChaChaRng::from_seed(42, 8);
  double adaptive = c.eta0, previous = std::numeric_limits<double>::infinity(), t = 0.0;
  for (std::uint64_t epoch = 0; epoch < c.max_iter; ++epoch) {
    shuffle_in_place(order, rng);
    double sum = 0.0;
    for (std::size_t i : order) {
      const double p = out.b + product(out.w, x, i);
      const Grad gl = grad_at(i, p);
      double eta = c.eta0;
      if (c.rate == LearningRate::Optimal) eta = 1.0 / (c.alpha * (1.0 / (c.alpha * c.eta0) + t));
      if (c.rate == LearningRate::InverseScaling) eta = c.eta0 / std::pow(t + 1.0, c.power_t);
      if (c.rate == LearningRate::Adaptive) eta = adaptive;
      const double u = omega[i] * eta * gl.g;
      for (std::size_t j = 0; j < d; ++j) out.w[j] -= u * x(i, j);
      for (double& v : out.w) {
        if (c.penalty == Penalty::L2) v *= 1.0 - eta * c.alpha;
        if (c.penalty == Penalty::L1) v = soft_threshold(v, eta * c.alpha);
        if (c.penalty == Penalty::ElasticNet)
          v = soft_threshold(v * (1.0 - eta * c.alpha * (1.0 - c.l1_ratio)), eta * c.alpha * c.l1_ratio);
      }
      t += 1.0;
      if (c.fit_intercept) out.b -= u;
      if (c.average) {
        for (std::size_t j = 0; j < d; ++j) out.w_avg[j] += (out.w[j] - out.w_avg[j]) / t;
        out.b_avg += (out.b - out.b_avg) / t;
      }
      sum += omega[i] * gl.loss;
    }
    out.epochs = epoch + 1;
    const double mean = sum / static_cast<double>(n);
    out.means.push_back(mean);
    if (c.rate == LearningRate::Adaptive && mean > previous - c.tol) {
      adaptive *= 0.5;
      if (adaptive < 1e-15) break;
    }
    previous = mean;
    if (epoch >= 1 && mean < c.tol) break;
  }
  return out;
}

// The same numbers stored column by column, and a view of them as rows.
struct ColumnMajor {
  std::vector<double> data;
  MatrixView view;
};

ColumnMajor column_major(const Matrix& x) {
  ColumnMajor out;
  out.data.resize(x.rows * x.cols);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) out.data[j * x.rows + i] = x(i, j);
  out.view = {out.data.data(), x.rows, x.cols, 1, static_cast<std::ptrdiff_t>(x.rows)};
  return out;
}

// Weights with a zero (a row that never moves the weights) and uneven others.
std::vector<double> uneven_weights(std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = i % 7 == 3 ? 0.0 : 0.5 + 0.25 * static_cast<double>(i % 5);
  return w;
}

struct Case {
  std::string name;
  Rule rule;
  bool weighted;
};

const std::vector<Case>& rule_cases() {
  static const std::vector<Case> cases = {
      {"l2 optimal", {1e-3, 0.15, 0.01, 0.5, 1e-3, 6, Penalty::L2, LearningRate::Optimal, true, false}, false},
      {"l2 optimal averaged, weighted",
       {1e-2, 0.15, 0.05, 0.5, 1e-3, 6, Penalty::L2, LearningRate::Optimal, true, true}, true},
      {"none constant", {0.0, 0.0, 1.0, 0.5, 1e-3, 6, Penalty::None, LearningRate::Constant, true, false}, false},
      {"l1 constant", {0.02, 0.15, 0.05, 0.5, 1e-3, 6, Penalty::L1, LearningRate::Constant, false, false}, true},
      {"elasticnet inverse scaling",
       {0.05, 0.4, 0.1, 0.3, 1e-3, 6, Penalty::ElasticNet, LearningRate::InverseScaling, true, true}, false},
      {"l2 adaptive, loose tol", {1e-3, 0.15, 0.05, 0.5, 0.2, 9, Penalty::L2, LearningRate::Adaptive, true, false}, true},
      // Without a penalty a fixed positive rate lets sign steps take four rows'
      // margins at once; a negative rate (zero steps of -0) and the adaptive
      // rate's halving between epochs must come out as the rule has them.
      {"none constant, negative rate",
       {0.0, 0.0, -0.5, 0.5, 1e-3, 6, Penalty::None, LearningRate::Constant, true, false}, false},
      {"none adaptive, loose tol", {0.0, 0.0, 0.2, 0.5, 0.2, 9, Penalty::None, LearningRate::Adaptive, true, false}, false},
  };
  return cases;
}

// A configuration of either estimator with the rule's settings.
template <typename Config, typename Loss>
Config configured(const Rule& r, Loss loss) {
  Config c;
  c.alpha = r.alpha;
  c.l1_ratio = r.l1_ratio;
  c.max_iter = r.max_iter;
  c.tol = r.tol;
  c.eta0 = r.eta0;
  c.power_t = r.power_t;
  c.loss = loss;
  c.penalty = r.penalty;
  c.learning_rate = r.rate;
  c.fit_intercept = r.fit_intercept;
  return c;
}

SGDClassifier classifier(const Rule& r, ClassifierLoss loss) {
  SGDClassifier c = configured<SGDClassifier>(r, loss);
  c.average = r.average;
  return c;
}

SGDRegressor regressor(const Rule& r, RegressorLoss loss) {
  SGDRegressor c = configured<SGDRegressor>(r, loss);
  c.epsilon = 0.3;
  return c;
}

constexpr std::size_t kRows = 37;
// Every count of four-wide blocks whose weights stay in registers, with and
// without features past the last block, and widths beside them.
constexpr std::size_t kWidths[] = {1, 3, 4, 6, 9, 12, 16, 18, 20, 23, 24, 25};

TEST(SGDUpdate, ClassifierWeightsFollowTheRuleExactly) {
  for (std::size_t d : kWidths) {
    const auto p = problem(kRows, d);
    const ColumnMajor columns = column_major(p.x);
    for (const Case& tc : rule_cases()) {
      const std::vector<double> omega = tc.weighted ? uneven_weights(kRows) : std::vector<double>(kRows, 1.0);
      FitOptions options;
      if (tc.weighted) options.sample_weight = omega;
      for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::LogLoss, ClassifierLoss::ModifiedHuber,
                                  ClassifierLoss::SquaredHinge, ClassifierLoss::Perceptron}) {
        // Three classes: three one-versus-rest problems, trained at once.
        const SGDClassifier config = classifier(tc.rule, loss);
        const auto rows = fit(config, p.x.view(), VectorView::of(p.three), options);
        const auto cols = fit(config, columns.view, VectorView::of(p.three), options);
        ASSERT_TRUE(rows && cols);
        std::uint64_t most = 0;
        for (std::size_t r = 0; r < 3; ++r) {
          std::vector<double> signs(kRows);
          for (std::size_t i = 0; i < kRows; ++i) signs[i] = p.three[i] == static_cast<double>(r) ? 1.0 : -1.0;
          const Expected e = transcribe(tc.rule, p.x, omega, [&](std::size_t i, double pred) {
            return classifier_grad(loss, signs[i] * pred, signs[i]);
          });
          const std::string where = tc.name + ", " + std::string(loss_name(loss)) + ", width " + std::to_string(d) +
                                    ", problem " + std::to_string(r);
          for (std::size_t j = 0; j < d; ++j) {
            ASSERT_EQ(rows->coef(r, j), e.w[j]) << where << ", weight " << j;
            ASSERT_EQ(cols->coef(r, j), e.w[j]) << where << ", column-major, weight " << j;
            if (tc.rule.average) {
              ASSERT_EQ((*rows->averaged_coef)(r, j), e.w_avg[j]) << where << ", average " << j;
            }
          }
          ASSERT_EQ(rows->intercept[r], e.b) << where;
          if (tc.rule.average) {
            ASSERT_EQ((*rows->averaged_intercept)[r], e.b_avg) << where;
          }
          most = std::max(most, e.epochs);
        }
        EXPECT_EQ(rows->n_iter, most) << tc.name;
      }
    }
  }
}

TEST(SGDUpdate, RegressorWeightsFollowTheRuleExactly) {
  for (std::size_t d : kWidths) {
    const auto p = problem(kRows, d);
    const ColumnMajor columns = column_major(p.x);
    for (const Case& tc : rule_cases()) {
      Rule rule = tc.rule;
      rule.average = false;  // the regressor keeps no averages
      const std::vector<double> omega = tc.weighted ? uneven_weights(kRows) : std::vector<double>(kRows, 1.0);
      FitOptions options;
      if (tc.weighted) options.sample_weight = omega;
      for (RegressorLoss loss : {RegressorLoss::SquaredError, RegressorLoss::Huber, RegressorLoss::EpsilonInsensitive}) {
        const SGDRegressor config = regressor(rule, loss);
        const auto rows = fit(config, p.x.view(), p.yv(), options);
        const auto cols = fit(config, columns.view, p.yv(), options);
        ASSERT_TRUE(rows && cols);
        const Expected e = transcribe(rule, p.x, omega, [&](std::size_t i, double pred) {
          return regressor_grad(loss, pred, p.y[i], 0.3);
        });
        const std::string where = tc.name + ", " + std::string(loss_name(loss)) + ", width " + std::to_string(d);
        EXPECT_EQ(rows->coef, e.w) << where;
        EXPECT_EQ(cols->coef, e.w) << where << ", column-major";
        EXPECT_EQ(rows->intercept, e.b) << where;
        EXPECT_EQ(rows->n_iter, e.epochs) << where;
      }
    }
  }
}

// Normal features of which a tenth are 1e150 and others zeros of either sign,
// subnormals, ones and whole numbers: the weights grow huge, the terms of a
// margin cancel, and what is left depends on the order of its additions, so a
// loop that added them in another order (or put the intercept elsewhere) would
// step on other rows. Sign steps with and without row weights, at widths with
// and without features past the last block (each a loop of its own), three
// problems each, against the transcription.
TEST(SGDUpdate, CancellingMarginsFollowTheRuleExactly) {
  const Rule rules[] = {
      {0.0, 0.0, 1.0, 0.5, 1e-3, 30, Penalty::None, LearningRate::Constant, true, false},
      {1e-3, 0.15, 0.1, 0.5, 1e-3, 30, Penalty::L2, LearningRate::Optimal, true, false},
  };
  constexpr std::size_t kLong = 400;
  for (std::size_t d : {8, 12, 13, 20, 22}) {
    ChaChaRng rng = seeded_rng(d * 1000 + kLong + 1);
    Matrix x(kLong, d);
    for (double& v : x.data) v = standard_normal(rng);
    for (std::size_t i = 0; i < kLong; ++i)
      for (std::size_t j = 0; j < d; ++j) {
        const std::uint32_t r = rng.next_u32() % 10;
        if (r == 0) x(i, j) = 0.0;
        if (r == 1) x(i, j) = -0.0;
        if (r == 2) x(i, j) = 4.9e-324 * static_cast<double>(1 + i % 5);
        if (r == 3) x(i, j) = 1.0;
        if (r == 4) x(i, j) = 1e150;
        if (r == 5) x(i, j) = std::round(x(i, j));
      }
    std::vector<double> three(kLong);
    for (std::size_t i = 0; i < kLong; ++i) {
      (void)standard_normal(rng);
      three[i] = static_cast<double>(rng.next_u32() % 3);
    }
    for (const Rule& rule : rules)
      for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::Perceptron})
        for (bool weighted : {false, true}) {
          // Row weights of one: the same steps, taken by the loop for weighted rows.
          const std::vector<double> omega(kLong, 1.0);
          FitOptions options;
          if (weighted) options.sample_weight = omega;
          const auto model = fit(classifier(rule, loss), x.view(), VectorView::of(three), options);
          ASSERT_TRUE(model);
          for (std::size_t r = 0; r < 3; ++r) {
            std::vector<double> signs(kLong);
            for (std::size_t i = 0; i < kLong; ++i) signs[i] = three[i] == static_cast<double>(r) ? 1.0 : -1.0;
            const Expected e = transcribe(rule, x, omega, [&](std::size_t i, double pred) {
              return classifier_grad(loss, signs[i] * pred, signs[i]);
            });
            const std::string where = "width " + std::to_string(d) + ", " + std::string(loss_name(loss)) +
                                      ", penalty " + std::to_string(static_cast<int>(rule.penalty)) +
                                      (weighted ? ", weighted" : "") + ", problem " + std::to_string(r);
            for (std::size_t j = 0; j < d; ++j) ASSERT_EQ(model->coef(r, j), e.w[j]) << where << ", weight " << j;
            ASSERT_EQ(model->intercept[r], e.b) << where;
          }
        }
  }
}

// Widths on both sides of the largest whose weights stay in registers through
// an epoch, rows enough to outgrow a core's cache (they train with their
// weights in memory and their rows requested ahead of use), and rows read in
// place with a gap after each: the weights are the transcription's for a step
// of sign or zero (binary hinge and perceptron), a smooth step (squared error)
// and the three kinds of penalty.
TEST(SGDUpdate, LongWideAndGappedRowsFollowTheRuleExactly) {
  struct Shape {
    std::size_t rows, width, gap;
  };
  const Shape shapes[] = {{400, 20, 0}, {400, 24, 0}, {400, 25, 0}, {400, 28, 0},
                          {1500, 20, 0}, {1500, 24, 0}, {200, 20, 3}, {1500, 7, 5}};
  const Rule rules[] = {
      {1e-3, 0.15, 0.01, 0.5, 1e-3, 2, Penalty::L2, LearningRate::Optimal, true, false},
      {0.0, 0.0, 0.002, 0.5, 1e-3, 2, Penalty::None, LearningRate::Constant, true, false},
      {0.01, 0.3, 0.05, 0.3, 1e-3, 2, Penalty::ElasticNet, LearningRate::InverseScaling, false, false},
  };
  for (const Shape& shape : shapes) {
    const auto p = problem(shape.rows, shape.width);
    const std::size_t stride = shape.width + shape.gap;
    std::vector<double> padded(shape.rows * stride, -7.0);
    for (std::size_t i = 0; i < shape.rows; ++i)
      for (std::size_t j = 0; j < shape.width; ++j) padded[i * stride + j] = p.x(i, j);
    const MatrixView view{padded.data(), shape.rows, shape.width, static_cast<std::ptrdiff_t>(stride), 1};
    const std::vector<double> ones(shape.rows, 1.0);
    std::vector<double> signs(shape.rows);
    for (std::size_t i = 0; i < shape.rows; ++i) signs[i] = p.binary[i] == 1.0 ? 1.0 : -1.0;
    for (const Rule& rule : rules) {
      const std::string where = "width " + std::to_string(shape.width) + ", " + std::to_string(shape.rows) +
                                " rows, gap " + std::to_string(shape.gap) + ", penalty " +
                                std::to_string(static_cast<int>(rule.penalty));
      for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::Perceptron}) {
        const auto model = fit(classifier(rule, loss), view, VectorView::of(p.binary));
        ASSERT_TRUE(model) << where;
        const Expected e = transcribe(rule, p.x, ones, [&](std::size_t i, double pred) {
          return classifier_grad(loss, signs[i] * pred, signs[i]);
        });
        for (std::size_t j = 0; j < shape.width; ++j)
          ASSERT_EQ(model->coef(0, j), e.w[j]) << where << ", " << loss_name(loss) << ", weight " << j;
        ASSERT_EQ(model->intercept[0], e.b) << where << ", " << loss_name(loss);
      }
      const auto model = fit(regressor(rule, RegressorLoss::SquaredError), view, p.yv());
      ASSERT_TRUE(model) << where;
      const Expected e = transcribe(rule, p.x, ones, [&](std::size_t i, double pred) {
        return regressor_grad(RegressorLoss::SquaredError, pred, p.y[i], 0.3);
      });
      EXPECT_EQ(model->coef, e.w) << where << ", squared_error";
      EXPECT_EQ(model->intercept, e.b) << where << ", squared_error";
    }
  }
}

// Sign steps with their weights in registers take their rates from a pass over
// the next 64 rows ahead of them: every schedule under L2 and no penalty, at row
// counts that leave 3, 2 and 1 rows past the last four of the last run (and the
// four-margin path of a fixed rate before them), against the transcription. The
// square-root powers of inverse scaling (which the transcription's pow may
// round otherwise) against the same fit with averages, which trains one row at
// a time with each row's rate worked out on the spot. Fits of 40 epochs train
// over runs of growing length, whose rates carry on from run to run.
TEST(SGDUpdate, SignStepsAtEveryScheduleFollowTheRuleExactly) {
  const Rule rules[] = {
      {1e-3, 0.15, 0.01, 0.5, 1e-3, 3, Penalty::L2, LearningRate::Optimal, true, false},
      {1e-3, 0.15, 0.01, 0.5, 1e-3, 40, Penalty::L2, LearningRate::Optimal, true, false},
      {1e-3, 0.15, 0.2, 0.3, 1e-3, 40, Penalty::None, LearningRate::InverseScaling, true, false},
      {1e-3, 0.15, 0.01, 0.5, 1e-3, 3, Penalty::None, LearningRate::Optimal, false, false},
      {1e-3, 0.15, 0.2, 0.3, 1e-3, 3, Penalty::L2, LearningRate::InverseScaling, true, false},
      {0.0, 0.15, 0.2, 0.3, 1e-3, 3, Penalty::None, LearningRate::InverseScaling, true, false},
      {1e-3, 0.15, 0.05, 0.5, 1e-3, 3, Penalty::L2, LearningRate::Constant, true, false},
      {0.0, 0.0, 0.05, 0.5, 1e-3, 3, Penalty::None, LearningRate::Constant, true, false},
      {1e-3, 0.15, 0.05, 0.5, 0.5, 4, Penalty::L2, LearningRate::Adaptive, true, false},
      {0.0, 0.0, 0.05, 0.5, 0.5, 4, Penalty::None, LearningRate::Adaptive, true, false},
  };
  for (std::size_t n : {67, 150, 201}) {
    for (std::size_t d : {8, 20, 23}) {
      const auto p = problem(n, d);
      const std::vector<double> ones(n, 1.0);
      std::vector<double> signs(n);
      for (std::size_t i = 0; i < n; ++i) signs[i] = p.binary[i] == 1.0 ? 1.0 : -1.0;
      for (const Rule& rule : rules)
        for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::Perceptron}) {
          const std::string where = std::to_string(n) + " rows, width " + std::to_string(d) + ", " +
                                    std::string(loss_name(loss)) + ", rate " +
                                    std::to_string(static_cast<int>(rule.rate)) + ", penalty " +
                                    std::to_string(static_cast<int>(rule.penalty));
          const auto model = fit(classifier(rule, loss), p.x.view(), VectorView::of(p.binary));
          ASSERT_TRUE(model) << where;
          const Expected e = transcribe(rule, p.x, ones, [&](std::size_t i, double pred) {
            return classifier_grad(loss, signs[i] * pred, signs[i]);
          });
          for (std::size_t j = 0; j < d; ++j) ASSERT_EQ(model->coef(0, j), e.w[j]) << where << ", weight " << j;
          ASSERT_EQ(model->intercept[0], e.b) << where;
          ASSERT_EQ(model->n_iter, e.epochs) << where;
        }
      for (double power : {0.5, 0.25})
        for (Penalty penalty : {Penalty::L2, Penalty::None})
          for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::Perceptron}) {
            Rule rule{1e-3, 0.15, 0.2, power, 1e-3, 3, penalty, LearningRate::InverseScaling, true, false};
            const auto held = fit(classifier(rule, loss), p.x.view(), VectorView::of(p.binary));
            rule.average = true;
            const auto each = fit(classifier(rule, loss), p.x.view(), VectorView::of(p.binary));
            ASSERT_TRUE(held && each);
            const std::string where = std::to_string(n) + " rows, width " + std::to_string(d) + ", " +
                                      std::string(loss_name(loss)) + ", power " + std::to_string(power) +
                                      ", penalty " + std::to_string(static_cast<int>(penalty));
            EXPECT_EQ(held->coef.data, each->coef.data) << where;
            EXPECT_EQ(held->intercept, each->intercept) << where;
          }
    }
  }
}

// The register loops sum the rows' losses only while the epoch's mean may still
// fall below tol: with no stop (tol of -inf, NaN), tol met early in an epoch
// (0, tiny) or late (just above an epoch's mean, so the stop comes at that
// epoch), and a tol never met, the weights and the epoch count are the
// transcription's for every loss (Huber's under a negative epsilon, whose
// losses may be negative, too); a fit without a stop and one with a tol it
// never meets are the same fit bit for bit.
TEST(SGDUpdate, StopsOnTolAreTheRuleWhereverTheLossSumIsCut) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const Rule rules[] = {
      {1e-3, 0.15, 0.05, 0.5, 0.0, 12, Penalty::L2, LearningRate::Constant, true, false},
      {1e-3, 0.15, 0.01, 0.5, 0.0, 12, Penalty::L2, LearningRate::Optimal, false, false},
      {0.0, 0.0, 0.5, 0.5, 0.0, 12, Penalty::None, LearningRate::Constant, true, false},
      {1e-3, 0.15, 0.2, 0.3, 0.0, 12, Penalty::None, LearningRate::InverseScaling, true, false},
  };
  struct Fitted {
    std::vector<double> w;
    double b;
    std::uint64_t epochs;
  };
  // Fits at every tol against the transcription; fit_at(rule) gives the fit,
  // grad its rows' gradients and losses.
  const auto check = [&](const Rule& base, const Matrix& x, const std::string& what, const auto& fit_at,
                         const auto& grad) {
    const std::vector<double> ones(x.rows, 1.0);
    Rule unstopped = base;
    unstopped.tol = -inf;
    const Expected all = transcribe(unstopped, x, ones, grad);
    ASSERT_EQ(all.epochs, base.max_iter) << what;
    // Just above the means of the third and the last epoch, and between the
    // smallest and the largest mean.
    const auto [low, high] = std::minmax_element(all.means.begin() + 1, all.means.end());
    const double tols[] = {-inf, nan, 0.0, 1e-300, std::nextafter(all.means[2], inf),
                           std::nextafter(all.means.back(), inf), (*low + *high) / 2, 1e300};
    std::optional<Fitted> none;
    for (double tol : tols) {
      Rule rule = base;
      rule.tol = tol;
      const std::string where = what + ", rate " + std::to_string(static_cast<int>(rule.rate)) + ", penalty " +
                                std::to_string(static_cast<int>(rule.penalty)) + ", tol " + std::to_string(tol);
      const Fitted model = fit_at(rule);
      const Expected e = transcribe(rule, x, ones, grad);
      for (std::size_t j = 0; j < x.cols; ++j) ASSERT_EQ(model.w[j], e.w[j]) << where << ", weight " << j;
      ASSERT_EQ(model.b, e.b) << where;
      ASSERT_EQ(model.epochs, e.epochs) << where;
      if (!none) {
        none = model;
      } else if (model.epochs == base.max_iter) {
        EXPECT_EQ(model.w, none->w) << where;
        EXPECT_EQ(model.b, none->b) << where;
      }
    }
  };
  for (std::size_t n : {150, 301})
    for (std::size_t d : {8, 20}) {
      const auto p = problem(n, d);
      std::vector<double> signs(n);
      for (std::size_t i = 0; i < n; ++i) signs[i] = p.binary[i] == 1.0 ? 1.0 : -1.0;
      const std::string shape = std::to_string(n) + " rows, width " + std::to_string(d) + ", ";
      for (const Rule& base : rules) {
        for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::Perceptron, ClassifierLoss::LogLoss,
                                    ClassifierLoss::ModifiedHuber, ClassifierLoss::SquaredHinge})
          check(
              base, p.x, shape + std::string(loss_name(loss)),
              [&](const Rule& rule) {
                const auto model = *fit(classifier(rule, loss), p.x.view(), VectorView::of(p.binary));
                return Fitted{{model.coef.data.begin(), model.coef.data.end()}, model.intercept[0], model.n_iter};
              },
              [&](std::size_t i, double pred) { return classifier_grad(loss, signs[i] * pred, signs[i]); });
        for (RegressorLoss loss : {RegressorLoss::SquaredError, RegressorLoss::Huber, RegressorLoss::EpsilonInsensitive})
          for (double epsilon : {0.3, -0.2}) {
            Rule scaled = base;
            scaled.eta0 = std::min(base.eta0, 0.01);
            check(
                scaled, p.x, shape + std::string(loss_name(loss)) + ", epsilon " + std::to_string(epsilon),
                [&](const Rule& rule) {
                  SGDRegressor c = regressor(rule, loss);
                  c.epsilon = epsilon;
                  const auto model = *fit(c, p.x.view(), p.yv());
                  return Fitted{model.coef, model.intercept, model.n_iter};
                },
                [&](std::size_t i, double pred) { return regressor_grad(loss, pred, p.y[i], epsilon); });
          }
      }
    }
}

// Same bits, NaNs alike.
template <typename A, typename B>
bool same_bits(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) return false;
  return true;
}

// Sign steps of the hinge and the perceptron train with their weights in
// registers (rows of one to six blocks, with and without features past them,
// with and without row weights), while a fit with averages trains one row at a
// time in the element-wise loop: their plain weights must agree bit for bit
// where a step may be zero on the moving side (a rate of zero, or one that
// underflows), where the step of the still side is not zero (an infinite
// rate: inf·0), at a negative rate (zero steps of -0, which may leave an
// intercept of -0), where the shrink is zero or negative (alpha·rate of 1 or
// more), and on features of 1e150 whose margins overflow to ±inf and NaN. The
// transcription's step u·x of a zero step would make NaN of 0·inf, which the
// loops, skipping zero steps, do not.
TEST(SGDUpdate, SignStepsAtEdgeRatesAreTheElementWiseLoops) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Edge {
    const char* name;
    double alpha, eta0;
    LearningRate rate;
  };
  const Edge edges[] = {
      {"zero rate", 1e-3, 0.0, LearningRate::Constant},
      {"negative rate", 1e-3, -0.5, LearningRate::Constant},
      {"minus zero rate", 1e-3, -0.0, LearningRate::Constant},
      {"subnormal rate", 1e-3, 4.9e-324, LearningRate::Constant},
      {"infinite rate", 1e-3, inf, LearningRate::Constant},
      {"huge rate", 1e-3, 1e308, LearningRate::Constant},
      {"zero shrink", 2.0, 0.5, LearningRate::Constant},
      {"negative shrink", 10.0, 0.5, LearningRate::Constant},
      {"optimal", 1e-3, 0.1, LearningRate::Optimal},
      // A negative offset: the rates grow, pass a pole and turn negative
      // within a run of rows.
      {"optimal through a pole", 1e-3, -10.0, LearningRate::Optimal},
      {"optimal turning negative", 1e-3, -1.0 / (1e-3 * 100.5), LearningRate::Optimal},
      {"inverse scaling", 1e-3, 0.2, LearningRate::InverseScaling},
      {"adaptive", 1e-3, 0.1, LearningRate::Adaptive},
  };
  constexpr std::size_t kLong = 70;
  for (std::size_t d : {4, 7, 12, 20, 23, 24}) {
    for (bool huge : {false, true}) {
      const auto p = problem(kLong, d);
      Matrix x = p.x;
      if (huge)
        for (std::size_t i = 0; i < kLong; ++i)
          for (std::size_t j = 0; j < d; ++j) {
            if ((i * 7 + j * 3) % 11 == 0) x(i, j) = 1e150;
            if ((i * 5 + j) % 13 == 0) x(i, j) = -0.0;
          }
      for (const Edge& edge : edges)
        for (Penalty penalty : {Penalty::L2, Penalty::None})
          for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::Perceptron})
            for (bool weighted : {false, true})
              for (bool intercept : {true, false}) {
                Rule rule{edge.alpha, 0.15, edge.eta0, 0.5, 1e-3, 5, penalty, edge.rate, intercept, false};
                FitOptions options;
                if (weighted) options.sample_weight = uneven_weights(kLong);
                const auto held = fit(classifier(rule, loss), x.view(), VectorView::of(p.three), options);
                rule.average = true;
                const auto each = fit(classifier(rule, loss), x.view(), VectorView::of(p.three), options);
                const std::string where = std::string(edge.name) + ", width " + std::to_string(d) +
                                          (huge ? ", huge features" : "") + ", " + std::string(loss_name(loss)) +
                                          ", penalty " + std::to_string(static_cast<int>(penalty)) +
                                          (weighted ? ", weighted" : "") + (intercept ? "" : ", no intercept");
                ASSERT_EQ(held.has_value(), each.has_value()) << where;
                if (!held) continue;
                EXPECT_TRUE(same_bits(held->coef.data, each->coef.data)) << where;
                EXPECT_TRUE(same_bits(held->intercept, each->intercept)) << where;
                EXPECT_EQ(held->n_iter, each->n_iter) << where;
              }
    }
  }
}

// Row orders are made a run of epochs ahead (where the rows fit the cache, their
// draws two runs ahead and their swaps one), on other threads when free, in runs
// of growing length: many epochs on few rows (several runs), as many on rows
// past the cache, and more rows with a stop on tol inside the second run, give
// the transcription's weights at one thread and at eight.
TEST(SGDUpdate, RunsOfEpochsGiveTheSameWeightsAtAnyThreadCount) {
  const Rule many{1e-3, 0.15, 0.01, 0.5, 0.0, 150, Penalty::L2, LearningRate::Optimal, true, true};
  const auto few = problem(kRows, 5);
  std::vector<double> signs(kRows);
  for (std::size_t i = 0; i < kRows; ++i) signs[i] = few.three[i] == 2.0 ? 1.0 : -1.0;
  const Expected e = transcribe(many, few.x, std::vector<double>(kRows, 1.0), [&](std::size_t i, double pred) {
    return classifier_grad(ClassifierLoss::Hinge, signs[i] * pred, signs[i]);
  });
  ASSERT_EQ(e.epochs, 150u);
  for (std::size_t threads : {1, 8}) {
    std::optional<FittedSGDClassifier> model;
    parallel::run_with_threads(threads, [&] {
      model = *fit(classifier(many, ClassifierLoss::Hinge), few.x.view(), VectorView::of(few.three));
    });
    for (std::size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(model->coef(2, j), e.w[j]) << threads << " threads, weight " << j;
      EXPECT_EQ((*model->averaged_coef)(2, j), e.w_avg[j]) << threads << " threads, average " << j;
    }
    EXPECT_EQ(model->intercept[2], e.b) << threads << " threads";
    EXPECT_EQ(model->n_iter, 150u);
  }

  // Without averages the hinge and the perceptron train with their weights in
  // registers (three blocks here), keeping per row a count of its recent steps
  // from one run of epochs to the next, and the perceptron at a fixed rate
  // takes four rows' margins at once: the same weights at one thread and at
  // eight, for each problem.
  const Rule plain{1e-3, 0.15, 0.01, 0.5, 0.0, 150, Penalty::L2, LearningRate::Optimal, true, false};
  const Rule falling{1e-3, 0.15, 0.01, 0.5, 0.0, 150, Penalty::None, LearningRate::Optimal, true, false};
  const Rule bare{0.0, 0.0, 0.5, 0.5, 0.0, 150, Penalty::None, LearningRate::Constant, true, false};
  const auto twelve = problem(kRows, 12);
  for (const auto& [rule, loss] : {std::pair{plain, ClassifierLoss::Hinge}, std::pair{falling, ClassifierLoss::Perceptron},
                                   std::pair{bare, ClassifierLoss::Perceptron}}) {
    for (std::size_t threads : {1, 8}) {
      std::optional<FittedSGDClassifier> model;
      parallel::run_with_threads(threads, [&] {
        model = *fit(classifier(rule, loss), twelve.x.view(), VectorView::of(twelve.three));
      });
      for (std::size_t r = 0; r < 3; ++r) {
        std::vector<double> sign(kRows);
        for (std::size_t i = 0; i < kRows; ++i) sign[i] = twelve.three[i] == static_cast<double>(r) ? 1.0 : -1.0;
        const Expected ex = transcribe(rule, twelve.x, std::vector<double>(kRows, 1.0), [&](std::size_t i, double pred) {
          return classifier_grad(loss, sign[i] * pred, sign[i]);
        });
        for (std::size_t j = 0; j < 12; ++j)
          EXPECT_EQ(model->coef(r, j), ex.w[j]) << loss_name(loss) << ", " << threads << " threads, problem " << r;
        EXPECT_EQ(model->intercept[r], ex.b) << loss_name(loss) << ", " << threads << " threads, problem " << r;
      }
      EXPECT_EQ(model->n_iter, 150u);
    }
  }

  // Rows past the cache take their shuffles whole from one thread.
  const Rule longer{1e-3, 0.15, 0.01, 0.5, 0.0, 30, Penalty::L2, LearningRate::Optimal, true, false};
  const auto wide = problem(3000, 12);
  std::vector<double> wide_sign(3000);
  for (std::size_t i = 0; i < 3000; ++i) wide_sign[i] = wide.three[i] == 1.0 ? 1.0 : -1.0;
  const Expected w = transcribe(longer, wide.x, std::vector<double>(3000, 1.0), [&](std::size_t i, double pred) {
    return classifier_grad(ClassifierLoss::Hinge, wide_sign[i] * pred, wide_sign[i]);
  });
  ASSERT_EQ(w.epochs, 30u);
  for (std::size_t threads : {1, 8}) {
    std::optional<FittedSGDClassifier> model;
    parallel::run_with_threads(threads, [&] {
      model = *fit(classifier(longer, ClassifierLoss::Hinge), wide.x.view(), VectorView::of(wide.three));
    });
    for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(model->coef(1, j), w.w[j]) << threads << " threads, weight " << j;
    EXPECT_EQ(model->intercept[1], w.b) << threads << " threads";
    EXPECT_EQ(model->n_iter, 30u) << threads << " threads";
  }

  const Rule loose{1e-4, 0.15, 0.01, 0.3, 1e9, 5, Penalty::L2, LearningRate::InverseScaling, true, false};
  const auto more = problem(9000, 3);
  const Expected r = transcribe(loose, more.x, std::vector<double>(9000, 1.0), [&](std::size_t i, double pred) {
    return regressor_grad(RegressorLoss::SquaredError, pred, more.y[i], 0.3);
  });
  ASSERT_EQ(r.epochs, 2u);
  for (std::size_t threads : {1, 8}) {
    std::optional<FittedSGDRegressor> model;
    parallel::run_with_threads(threads, [&] { model = *fit(regressor(loose, RegressorLoss::SquaredError), more.x.view(), more.yv()); });
    EXPECT_EQ(model->coef, r.w) << threads << " threads";
    EXPECT_EQ(model->intercept, r.b) << threads << " threads";
    EXPECT_EQ(model->n_iter, 2u) << threads << " threads";
  }
}

}  // namespace
}  // namespace rudivir::ml
