// The linear-algebra routines against scipy and scikit-learn, run through
// scripts/ml-peers in a process of their own. Without the peers the tests skip;
// under CI=true they fail.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/kernels.h"
#include "ml/linalg/solvers.h"
#include "ml/linalg/tests/peer_oracle.h"
#include "ml/linalg/tests/test_matrices.h"

namespace rudivir::ml {
namespace {

using testing::matrix_of;
using testing::matrix_value;
using testing::random_matrix;
using testing::vector_of;

// Every test builds its own instance and the request builds another; the fixed arguments make them
// hold the same numbers, so the peers and our routines see equal inputs.
struct Fixture {
  Matrix a = testing::product(random_matrix(40, 4, 1), random_matrix(4, 7, 2));  // rank 4 of 7 columns
  Matrix b = random_matrix(40, 2, 3);
  Matrix x = random_matrix(25, 6, 4);
  Matrix y = random_matrix(9, 6, 5);
  std::vector<std::pair<double, double>> elastic_net = {{1.0, 1.0}, {5.0, 0.5}, {0.1, 0.9}};
};

// The peers' answers, computed once for the whole suite.
const core::ValueMap* oracle(std::string& why) {
  // A function-local static, so the peer process runs on the first call only. A failed run is kept
  // too: later tests get the same reason back without starting the script again.
  static const std::expected<core::ValueMap, std::string> answers = [] {
    const Fixture f;
    core::ValueMap request{{"A", matrix_value(f.a)}, {"B", matrix_value(f.b)}, {"X", matrix_value(f.x)},
                           {"Y", matrix_value(f.y)}};
    core::ValueArray fits;
    for (auto [alpha, ratio] : f.elastic_net) fits.emplace_back(core::Value::array({alpha, ratio}));
    request.insert("elastic_net", core::Value(std::move(fits)));
    // The path is relative to the source tree; run_peer_script puts source_dir() in front of it.
    return testing::run_peer_script("src/ml/linalg/tests/peer_oracle_test.py", request);
  }();
  // The reason is written only on failure. The returned pointer refers to the static above and so
  // stays valid for every test.
  if (!answers) why = answers.error();
  return answers ? &*answers : nullptr;
}

// Expands to several statements, with a return on failure or skip, so it belongs directly in a
// test body ahead of any use of the name.
#define REQUIRE_ORACLE(name) REQUIRE_PEER_ORACLE(name, oracle)

// The bound is tolerance·(1 + |theirs|): absolute near zero and relative for large entries, so
// 1e-9 allows about 1e-7 at an entry of 99. A shape mismatch returns from this helper only, before
// the entries are indexed.
void expect_close(const Matrix& ours, const Matrix& theirs, double tolerance) {
  ASSERT_EQ(ours.rows, theirs.rows);
  ASSERT_EQ(ours.cols, theirs.cols);
  for (std::size_t i = 0; i < ours.data.size(); ++i)
    EXPECT_NEAR(ours.data[i], theirs.data[i], tolerance * (1 + std::abs(theirs.data[i]))) << "entry " << i;
}

TEST(PeerOracleTest, SvdPinvAndLstsqAgreeWithScipy) {
  REQUIRE_ORACLE(peer);
  const Fixture f;
  const Svd svd = ml::svd(f.a.view());
  const std::vector<double> theirs = vector_of(*peer->get("svdvals"));
  ASSERT_EQ(svd.s.size(), theirs.size());
  // The bound scales with the first singular value, not with each one: A has rank 4, so three of
  // the seven are mere rounding noise with no meaningful relative error.
  for (std::size_t i = 0; i < theirs.size(); ++i) EXPECT_NEAR(svd.s[i], theirs[i], 1e-10 * theirs[0]);
  expect_close(pinv(f.a.view()), matrix_of(*peer->get("pinv")), 1e-9);
  // With A rank deficient many X reach the same residual; only the minimum-norm one is unique and
  // can be compared entry by entry.
  expect_close(lstsq(f.a.view(), f.b.view()), matrix_of(*peer->get("lstsq")), 1e-9);
}

TEST(PeerOracleTest, PairwiseKernelsAgreeWithScikitLearn) {
  REQUIRE_ORACLE(peer);
  const Fixture f;
  expect_close(*euclidean_distances(f.x.view(), f.y.view()), matrix_of(*peer->get("euclidean")), 1e-12);
  expect_close(*rbf_kernel(f.x.view(), f.y.view(), 0.3), matrix_of(*peer->get("rbf")), 1e-12);
  expect_close(*polynomial_kernel(f.x.view(), f.y.view(), 3, 0.1, 1.0), matrix_of(*peer->get("polynomial")), 1e-12);
}

// ½‖y − Xw‖² + α·ρ‖w‖₁ + ½·α·(1 − ρ)‖w‖².
double objective(const Matrix& x, const std::vector<double>& y, const std::vector<double>& w, double alpha, double rho) {
  // The loss is a plain sum over rows, not a mean, so alpha is on that scale too. At rho = 1 the
  // squared penalty vanishes and the lasso objective is left.
  double loss = 0, l1 = 0, l2 = 0;
  for (std::size_t i = 0; i < x.rows; ++i) {
    double r = y[i];
    for (std::size_t j = 0; j < x.cols; ++j) r -= x(i, j) * w[j];
    loss += r * r;
  }
  for (double v : w) {
    l1 += std::abs(v);
    l2 += v * v;
  }
  return 0.5 * loss + alpha * rho * l1 + 0.5 * alpha * (1 - rho) * l2;
}

TEST(PeerOracleTest, CoordinateDescentReachesScikitLearnsElasticNetObjectiveOnDiabetes) {
  REQUIRE_ORACLE(peer);
  const Fixture f;
  const Matrix x = matrix_of(*peer->get("diabetes_x"));
  const std::vector<double> y = vector_of(*peer->get("diabetes_y"));
  const core::ValueArray& fits = *peer->get("elastic_net")->as_array();
  // Guards the loop below, which pairs answer k with the fixture's setting k by position.
  ASSERT_EQ(fits.size(), f.elastic_net.size());
  for (std::size_t k = 0; k < fits.size(); ++k) {
    const auto [alpha, ratio] = f.elastic_net[k];
    auto ours = coordinate_descent(x.view(), VectorView::of(y), 1'000'000, std::nullopt, alpha, ratio, 1e-12);
    ASSERT_TRUE(ours);
    // Both coefficient vectors go through the same function, so the check is on how good each fit
    // is, not on the two solvers taking the same path to the same digits.
    const double mine = objective(x, y, ours->coef, alpha, ratio);
    const double reference = objective(x, y, vector_of(fits[k]), alpha, ratio);
    EXPECT_NEAR(mine, reference, 1e-8 * reference) << "alpha " << alpha << ", l1_ratio " << ratio;
  }
}

}  // namespace
}  // namespace rudivir::ml
