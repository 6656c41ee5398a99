// The PLS regression, isotonic, Gaussian-process and sigmoid-calibration results
// against scikit-learn, run through scripts/ml-peers in a process of its own on
// fixed inputs. Without the peers the tests skip; under CI=true they fail.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "ml/linalg/tests/peer_oracle.h"
#include "ml/misc/calibration.h"
#include "ml/misc/cross_decomposition.h"
#include "ml/misc/gaussian_process.h"
#include "ml/misc/isotonic.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using testing::vector_of;
using testing::vector_value;

// Inputs for both the request to the peer and the tests. All draws come from fixed seeds, so the
// copy built in oracle and the one built in each test hold the same numbers. y, iso_y and the
// calibration data share one random stream, so changing the number or order of draws in one
// changes those after it.
struct Inputs {
  Matrix x = misc_testing::normal_matrix(50, 5, 61);
  Matrix x_new = misc_testing::normal_matrix(12, 5, 62);
  std::vector<double> y;
  std::vector<double> iso_x, iso_y;
  std::vector<double> cal_values, cal_labels, cal_new = {-3, -0.5, 0, 0.7, 2.5};
  std::uint64_t pls_components = 3;
  double gp_length_scale = 1.7, gp_alpha = 1e-3;

  Inputs() {
    ChaChaRng rng = seeded_rng(63);
    for (std::size_t i = 0; i < x.rows; ++i)
      y.push_back(std::sin(x(i, 0)) + x(i, 1) * x(i, 2) - 0.5 * x(i, 4) + 0.1 * standard_normal(rng));
    // Tie-free x in a shuffled order.
    for (std::size_t i = 0; i < 40; ++i) {
      // 17 and 40 have no common factor, so i * 17 mod 40 takes each value from 0 to 39 once: 0,
      // 17, 34, 11 and so on, giving x = 0, 4.25, 8.5, 2.75.
      iso_x.push_back(static_cast<double>((i * 17) % 40) * 0.25);
      iso_y.push_back(0.1 * iso_x.back() + standard_normal(rng));
    }
    for (std::size_t i = 0; i < 60; ++i) {
      cal_values.push_back(2 * standard_normal(rng));
      // The added noise lets labels of both kinds occur on either side of zero, so no clean
      // threshold is built into the data.
      cal_labels.push_back(cal_values.back() + standard_normal(rng) > 0 ? 1.0 : 0.0);
    }
  }
};

// The peer's answers, computed once for the whole suite.
const core::ValueMap* oracle(std::string& why) {
  // A failed run is kept too: later tests get the same error instead of starting the script again.
  static const std::expected<core::ValueMap, std::string> answers = [] {
    const Inputs in;
    const core::ValueMap request{{"X", testing::matrix_value(in.x)},
                                 {"X_new", testing::matrix_value(in.x_new)},
                                 {"y", vector_value(in.y)},
                                 {"iso_x", vector_value(in.iso_x)},
                                 {"iso_y", vector_value(in.iso_y)},
                                 {"cal_values", vector_value(in.cal_values)},
                                 {"cal_labels", vector_value(in.cal_labels)},
                                 {"cal_new", vector_value(in.cal_new)},
                                 {"pls_components", core::Value(static_cast<std::int64_t>(in.pls_components))},
                                 {"gp_length_scale", core::Value(in.gp_length_scale)},
                                 {"gp_alpha", core::Value(in.gp_alpha)}};
    return testing::run_peer_script("src/ml/misc/tests/peer_oracle_test.py", request);
  }();
  if (!answers) why = answers.error();
  // The pointer refers to the static result and so stays valid in every test; null means no
  // answers, with the reason in why.
  return answers ? &*answers : nullptr;
}

#define REQUIRE_ORACLE(name) REQUIRE_PEER_ORACLE(name, oracle)

// The tolerance is relative for peer values above 1 in magnitude and absolute below: at 1e-8, a
// value of 50 may differ by 5e-7 and a value of 0.01 by 1e-8. The size check returns before the
// loop could index past the shorter vector.
void expect_relative(const std::vector<double>& ours, const std::vector<double>& theirs, double tolerance) {
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_NEAR(ours[i], theirs[i], tolerance * std::max(1.0, std::abs(theirs[i]))) << "entry " << i;
}

TEST(MiscPeerOracleTest, PlsRegressionPredictions) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  // The component count is the same field that is sent to the peer, so both sides fit a model of
  // equal size.
  auto fitted = fit_pls_regression({in.pls_components, 1000, 1e-12, true}, in.x.view(), VectorView::of(in.y));
  ASSERT_TRUE(fitted);
  expect_relative(*fitted->predict(in.x_new.view()), vector_of(*peer->get("pls")), 1e-8);
}

// The pooled values agree; predictions between them differ by design (knots sit
// at the midpoints of equal-value runs), so the knot values are compared with
// the peer's distinct pooled values in x order.
TEST(MiscPeerOracleTest, IsotonicPooledValuesOnTieFreeInput) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  auto fitted = IsotonicRegression{}.fit(VectorView::of(in.iso_x), VectorView::of(in.iso_y));
  ASSERT_TRUE(fitted);
  std::vector<double> pooled;
  // Runs of equal values shrink to their first entry, with 1e-12 allowed for rounding: 0.2, 0.2,
  // 0.5 becomes 0.2, 0.5.
  for (double v : vector_of(*peer->get("isotonic")))
    if (pooled.empty() || std::abs(v - pooled.back()) > 1e-12) pooled.push_back(v);
  // Guards against a comparison that proves little, such as everything pooled into one constant.
  ASSERT_GT(pooled.size(), 2u);
  expect_relative(fitted->y_thresholds, pooled, 1e-12);
}

TEST(MiscPeerOracleTest, GaussianProcessPredictionsForAFixedKernel) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  GaussianProcessRegressor gp;
  gp.kernel = RbfKernel{in.gp_length_scale};
  gp.alpha = in.gp_alpha;
  // With the search left on, the length scale could move away from the 1.7 given to the peer, and
  // the two predictions would no longer describe the same kernel.
  gp.optimize_hyperparameters = false;
  auto fitted = gp.fit(in.x.view(), VectorView::of(in.y));
  ASSERT_TRUE(fitted);
  expect_relative(*fitted->predict(in.x_new.view()), vector_of(*peer->get("gp")), 1e-8);
}

TEST(MiscPeerOracleTest, SigmoidCalibrationOnAllSamples) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  auto fitted = CalibratedClassifierCV{CalibrationMethod::Sigmoid, 1}.fit(VectorView::of(in.cal_values),
                                                                          VectorView::of(in.cal_labels));
  ASSERT_TRUE(fitted);
  const Matrix p = fitted->predict_proba(VectorView::of(in.cal_new));
  std::vector<double> positive;
  for (std::size_t i = 0; i < p.rows; ++i) positive.push_back(p(i, 1));
  const std::vector<double> theirs = vector_of(*peer->get("sigmoid"));
  ASSERT_EQ(positive.size(), theirs.size());
  // The sigmoid fit has no closed form, so each side stops close to the optimum and not exactly on
  // it; hence a wider tolerance than in the other tests.
  for (std::size_t i = 0; i < theirs.size(); ++i) EXPECT_NEAR(positive[i], theirs[i], 1e-5) << "entry " << i;
}

}  // namespace
}  // namespace rudivir::ml
