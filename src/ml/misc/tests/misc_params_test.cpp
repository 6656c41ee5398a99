/*
 * Pins the bridge between estimator settings and a ParamMap in both directions. get_params turns a
 * model into named, typed values; set_params takes a model and a map and returns the updated
 * model, passing over entries whose name or kind it does not accept. Results are read back through
 * get_params or straight from the fields. The calibrated classifier has its own test because its
 * set_params can return an error instead of a model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ml/misc/misc_params.h"

namespace rudivir::ml {
namespace {

// The names label a failing row of the table below; rows with equal names, such as the two that
// hold just alpha, share a label.
std::vector<std::string> keys(const ParamMap& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(MiscParamsTest, DefaultMapsReportTheirKeysInByteOrderWithTheirKinds) {
  // Whole maps are compared, so a surplus or missing key fails a row just as a wrong value does.
  // MlpConfig's hidden_layer_sizes has no entry, and the last row is empty because n_components
  // and shrinkage are listed only once set, as the next test shows.
  const struct {
    ParamMap map;
    ParamMap expected;
  } cases[] = {
      {get_params(GaussianProcessRegressor{}),
       {{"alpha", 1e-10}, {"n_restarts_optimizer", std::int64_t{5}}, {"optimize_hyperparameters", true}}},
      {get_params(MlpConfig{}),
       {{"alpha", 1e-4}, {"learning_rate_init", 0.001}, {"max_iter", std::int64_t{200}}, {"tol", 1e-4}}},
      {get_params(CalibratedClassifierCV{}), {{"cv", std::int64_t{5}}, {"method", std::string("sigmoid")}}},
      {get_params(IsotonicRegression{}), {{"increasing", true}}},
      {get_params(PlsConfig{}),
       {{"max_iter", std::int64_t{500}}, {"n_components", std::int64_t{2}}, {"scale", true}, {"tol", 1e-6}}},
      {get_params(CcaConfig{}), {{"max_iter", std::int64_t{500}}, {"n_components", std::int64_t{2}}, {"tol", 1e-6}}},
      {get_params(LabelPropagation{}),
       {{"gamma", 20.0}, {"max_iter", std::int64_t{1000}}, {"n_neighbors", std::int64_t{7}}, {"tol", 0.001}}},
      {get_params(LabelSpreading{}),
       {{"alpha", 0.2},
        {"gamma", 20.0},
        {"max_iter", std::int64_t{1000}},
        {"n_neighbors", std::int64_t{7}},
        {"tol", 0.001}}},
      {get_params(BernoulliRBM{}),
       {{"batch_size", std::int64_t{10}},
        {"learning_rate", 0.1},
        {"n_components", std::int64_t{256}},
        {"n_iter", std::int64_t{10}}}},
      {get_params(GaussianMixture{}),
       {{"max_iter", std::int64_t{100}}, {"n_components", std::int64_t{3}}, {"tol", 0.001}}},
      {get_params(LedoitWolf{}), {{"assume_centered", false}, {"block_size", std::int64_t{1000}}}},
      {get_params(GraphicalLasso{}),
       {{"alpha", 0.01}, {"assume_centered", false}, {"max_iter", std::int64_t{100}}, {"tol", 1e-4}}},
      {get_params(GaussianNB{}), {{"var_smoothing", 1e-9}}},
      {get_params(BernoulliNB{}), {{"alpha", 1.0}}},
      {get_params(MultinomialNB{}), {{"alpha", 1.0}}},
      {get_params(QuadraticDiscriminantAnalysis{}), {{"reg_param", 0.0}}},
      {get_params(LinearDiscriminantAnalysis{}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.map, c.expected) << testing::PrintToString(keys(c.expected));
}

TEST(MiscParamsTest, SetParamsTakesOnlyMatchingKinds) {
  // LDA: an Int makes n_components present, a Float for it does not.
  const LinearDiscriminantAnalysis lda = set_params(LinearDiscriminantAnalysis{}, {{"n_components", std::int64_t{3}}});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(get_params(lda), (ParamMap{{"n_components", std::int64_t{3}}}));
  EXPECT_EQ(get_params(set_params(LinearDiscriminantAnalysis{}, {{"n_components", 3.0}})), ParamMap{});
  // Starts from the model that already holds 3: a null does not clear it, and the skipped entry
  // does not keep shrinkage from being set.
  EXPECT_EQ(get_params(set_params(lda, {{"n_components", ParamNull{}}, {"shrinkage", 0.25}})),
            (ParamMap{{"n_components", std::int64_t{3}}, {"shrinkage", 0.25}}));

  // MLP: max_iter changes, hidden_layer_sizes in any kind does not.
  for (const ParamValue& sizes : {ParamValue(std::int64_t{5}), ParamValue(std::string("[5, 5]")), ParamValue(5.0)}) {
    // max_iter travels in the same map to prove that the map was applied while the sizes stay at
    // their default.
    const MlpConfig mlp = set_params(MlpConfig{}, {{"max_iter", std::int64_t{50}}, {"hidden_layer_sizes", sizes}});
    EXPECT_EQ(mlp.max_iter, 50u);
    EXPECT_EQ(mlp.hidden_layer_sizes, std::vector<std::uint64_t>{100});
  }
  // No range rule; a negative count clamps to 0 for the fit to judge.
  const MlpConfig odd = set_params(MlpConfig{}, {{"alpha", -1.0}, {"max_iter", std::int64_t{-4}}});
  EXPECT_EQ(odd.alpha, -1.0);
  EXPECT_EQ(odd.max_iter, 0u);

  // Naive Bayes keeps binarize and the prior flag.
  const BernoulliNB nb = set_params(BernoulliNB{}, {{"alpha", 0.5}, {"binarize", 3.0}, {"learn_class_prior", false}});
  EXPECT_EQ(nb.alpha, 0.5);
  EXPECT_EQ(nb.binarize, 0.0);
  EXPECT_TRUE(nb.learn_class_prior);

  // The kernel and seed of the Gaussian process are not parameters.
  GaussianProcessRegressor gp;
  // Kernel and seed get their own values first, so the checks below would notice a result built
  // from a fresh model instead of from gp.
  gp.kernel = WhiteKernel{2.0};
  gp.random_state = 4;
  const GaussianProcessRegressor changed =
      set_params(gp, {{"alpha", 0.5}, {"n_restarts_optimizer", std::int64_t{0}}, {"kernel", std::string("rbf")},
                      {"optimize_hyperparameters", std::int64_t{0}}});
  EXPECT_EQ(changed.alpha, 0.5);
  // 0 restarts is a real setting and replaces the default 5, but an Int 0 is not read as false, so
  // the flag below stays true.
  EXPECT_EQ(changed.n_restarts_optimizer, 0u);
  EXPECT_TRUE(changed.optimize_hyperparameters);
  EXPECT_EQ(changed.kernel.tag(), Kernel::Tag::White);
  EXPECT_EQ(changed.random_state, 4u);

  // 2.0 is a whole number but still a Float, so n_iter keeps its default 10; the unknown name x is
  // skipped without an error.
  const BernoulliRBM rbm = set_params(BernoulliRBM{}, {{"n_components", std::int64_t{8}}, {"n_iter", 2.0}, {"x", true}});
  EXPECT_EQ(rbm.n_components, 8u);
  EXPECT_EQ(rbm.n_iter, 10u);
  EXPECT_FALSE(set_params(IsotonicRegression{}, {{"increasing", false}}).increasing);
  EXPECT_EQ(set_params(LabelSpreading{}, {{"alpha", 0.9}, {"max_iter", std::int64_t{30}}}).max_iter, 30u);
}

TEST(MiscParamsTest, CalibratedMethodWordIsCheckedBeforeAnythingElse) {
  // An empty error marks a row that must succeed; in the failing row method and cv are not read.
  const struct {
    ParamMap map;
    std::string error;
    CalibrationMethod method;
    std::uint64_t cv;
  } cases[] = {
      {{{"method", std::string("isotonic")}, {"cv", std::int64_t{3}}}, "", CalibrationMethod::Isotonic, 3},
      {{{"method", std::int64_t{1}}, {"cv", std::int64_t{3}}}, "", CalibrationMethod::Sigmoid, 3},
      {{{"method", std::string("Sigmoid")}, {"cv", std::int64_t{3}}},
       "invalid parameter `method`: expected 'sigmoid' or 'isotonic', got 'Sigmoid'", CalibrationMethod::Sigmoid, 5},
      {{{"cv", std::int64_t{-2}}}, "", CalibrationMethod::Sigmoid, 0},
  };
  // Int 1 as method is the wrong kind and is skipped, so cv still becomes 3. 'Sigmoid' is the
  // right kind but not an accepted word, and the whole call fails. A cv of -2 clamps to 0.
  for (const auto& c : cases) {
    const CalibratedClassifierCV original;
    auto result = set_params(original, c.map);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      EXPECT_EQ(original.cv, 5u);
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->method, c.method);
    EXPECT_EQ(result->cv, c.cv);
  }
}

}  // namespace
}  // namespace rudivir::ml
