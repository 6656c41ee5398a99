#include "ml/decomposition/internal/symmetric_eigen.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

using decomposition_internal::EigenPairs;
using decomposition_internal::leading_small_pairs;
using decomposition_internal::leading_symmetric_pairs;

// Q·diag(λ)·Qᵀ for a random orthogonal Q.
Eigen::MatrixXd with_spectrum(const std::vector<double>& lambda, std::uint64_t seed) {
  const auto n = static_cast<Eigen::Index>(lambda.size());
  ChaChaRng rng = seeded_rng(seed);
  Eigen::MatrixXd g(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) g(i, j) = standard_normal(rng);
  const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(g).householderQ();
  const Eigen::VectorXd d = Eigen::Map<const Eigen::VectorXd>(lambda.data(), n);
  return q * d.asDiagonal() * q.transpose();
}

// The iterative pairs against the dense solver on matrices that take the basis
// through several checks (a slowly decaying spectrum), one that needs restarts
// (clustered leading values), mixed signs ordered by magnitude, and a rank below
// the pairs asked for: values to 1e-9·|λ₀|, vectors up to sign where the value is
// separated, the same at 1 and 8 threads.
TEST(SymmetricEigenTest, IterativePairsMatchTheDenseSolver) {
  struct Case {
    std::string name;
    std::vector<double> lambda;
    std::size_t m;
  };
  std::vector<Case> cases;
  {
    std::vector<double> slow(900);
    for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = 1.0 / (1.0 + 0.05 * static_cast<double>(i));
    cases.push_back({"slow decay", slow, 5});
    std::vector<double> clustered(700);
    for (std::size_t i = 0; i < clustered.size(); ++i)
      clustered[i] = i < 6 ? 1.0 - 1e-3 * static_cast<double>(i) : 0.99 * std::exp(-0.002 * static_cast<double>(i));
    cases.push_back({"clustered", clustered, 4});
    std::vector<double> signed_values(600);
    for (std::size_t i = 0; i < signed_values.size(); ++i)
      signed_values[i] = (i % 3 == 1 ? -1.0 : 1.0) * std::pow(0.9, static_cast<double>(i));
    cases.push_back({"mixed signs", signed_values, 6});
    std::vector<double> low_rank(500, 0.0);
    low_rank[0] = 3.0, low_rank[1] = 2.0, low_rank[2] = 1.0;
    cases.push_back({"rank 3", low_rank, 5});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::MatrixXd a = with_spectrum(c.lambda, 17);
    EigenPairs one, eight;
    parallel::run_with_threads(1, [&] { one = leading_symmetric_pairs(a, c.m); });
    parallel::run_with_threads(8, [&] { eight = leading_symmetric_pairs(a, c.m); });
    EXPECT_EQ(one.values, eight.values);
    EXPECT_TRUE(one.vectors == eight.vectors);

    std::vector<double> want = c.lambda;
    std::sort(want.begin(), want.end(), [](double x, double y) { return std::abs(x) > std::abs(y); });
    const double scale = std::abs(want[0]);
    ASSERT_EQ(one.values.size(), c.m);
    for (std::size_t j = 0; j < c.m; ++j) EXPECT_NEAR(one.values[j], want[j], 1e-9 * scale) << j;

    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(a);
    for (std::size_t j = 0; j < c.m; ++j) {
      const auto col = static_cast<Eigen::Index>(j);
      EXPECT_NEAR(one.vectors.col(col).norm(), 1.0, 1e-12) << j;
      EXPECT_LE((a * one.vectors.col(col) - one.values[j] * one.vectors.col(col)).norm(), 1e-9 * scale) << j;
      if (std::abs(want[j]) < 1e-12) continue;  // beyond the rank: any unit vector of the null space
      Eigen::Index k = 0;
      (dense.eigenvalues().array() - want[j]).abs().minCoeff(&k);
      EXPECT_NEAR(std::abs(dense.eigenvectors().col(k).dot(one.vectors.col(col))), 1.0, 1e-8) << j;
    }
  }
}

