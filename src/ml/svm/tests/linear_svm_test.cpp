#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ml/core/parallel.h"
#include "ml/svm/linear_svm.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using svm_testing::view;

TEST(LinearSvm, ErrorTexts) {
  const Matrix x(3, 1, MatrixStorage{0, 1, 2});
  const std::vector<double> y{0, 1, 1}, one{3, 3, 3}, short_y{1};
  EXPECT_EQ(fit(LinearSVC{.C = 0}, x.view(), view(y)).error().to_string(), "invalid parameter `C`: must be > 0");
  EXPECT_EQ(fit(LinearSVC{}, x.view(), view(one)).error().to_string(), "invalid input: LinearSVC requires at least 2 classes");
  EXPECT_EQ(fit(LinearSVC{}, x.view(), view(short_y)).error().to_string(),
            "dimension mismatch: expected X has 3 samples, got y has 1 samples");
  EXPECT_EQ(fit(LinearSVR{.C = -1, .epsilon = -1}, x.view(), view(y)).error().to_string(), "invalid parameter `C`: must be > 0");
  EXPECT_EQ(fit(LinearSVR{.epsilon = -1}, x.view(), view(y)).error().to_string(), "invalid parameter `epsilon`: must be >= 0");
  const auto m = fit(LinearSVR{}, x.view(), view(y));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->predict(Matrix(1, 2).view()).error().to_string(), "dimension mismatch: expected 1 features, got 2 features");
}

TEST(LinearSvm, ZeroPassesAndStepSizes) {
  const Matrix x(4, 1, MatrixStorage{-2, -1, 1, 2});
  const std::vector<double> y{7, 7, 9, 9}, three{1, 2, 3, 3};
  // No pass: zero weights, every sample gets the last class.
  EXPECT_EQ(*(*fit(LinearSVC{.max_iter = 0}, x.view(), view(y))).predict(x.view()), (std::vector<double>(4, 9)));
  EXPECT_EQ(*(*fit(LinearSVC{.max_iter = 0}, x.view(), view(three))).predict(x.view()), (std::vector<double>(4, 3)));
  // One pass with C = 0.5: w = eta·Σ t_i x_i / n with eta = 1/(0.5·4 + 1).
  const auto svc = *fit(LinearSVC{.C = 0.5, .max_iter = 1}, x.view(), view(y));
  EXPECT_DOUBLE_EQ(svc.coef(0, 0), (1.0 / 3.0) * (6.0 / 4.0));
  EXPECT_DOUBLE_EQ(svc.intercept[0], 0.0);
  // LinearSVR's step is 1/(1/C + n) = 1/6: residuals y - 0 all above epsilon.
  const std::vector<double> r{1, 1, 1, 1};
  const auto svr = *fit(LinearSVR{.C = 0.5, .max_iter = 1}, x.view(), view(r));
  EXPECT_DOUBLE_EQ(svr.intercept, 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(svr.coef[0], 0.0);
  // Inside the tube everywhere: the first subgradient is zero.
  const auto flat = *fit(LinearSVR{.epsilon = 5}, x.view(), view(r));
  EXPECT_EQ(flat.coef[0], 0.0);
  EXPECT_EQ(flat.intercept, 0.0);
}

TEST(LinearSvm, MarginSampleAddsNothing) {
  // With w = 0 and b = 0 nothing is on the margin; after fitting a separable
  // pair the fitted line classifies both.
  const Matrix x(2, 1, MatrixStorage{-1, 1});
  const std::vector<double> y{0, 1};
  const auto m = *fit(LinearSVC{.C = 10, .max_iter = 5000}, x.view(), view(y));
  EXPECT_EQ(*m.predict(x.view()), y);
  EXPECT_GT(m.coef(0, 0), 0.0);
}

TEST(LinearSvm, OneVersusRest) {
  const auto b = svm_testing::blobs(3, 20, 2);
  const auto m = fit(LinearSVC{.max_iter = 3000}, b.x.view(), view(b.labels));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->coef.rows, 3u);
  const auto p = *m->predict(b.x.view());
  std::size_t right = 0;
  for (std::size_t i = 0; i < p.size(); ++i) right += p[i] == b.labels[i];
  EXPECT_GE(right, 57u);
  // Equal scores go to the later class.
  LinearSvcModel tie = *m;
  tie.coef = Matrix(3, 2);
  tie.intercept = {1.0, 1.0, 0.5};
  EXPECT_EQ((*tie.predict(b.x.view()))[0], 1.0);
}


