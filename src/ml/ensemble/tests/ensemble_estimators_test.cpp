/*
 * Checks the ensemble configurations through the generic interface: parameter maps, boxed
 * estimators and the name registry. Maps are read with get_params and applied with set_params,
 * which returns a changed configuration. Boxed results are compared with those of the concrete
 * type fitted on the same data, and registry entries are looked up by name and built through their
 * factory. The reported keys and the settable keys differ for several types, so the tests check
 * the two directions separately.
 */
#include "ml/ensemble/ensemble_estimators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ml/core/registry.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;
// Gives a literal the exact type std::int64_t, because a parameter's kind matters: set_params
// ignores a count passed as a double.
constexpr std::int64_t I(std::int64_t v) { return v; }

TEST(EnsembleEstimators, DefaultParamMaps) {
  struct Case {
    const char* name;
    ParamMap params;
    ParamMap expected;
  };
  // Maps are compared whole, so an extra key fails as surely as a missing one. Settings such as
  // random_state or max_depth are not reported.
  const Case cases[] = {
      {"RandomForestRegressor", get_params(RandomForestRegressor{}), {{"n_estimators", I(100)}, {"oob_score", false}}},
      {"RandomForestClassifier", get_params(RandomForestClassifier{}), {{"n_estimators", I(100)}, {"oob_score", false}}},
      {"ExtraTreesRegressor", get_params(ExtraTreesRegressor{}), {{"n_estimators", I(100)}}},
      {"ExtraTreesClassifier", get_params(ExtraTreesClassifier{}), {{"n_estimators", I(100)}}},
      {"BaggingRegressor", get_params(BaggingRegressor{}),
       {{"n_estimators", I(10)}, {"max_samples", 1.0}, {"max_features", 1.0}}},
      {"BaggingClassifier", get_params(BaggingClassifier{}),
       {{"n_estimators", I(10)}, {"max_samples", 1.0}, {"max_features", 1.0}}},
      {"IsolationForest", get_params(IsolationForest{}), {{"n_estimators", I(100)}, {"contamination", 0.1}}},
      {"VotingRegressor", get_params(VotingRegressor{}), {{"n_estimators", I(3)}}},
      {"VotingClassifier", get_params(VotingClassifier{}), {{"n_estimators", I(3)}}},
      {"StackingRegressor", get_params(StackingRegressor{}),
       {{"n_estimators", I(2)}, {"cv", I(5)}, {"passthrough", false}}},
      {"StackingClassifier", get_params(StackingClassifier{}),
       {{"n_estimators", I(2)}, {"cv", I(5)}, {"passthrough", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.params, c.expected) << c.name;
}

TEST(EnsembleEstimators, SetParamsAppliesOnlyItsKeys) {
  // One map holds keys for several types, so each call below must pick out its own and pass over
  // the rest, including learning_rate, which none of these types reports.
  const ParamMap map{{"n_estimators", I(7)}, {"cv", I(3)}, {"passthrough", true}, {"contamination", 0.25},
                     {"oob_score", true}, {"max_samples", 0.5}, {"learning_rate", 0.5}};
  EXPECT_EQ(set_params(RandomForestRegressor{}, map).n_estimators, 7u);
  // Being reported by get_params does not make a key settable: oob_score here and max_samples on
  // bagging keep their defaults although the map names them.
  EXPECT_FALSE(set_params(RandomForestRegressor{}, map).oob_score);
  EXPECT_EQ(set_params(ExtraTreesClassifier{}, map).n_estimators, 7u);
  const auto bag = set_params(BaggingClassifier{}, map);
  EXPECT_EQ(bag.n_estimators, 7u);
  EXPECT_EQ(bag.max_samples, 1.0);
  const auto iso = set_params(IsolationForest{}, map);
  EXPECT_EQ(iso.n_estimators, 7u);
  EXPECT_EQ(iso.contamination, 0.25);
  // A voting ensemble's n_estimators is reported but cannot be set, so asking for 7 leaves the
  // configuration equal to the default and the count at 3.
  EXPECT_EQ(set_params(VotingRegressor{}, map), VotingRegressor{});
  EXPECT_EQ(get_params(set_params(VotingRegressor{}, map)).at("n_estimators"), ParamValue{I(3)});
  const auto stack = set_params(StackingRegressor{}, map);
  EXPECT_EQ(stack.cv, 3u);
  EXPECT_TRUE(stack.passthrough);
  // Stacking takes cv and passthrough from the map, but its list of base estimators keeps its two
  // entries despite n_estimators being 7.
  EXPECT_EQ(stack.estimators.size(), 2u);

  // Another kind is ignored; a negative count clamps to 0.
  EXPECT_EQ(set_params(RandomForestClassifier{}, {{"n_estimators", 7.0}}).n_estimators, 100u);
  // No conversion between kinds: the integer 1 is not read as 1.0, so contamination stays at 0.1.
  EXPECT_EQ(set_params(IsolationForest{}, {{"contamination", I(1)}}).contamination, 0.1);
  EXPECT_EQ(set_params(StackingClassifier{}, {{"cv", I(-4)}}).cv, 0u);
  EXPECT_EQ(set_params(BaggingRegressor{}, {{"n_estimators", I(-1)}}).n_estimators, 0u);
  EXPECT_EQ(set_params(ExtraTreesRegressor{}, {{"other", I(1)}}), ExtraTreesRegressor{});

  // A configuration's own map gives it back.
  StackingClassifier s;
  s.cv = 4;
  s.passthrough = true;
  // This holds because s differs from the default only in settable keys; its reported n_estimators
  // is passed over and changes nothing.
  EXPECT_EQ(set_params(s, get_params(s)), s);
  IsolationForest f;
  f.contamination = 0.3;
  f.n_estimators = 9;
  // Starting from a default object, only what the map carries can be restored. A random_state set
  // on f would be lost and break the equality.
  EXPECT_EQ(set_params(IsolationForest{}, get_params(f)), f);
}

TEST(EnsembleEstimators, BoxedEstimatorsFitPredictAndStayUnchanged) {
  const auto d = make_data(60, 3, true);
  const auto boxed = make_estimator(BaggingClassifier{});
  EXPECT_EQ(boxed->kind(), EstimatorKind::Classifier);
  // set_params on a box returns a new box and leaves the original alone: the first still reports
  // 10 trees, the new one 3.
  const auto changed = boxed->set_params({{"n_estimators", I(3)}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(boxed->get_params().at("n_estimators"), ParamValue{I(10)});
  EXPECT_EQ((*changed)->get_params().at("n_estimators"), ParamValue{I(3)});
  EXPECT_EQ((*changed)->clone_box()->get_params(), (*changed)->get_params());

  IsolationForest iso;
  // The seed makes the boxed fit and the direct fit below grow the same forest, so their
  // predictions can be compared exactly. The direct fit takes no target.
  iso.random_state = 4;
  iso.n_estimators = 10;
  const auto iso_box = make_estimator(iso);
  EXPECT_EQ(iso_box->kind(), EstimatorKind::OutlierDetector);
  const auto fitted = iso_box->fit(d.view(), d.target(), {});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(*(*fitted)->predict(d.view()), *iso.fit(d.view())->predict(d.view()));

  StackingRegressor bad;
  // The fold count is checked when fitting, not when it is set, and the error passes through the
  // box with its text unchanged.
  bad.cv = 1;
  EXPECT_EQ(make_estimator(bad)->fit(d.view(), d.target(), {}).error().to_string(),
            "invalid parameter `cv`: must be >= 2");
  const auto voting = make_estimator(VotingClassifier{})->fit(d.view(), d.target(), {});
  ASSERT_TRUE(voting);
  EXPECT_EQ(*(*voting)->predict(d.view()), *VotingClassifier{}.fit(d.view(), d.target())->predict(d.view()));
}

TEST(EnsembleEstimators, RegistryEntries) {
  register_ensemble_estimators();
  // The second call must add nothing: duplicate entries would make the filtered list longer than
  // the table of cases.
  register_ensemble_estimators();
  struct Case {
    const char* name;
    EstimatorKind kind;
  };
  // The order of this table matters: it is the order of registration, which the check on the
  // reversed list relies on.
  const Case cases[] = {
      {"RandomForestRegressor", EstimatorKind::Regressor}, {"ExtraTreesRegressor", EstimatorKind::Regressor},
      {"ExtraTreesClassifier", EstimatorKind::Classifier}, {"AdaBoostRegressor", EstimatorKind::Regressor},
      {"AdaBoostClassifier", EstimatorKind::Classifier},   {"BaggingRegressor", EstimatorKind::Regressor},
      {"BaggingClassifier", EstimatorKind::Classifier},    {"VotingRegressor", EstimatorKind::Regressor},
      {"VotingClassifier", EstimatorKind::Classifier},     {"StackingClassifier", EstimatorKind::Classifier},
      {"StackingRegressor", EstimatorKind::Regressor},     {"RandomForestClassifier", EstimatorKind::Classifier},
      {"IsolationForest", EstimatorKind::OutlierDetector},
  };
  const auto names = registered_estimator_names();
  // Keeps just the names in the table, so estimators registered from elsewhere do not disturb the
  // count or the order.
  std::vector<std::string> ours;
  for (auto name : names) {
    for (const Case& c : cases)
      if (name == c.name) ours.emplace_back(name);
  }
  // The list reads newest first.
  ASSERT_EQ(ours.size(), std::size(cases));
  // With 13 cases, ours[0] must be cases[12], IsolationForest, and the last must be cases[0],
  // RandomForestRegressor.
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], cases[std::size(cases) - 1 - i].name);
  for (const Case& c : cases) {
    const EstimatorRegistration* entry = find_estimator(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->kind, c.kind) << c.name;
    EXPECT_TRUE(entry->default_params().empty()) << c.name;
    // The factory does not apply n_estimators from the map it is given: the estimator it makes
    // reports some other count. Each kind must still report that key, because at() throws when it
    // is absent.
    const auto made = entry->factory({{"n_estimators", I(7)}});
    ASSERT_TRUE(made) << c.name;
    EXPECT_EQ((*made)->kind(), c.kind) << c.name;
    EXPECT_NE((*made)->get_params().at("n_estimators"), ParamValue{I(7)}) << c.name;
  }
}

}  // namespace
}  // namespace rudivir::ml