// The few pairs of a small matrix from its tridiagonal form: the values of the
// dense solver in magnitude order, orthonormal vectors with residuals at rounding
// level, also where values repeat, cluster within ulps (the Wilkinson matrix's
// pairs, in a tridiagonal form that does not split), split the tridiagonal form (a
// diagonal matrix) or come as ±λ, and for a zero or 1×1 matrix.
TEST(SymmetricEigenTest, SmallPairsFromTheTridiagonalForm) {
  struct Case {
    std::string name;
    Eigen::MatrixXd t;
    std::size_t count;
  };
  std::vector<Case> cases;
  {
    std::vector<double> spread(150);
    for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = std::exp(-0.1 * static_cast<double>(i)) - 0.3;
    cases.push_back({"spread", with_spectrum(spread, 23), 8});
    std::vector<double> repeated(120, 0.01);
    for (std::size_t i = 3; i < repeated.size(); ++i) repeated[i] = 0.5 / static_cast<double>(i);
    repeated[0] = repeated[1] = repeated[2] = 2.0;
    cases.push_back({"triple value", with_spectrum(repeated, 23), 6});
    std::vector<double> ulps = spread;
    for (std::size_t i = 0; i < 5; ++i) ulps[i] = 1.0 + 1e-15 * static_cast<double>(i);
    cases.push_back({"values within ulps", with_spectrum(ulps, 23), 7});
    Eigen::MatrixXd wilkinson = Eigen::MatrixXd::Zero(21, 21);
    for (Eigen::Index i = 0; i < 21; ++i) {
      wilkinson(i, i) = std::abs(10.0 - static_cast<double>(i));
      if (i + 1 < 21) wilkinson(i, i + 1) = wilkinson(i + 1, i) = 1.0;
    }
    cases.push_back({"wilkinson", wilkinson, 8});
    std::vector<double> plus_minus(90);
    for (std::size_t i = 0; i < plus_minus.size(); ++i)
      plus_minus[i] = (i % 2 == 0 ? 1.0 : -1.0) * std::pow(0.8, static_cast<double>(i / 2));
    cases.push_back({"plus and minus", with_spectrum(plus_minus, 23), 8});
    const std::vector<double> diagonal{0.3, -2.0, 0.0, 1.5, 1.5, 0.7, -0.1};
    cases.push_back({"diagonal", Eigen::Map<const Eigen::VectorXd>(diagonal.data(), 7).asDiagonal(), 4});
    cases.push_back({"zero", Eigen::MatrixXd::Zero(40, 40), 5});
    cases.push_back({"one by one", Eigen::MatrixXd::Constant(1, 1, -3.0), 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EigenPairs pairs = leading_small_pairs(c.t, c.count);
    const Eigen::VectorXd all = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(c.t).eigenvalues();
    std::vector<double> want(all.data(), all.data() + all.size());
    std::stable_sort(want.begin(), want.end(), [](double x, double y) { return std::abs(x) > std::abs(y); });
    const double scale = std::max(std::abs(want[0]), 1e-300);
    ASSERT_EQ(pairs.values.size(), c.count);
    ASSERT_EQ(pairs.vectors.cols(), static_cast<Eigen::Index>(c.count));
    const Eigen::MatrixXd gram = pairs.vectors.transpose() * pairs.vectors;
    EXPECT_LE((gram - Eigen::MatrixXd::Identity(gram.rows(), gram.cols())).cwiseAbs().maxCoeff(), 1e-13);
    // ±λ may come in either order: the magnitudes in order, the values as a set.
    std::vector<double> got = pairs.values, kept(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.count));
    std::sort(got.begin(), got.end());
    std::sort(kept.begin(), kept.end());
    for (std::size_t j = 0; j < c.count; ++j) {
      const auto col = static_cast<Eigen::Index>(j);
      EXPECT_NEAR(std::abs(pairs.values[j]), std::abs(want[j]), 1e-13 * scale) << j;
      EXPECT_NEAR(got[j], kept[j], 1e-13 * scale) << j;
      EXPECT_LE((c.t * pairs.vectors.col(col) - pairs.values[j] * pairs.vectors.col(col)).norm(), 1e-13 * scale) << j;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
