#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ml/svm/internal/working_set.h"

namespace rudivir::ml::svm_internal {
namespace {

// A fixed stream of small draws for the tables below.
struct Draws {
  std::uint64_t state;
  std::size_t operator()() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33);
  }
};

std::vector<double> scores_of(const std::vector<double>& y, const std::vector<double>& grad) {
  std::vector<double> out(y.size());
  for (std::size_t t = 0; t < y.size(); ++t) out[t] = -y[t] * grad[t];
  return out;
}

// The lane-wise scan finds the ordered scan's pair, bit for bit, on tables full
// of ties (scores from a few values, bounds hit exactly), of every length around
// the lane width, with and without values that are not finite.
TEST(SvmWorkingSet, LanesFindTheOrderedScansPair) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double c = 1.0, slack = 1e-12;
  const double grads[] = {-1.0, -0.5, 0.0, -0.0, 0.25, 1.0};
  const double alphas[] = {0.0, 1e-13, 0.5, 1.0 - 1e-13, 1.0};
  Draws next{12345};
  struct Odd {
    const char* name;
    double value;
  };
  const Odd odds[] = {{"finite", 0.0}, {"nan", nan}, {"+inf", inf}, {"-inf", -inf}};
  for (const Odd& odd : odds) {
    for (std::size_t n = 0; n <= 19; ++n) {
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<double> y(n), grad(n), alpha(n);
        for (std::size_t t = 0; t < n; ++t) {
          y[t] = next() % 2 ? 1.0 : -1.0;
          grad[t] = grads[next() % 6];
          alpha[t] = alphas[next() % 5];
        }
        if (n > 0 && odd.value == odd.value && odd.value != 0.0) grad[next() % n] = odd.value;
        if (n > 0 && odd.value != odd.value) grad[next() % n] = nan;
        const WorkingPair want = select_in_order(y, grad, alpha, c, slack);
        const WorkingPair got = select_working_set(WorkingSets(y, alpha, c, slack), scores_of(y, grad));
        ASSERT_EQ(got.i, want.i) << odd.name << " n=" << n << " trial " << trial;
        ASSERT_EQ(got.j, want.j) << odd.name << " n=" << n << " trial " << trial;
        ASSERT_TRUE(got.up == want.up || (std::isnan(got.up) && std::isnan(want.up))) << odd.name << " n=" << n;
        ASSERT_TRUE(got.low == want.low || (std::isnan(got.low) && std::isnan(want.low))) << odd.name << " n=" << n;
      }
    }
  }
}

// The fused step leaves the scores of the gradient the element-wise update gives
// (the same numbers; a zero may differ in sign) and finds the ordered scan's pair
// of that gradient, for every length around the lane groups, for long score
// vectors split into ranges (ties across ranges) and with scores that turn
// infinite or NaN on the way.
TEST(SvmWorkingSet, UpdateAndSelectMatchesUpdateThenOrderedScan) {
  const double inf = std::numeric_limits<double>::infinity();
  const double c = 2.0, slack = 1e-12;
  const double alphas[] = {0.0, 1e-13, 0.7, 2.0 - 1e-13, 2.0};
  const double rows[] = {0.0, 1.0, 0.5, 0.25, 1e-3, 1e300};
  Draws next{99};
  struct Step {
    const char* name;
    double si, sj;
  };
  const Step steps[] = {{"small", 0.3, -0.3}, {"zero", 0.0, 0.0}, {"overflow", 1e300, 1e300}, {"nan", inf, -inf}};
  for (const Step& step : steps) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 21; ++n) lengths.push_back(n);
    for (const std::size_t n : {8191u, 8192u, 10007u}) lengths.push_back(n);
    for (const std::size_t n : lengths) {
      for (int trial = 0; trial < 30; ++trial) {
        std::vector<double> y(n), grad(n), alpha(n), ki(n), kj(n);
        for (std::size_t t = 0; t < n; ++t) {
          y[t] = next() % 2 ? 1.0 : -1.0;
          grad[t] = -1.0 + 0.25 * static_cast<double>(next() % 5);
          alpha[t] = alphas[next() % 5];
          ki[t] = rows[next() % 5];
          kj[t] = rows[next() % 6];
        }
        std::vector<double> want_grad = grad;
        for (std::size_t t = 0; t < n; ++t) want_grad[t] += y[t] * (step.si * ki[t] + step.sj * kj[t]);
        const WorkingPair want = select_in_order(y, want_grad, alpha, c, slack);
        std::vector<double> scores = scores_of(y, grad);
        const WorkingPair got =
            update_and_select(scores, step.si, ki.data(), step.sj, kj.data(), WorkingSets(y, alpha, c, slack));
        const std::vector<double> want_scores = scores_of(y, want_grad);
        for (std::size_t t = 0; t < n; ++t)
          ASSERT_TRUE(scores[t] == want_scores[t] || (std::isnan(scores[t]) && std::isnan(want_scores[t])))
              << step.name << " n=" << n << " t=" << t;
        ASSERT_EQ(got.i, want.i) << step.name << " n=" << n << " trial " << trial;
        ASSERT_EQ(got.j, want.j) << step.name << " n=" << n << " trial " << trial;
        ASSERT_TRUE(got.up == want.up || (std::isnan(got.up) && std::isnan(want.up))) << step.name << " n=" << n;
        ASSERT_TRUE(got.low == want.low || (std::isnan(got.low) && std::isnan(want.low))) << step.name << " n=" << n;
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::svm_internal
