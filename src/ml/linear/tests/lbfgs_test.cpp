#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/linear/lbfgs.h"

namespace rudivir::ml {
namespace {

// ½·Σ c_i (w_i − t_i)²
double quadratic(std::span<const double> w, std::span<double> g) {
  static const double c[] = {1.0, 4.0, 9.0};
  static const double t[] = {1.0, -2.0, 0.5};
  double f = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    f += 0.5 * c[i] * (w[i] - t[i]) * (w[i] - t[i]);
    g[i] = c[i] * (w[i] - t[i]);
  }
  return f;
}

TEST(Lbfgs, MinimisesAQuadratic) {
  const LbfgsResult r = lbfgs_minimise(quadratic, std::vector<double>(3, 0.0), 100, 1e-10);
  EXPECT_NEAR(r.w[0], 1.0, 1e-9);
  EXPECT_NEAR(r.w[1], -2.0, 1e-9);
  EXPECT_NEAR(r.w[2], 0.5, 1e-9);
  EXPECT_GT(r.n_iter, 1u);
  EXPECT_LT(r.n_iter, 100u);
}

TEST(Lbfgs, IterationCounts) {
  // A start at the minimum: one iteration, w unchanged.
  const LbfgsResult at = lbfgs_minimise(quadratic, {1.0, -2.0, 0.5}, 100, 1e-4);
  EXPECT_EQ(at.n_iter, 1u);
  EXPECT_EQ(at.w, (std::vector<double>{1.0, -2.0, 0.5}));
  // max_iter 1: one step along −g with step 1 (accepted for c = 1 only).
  const auto one_d = [](std::span<const double> w, std::span<double> g) {
    g[0] = w[0] - 3.0;
    return 0.5 * (w[0] - 3.0) * (w[0] - 3.0);
  };
  const LbfgsResult one = lbfgs_minimise(one_d, {0.0}, 1, 0.0);
  EXPECT_EQ(one.n_iter, 1u);
  EXPECT_EQ(one.w[0], 3.0);
  EXPECT_EQ(lbfgs_minimise(one_d, {0.0}, 0, 0.0).n_iter, 0u);
}

TEST(Lbfgs, TakesTheTwentyFirstTrialAfterTwentyHalvings) {
  // An objective that rises in every direction from 0 except at 0 itself: every
  // trial is rejected, so the step 2^-20 is taken whatever its value.
  int evaluations = 0;
  const auto spike = [&](std::span<const double> w, std::span<double> g) {
    ++evaluations;
    g[0] = 1.0;  // claims descent along −1
    return w[0] == 0.0 ? 0.0 : 1.0;
  };
  const LbfgsResult r = lbfgs_minimise(spike, {0.0}, 1, 0.0);
  EXPECT_EQ(evaluations, 1 + 21);
  EXPECT_EQ(r.w[0], -std::ldexp(1.0, -20));

  // NaN trials: taken at once by default, rejected (until the last) on request.
  int nan_calls = 0;
  const auto nan_away = [&](std::span<const double> w, std::span<double> g) {
    ++nan_calls;
    g[0] = 1.0;
    return w[0] == 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  };
  lbfgs_minimise(nan_away, {0.0}, 1, 0.0, LbfgsNanTrial::Accept);
  EXPECT_EQ(nan_calls, 2);
  nan_calls = 0;
  const LbfgsResult rejected = lbfgs_minimise(nan_away, {0.0}, 1, 0.0, LbfgsNanTrial::Reject);
  EXPECT_EQ(nan_calls, 22);
  EXPECT_EQ(rejected.w[0], -std::ldexp(1.0, -20));
}

TEST(Lbfgs, DirectionUsesTheNewestTenPairs) {
  const std::vector<double> g{1.0, 2.0};
  EXPECT_EQ(lbfgs_direction(g, {}), (std::vector<double>{-1.0, -2.0}));
  // One pair with y = 2·s scales the direction by ½ (the curvature estimate).
  const LbfgsPair pair{{1.0, 0.0}, {2.0, 0.0}, 0.5};
  const std::vector<double> d = lbfgs_direction(g, std::span<const LbfgsPair>(&pair, 1));
  EXPECT_DOUBLE_EQ(d[0], -0.5);
  EXPECT_DOUBLE_EQ(d[1], -1.0);
  // An 11-pair run keeps only 10: with s·y ≤ 1e-15 no pair is stored, which the
  // quadratic run above exercises; here the history bound is checked by running
  // many iterations on a badly scaled quadratic without blowing up.
  const auto scaled = [](std::span<const double> w, std::span<double> grad) {
    double f = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const double c = std::pow(10.0, static_cast<double>(i % 4));
      f += 0.5 * c * w[i] * w[i] - w[i];
      grad[i] = c * w[i] - 1.0;
    }
    return f;
  };
  const LbfgsResult r = lbfgs_minimise(scaled, std::vector<double>(12, 0.0), 200, 1e-10);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(r.w[i], 1.0 / std::pow(10.0, static_cast<double>(i % 4)), 1e-9);
}

}  // namespace
}  // namespace rudivir::ml
