#include <gtest/gtest.h>

#include <cmath>

#include "ml/linear/glm.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::max_rel_diff;
using testing::problem;
using testing::rows;

TEST(GeneralisedLinear, MatchesTheReferenceForEachPower) {
  const auto p = problem();
  struct Case {
    double power;
    std::vector<double> expected;  // sklearn (alpha 0.1, tol 1e-10, log link) rows 0-4
  };
  const Case cases[] = {
      {1.0, {1.5764778647484319, 1.699177326900798, 1.9487595951317829, 2.285342338576754, 2.5437169312590178}},
      {2.0, {1.56510659094431, 1.6928298863292717, 1.937545591581367, 2.2430206360741916, 2.4553269565020797}},
      {1.5, {1.5717071672329466, 1.6974803804437442, 1.9456727684048654, 2.2680085240063064, 2.504075250558069}},
  };
  for (const Case& c : cases) {
    auto model = fit(TweedieRegressor{c.power, 0.1, 10000, 1e-10, true}, p.x.view(), VectorView::of(p.counts));
    ASSERT_TRUE(model);
    auto predicted = *model->predict(p.x.view());
    predicted.resize(5);
    EXPECT_LT(max_rel_diff(predicted, c.expected), 1e-3) << c.power;
  }
  // Poisson and Gamma are Tweedie fits with power 1 and 2.
  auto poisson = fit(PoissonRegressor{0.1, 50, 1e-6, true}, p.x.view(), VectorView::of(p.counts));
  auto tweedie = fit(TweedieRegressor{1.0, 0.1, 50, 1e-6, true}, p.x.view(), VectorView::of(p.counts));
  EXPECT_EQ(poisson->coef, tweedie->coef);
  auto gamma = fit(GammaRegressor{0.1, 50, 1e-6, true}, p.x.view(), VectorView::of(p.counts));
  auto tweedie2 = fit(TweedieRegressor{2.0, 0.1, 50, 1e-6, true}, p.x.view(), VectorView::of(p.counts));
  EXPECT_EQ(gamma->coef, tweedie2->coef);
}

TEST(GeneralisedLinear, TargetsAndEdgeCases) {
  const Matrix x = rows({{0}, {1}, {2}, {3}});
  const std::vector<double> negative{1, -1, 2, 3};
  const char* text = "invalid input: y must be non-negative for Poisson/Gamma/Tweedie with power >= 1";
  EXPECT_EQ(fit(PoissonRegressor{}, x.view(), VectorView::of(negative)).error().to_string(), text);
  EXPECT_EQ(fit(GammaRegressor{}, x.view(), VectorView::of(negative)).error().to_string(), text);
  EXPECT_TRUE(fit(TweedieRegressor{.power = 0.5}, x.view(), VectorView::of(negative)));
  EXPECT_TRUE(fit(TweedieRegressor{.power = 0.0}, x.view(), VectorView::of(negative)));
  // y = 0 passes the Gamma check.
  EXPECT_TRUE(fit(GammaRegressor{}, x.view(), VectorView::of(std::vector<double>{0, 1, 2, 3})));

  // No iteration: zero coefficients, every prediction 1.
  auto none = fit(TweedieRegressor{.max_iter = 0}, x.view(), VectorView::of(std::vector<double>{1, 2, 3, 4}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->n_iter, 0u);
  EXPECT_EQ(none->intercept, 0.0);
  EXPECT_EQ(*none->predict(x.view()), (std::vector<double>(4, 1.0)));

  // A start that already meets the tolerance stops at once with one iteration.
  auto flat = fit(PoissonRegressor{0.0, 100, 1e-4, true}, x.view(), VectorView::of(std::vector<double>(4, 1.0)));
  EXPECT_EQ(flat->n_iter, 1u);
  EXPECT_EQ(flat->coef, (std::vector<double>{0}));

  // Predictions stay within exp(±30).
  GlmModel extreme{{100.0}, 0.0, 1, 1};
  auto bounded = *extreme.predict(rows({{5}, {-5}}).view());
  EXPECT_EQ(bounded[0], std::exp(30.0));
  EXPECT_EQ(bounded[1], std::exp(-30.0));

  // A strong penalty without intercept pulls predictions to 1.
  auto shrunk = fit(PoissonRegressor{1e6, 100, 1e-4, false}, x.view(), VectorView::of(std::vector<double>{1, 5, 9, 20}));
  const auto near_one = *shrunk->predict(x.view());
  for (double v : near_one) EXPECT_NEAR(v, 1.0, 1e-4);

  FitOptions wrong;
  wrong.sample_weight = std::vector<double>{1, 1};
  EXPECT_EQ(fit(PoissonRegressor{}, x.view(), VectorView::of(std::vector<double>{1, 2, 3, 4}), wrong).error().to_string(),
            "invalid input: sample_weight has 2 entries, expected 4");
}

TEST(GeneralisedLinear, GammaDevianceOfAZeroTarget) {
  // At θ = 0 every mean is 1, so the Gamma deviance of y = 0 is −2·ln(1) = 0 and
  // the loss is the other sample's deviance over 2n.
  const Matrix x = rows({{1}, {2}});
  const std::vector<double> y{0, 2};
  std::vector<double> grad(2);
  const double loss = tweedie_objective(x.view(), VectorView::of(y), {}, 2.0, 0.0, true, std::vector<double>{0, 0}, grad);
  EXPECT_NEAR(loss, 2.0 * ((2.0 - 1.0) / 1.0 - std::log(2.0)) / 4.0, 1e-15);
}

}  // namespace
}  // namespace rudivir::ml