// The passes as plain loops, row by row and feature by feature: the vector
// passes must give every bit of these.
LinearSvcModel scalar_hinge(const LinearSVC& config, const Matrix& x, const std::vector<double>& y,
                            const std::vector<double>& classes) {
  const std::size_t n = x.rows, d = x.cols, machines = classes.size() == 2 ? 1 : classes.size();
  const double nd = static_cast<double>(n), eta = 1.0 / (config.C * nd + 1.0);
  LinearSvcModel model{classes, Matrix(machines, d), {}, d};
  for (std::size_t m = 0; m < machines; ++m) {
    const double positive = machines == 1 ? classes[1] : classes[m];
    std::vector<double> w(d, 0.0), g(d);
    double b = 0.0;
    for (std::uint64_t it = 0; it < config.max_iter; ++it) {
      for (std::size_t k = 0; k < d; ++k) g[k] = w[k] / config.C;
      double gb = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double t = std::abs(y[i] - positive) < 1e-10 ? 1.0 : -1.0;
        double s = 0.0;
        for (std::size_t k = 0; k < d; ++k) s += w[k] * x(i, k);
        if (t * (s + b) < 1.0) {
          for (std::size_t k = 0; k < d; ++k) g[k] -= t * x(i, k) / nd;
          gb -= t / nd;
        }
      }
      double norm = gb * gb;
      for (std::size_t k = 0; k < d; ++k) {
        w[k] -= eta * g[k];
        norm += g[k] * g[k];
      }
      b -= eta * gb;
      if (std::sqrt(norm) < config.tol) break;
    }
    for (std::size_t k = 0; k < d; ++k) model.coef(m, k) = w[k];
    model.intercept.push_back(b);
  }
  return model;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LinearSvm, VectorPassesKeepTheScalarBits) {
  // Widths on either side of the vector and register-block edges (the intercept
  // takes one more column), row counts off the blocks of four and sixteen rows,
  // two and four classes, a column-major view; passes large enough for a team,
  // at one thread and at several.
  struct Case {
    std::size_t n, d, classes;
    double c;
    std::uint64_t passes;
  };
  for (const Case& c : {Case{37, 1, 2, 1.0, 300}, Case{50, 3, 2, 10.0, 200}, Case{203, 7, 4, 0.5, 120},
                        Case{61, 20, 2, 1.0, 150}, Case{45, 31, 3, 2.0, 80}, Case{33, 40, 2, 1.0, 60},
                        Case{1001, 20, 2, 1.0, 40}, Case{833, 37, 2, 0.5, 30}}) {
    Matrix x(c.n, c.d);
    std::vector<double> y(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < c.d; ++k) {
        x(i, k) = std::sin(1.3 * static_cast<double>(i * (k + 2)) + 0.7 * static_cast<double>(k));
        s += x(i, k) * std::cos(static_cast<double>(k));
      }
      y[i] = c.classes == 2 ? (s + 0.4 * std::sin(9.1 * static_cast<double>(i)) > 0 ? 1.0 : 0.0)
                            : static_cast<double>(i * 7 % c.classes);
    }
    std::vector<double> classes;
    for (std::size_t k = 0; k < c.classes; ++k) classes.push_back(static_cast<double>(k));
    const LinearSVC config{.C = c.c, .max_iter = c.passes};
    const LinearSvcModel want = scalar_hinge(config, x, y, classes);
    std::vector<double> by_column(c.n * c.d);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t k = 0; k < c.d; ++k) by_column[k * c.n + i] = x(i, k);
    const MatrixView column_major{by_column.data(), c.n, c.d, 1, static_cast<std::ptrdiff_t>(c.n)};
    for (const auto& [view, threads] : {std::pair{x.view(), 1}, std::pair{x.view(), 8}, std::pair{column_major, 3}}) {
      std::expected<LinearSvcModel, MlError> got;
      parallel::run_with_threads(threads, [&] { got = fit(config, view, svm_testing::view(y)); });
      ASSERT_TRUE(got);
      ASSERT_EQ(got->coef.data.size(), want.coef.data.size());
      for (std::size_t k = 0; k < want.coef.data.size(); ++k)
        EXPECT_TRUE(same_bits(got->coef.data[k], want.coef.data[k])) << c.n << "x" << c.d << " coef " << k;
      for (std::size_t m = 0; m < want.intercept.size(); ++m)
        EXPECT_TRUE(same_bits(got->intercept[m], want.intercept[m])) << c.n << "x" << c.d << " intercept " << m;
    }
  }
}

