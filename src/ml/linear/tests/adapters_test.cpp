/*
 * Checks the type-erased layer over the linear models: lookup by name, parameter maps and boxed
 * fitting. A config becomes an Estimator through make_estimator or a registry factory, set_params
 * hands back a new box, and fit hands back a boxed predictor. config_of and model_of look inside a
 * box by concrete type, so assertions can read fields that the parameter map does not expose. The
 * registry is shared state, so the first test calls register_linear_estimators before it looks up
 * a name.
 */
#include <gtest/gtest.h>

#include <string>

#include "ml/core/registry.h"
#include "ml/linear/adapters.h"
#include "ml/core/config_estimator.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::problem;

// The result follows the map's iteration order, so comparing it with a list checks order as well
// as membership. The lists below are sorted with uppercase first, which puts C ahead of
// fit_intercept.
std::vector<std::string> keys(const ParamMap& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

TEST(LinearAdapters, RegistersSeventeenNamesInOrder) {
  register_linear_estimators();
  register_linear_estimators();  // a second call changes nothing
  const std::vector<std::pair<std::string, EstimatorKind>> expected{
      {"LinearRegression", EstimatorKind::Regressor},   {"RidgeCV", EstimatorKind::Regressor},
      {"RidgeClassifier", EstimatorKind::Classifier},   {"ElasticNet", EstimatorKind::Regressor},
      {"LogisticRegression", EstimatorKind::Classifier}, {"SGDClassifier", EstimatorKind::Classifier},
      {"SGDRegressor", EstimatorKind::Regressor},       {"Perceptron", EstimatorKind::Classifier},
      {"BayesianRidge", EstimatorKind::Regressor},      {"ARDRegression", EstimatorKind::Regressor},
      {"HuberRegressor", EstimatorKind::Regressor},     {"Ridge", EstimatorKind::Regressor},
      {"RANSACRegressor", EstimatorKind::Regressor},    {"TheilSenRegressor", EstimatorKind::Regressor},
      {"TweedieRegressor", EstimatorKind::Regressor},   {"PoissonRegressor", EstimatorKind::Regressor},
      {"GammaRegressor", EstimatorKind::Regressor},
  };
  // The registry reads newest first.
  const auto names = registered_estimator_names();
  // Other registrations may add names, so this is a lower bound. It has to stop the test on
  // failure, because a shorter list would make the unsigned index below wrap.
  ASSERT_GE(names.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The first name registered sits last: with exactly 17 names, i = 0 reads names[16] and i = 16
    // reads names[0]. Names registered by other code must come after these for the check to hold.
    EXPECT_EQ(names[names.size() - 1 - i], expected[i].first);
    const EstimatorRegistration* entry = find_estimator(expected[i].first);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, expected[i].second);
    // The entry lists no defaults of its own; they come from the config that the factory builds,
    // even from an empty map.
    EXPECT_TRUE(entry->default_params().empty());
    auto built = entry->factory({});
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->kind(), expected[i].second);
  }
  // The lasso is reached through the lasso() helper, which yields an ElasticNet config, so it has
  // no name of its own here.
  EXPECT_EQ(find_estimator("Lasso"), nullptr);

  // A map is applied over the defaults; unknown keys and wrong kinds are ignored.
  auto ridge = find_estimator("Ridge")->factory({{"alpha", 3.0}, {"fit_intercept", std::int64_t{1}}, {"x", true}});
  ASSERT_TRUE(ridge);
  EXPECT_EQ((*ridge)->get_params(), (ParamMap{{"alpha", 3.0}, {"fit_intercept", true}}));
  const Ridge* config = config_of<Ridge>(**ridge);
  ASSERT_NE(config, nullptr);
  // max_iter and tol are fields of Ridge but not among its map keys, so they can only be read
  // through the config.
  EXPECT_EQ(config->max_iter, 1000u);
  EXPECT_EQ(config->tol, 1e-4);
  // Asking for the wrong config type yields null, so callers can probe a box without knowing what
  // it holds.
  EXPECT_EQ(config_of<LinearRegression>(**ridge), nullptr);
}

