/*
 * Checks the decision trees through the common estimator interface: parameters go out to a map and
 * back, boxed estimators fit and predict, and the registry makes estimators by name. Changing
 * parameters must give a new object and leave the receiver as it was.
 */
#include "ml/tree/tree_estimators.h"

#include <gtest/gtest.h>

#include <vector>

#include "ml/core/registry.h"
#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml {
namespace {

TEST(TreeEstimators, ParamMaps) {
  EXPECT_EQ(get_params(DecisionTreeRegressor{}), (ParamMap{{"max_depth", ParamNull{}}, {"min_samples_split", std::int64_t{2}}}));
  EXPECT_EQ(get_params(DecisionTreeClassifier{}), (ParamMap{{"max_depth", ParamNull{}}}));

  const auto depth4 = set_params(DecisionTreeRegressor{}, {{"max_depth", std::int64_t{4}}, {"min_samples_split", std::int64_t{7}}});
  EXPECT_EQ(depth4.max_depth, 4u);
  EXPECT_EQ(depth4.min_samples_split, 7u);
  // No map key stands for split_floor, so set_params leaves it at its default.
  EXPECT_EQ(depth4.split_floor, 1u);
  EXPECT_FALSE(set_params(depth4, {{"max_depth", ParamNull{}}}).max_depth.has_value());
  EXPECT_EQ(set_params(depth4, {{"max_depth", 2.0}}).max_depth, 4u);  // a float is another kind
  EXPECT_EQ(set_params(depth4, {{"min_samples_split", std::int64_t{-3}}}).min_samples_split, 0u);
  EXPECT_EQ(set_params(depth4, {{"unknown", std::int64_t{1}}}), depth4);
  EXPECT_EQ(set_params(depth4, get_params(depth4)), depth4);

  const auto cls = set_params(DecisionTreeClassifier{}, {{"max_depth", std::int64_t{3}}, {"min_samples_split", std::int64_t{5}}});
  EXPECT_EQ(cls.max_depth, 3u);
  // The classifier does not read this key, so the 5 given above is ignored.
  EXPECT_EQ(cls.min_samples_split, 2u);
}

TEST(TreeEstimators, BoxedEstimatorFitsAndKeepsReceiver) {
  const auto boxed = make_estimator(DecisionTreeRegressor{});
  EXPECT_EQ(boxed->kind(), EstimatorKind::Regressor);
  EXPECT_EQ(make_estimator(DecisionTreeClassifier{})->kind(), EstimatorKind::Classifier);
  const auto changed = boxed->set_params({{"max_depth", std::int64_t{0}}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(boxed->get_params().at("max_depth"), ParamValue{ParamNull{}});
  const std::vector<double> x{0, 1, 2, 3}, y{0, 0, 4, 4};
  const MatrixView xv = MatrixView::row_major(x.data(), 4, 1);
  const auto deep = boxed->fit(xv, VectorView::of(y), {});
  const auto stump = (*changed)->fit(xv, VectorView::of(y), {});
  ASSERT_TRUE(deep && stump);
  EXPECT_EQ(*(*deep)->predict(xv), y);
  // Depth 0 leaves the root as the only leaf, which predicts the mean (0 + 0 + 4 + 4) / 4 = 2. The
  // unlimited tree above parts the targets exactly.
  EXPECT_EQ(*(*stump)->predict(xv), (std::vector<double>{2, 2, 2, 2}));
  // One target against four rows comes back as an error value. The temporary vector lives to the
  // end of the statement, long enough for the view on it.
  EXPECT_EQ(boxed->fit(xv, VectorView::of(std::vector<double>{1}), {}).error().kind(), MlError::Kind::DimensionMismatch);
}

TEST(TreeEstimators, Registry) {
  register_tree_estimators();
  register_tree_estimators();  // idempotent
  for (const char* name : {"DecisionTreeRegressor", "DecisionTreeClassifier"}) {
    const EstimatorRegistration* entry = find_estimator(name);
    ASSERT_NE(entry, nullptr) << name;
    // The registered defaults are empty although get_params lists keys: given an empty map, the
    // factory keeps the configuration's own defaults, as checked below.
    EXPECT_TRUE(entry->default_params().empty());
    const auto made = entry->factory({});
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->kind(), entry->kind);
    EXPECT_EQ((*made)->get_params().at("max_depth"), ParamValue{ParamNull{}});
    const auto set = entry->factory({{"max_depth", std::int64_t{6}}});
    EXPECT_EQ((*set)->get_params().at("max_depth"), ParamValue{std::int64_t{6}});
  }
  EXPECT_EQ(find_estimator("DecisionTreeRegressor")->kind, EstimatorKind::Regressor);
  EXPECT_EQ(find_estimator("DecisionTreeClassifier")->kind, EstimatorKind::Classifier);
}

}  // namespace
}  // namespace rudivir::ml
