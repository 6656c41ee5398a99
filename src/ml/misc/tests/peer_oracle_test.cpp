// The PLS regression, isotonic, Gaussian-process and sigmoid-calibration results
// against scikit-learn, run through scripts/ml-peers in a process of its own on
// fixed inputs. Without the peers the tests skip; under CI=true they fail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "ml/misc/calibration.h"
#include "ml/misc/cross_decomposition.h"
#include "ml/misc/gaussian_process.h"
#include "ml/misc/isotonic.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = RUDIVIR_SOURCE_DIR;

core::Value values_of(const std::vector<double>& v) {
  core::ValueArray out;
  for (double e : v) out.emplace_back(e);
  return core::Value(std::move(out));
}

core::Value rows_of(const Matrix& m) {
  core::ValueArray rows;
  for (std::size_t i = 0; i < m.rows; ++i) {
    core::ValueArray row;
    for (double v : m.row(i)) row.emplace_back(v);
    rows.emplace_back(std::move(row));
  }
  return core::Value(std::move(rows));
}

std::vector<double> numbers(const core::Value& v) {
  std::vector<double> out;
  for (const core::Value& item : *v.as_array())
    out.push_back(item.as_float() ? *item.as_float() : static_cast<double>(*item.as_integer()));
  return out;
}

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
      iso_x.push_back(static_cast<double>((i * 17) % 40) * 0.25);
      iso_y.push_back(0.1 * iso_x.back() + standard_normal(rng));
    }
    for (std::size_t i = 0; i < 60; ++i) {
      cal_values.push_back(2 * standard_normal(rng));
      cal_labels.push_back(cal_values.back() + standard_normal(rng) > 0 ? 1.0 : 0.0);
    }
  }
};

const core::ValueMap* oracle(std::string& why) {
  static std::optional<core::ValueMap> answers;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const fs::path peers = kSource / "scripts" / "ml-peers";
    if (!fs::exists(peers)) {
      failure = "scripts/ml-peers is not in this tree";
    } else if (std::system((peers.string() + " check >/dev/null 2>&1").c_str()) != 0) {
      failure = "ML peers are not unpacked: run scripts/ml-peers fetch";
    } else {
      const Inputs in;
      core::ValueMap request{{"X", rows_of(in.x)},
                             {"X_new", rows_of(in.x_new)},
                             {"y", values_of(in.y)},
                             {"iso_x", values_of(in.iso_x)},
                             {"iso_y", values_of(in.iso_y)},
                             {"cal_values", values_of(in.cal_values)},
                             {"cal_labels", values_of(in.cal_labels)},
                             {"cal_new", values_of(in.cal_new)},
                             {"pls_components", core::Value(static_cast<std::int64_t>(in.pls_components))},
                             {"gp_length_scale", core::Value(in.gp_length_scale)},
                             {"gp_alpha", core::Value(in.gp_alpha)}};
      const fs::path dir = fs::temp_directory_path() / ("ml_misc_oracle_" + std::to_string(::getpid()));
      fs::create_directories(dir);
      std::ofstream(dir / "in.json") << core::to_json(request);
      const std::string command = peers.string() + " run -- /usr/bin/python3 " +
                                  (kSource / "src/ml/misc/tests/peer_oracle_test.py").string() + " " +
                                  (dir / "in.json").string() + " " + (dir / "out.json").string();
      if (std::system(command.c_str()) != 0) {
        failure = "the peer process failed: " + command;
      } else {
        std::stringstream text;
        text << std::ifstream(dir / "out.json").rdbuf();
        auto parsed = core::read_json_value_map(text.str());
        if (parsed)
          answers = std::move(*parsed);
        else
          failure = "the peer's answer is not JSON";
      }
      fs::remove_all(dir);
    }
  }
  why = failure;
  return answers ? &*answers : nullptr;
}

#define REQUIRE_ORACLE(name)                                                                          \
  std::string why_;                                                                                   \
  const core::ValueMap* name = oracle(why_);                                                          \
  if (name == nullptr) {                                                                              \
    const char* ci_ = std::getenv("CI");                                                              \
    if (ci_ != nullptr && std::string(ci_) == "true" && fs::exists(kSource / "scripts" / "ml-peers")) \
      FAIL() << why_;                                                                                 \
    GTEST_SKIP() << why_;                                                                             \
  }

void expect_relative(const std::vector<double>& ours, const std::vector<double>& theirs, double tolerance) {
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_NEAR(ours[i], theirs[i], tolerance * std::max(1.0, std::abs(theirs[i]))) << "entry " << i;
}

TEST(MiscPeerOracleTest, PlsRegressionPredictions) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  auto fitted = fit_pls_regression({in.pls_components, 1000, 1e-12, true}, in.x.view(), VectorView::of(in.y));
  ASSERT_TRUE(fitted);
  expect_relative(*fitted->predict(in.x_new.view()), numbers(*peer->get("pls")), 1e-8);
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
  for (double v : numbers(*peer->get("isotonic")))
    if (pooled.empty() || std::abs(v - pooled.back()) > 1e-12) pooled.push_back(v);
  ASSERT_GT(pooled.size(), 2u);
  expect_relative(fitted->y_thresholds, pooled, 1e-12);
}

TEST(MiscPeerOracleTest, GaussianProcessPredictionsForAFixedKernel) {
  REQUIRE_ORACLE(peer);
  const Inputs in;
  GaussianProcessRegressor gp;
  gp.kernel = RbfKernel{in.gp_length_scale};
  gp.alpha = in.gp_alpha;
  gp.optimize_hyperparameters = false;
  auto fitted = gp.fit(in.x.view(), VectorView::of(in.y));
  ASSERT_TRUE(fitted);
  expect_relative(*fitted->predict(in.x_new.view()), numbers(*peer->get("gp")), 1e-8);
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
  const std::vector<double> theirs = numbers(*peer->get("sigmoid"));
  ASSERT_EQ(positive.size(), theirs.size());
  for (std::size_t i = 0; i < theirs.size(); ++i) EXPECT_NEAR(positive[i], theirs[i], 1e-5) << "entry " << i;
}

}  // namespace
}  // namespace rudivir::ml