TEST(LinearSvm, MarginsNearOneAndOutOfRangeKeepTheScalarBits) {
  // Margins judged from a shortcut sum must fall on the side the exact sum puts
  // them: small integers (margins exactly 1), values whose floats are
  // subnormal or zero (1e-30, a column of 1e-250 beside ordinary ones), and
  // values too large for floats (1e20), at several widths, steps and C.
  struct Case {
    std::size_t n, d;
    double scale, tiny_column, c;
    bool integers;
  };
  const std::vector<Case> cases = {
      {2, 2, 1.0, 1.0, 1.0, true},       {2, 3, 1.0, 1.0, 0.5, true},      {5, 4, 1.0, 1.0, 1.0, true},
      {9, 2, 1.0, 1.0, 100.0, true},     {64, 5, 1.0, 1.0, 1.0, true},     {2, 4, 1e-30, 1.0, 100.0, false},
      {9, 8, 1e-30, 1.0, 1.0, false},    {2, 3, 1.0, 1e-250, 100.0, false}, {65, 21, 1.0, 1e-250, 1.0, false},
      {9, 5, 1e20, 1.0, 1.0, false},     {33, 25, 1e20, 1.0, 0.01, false}, {257, 3, 1e-200, 1.0, 1e6, false},
  };
  for (const Case& c : cases) {
    Matrix x(c.n, c.d);
    std::vector<double> y(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t k = 0; k < c.d; ++k) {
        const double v = std::sin(2.1 * static_cast<double>(i * (k + 3)) + 0.4 * static_cast<double>(k));
        x(i, k) = c.integers ? std::round(2.0 * v) : c.scale * v;
      }
      x(i, 0) *= c.tiny_column;
      y[i] = std::sin(3.7 * static_cast<double>(i) + x(i, c.d - 1) / c.scale) > 0 ? 1.0 : 0.0;
    }
    y[0] = 1.0;
    y[1] = 0.0;
    const LinearSVC config{.C = c.c, .max_iter = 300};
    const LinearSvcModel want = scalar_hinge(config, x, y, {0.0, 1.0});
    const auto got = fit(config, x.view(), view(y));
    ASSERT_TRUE(got);
    for (std::size_t k = 0; k < c.d; ++k)
      EXPECT_TRUE(same_bits(got->coef.data[k], want.coef.data[k])) << c.n << "x" << c.d << " coef " << k;
    EXPECT_TRUE(same_bits(got->intercept[0], want.intercept[0])) << c.n << "x" << c.d << " intercept";
  }
  // Without columns the margins are the intercept alone.
  const Matrix none(7, 0);
  const std::vector<double> y{1, 0, 1, 1, 0, 1, 1};
  const auto got = fit(LinearSVC{.max_iter = 50}, none.view(), view(y));
  ASSERT_TRUE(got);
  EXPECT_TRUE(same_bits(got->intercept[0], scalar_hinge(LinearSVC{.max_iter = 50}, none, y, {0.0, 1.0}).intercept[0]));
  EXPECT_NE(got->intercept[0], 0.0);
}

}  // namespace
}  // namespace rudivir::ml
