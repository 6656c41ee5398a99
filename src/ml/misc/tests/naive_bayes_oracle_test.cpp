// Naive Bayes labels and the empirical covariance against scikit-learn, run
// through scripts/ml-peers in a process of its own on fixed inputs. Without the
// peers the tests skip; under CI=true they fail.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/value.h"
#include "ml/linalg/tests/peer_oracle.h"
#include "ml/misc/covariance.h"
#include "ml/misc/naive_bayes.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using testing::vector_of;
using testing::vector_value;

struct Inputs {
  Matrix gauss_x, gauss_new, count_x, count_new;
  std::vector<double> gauss_y, count_y;

  Inputs() {
    // Three overlapping classes whose spreads differ per feature.
    gauss_x = misc_testing::normal_matrix(300, 4, 71);
    gauss_new = misc_testing::normal_matrix(2000, 4, 72);
    for (std::size_t i = 0; i < gauss_x.rows; ++i) {
      gauss_y.push_back(static_cast<double>(i % 3));
      for (std::size_t j = 0; j < 4; ++j)
        gauss_x(i, j) = gauss_x(i, j) * (1.0 + 0.5 * static_cast<double>(j)) + static_cast<double>(i % 3);
    }
    for (double& v : gauss_new.data) v *= 2.0;
    // Counts from 0 to 4 that lean towards each class's own features.
    ChaChaRng rng = seeded_rng(73);
    count_x = Matrix(240, 6);
    count_new = Matrix(500, 6);
    for (std::size_t i = 0; i < count_x.rows; ++i) {
      count_y.push_back(static_cast<double>(i % 4));
      for (std::size_t j = 0; j < 6; ++j)
        count_x(i, j) = static_cast<double>(uniform_below(rng, j % 4 == i % 4 ? 5 : 3));
    }
    for (double& v : count_new.data) v = static_cast<double>(uniform_below(rng, 5));
  }
};

const core::ValueMap* oracle(std::string& why) {
  static const std::expected<core::ValueMap, std::string> answers = [] {
    const Inputs in;
    const core::ValueMap request{{"gauss_x", testing::matrix_value(in.gauss_x)},
                                 {"gauss_y", vector_value(in.gauss_y)},
                                 {"gauss_new", testing::matrix_value(in.gauss_new)},
                                 {"count_x", testing::matrix_value(in.count_x)},
                                 {"count_y", vector_value(in.count_y)},
                                 {"count_new", testing::matrix_value(in.count_new)}};
    return testing::run_peer_script("src/ml/misc/tests/naive_bayes_oracle_test.py", request);
  }();
  if (!answers) why = answers.error();
  return answers ? &*answers : nullptr;
}

#define REQUIRE_ORACLE(name) REQUIRE_PEER_ORACLE(name, oracle)

TEST(NaiveBayesPeerOracleTest, CountModelsPredictTheSameLabels) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  auto m = MultinomialNB{}.fit(in.count_x.view(), VectorView::of(in.count_y));
  auto b = BernoulliNB{}.fit(in.count_x.view(), VectorView::of(in.count_y));
  ASSERT_TRUE(m && b);
  EXPECT_EQ(*m->predict(in.count_new.view()), vector_of(*peer->get("multinomial")));
  EXPECT_EQ(*b->predict(in.count_new.view()), vector_of(*peer->get("bernoulli")));
}

// The variance floors differ (ours scales by the largest class variance, the
// peer's by the largest feature variance), so a few labels near a boundary may.
TEST(NaiveBayesPeerOracleTest, GaussianLabelsAgreeAlmostEverywhere) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  auto g = GaussianNB{}.fit(in.gauss_x.view(), VectorView::of(in.gauss_y));
  ASSERT_TRUE(g);
  const std::vector<double> ours = *g->predict(in.gauss_new.view());
  const std::vector<double> theirs = vector_of(*peer->get("gaussian"));
  ASSERT_EQ(ours.size(), theirs.size());
  std::size_t same = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) same += ours[i] == theirs[i] ? 1 : 0;
  EXPECT_GE(static_cast<double>(same), 0.999 * static_cast<double>(ours.size()));
}

// The peer divides by n, ours by n − 1.
TEST(NaiveBayesPeerOracleTest, EmpiricalCovarianceIsThePeersTimesNOverNMinusOne) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  auto c = EmpiricalCovariance{}.fit(in.gauss_x.view());
  ASSERT_TRUE(c);
  const std::vector<double> theirs = vector_of(*peer->get("covariance"));
  const double n = static_cast<double>(in.gauss_x.rows);
  ASSERT_EQ(theirs.size(), c->covariance.data.size());
  for (std::size_t e = 0; e < theirs.size(); ++e)
    EXPECT_NEAR(c->covariance.data[e], theirs[e] * n / (n - 1.0), 1e-12 * std::max(1.0, std::abs(theirs[e])));
}

}  // namespace
}  // namespace rudivir::ml