TEST(LinearAdapters, GetParamsKeys) {
  // The unique_ptr makes Case move-only, so the loop over the cases must bind by reference.
  struct Case {
    std::unique_ptr<Estimator> estimator;
    std::vector<std::string> keys;
  };
  Case cases[] = {
      {make_estimator(LinearRegression{}), {"fit_intercept"}},
      {make_estimator(Ridge{}), {"alpha", "fit_intercept"}},
      {make_estimator(RidgeCV{}), {"fit_intercept"}},
      {make_estimator(RidgeClassifier{}), {"alpha", "fit_intercept"}},
      {make_estimator(ElasticNet{}), {"alpha", "fit_intercept", "l1_ratio"}},
      {make_estimator(TweedieRegressor{}), {"alpha", "fit_intercept", "max_iter", "power"}},
      {make_estimator(PoissonRegressor{}), {"alpha", "fit_intercept"}},
      {make_estimator(GammaRegressor{}), {"alpha", "fit_intercept"}},
      {make_estimator(LogisticRegression{}), {"C", "fit_intercept", "l1_ratio", "max_iter", "tol"}},
      {make_estimator(BayesianRidge{}), {"fit_intercept", "max_iter", "tol"}},
      {make_estimator(ARDRegression{}), {"fit_intercept", "max_iter", "tol"}},
      {make_estimator(SGDClassifier{}), {"alpha", "eta0", "fit_intercept", "l1_ratio", "max_iter", "tol"}},
      {make_estimator(SGDRegressor{}), {"alpha", "eta0", "fit_intercept", "max_iter", "tol"}},
      {make_estimator(Perceptron{}), {"eta0", "fit_intercept", "max_iter", "tol"}},
      {make_estimator(HuberRegressor{}), {"alpha", "epsilon", "fit_intercept", "max_iter"}},
      {make_estimator(RANSACRegressor{}), {"fit_intercept", "max_trials"}},
      {make_estimator(TheilSenRegressor{}), {"fit_intercept", "max_subpopulation"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(c.estimator->get_params()), c.keys);
  EXPECT_EQ(make_estimator(LogisticRegression{})->get_params().at("C"), ParamValue{1.0});
  // Counts travel as std::int64_t in the map. A ParamValue holding the double 1000.0 would be a
  // different kind and compare unequal.
  EXPECT_EQ(make_estimator(SGDClassifier{})->get_params().at("max_iter"), ParamValue{std::int64_t{1000}});
  EXPECT_EQ(make_estimator(lasso())->get_params().at("l1_ratio"), ParamValue{1.0});
}

TEST(LinearAdapters, SetParamsRules) {
  const auto ridge = make_estimator(Ridge{});
  // An Int for a float field is ignored; the receiver never changes.
  auto same = ridge->set_params({{"alpha", std::int64_t{2}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(config_of<Ridge>(**same)->alpha, 1.0);
  auto changed = ridge->set_params({{"alpha", 2.0}});
  EXPECT_EQ(config_of<Ridge>(**changed)->alpha, 2.0);
  EXPECT_EQ(config_of<Ridge>(*ridge)->alpha, 1.0);
  // The returned box is a temporary that lives to the end of the full expression. Reading alpha
  // within it is fine, but keeping the config pointer for a later statement would leave it
  // dangling.
  EXPECT_EQ(config_of<Ridge>(**ridge->set_params({}))->alpha, 1.0);
  EXPECT_EQ(config_of<Ridge>(**ridge->set_params({{"unknown", 5.0}}))->alpha, 1.0);

  // RidgeCV keeps its alphas.
  const auto cv = make_estimator(RidgeCV{{2.0, 3.0}, true});
  // The alphas key is not one RidgeCV takes, so it is skipped while fit_intercept in the same map
  // still applies.
  auto cv2 = cv->set_params({{"alphas", 1.0}, {"fit_intercept", false}});
  EXPECT_EQ(config_of<RidgeCV>(**cv2)->alphas, (std::vector<double>{2.0, 3.0}));
  EXPECT_FALSE(config_of<RidgeCV>(**cv2)->fit_intercept);

  // A negative count becomes 0, so the fit's own rule answers.
  const auto logistic = make_estimator(LogisticRegression{});
  auto negative = logistic->set_params({{"max_iter", std::int64_t{-5}}, {"C", 0.5}});
  // The clamp matters because converting -5 straight to an unsigned count would wrap to a huge
  // iteration limit.
  EXPECT_EQ(config_of<LogisticRegression>(**negative)->max_iter, 0u);
  EXPECT_EQ(config_of<LogisticRegression>(**negative)->C, 0.5);
  const auto p = problem(10, 2);
  EXPECT_EQ((*negative)->fit(p.x.view(), VectorView::of(p.binary), {}).error().to_string(),
            "invalid parameter `max_iter`: must be > 0");
  // Out-of-range values surface at fit, not in set_params.
  auto bad_alpha = ridge->set_params({{"alpha", -1.0}});
  ASSERT_TRUE(bad_alpha);
  EXPECT_EQ((*bad_alpha)->fit(p.x.view(), p.yv(), {}).error().to_string(),
            "invalid parameter `alpha`: must be >= 0, got -1");

  // The keys each estimator takes.
  auto sgd = make_estimator(SGDClassifier{})->set_params({{"eta0", 0.5}, {"tol", 0.2}, {"l1_ratio", 0.3}});
  EXPECT_EQ(config_of<SGDClassifier>(**sgd)->eta0, 0.5);
  EXPECT_EQ(config_of<SGDClassifier>(**sgd)->l1_ratio, 0.3);
  auto huber = make_estimator(HuberRegressor{})->set_params({{"epsilon", 2.0}, {"tol", 1.0}});
  EXPECT_EQ(config_of<HuberRegressor>(**huber)->epsilon, 2.0);
  // HuberRegressor has a tol field but no tol key, so 1.0 is dropped and the default stays.
  EXPECT_EQ(config_of<HuberRegressor>(**huber)->tol, 1e-5);
  auto tweedie = make_estimator(TweedieRegressor{})->set_params({{"power", 1.5}, {"max_iter", std::int64_t{7}}});
  EXPECT_EQ(config_of<TweedieRegressor>(**tweedie)->power, 1.5);
  EXPECT_EQ(config_of<TweedieRegressor>(**tweedie)->max_iter, 7u);
  auto poisson = make_estimator(PoissonRegressor{})->set_params({{"max_iter", std::int64_t{7}}});
  // PoissonRegressor ignores the max_iter key that TweedieRegressor accepts above, although both
  // configs have the field.
  EXPECT_EQ(config_of<PoissonRegressor>(**poisson)->max_iter, 100u);
}

TEST(LinearAdapters, FitBoxesTheModelAndClonesCopy) {
  const auto p = problem(20, 3);
  const auto estimator = make_estimator(Ridge{.alpha = 0.5});
  auto predictor = estimator->fit(p.x.view(), p.yv(), {});
  ASSERT_TRUE(predictor);
  // The pointer refers to the model inside the predictor, so the predictor must outlive it.
  const RidgeModel* model = model_of<RidgeModel>(**predictor);
  ASSERT_NE(model, nullptr);
  // Exact equality is right here: the box forwards to the same model, so no rounding difference is
  // allowed.
  EXPECT_EQ(*(*predictor)->predict(p.x.view()), *model->predict(p.x.view()));
  EXPECT_EQ(model_of<LinearRegressionModel>(**predictor), nullptr);
  const auto clone = estimator->clone_box();
  EXPECT_EQ(config_of<Ridge>(*clone)->alpha, 0.5);
  EXPECT_EQ(clone->kind(), EstimatorKind::Regressor);

  // A Lasso box and an ElasticNet box at l1_ratio 1 fit the same model; Poisson
  // and Gamma boxes hand back the Tweedie model.
  auto l = make_estimator(lasso(0.1))->fit(p.x.view(), p.yv(), {});
  auto e = make_estimator(ElasticNet{0.1, 1.0, 1000, 1e-4, true})->fit(p.x.view(), p.yv(), {});
  // The coefficients match bit for bit only because both configs agree in every field, including
  // the iteration limit and tolerance that lasso(0.1) leaves at their defaults.
  EXPECT_EQ(model_of<ElasticNetModel>(**l)->coef, model_of<ElasticNetModel>(**e)->coef);
  auto g = make_estimator(PoissonRegressor{})->fit(p.x.view(), VectorView::of(p.counts), {});
  ASSERT_TRUE(g);
  EXPECT_NE(model_of<GlmModel>(**g), nullptr);

  // A failed fit boxes nothing and leaves the estimator as it was.
  auto failed = estimator->fit(p.x.view(), VectorView::of(std::vector<double>{1, 2}), {});
  EXPECT_FALSE(failed);
  EXPECT_EQ(estimator->get_params(), (ParamMap{{"alpha", 0.5}, {"fit_intercept", true}}));
}

}  // namespace
}  // namespace rudivir::ml
